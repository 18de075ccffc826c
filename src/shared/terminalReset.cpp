// The maintenance reset of one terminal, in one commit.
#include "shared/terminalReset.h"

#include "shared/fileAccess.h"

namespace {

resetOutcome stopped(resetFault fault, const char *where, const char *problem = nullptr) {
    return resetOutcome{fault, problem, where, 0, 0, 0};
}

}  // namespace

resetOutcome stageTerminalReset(const terminalFiles &t) {
    char value[VALUE_TEXT_CAP];
    std::size_t n = formatTerminalInfoValue(firstTerminalInfoValue(t.number), value);
    // The reset counts itself in the network's state file, in the same commit that empties
    // the ledgers, with the records it removes: an archive run then tells these ledgers'
    // next records from the ones it archived, even when they repeat them, and knows how
    // many records went unarchived.
    // The state as this commit is to write it, when the caller staged it already (what an
    // archive run recorded in the same commit), else as the folder holds it.
    networkState state{};
    std::size_t stagedLength = 0;
    if (const char *staged = stagedContent(NETWORK_STATE_FILE, &stagedLength)) {
        if (!parseNetworkState(staged, stagedLength, &state))
            return stopped(resetFault::stateUnreadable, NETWORK_STATE_FILE, "the network's state file is damaged");
    } else if (const char *problem = readNetworkState(&state)) {
        return stopped(resetFault::stateUnreadable, NETWORK_STATE_FILE, problem);
    }
    int removed[2] = {};
    const char *const ledgers[2] = {t.modeLedger, t.terminalLedger};
    for (int k = 0; k < 2; ++k) {
        static paymentData table[MAX_LENGTH];
        int count = 0, line = 0;
        if (readLedger(ledgers[k], table, &count, &line) == ledgerProblem::unreadable && lastFault.error != 0)
            return stopped(resetFault::ledgerUnreadable, ledgers[k]);
        if (!countReset(&state, ledgers[k], count)) return stopped(resetFault::countsFull, NETWORK_STATE_FILE);
        removed[k] = count;
    }
    // The record of the card taps goes with its ledger; its lines are counted as far as
    // they can be read.
    static cardTapData taps[MAX_LENGTH];
    int tapCount = 0, tapLine = 0;
    if (readCardTaps(t.cardTaps, taps, &tapCount, &tapLine) == ledgerProblem::unreadable && lastFault.error != 0)
        return stopped(resetFault::ledgerUnreadable, t.cardTaps);
    if (!countRemovedCardTaps(&state, t.number, tapCount)) return stopped(resetFault::countsFull, NETWORK_STATE_FILE);
    char stateText[NETWORK_STATE_TEXT_CAP];
    std::size_t stateLength = formatNetworkState(state, stateText, sizeof stateText);
    if (!stageFile(t.modeLedger, "", 0)) return stopped(resetFault::tooMuchToStage, t.modeLedger);
    if (!stageFile(t.terminalLedger, "", 0)) return stopped(resetFault::tooMuchToStage, t.terminalLedger);
    if (!stageFile(t.cardTaps, "", 0)) return stopped(resetFault::tooMuchToStage, t.cardTaps);
    if (!stageFile(t.infoFile, value, n)) return stopped(resetFault::tooMuchToStage, t.infoFile);
    if (!stageFile(NETWORK_STATE_FILE, stateText, stateLength))
        return stopped(resetFault::tooMuchToStage, NETWORK_STATE_FILE);
    return resetOutcome{resetFault::none, nullptr, nullptr, removed[0], removed[1], tapCount};
}

resetOutcome resetTerminal(const terminalFiles &t) {
    resetOutcome outcome = stageTerminalReset(t);
    if (outcome.fault != resetFault::none) return outcome;
    if (const char *failed = commitStagedFiles()) return stopped(resetFault::commitFailed, failed);
    return outcome;
}
