// Shared header of the terminal: constants, process-wide variables and the start-up,
// clock, terminal info, ledger and maintenance functions of sub.cpp. The record text
// and the folder's file names come from record.h.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "shared/fileAccess.h"
#include "shared/record.h"

constexpr int TRUE = 1;
constexpr int FALSE = 0;
constexpr int ENABLE = 1;
constexpr int DISABLE = -1;
constexpr int PASS = 1;
constexpr int TRANS = 2;
constexpr int OFF = 3;
constexpr int DENY = 4;

// The most console input the start-up dialogue reads for its two answers, the white
// space around them included; past it the run is refused.
constexpr std::size_t DIALOGUE_INPUT_CAP = 4096;

struct cardInfoData {
    int lastTimeInfo;
    int mot;
    int inOut;
    int balance;
    int terminalInfoFromCard;
    int existInfo;
    int trans;
    int sameId;
    int exId;
};

struct commandData {
    int soundCommand;
    int displayCommand;
    int writeCommand;
    int serverSendCommand;
    tempData tempInfo;
};

extern cardInfoData cids;
extern commandData commandAllInfo;
extern paymentData paymentData_U[MAX_LENGTH];
extern int numOfpaymentData_U;
extern paymentData paymentData_P[MAX_LENGTH];
extern int numOfpaymentData_P;
extern int terminalInfoFromCurrent;
extern char temptifcurrent[20];
// The card number typed at the start-up dialogue, with its terminator.
extern char cardName[CARD_NAME_LENGTH + 1];
extern int option;

// A start-up problem (a damaged terminal info file or ledger) and where it is. It does
// not stop a maintenance run, which repairs it; a normal run is refused on it once the
// enable file has said that the run is one. Empty when start-up found nothing wrong.
extern char startupProblem[96];
extern char startupProblemPlace[64];

// Test seam for the packed clock: while it is non-zero, getTime returns it.
extern int clockOverride;

void save_cardInfoData(int lti, int mot_s, int inOut_s, int balance_s, int terminalInfoFromCard_s, int existInfo_s,
                       int trans_s, int sameId_s, int exId_s);
void saveCommandData(int sc, int dc, int wc, int ssc, int lti, int m, int io, int bl, int tif);

void set_init();

// The two answers of the start-up dialogue. Each reads its answer from in as "%s" and
// "%d" would, into cardName or option, and returns nullptr when the answer can be
// served, else what is wrong with it; *where then names the input. readCardNumber
// stops at the card number's 20th character; the two together read at most
// DIALOGUE_INPUT_CAP characters, counted from the start of readCardNumber.
[[nodiscard]] const char *readCardNumber(std::FILE *in, const char **where);
[[nodiscard]] const char *readTerminalNumber(std::FILE *in, const char **where);
int checkEnableFile();
void resetting();

[[nodiscard]] int packTime(int month, int day, int hour, int minute, int second);
// The packed time now: localTimeNow's clock without the year. The run is refused when
// the clock cannot be read.
int getTime();

void loadTerminalInfo();
void iclTerminalInfo();

void getPaymentData_U();
void getPaymentData_P();
// Both searches look for the card's last tap: a record matches only when it carries
// both the card's terminal info value and its time. A value alone can be another card's:
// a reset hands a terminal's old values out again while other ledgers keep them.
int search_U(int temp, int lastTime);
int search_P(int temp, int lastTime);

// ---- Helpers shared by the stages ----

// Ends a run that cannot be served: one line "fare-terminal: <what> (<where>)" on
// standard error and exit status 2. Output still in the standard output buffer is
// dropped and no staged file is written.
[[noreturn]] void refuseRun(std::string_view what, std::string_view where);
// Refuses the run on the failure that fileAccess noted in lastFault: "<what>: <the
// system error>", or "<what>: not a regular file" when it was no system error.
[[noreturn]] void refuseOnFault(const char *what, const char *where);

// Writes out the console lines still buffered. When they cannot be shown, one line
// "fare-terminal: <what> (standard output)" goes to standard error and the run ends
// with status.
void showConsoleLinesOrExit(std::string_view what, int status);

// This terminal's mode ledger: the bus one when temptifcurrent's mode digit is '5',
// the metro one for any other.
[[nodiscard]] const char *modeLedgerName();
// This terminal's ledger: "paymentData_" + at most the first four characters of
// temptifcurrent + ".txt".
void terminalLedgerName(char *out, std::size_t cap);

// Stages a file's new content, refusing the run when it cannot be staged.
void stageOrRefuse(const char *name, const char *data, std::size_t len);

// Takes the folder lock for a run of the terminal, refusing the run when the folder is
// busy or its last commit cannot be settled.
void lockOrRefuse();
