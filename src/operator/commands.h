// The commands of fare-network, one entry each: its name, its help and the function that
// runs it. The command line finds the entry by name, prints the help for --help or -h,
// and otherwise hands the run function the arguments after the name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

struct networkCommand {
    const char *name;
    const char *help;
    // Returns the exit status, or refuses the command through fail (operator/console.h),
    // whose failure main ends with status 2, or 3 once the command changed something.
    int (*run)(std::vector<std::string> args);
    // The command's options that take a value, blank-separated ("--from --to"): the
    // command line splits their --option=VALUE form into the two words the command reads,
    // and refuses an empty value in either form. Every option that takes a value is here.
    const char *valueOptions = "";
    // Its options that take no value, blank-separated ("--csv --json"): with valueOptions
    // and the options of every command, the names that a mistyped option is said with.
    const char *flags = "";
};

// init, maintenance and reset (setupCommands.cpp): laying out the network, switching it
// to resets, and resetting terminals from the back office.
extern const networkCommand INIT_COMMAND;
extern const networkCommand MAINTENANCE_COMMAND;
extern const networkCommand RESET_COMMAND;
// name (setupCommands.cpp): the network's name beside its identity.
extern const networkCommand NAME_COMMAND;
// card and topup (cardCommands.cpp): the card files.
extern const networkCommand CARD_COMMAND;
extern const networkCommand TOPUP_COMMAND;
// show and settle (showCommands.cpp): what the folder holds, and an unfinished commit.
extern const networkCommand SHOW_COMMAND;
extern const networkCommand SETTLE_COMMAND;
// archive, report and move-archive (archiveCommands.cpp): the archive of the ledgers,
// and copy-archive, the old name of move-archive from an SQLite file.
extern const networkCommand ARCHIVE_COMMAND;
extern const networkCommand REPORT_COMMAND;
extern const networkCommand MOVE_ARCHIVE_COMMAND;
extern const networkCommand COPY_ARCHIVE_COMMAND;
// Writes the marks that the folder notes as not yet written (pendingMark), outside the
// folder lock, and takes each one written, or whose place now holds the books again,
// out of the note in a commit of its own. own: the place the command itself moved the
// books out of, whose mark that cannot be written stops it (archiveFailure); any other
// is said on standard error, and the command goes on, the place still noted.
void writePendingMarks(const std::optional<archiveLocation> &own = std::nullopt);
// rejoin (archiveCommands.cpp): a folder behind its books takes the archive's record.
extern const networkCommand REJOIN_COMMAND;
// history (historyCommands.cpp): a card's statement.
extern const networkCommand HISTORY_COMMAND;
// check (checkCommand.cpp): whether the network's files agree with each other and with
// the fare rules.
extern const networkCommand CHECK_COMMAND;
// retire, adjust and correct (closingCommands.cpp): closing a card or a difference that
// check showed, and correcting a card's balance; and
// open-books, the opening of the books of a network laid out before card changes were
// recorded.
extern const networkCommand RETIRE_COMMAND;
extern const networkCommand ADJUST_COMMAND;
extern const networkCommand CORRECT_COMMAND;
extern const networkCommand OPEN_BOOKS_COMMAND;
