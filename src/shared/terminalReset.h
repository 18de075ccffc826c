// The maintenance reset of one terminal, as the terminal's maintenance run and
// fare-network reset both make it: the terminal's ledger, its record of the card taps and
// its mode ledger emptied,
// its counter back to 0, and the reset counted in the network's state file, all in one
// commit. It only reports what stopped it; each program decides what to say.
#pragma once

#include "shared/record.h"

// What stopped a reset, or none.
enum class resetFault {
    none,
    stateUnreadable,   // the network's state file: problem says what is wrong with it
    ledgerUnreadable,  // a ledger that cannot be read to count its records (a system error, in lastFault)
    countsFull,        // the state file cannot count another reset
    tooMuchToStage,    // a file could not be staged
    commitFailed,      // the commit could not write a file (lastFault says why)
};

struct resetOutcome {
    resetFault fault;
    const char *problem;      // for stateUnreadable: what is wrong with the state file
    const char *where;        // the file at fault
    int removedFromMode;      // records the reset removes from the mode ledger
    int removedFromTerminal;  // and from the terminal's own ledger
    int removedCardTaps;      // and the lines of its record of the card taps, which go with it
};

// Stages the reset of terminal t, its count in the state file included, for the caller's
// commit. Call under the folder lock. A damaged ledger counts the records before its
// damage; one that cannot be read at all stops the reset, nothing staged by it.
[[nodiscard]] resetOutcome stageTerminalReset(const terminalFiles &t);
// stageTerminalReset, then the commit of everything staged.
[[nodiscard]] resetOutcome resetTerminal(const terminalFiles &t);
