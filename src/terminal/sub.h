// Shared header of the terminal: constants, process-wide variables, the run's failure and
// the start-up, clock, terminal info, ledger and maintenance functions of sub.cpp. The
// record text and the folder's file names come from record.h.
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

// The current tap's card as read, and four flags derived from it (each TRUE or FALSE).
struct cardInfoData {
    int lastTimeInfo;          // packed time of the card's last accepted tap
    int mot;                   // mode of transport of that tap: 1 bus, 0 metro
    int inOut;                 // 1 while the holder is aboard, 0 after an alighting
    int balance;               // the balance before this tap
    int terminalInfoFromCard;  // terminal info value that the last tap stored
    int existInfo;             // the last tap is a boarding of this mode's ledger, at most 99 ago
    int trans;                 // this tap can be a transfer: at most 100 ago, from the other mode
    int sameId;                // the card's last terminal has this terminal's mode digit
    int exId;                  // the card's last terminal is the bus terminal (mode digit 5)
};

// The tap handler's decision for the output devices: sound and monitor lines (PASS,
// TRANS, OFF, DENY), whether to write the card and send the record (ENABLE, DISABLE),
// and the card image, the card after this tap.
struct commandData {
    int soundCommand;
    int displayCommand;
    int writeCommand;
    int serverSendCommand;
    tempData tempInfo;
};

// The process-wide state that the stages hand on, each written by one stage.
extern cardInfoData cids;                      // card info data: the card reader's result
extern commandData commandAllInfo;             // the command of every output device, from the tap handler
extern paymentData paymentData_U[MAX_LENGTH];  // this terminal's mode ledger (UB bus, UM metro)
extern int numOfpaymentData_U;
extern paymentData paymentData_P[MAX_LENGTH];  // this terminal's own ledger (paymentData_NNNN.txt)
extern int numOfpaymentData_P;
extern cardTapData cardTaps[MAX_LENGTH];  // which card each record of the terminal ledger charged
extern int numOfcardTaps;
extern int terminalInfoFromCurrent;  // this terminal's terminal info value: number x 10000 + counter
extern char temptifcurrent[20];      // its decimal text: mode digit first, terminal number in the first four
// The card number typed at the start-up dialogue, with its terminator.
extern char cardName[CARD_NAME_LENGTH + 1];
// The terminal number typed at the start-up dialogue.
extern int option;

// A start-up problem (a damaged terminal info file or ledger) and where it is. It does
// not stop a maintenance run, which repairs it; a normal run is refused on it once the
// enable file has said that the run is one. Empty when start-up found nothing wrong.
extern char startupProblem[96];
extern char startupProblemPlace[64];

// Test seam for the packed clock: while it is non-zero, getTime returns it.
extern int clockOverride;

// How the run ends when it cannot go on. A stage that meets such a problem notes it here
// with failRun or refuseRun and returns at once, and so does every function above it that
// sees runFailed(); main tests it after each stage and ends the run with status and the
// line "fare-terminal: <what> (<where>)" on standard error, without writing out what the
// standard output buffer holds: no line of a tap that was not saved ever shows. The first
// failure noted is the one the run ends with.
struct failureData {
    int status;                         // 0 while the run goes on, else its exit status (1, 2 or 3)
    char what[4 * 256 + 1];             // what is wrong, shown by escapeName's rule
    char where[4 * FILE_NAME_CAP + 1];  // the file or input at fault, shown alike
};
extern failureData runFailure;

[[nodiscard]] inline bool runFailed() { return runFailure.status != 0; }

// The only writers of cids and commandAllInfo: each stores its nine arguments, in order.
void save_cardInfoData(int lti, int mot_s, int inOut_s, int balance_s, int terminalInfoFromCard_s, int existInfo_s,
                       int trans_s, int sameId_s, int exId_s);
void saveCommandData(int sc, int dc, int wc, int ssc, int lti, int m, int io, int bl, int tif);

// Start-up: the banner and the dialogue, then this terminal's info value and its ledgers.
void set_init();

// The two answers of the start-up dialogue. Each reads its answer from in as "%s" and
// "%d" would, into cardName or option, and returns nullptr when the answer can be
// served, else what is wrong with it; *where then names the input. readCardNumber
// stops at the card number's 20th character; the two together read at most
// DIALOGUE_INPUT_CAP characters, counted from the start of readCardNumber.
[[nodiscard]] const char *readCardNumber(std::FILE *in, const char **where);
[[nodiscard]] const char *readTerminalNumber(std::FILE *in, const char **where);
// Reads enable.txt and, when it holds anything but 0, resets the typed terminal
// (resetting: its ledgers emptied, its counter back to 0). Returns 2 when it reset the
// terminal and 1 when the run is a tap; when it refuses the run, the run's failure says so
// and the value means nothing.
int checkEnableFile();
// The reset of shared/terminalReset.h in one commit, the run refused when it cannot be
// made; the folder lock is released after a reset that was made.
void resetting();

[[nodiscard]] int packTime(int month, int day, int hour, int minute, int second);
// The packed time now: localTimeNow's clock without the year. The run is refused when
// the clock cannot be read (and 0 returned).
int getTime();

// Loads the typed terminal's info value into terminalInfoFromCurrent.
void loadTerminalInfo();
// Increments the tap counter: stages the terminal info file with the value after this tap.
void iclTerminalInfo();

// Load this terminal's mode ledger (U) and terminal ledger (P) into their tables.
void getPaymentData_U();
void getPaymentData_P();
// Loads this terminal's record of the card taps into cardTaps.
void getCardTaps();
// Both searches look for the card's last tap: a record matches only when it carries
// both the card's terminal info value and its time. A value alone can be another card's:
// a reset hands a terminal's old values out again while other ledgers keep them.
// search_U: whether the card's last tap is a boarding record of the mode ledger table;
// search_P: which metro station (1 to 5 for 7001 to 7005, 0 none) holds it in its own
// ledger, the run refused (and 0 returned) when a station ledger is damaged. temp is the
// card's terminal info value, lastTime its packed time.
int search_U(int temp, int lastTime);
int search_P(int temp, int lastTime);

// ---- Helpers shared by the stages ----

// Notes the run's failure with this status, what and where (each escaped), unless one
// is noted already.
void failRun(int status, std::string_view what, std::string_view where);
// Refuses a run that cannot be served: its failure with status 2. main then ends it
// before anything more is shown, the standard output buffer dropped, and no staged file
// is written.
void refuseRun(std::string_view what, std::string_view where);
// Refuses the run on the failure that fileAccess noted in lastFault: "<what>: <the
// system error>", or "<what>: not a regular file" when it was no system error.
void refuseOnFault(const char *what, const char *where);

// Writes out the console lines still buffered. When they cannot be shown, the run fails
// with status, what, and "standard output" for where.
void showConsoleLines(std::string_view what, int status);

// This terminal's mode ledger: the bus one when temptifcurrent's mode digit is '5',
// the metro one for any other.
[[nodiscard]] const char *modeLedgerName();
// This terminal's ledger: "paymentData_" + at most the first four characters of
// temptifcurrent + ".txt".
void terminalLedgerName(char *out, std::size_t cap);
// This terminal's record of the card taps, beside its ledger: ".card-taps-" + the same
// characters of temptifcurrent.
void cardTapsName(char *out, std::size_t cap);

// Stages a file's new content, refusing the run when it cannot be staged.
void stageOrRefuse(const char *name, const char *data, std::size_t len);

// Takes the folder lock for a run of the terminal, refusing the run when the folder is
// busy or its last commit cannot be settled.
void lockOrRefuse();
