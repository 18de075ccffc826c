// Shared state, start-up, the packed clock, terminal info files, payment ledgers and
// the maintenance reset.
#include "terminal/sub.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shared/fileAccess.h"
#include "shared/terminalReset.h"

cardInfoData cids;
commandData commandAllInfo;
paymentData paymentData_U[MAX_LENGTH];
int numOfpaymentData_U;
paymentData paymentData_P[MAX_LENGTH];
int numOfpaymentData_P;
cardTapData cardTaps[MAX_LENGTH];
int numOfcardTaps;
int terminalInfoFromCurrent;
char temptifcurrent[20];
char cardName[CARD_NAME_LENGTH + 1];
int option;
int clockOverride;
char startupProblem[96];
char startupProblemPlace[64];
failureData runFailure;

namespace {

void deferStartupProblem(const char *what, const char *where) {
    if (startupProblem[0] != '\0') return;
    std::snprintf(startupProblem, sizeof startupProblem, "%s", what);
    std::snprintf(startupProblemPlace, sizeof startupProblemPlace, "%s", where);
}

// Where a ledger problem is: the file, and the line when there is one.
void describeLedgerPlace(const char *fileName, int line, char *out, std::size_t cap) {
    if (line > 0)
        std::snprintf(out, cap, "%s line %d", fileName, line);
    else
        std::snprintf(out, cap, "%s", fileName);
}

void loadLedgerAtStartup(const char *fileName, paymentData *table, int *count) {
    if (startupProblem[0] != '\0') return;
    int line = 0;
    if (const ledgerProblem found = readLedger(fileName, table, count, &line); found != ledgerProblem::none) {
        const char *problem = ledgerProblemText(found);
        // Not even a maintenance run may go on: it would replace what stands there.
        if (found == ledgerProblem::notRegular) {
            refuseRun(problem, fileName);
            return;
        }
        char where[64];
        describeLedgerPlace(fileName, line, where, sizeof where);
        deferStartupProblem(problem, where);
        *count = 0;
    }
}

}  // namespace

void save_cardInfoData(int lti, int mot_s, int inOut_s, int balance_s, int terminalInfoFromCard_s, int existInfo_s,
                       int trans_s, int sameId_s, int exId_s) {
    cids.lastTimeInfo = lti;
    cids.mot = mot_s;
    cids.inOut = inOut_s;
    cids.balance = balance_s;
    cids.terminalInfoFromCard = terminalInfoFromCard_s;
    cids.existInfo = existInfo_s;
    cids.trans = trans_s;
    cids.sameId = sameId_s;
    cids.exId = exId_s;
}

void saveCommandData(int sc, int dc, int wc, int ssc, int lti, int m, int io, int bl, int tif) {
    commandAllInfo.soundCommand = sc;
    commandAllInfo.displayCommand = dc;
    commandAllInfo.writeCommand = wc;
    commandAllInfo.serverSendCommand = ssc;
    commandAllInfo.tempInfo.lastTimeInfo_t = lti;
    commandAllInfo.tempInfo.mot_t = m;
    commandAllInfo.tempInfo.inOut_t = io;
    commandAllInfo.tempInfo.balance_t = bl;
    commandAllInfo.tempInfo.terminalInfoFromCard_t = tif;
}

void failRun(int status, std::string_view what, std::string_view where) {
    if (runFailed()) return;
    // Input is echoed in the message, and a problem may carry what a file held: both are
    // shown by the one rule of escapeName, so that control characters and other bytes
    // that are not printable ASCII neither reach the console nor make two inputs look the
    // same.
    // Every problem is a fixed text or one built in a buffer of 160 bytes at most.
    escapeName(what.data(), what.size(), runFailure.what, sizeof runFailure.what);
    escapeName(where.data(), where.size(), runFailure.where, sizeof runFailure.where);
    runFailure.status = status;
}

void refuseRun(std::string_view what, std::string_view where) { failRun(2, what, where); }

void showConsoleLines(std::string_view what, int status) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return;
    failRun(status, what, "standard output");
}

void stageOrRefuse(const char *name, const char *data, std::size_t len) {
    if (!stageFile(name, data, len)) refuseRun("too much to write in one tap", name);
}

void refuseOnFault(const char *what, const char *where) {
    char message[160];
    std::snprintf(message, sizeof message, "%s: %s", what,
                  lastFault.error != 0 ? std::strerror(lastFault.error) : "not a regular file");
    refuseRun(message, where);
}

namespace {

// Refuses the run for a folder whose lock stayed taken, naming who holds it where the
// system tells.
void refuseBusyFolder() {
    lockHolder holder{};
    char message[160];
    if (findLockHolder(&holder))
        std::snprintf(message, sizeof message, "the folder is busy: %s (pid %d) holds it; try again when it ends",
                      holder.program, holder.pid);
    else
        std::snprintf(message, sizeof message, "the folder is busy: another program holds it; try again when it ends");
    refuseRun(message, ".");
}

}  // namespace

void lockOrRefuse() {
    switch (lockFolder(isNetworkFileName)) {
        case lockStatus::ok: return;
        case lockStatus::busy: refuseBusyFolder(); return;
        case lockStatus::damagedCommit: refuseRun("the last commit is damaged", lastFault.file); return;
        case lockStatus::unfinishedCommit: refuseOnFault("cannot complete the last tap", lastFault.file); return;
        case lockStatus::failed: break;
    }
    refuseRun("the terminal's folder cannot be locked", ".");
}

int packTime(int month, int day, int hour, int minute, int second) {
    return month * 100000000 + day * 1000000 + hour * 10000 + minute * 100 + second;
}

int getTime() {
    if (clockOverride != 0) return clockOverride;
    std::tm local{};
    if (!localTimeNow(&local)) {
        refuseRun("the clock cannot be read", "local time");
        return 0;
    }
    return packTime(local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void loadTerminalInfo() {
    const terminalFiles *t = findTerminal(option);
    if (t == nullptr) return;
    char text[256];
    std::size_t len = 0;
    switch (readFilePrefix(t->infoFile, text, sizeof text, &len)) {
        case readStatus::missing:
            if (!networkIsLaidOut())
                deferStartupProblem("no network is laid out here; 'fare-network init' lays one out", ".");
            else
                deferStartupProblem("terminal info file is missing", t->infoFile);
            return;
        case readStatus::ok: break;
        // Not even a maintenance run may go on: it would replace what stands there.
        case readStatus::notRegular: refuseRun("terminal info file is not a regular file", t->infoFile); return;
        default: deferStartupProblem("terminal info file cannot be read", t->infoFile); return;
    }
    int value = 0;
    if (!parseLeadingInt(text, len, &value)) {
        deferStartupProblem("terminal info file does not begin with a number", t->infoFile);
        return;
    }
    if (tapCounterOf(option, value) < 0) {
        deferStartupProblem("terminal info file holds no value of this terminal", t->infoFile);
        return;
    }
    terminalInfoFromCurrent = value;
}

void iclTerminalInfo() {
    const terminalFiles *t = findTerminal(option);
    if (t == nullptr) return;
    char text[VALUE_TEXT_CAP];
    std::size_t n = formatTerminalInfoValue(static_cast<long long>(terminalInfoFromCurrent) + 1, text);
    stageOrRefuse(t->infoFile, text, n);
}

const char *modeLedgerName() { return temptifcurrent[0] == '5' ? BUS_MODE_LEDGER : METRO_MODE_LEDGER; }

void terminalLedgerName(char *out, std::size_t cap) { std::snprintf(out, cap, "paymentData_%.4s.txt", temptifcurrent); }

void cardTapsName(char *out, std::size_t cap) {
    // By hand, not by snprintf: every tap names it twice.
    constexpr char PREFIX[] = ".card-taps-";
    std::size_t n = 0;
    while (n < sizeof PREFIX - 1 && n + 1 < cap) {
        out[n] = PREFIX[n];
        ++n;
    }
    for (std::size_t i = 0; i < 4 && temptifcurrent[i] != '\0' && n + 1 < cap; ++i) out[n++] = temptifcurrent[i];
    if (cap > 0) out[n] = '\0';
}

void getPaymentData_U() { loadLedgerAtStartup(modeLedgerName(), paymentData_U, &numOfpaymentData_U); }

void getPaymentData_P() {
    char name[32];
    terminalLedgerName(name, sizeof name);
    loadLedgerAtStartup(name, paymentData_P, &numOfpaymentData_P);
}

void getCardTaps() {
    if (startupProblem[0] != '\0') return;
    char name[32];
    cardTapsName(name, sizeof name);
    int line = 0;
    const ledgerProblem found = readCardTaps(name, cardTaps, &numOfcardTaps, &line);
    if (found == ledgerProblem::none) return;
    // Not even a maintenance run may go on: it would replace what stands there.
    if (found == ledgerProblem::notRegular) {
        refuseRun(cardTapsProblemText(found), name);
        return;
    }
    char where[64];
    describeLedgerPlace(name, line, where, sizeof where);
    deferStartupProblem(cardTapsProblemText(found), where);
    numOfcardTaps = 0;
}

int search_U(int temp, int lastTime) {
    for (int i = 0; i < numOfpaymentData_U; ++i)
        if (paymentData_U[i].terminalInfo == temp && paymentData_U[i].lastTimeInfo_P == lastTime)
            return paymentData_U[i].inOut_P == 1 ? TRUE : FALSE;
    return FALSE;
}

int search_P(int temp, int lastTime) {
    paymentData stationLedger[MAX_LENGTH];
    for (int k = 1; k <= 5; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "paymentData_%d.txt", 7000 + k);
        int count = 0;
        int line = 0;
        if (const char *problem = ledgerProblemText(readLedger(name, stationLedger, &count, &line))) {
            char where[64];
            describeLedgerPlace(name, line, where, sizeof where);
            refuseRun(problem, where);
            return 0;
        }
        for (int i = 0; i < count; ++i)
            if (stationLedger[i].terminalInfo == temp && stationLedger[i].lastTimeInfo_P == lastTime) return k;
    }
    return 0;
}

namespace {

// How much of the console the dialogue has read; readCardNumber starts it at 0.
std::size_t dialogueRead = 0;
// What nextAnswerChar gives once the dialogue has read DIALOGUE_INPUT_CAP characters.
constexpr int PAST_CAP = -2;
constexpr const char *TOO_MUCH_INPUT = "the answers are longer than 4096 characters";
static_assert(DIALOGUE_INPUT_CAP == 4096, "TOO_MUCH_INPUT names the cap");

int nextAnswerChar(std::FILE *in) {
    if (dialogueRead == DIALOGUE_INPUT_CAP) return PAST_CAP;
    int c = std::getc(in);
    if (c != EOF) ++dialogueRead;
    return c;
}

void giveBackAnswerChar(int c, std::FILE *in) {
    if (c < 0) return;
    std::ungetc(c, in);
    --dialogueRead;
}

// Skips white space; returns the first other character, EOF or PAST_CAP.
int skipBlanks(std::FILE *in) {
    int c;
    do c = nextAnswerChar(in);
    while (c >= 0 && isScanSpace(static_cast<char>(c)));
    return c;
}

}  // namespace

const char *readCardNumber(std::FILE *in, const char **where) {
    dialogueRead = 0;
    *where = "standard input";
    int c = skipBlanks(in);
    std::size_t length = 0;
    bool holdsNul = false;
    while (c >= 0 && !isScanSpace(static_cast<char>(c))) {
        // A cut-off number would be somebody else's card; the rest is not read at all.
        if (length == CARD_NAME_LENGTH) {
            cardName[0] = '\0';
            *where = "card number";
            return "card number is longer than 19 characters";
        }
        cardName[length++] = static_cast<char>(c);
        holdsNul = holdsNul || c == '\0';
        c = nextAnswerChar(in);
    }
    giveBackAnswerChar(c, in);
    cardName[length] = '\0';
    if (c == PAST_CAP) return TOO_MUCH_INPUT;
    if (length == 0) return "no card number was given";
    // A NUL byte would end the file name early: another card's.
    if (holdsNul) {
        *where = "card number";
        return "card number holds a NUL byte";
    }
    *where = cardName;
    return cardNameProblem(cardName);
}

const char *readTerminalNumber(std::FILE *in, const char **where) {
    // What was typed, for the message: the sign and digits, or the word that is not a
    // number, shortened when it is long.
    static char typed[32];
    constexpr std::size_t SHOWN = 24;
    std::size_t typedLength = 0;
    auto keep = [&](int c) {
        if (typedLength < SHOWN) typed[typedLength] = static_cast<char>(c);
        ++typedLength;
    };
    *where = "standard input";
    int c = skipBlanks(in);
    if (c == PAST_CAP) return TOO_MUCH_INPUT;
    if (c == EOF) return "no terminal number was given";
    bool negative = c == '-';
    if (c == '+' || c == '-') {
        keep(c);
        c = nextAnswerChar(in);
    }
    bool any = false;
    long long magnitude = 0;  // held at INT_MAX + 2 once it is past every int
    while (c >= 0 && isScanDigit(static_cast<char>(c))) {
        any = true;
        keep(c);
        magnitude = std::min(magnitude * 10 + (c - '0'), static_cast<long long>(INT_MAX) + 2);
        c = nextAnswerChar(in);
    }
    if (!any) {
        // The rest of the word, as far as the message shows it.
        while (c >= 0 && !isScanSpace(static_cast<char>(c)) && typedLength < SHOWN) {
            keep(c);
            c = nextAnswerChar(in);
        }
        if (c >= 0 && !isScanSpace(static_cast<char>(c))) keep(c);
    }
    giveBackAnswerChar(c, in);
    if (c == PAST_CAP) return TOO_MUCH_INPUT;
    typed[std::min(typedLength, SHOWN)] = '\0';
    if (typedLength > SHOWN) std::strcat(typed, "...");
    *where = typed;
    if (!any) return "terminal number is not a number";
    long long value = negative ? -magnitude : magnitude;
    if (value >= INT_MIN && value <= INT_MAX) {
        option = static_cast<int>(value);
        if (findTerminal(option) != nullptr) return nullptr;
    }
    return "terminal number is not served here; the terminals are 5001 and 7001-7005";
}

void set_init() {
    // Full buffering is set once, before the first line; each prompt is flushed before
    // the console is read. A prompt that cannot be shown refuses the run before its
    // answer is read: nobody would see what the terminal asks or answers.
    // The buffers are the run's own, so that the C library neither allocates them nor
    // asks the system what the console is.
    static char consoleOut[4096];
    static char consoleIn[4096];
    std::setvbuf(stdout, consoleOut, _IOFBF, sizeof consoleOut);
    std::setvbuf(stdin, consoleIn, _IOFBF, sizeof consoleIn);
    std::puts("***Please,Input CardNumber And TerminalNumber For Execution***");
    std::fputs("CardNumber: ", stdout);
    if (std::fflush(stdout) != 0) {
        refuseRun("the prompts cannot be written", "standard output");
        return;
    }
    const char *cardWhere = nullptr;
    const char *cardProblem = readCardNumber(stdin, &cardWhere);
    std::fputs("TerminalNumber: ", stdout);
    if (std::fflush(stdout) != 0) {
        refuseRun("the prompts cannot be written", "standard output");
        return;
    }
    // A refused card number is answered at once, without waiting for the terminal number.
    if (cardProblem != nullptr) {
        refuseRun(cardProblem, cardWhere);
        return;
    }
    const char *terminalWhere = nullptr;
    const char *terminalProblem = readTerminalNumber(stdin, &terminalWhere);
    if (terminalProblem != nullptr) {
        refuseRun(terminalProblem, terminalWhere);
        return;
    }
    lockOrRefuse();
    if (runFailed()) return;
    // What the run reads now, it commits through the same descriptors.
    holdFilesRead();
    loadTerminalInfo();
    if (runFailed()) return;
    std::snprintf(temptifcurrent, sizeof temptifcurrent, "%d", terminalInfoFromCurrent);
    getPaymentData_U();
    if (runFailed()) return;
    getPaymentData_P();
    if (runFailed()) return;
    getCardTaps();
}

int checkEnableFile() {
    char text[256];
    std::size_t len = 0;
    int flag = 0;
    switch (readFilePrefix(ENABLE_FILE, text, sizeof text, &len)) {
        case readStatus::missing: break;
        case readStatus::ok:
            if (parseLeadingInt(text, len, &flag)) break;
            refuseRun("enable file does not begin with a number", ENABLE_FILE);
            return 1;
        case readStatus::notRegular: refuseRun("enable file is not a regular file", ENABLE_FILE); return 1;
        default: refuseRun("enable file cannot be read", ENABLE_FILE); return 1;
    }
    if (flag == 0) {
        if (startupProblem[0] != '\0') refuseRun(startupProblem, startupProblemPlace);
        return 1;
    }
    resetting();
    return 2;
}

void resetting() {
    const terminalFiles *t = findTerminal(option);
    if (t == nullptr) return;
    const resetOutcome reset = resetTerminal(*t);
    switch (reset.fault) {
        case resetFault::none: break;
        case resetFault::stateUnreadable: refuseRun(reset.problem, reset.where); return;
        case resetFault::ledgerUnreadable:
            refuseOnFault("the ledger cannot be counted before it is reset", reset.where);
            return;
        case resetFault::countsFull:
            refuseRun("the network's state file cannot count another reset", reset.where);
            return;
        case resetFault::tooMuchToStage: refuseRun("too much to write in one tap", reset.where); return;
        case resetFault::commitFailed: refuseOnFault("cannot reset the terminal's files", reset.where); return;
    }
    unlockFolder();  // the maintenance message is shown without holding up other runs
}
