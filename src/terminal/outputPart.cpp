// Output devices. The card writer and the server send stage the files they change;
// the server send, the last device, commits them all together.
#include "terminal/outputPart.h"

#include <cstdio>
#include <cstring>

#include "shared/fileAccess.h"
#include "terminal/sub.h"

namespace {

// An accepted tap that could not be recorded in full is refused before any device acts:
// the terminal goes out of service rather than lose a payment record.
void refuseTapThatCannotBeRecorded() {
    if (commandAllInfo.writeCommand == ENABLE && terminalInfoFromCurrent % COUNTER_LIMIT == COUNTER_LIMIT - 1) {
        refuseRun("tap counter is exhausted; a maintenance reset is needed", findTerminal(option)->infoFile);
        return;
    }
    if (commandAllInfo.serverSendCommand != ENABLE) return;
    if (numOfpaymentData_U >= MAX_LENGTH) {
        refuseRun("mode ledger is full; a maintenance reset is needed", modeLedgerName());
        return;
    }
    if (numOfpaymentData_P >= MAX_LENGTH) {
        char terminalLedger[32];
        terminalLedgerName(terminalLedger, sizeof terminalLedger);
        refuseRun("terminal ledger is full; a maintenance reset is needed", terminalLedger);
    }
}

void stageLedger(const char *fileName, const paymentData *table, int count) {
    char text[LEDGER_TEXT_CAP];
    stageOrRefuse(fileName, text, formatLedger(table, count, text, sizeof text));
}

// Stages the record of the card taps with this tap's line. Lines at or past the ledger
// line of this tap stand for records of the ledger before it was emptied without them
// (init --force empties the ledgers alone): they are none of this ledger's, and go.
void stageCardTap(int ledgerLine, int payment, int balance) {
    while (numOfcardTaps > 0 && cardTaps[numOfcardTaps - 1].line >= ledgerLine) --numOfcardTaps;
    cardTapData &tap = cardTaps[numOfcardTaps++];
    tap.line = ledgerLine;
    tap.payment = payment;
    tap.balance = balance;
    std::memcpy(tap.card, cardName, sizeof tap.card);  // a card number of at most CARD_NAME_LENGTH
    char name[32];
    cardTapsName(name, sizeof name);
    char text[CARD_TAPS_TEXT_CAP];
    stageOrRefuse(name, text, formatCardTaps(cardTaps, numOfcardTaps, text, sizeof text));
}

void printBalanceLine() { std::printf("REMAIN: %d \n", commandAllInfo.tempInfo.balance_t); }

}  // namespace

void cardWriteInterface() {
    refuseTapThatCannotBeRecorded();
    if (runFailed() || commandAllInfo.writeCommand != ENABLE) return;
    const tempData &image = commandAllInfo.tempInfo;
    char text[RECORD_TEXT_CAP];
    std::size_t n = formatRecord(image.lastTimeInfo_t, image.mot_t, image.inOut_t, image.balance_t,
                                 image.terminalInfoFromCard_t, text);
    stageOrRefuse(cardName, text, n);
    if (runFailed()) return;
    iclTerminalInfo();
}

void soundInterface() {
    switch (commandAllInfo.soundCommand) {
        case PASS: std::puts("SOUND: PASS!!"); break;
        case TRANS: std::puts("SOUND: TRANS!!"); break;
        case OFF: std::puts("SOUND: OFF!!"); break;
        case DENY: std::puts("SOUND: DENY!!"); break;
        default: break;
    }
}

void displayInterface() {
    const char *line = nullptr;
    switch (commandAllInfo.displayCommand) {
        case PASS: line = "MONITOR: PASS BRO."; break;
        case TRANS: line = "MONITOR: TRANS BRO."; break;
        case OFF: line = "MONITOR: BYE BRO."; break;
        case DENY: line = "MONITOR: GET OUT RIGHT NOW!!!."; break;
        default: return;
    }
    std::puts(line);
    printBalanceLine();
}

void serverSendInterface() {
    refuseTapThatCannotBeRecorded();  // the ledger tables must have room for the record
    if (runFailed()) return;
    if (commandAllInfo.serverSendCommand == ENABLE) {
        const tempData &image = commandAllInfo.tempInfo;
        long long diffBalance = static_cast<long long>(cids.balance) - image.balance_t;
        paymentData record{image.lastTimeInfo_t, image.mot_t, image.inOut_t, static_cast<int>(diffBalance),
                           image.terminalInfoFromCard_t};
        char terminalLedger[32];
        terminalLedgerName(terminalLedger, sizeof terminalLedger);
        paymentData_U[numOfpaymentData_U++] = record;
        stageLedger(modeLedgerName(), paymentData_U, numOfpaymentData_U);
        if (runFailed()) return;
        paymentData_P[numOfpaymentData_P++] = record;
        stageLedger(terminalLedger, paymentData_P, numOfpaymentData_P);
        if (runFailed()) return;
        stageCardTap(numOfpaymentData_P, record.payment, image.balance_t);
        if (runFailed()) return;
    }
    // The result lines wait in the console buffer until the tap is saved: a tap that
    // cannot be saved shows none of them (main drops them). A slow console then holds up
    // no other run.
    bool changesFiles = stagedFileCount() > 0;
    if (const char *failed = commitStagedFiles()) {
        refuseOnFault("cannot save the tap", failed);
        return;
    }
    unlockFolder();
    if (changesFiles)
        showConsoleLines("the tap was made but its result could not be shown", 3);
    else
        showConsoleLines("the result of the tap could not be shown", 2);
}
