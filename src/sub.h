// Shared header of the terminal: constants, records, process-wide variables and
// the start-up, clock, terminal info, ledger and maintenance functions of sub.cpp.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "fileAccess.h"

constexpr int TRUE = 1;
constexpr int FALSE = 0;
constexpr int ENABLE = 1;
constexpr int DISABLE = -1;
constexpr int MAX_LENGTH = 100;
constexpr int NORMAL_FEE = 1050;
constexpr int MAX_BUS_FEE = 700;
constexpr int MAX_METRO_FEE = 600;
constexpr int ADDITIONAL_METRO_FEE = 200;
constexpr int PASS = 1;
constexpr int TRANS = 2;
constexpr int OFF = 3;
constexpr int DENY = 4;

// The longest card number a card file name may have; cardName holds it and the terminator.
constexpr int CARD_NAME_LENGTH = 19;
// The most console input the start-up dialogue reads for its two answers, the white
// space around them included; past it the run is refused.
constexpr std::size_t DIALOGUE_INPUT_CAP = 4096;
// A tap counter runs from 0 to COUNTER_LIMIT - 1 inside a terminal info value.
constexpr int COUNTER_LIMIT = 10000;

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

struct tempData {
    int lastTimeInfo_t;
    int mot_t;
    int inOut_t;
    int balance_t;
    int terminalInfoFromCard_t;
};

struct paymentData {
    int lastTimeInfo_P;
    int mot_P;
    int inOut_P;
    int payment;
    int terminalInfo;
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
int getTime();
// The local time now, from the C library: the clock of getTime, with the year. False
// when the clock cannot be read.
[[nodiscard]] bool localTimeNow(std::tm *local);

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

// Reads a decimal integer the way "%d" does, starting at text[*pos]: white space is
// skipped, then an optional sign and at least one digit. On success *pos is just past
// the digits. A number that does not fit an int is not a number.
[[nodiscard]] bool scanInt(const char *text, std::size_t len, std::size_t *pos, int *value);

// Reads "%d,%d,%d,%d,%d" starting at text[*pos]: each of the first four numbers must be
// followed directly by a comma.
[[nodiscard]] bool scanRecord(const char *text, std::size_t len, std::size_t *pos, int out[5]);

// The terminal number of a terminal info value's text: the number its first four
// characters form (all of them when the text is shorter).
[[nodiscard]] int terminalNumberOf(const char *valueText);

// The six served terminals and the files that belong to each.
struct terminalFiles {
    int number;
    const char *infoFile;
    const char *modeLedger;
    const char *terminalLedger;
};
constexpr int NUM_TERMINALS = 6;
extern const terminalFiles TERMINALS[NUM_TERMINALS];
// The entry of a terminal number, or nullptr for a number that is not served.
[[nodiscard]] const terminalFiles *findTerminal(int number);

constexpr const char *BUS_MODE_LEDGER = "paymentData_UB.txt";
constexpr const char *METRO_MODE_LEDGER = "paymentData_UM.txt";
constexpr const char *ENABLE_FILE = "enable.txt";

// This terminal's mode ledger: the bus one when temptifcurrent's mode digit is '5',
// the metro one for any other.
[[nodiscard]] const char *modeLedgerName();
// This terminal's ledger: "paymentData_" + at most the first four characters of
// temptifcurrent + ".txt".
void terminalLedgerName(char *out, std::size_t cap);

// Why a card number cannot name a card file, or nullptr when it can.
[[nodiscard]] const char *cardNameProblem(const char *name);

// Reads a ledger file into table; a missing file is an empty ledger. Returns nullptr on
// success, else what is wrong; *badLine is then the line it is on (0 for the whole file).
[[nodiscard]] const char *readLedger(const char *fileName, paymentData *table, int *count, int *badLine);
// Parses ledger text; the same results as readLedger.
[[nodiscard]] const char *parseLedger(const char *text, std::size_t len, paymentData *table, int *count, int *badLine);
// Writes the records of a ledger table as ledger file text; returns its length.
std::size_t formatLedger(const paymentData *table, int count, char *out, std::size_t cap);
// Longest text of one record with its line end: five ints of at most 11 characters.
constexpr std::size_t RECORD_TEXT_CAP = 60;
// Writes five ints as "%d,%d,%d,%d,%d" does, with no terminator, into at least
// RECORD_TEXT_CAP bytes; returns the length.
std::size_t formatRecord(int a, int b, int c, int d, int e, char *out);

// Parses a terminal info or enable file: one integer, anything after it ignored.
[[nodiscard]] bool parseLeadingInt(const char *text, std::size_t len, int *value);

// Largest text a ledger file can hold: MAX_LENGTH records of at most 60 bytes each.
constexpr std::size_t LEDGER_TEXT_CAP = STAGED_TEXT_CAP;

// Whether a commit may replace the file of that name: one of the network's fifteen
// files (the six terminal info files, the eight ledgers and the enable file) or a name
// that may be a card number.
[[nodiscard]] bool isNetworkFileName(const char *name);

// Whether the folder holds a network: the terminal info file of at least one terminal.
[[nodiscard]] bool networkIsLaidOut();

// Stages a file's new content, refusing the run when it cannot be staged.
void stageOrRefuse(const char *name, const char *data, std::size_t len);

// Takes the folder lock for a run of the terminal, refusing the run when the folder is
// busy or its last commit cannot be settled.
void lockOrRefuse();
