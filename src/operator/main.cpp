// fare-network: the operator's companion to the terminal. It lays out a network folder,
// issues cards, switches maintenance on and off, and shows the cards and ledgers. It
// takes the terminal's folder lock and writes through the same all-or-nothing commit,
// so it never sees or leaves a half-written tap.
//
// This file is the command line: the options before and after the command, and the table
// of the commands, each of which lives with its help in the file of its group.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/networkFailure.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

namespace {

// Prints a help text. One longer than the output's buffer is written while it is printed,
// so a write that fails is told here by its own error, which the last flush no longer knows.
int printHelp(const char *text) {
    if (std::fputs(text, stdout) == EOF) outputFailed("the output cannot be written", errno);
    return 0;
}

constexpr const char *USAGE =
    "usage: fare-network [-C DIR] [--archive PATH] COMMAND [ARGS]\n"
    "       fare-network --help | --version\n"
    "\n"
    "Sets up and inspects the folder of a fare-terminal network (the current folder,\n"
    "or DIR).\n"
    "\n"
    "commands:\n"
    "  init [--force] [--name NAME] [FOLDER]\n"
    "                              lay out a new network, in FOLDER (made when it does not\n"
    "                              exist) or the network folder: the six terminal info\n"
    "                              files at counter 0 and enable.txt holding 0\n"
    "  name NAME                   give the network a name beside its identity\n"
    "  card NUMBER BALANCE [--force]\n"
    "                              issue a card: not aboard, no recent tap\n"
    "  card --from FILE            issue the cards of a list, one NUMBER,BALANCE a line\n"
    "                              (- for standard input), in commits of 15 cards\n"
    "  topup NUMBER AMOUNT         add AMOUNT to the balance of card NUMBER\n"
    "  correct NUMBER AMOUNT REASON\n"
    "                              correct the balance of card NUMBER by AMOUNT (negative\n"
    "                              to take a mistaken top-up back), keeping its last tap\n"
    "  maintenance on|off          set the maintenance flag in enable.txt\n"
    "  reset [TERMINAL...]         archive, then reset the terminals named, or all six\n"
    "  show [--csv] [--json] [--aboard] [--numbers [PREFIX]] [NUMBER]\n"
    "                              print the maintenance flag, warnings, the cards with\n"
    "                              their balance added up and the payment ledgers; for\n"
    "                              scripts, the cards and each ledger's fill as CSV or\n"
    "                              JSON; only the cards aboard; or one card; or the card\n"
    "                              numbers\n"
    "  settle [--discard]          finish a commit that a run left unfinished, or show why\n"
    "                              it cannot be; --discard discards it\n"
    "  archive                     copy the ledger records and card changes not archived\n"
    "                              yet into the archive\n"
    "  report [--from DATE] [--to DATE] [--by day] [--csv | --html FILE] [--networks all|each]\n"
    "                              taps and takings per terminal, mode and hour, and the\n"
    "                              card changes of every kind; --by day, one row per day\n"
    "  move-archive LOCATION       move the books into another archive (an SQLite file or\n"
    "                              a PostgreSQL database) and record it in .fare-books\n"
    "  rejoin [--copy]             bring a folder behind its books (a .card-changes\n"
    "                              removed, a folder restored from an older copy) back to\n"
    "                              what the archive holds; --copy for a copy of the folder\n"
    "  history NUMBER [--from DATE] [--to DATE] [--csv | --json]\n"
    "                              the statement of a card: its issue, taps and changes,\n"
    "                              each with the balance after it\n"
    "  check [--csv] [--quiet] [--recount]\n"
    "                              check that the network's files agree with each other, with\n"
    "                              the fare rules and with the archive, down to the money;\n"
    "                              notices name the reset that a ledger or a tap counter\n"
    "                              near its end needs; --recount compares the archive's\n"
    "                              totals with every archived record\n"
    "  retire NUMBER [BALANCE] [--to NEW] [--lost]\n"
    "                              close a card for good, recording minus its balance;\n"
    "                              --to NEW moves the balance to the new card NEW\n"
    "  adjust AMOUNT REASON [--card NUMBER]\n"
    "                              record an adjustment of the books, or of the books of\n"
    "                              card NUMBER\n"
    "  open-books                  open the books of a network whose cards have no recorded\n"
    "                              issue\n"
    "  help [COMMAND]              print this help, or the help of COMMAND\n"
    "\n"
    "options:\n"
    "  -C DIR, -CDIR, -C=DIR       work in the network folder DIR, which must exist; it may\n"
    "                              also follow the command\n"
    "  --archive PATH              the archive of the ledgers, .fare-archive.sqlite in the\n"
    "                              network folder unless PATH names another; a relative\n"
    "                              PATH is taken from the network folder, and there it\n"
    "                              begins with a dot (.north.sqlite) or lies in a\n"
    "                              sub-folder (backoffice/north.sqlite), which must\n"
    "                              exist; or a PostgreSQL database, given as a\n"
    "                              postgresql:// or postgres:// URI; without it, the\n"
    "                              archive recorded in .fare-books, and one that names\n"
    "                              another place is refused\n"
    "  -h, --help                  print this help; 'fare-network COMMAND --help' tells\n"
    "                              more of each command\n"
    "  --version                   print the version\n"
    "\n"
    "Options may stand in any order, before or after the command's other arguments; an\n"
    "option that takes a value also takes the form --option=VALUE, and refuses an empty\n"
    "one (--to '', --to=) rather than read it as no option; \"--\" ends the options, so\n"
    "that what follows it may begin with '-' (before the command, the options before it).\n"
    "A mistyped command or option is refused with the one it most likely meant.\n"
    "\n"
    "Every command but init refuses a folder that holds none of the six terminal info\n"
    "files. Commands take the terminal's folder lock, waiting a few seconds at most (check\n"
    "and show take it only for short steps, and show --numbers reads without it), and\n"
    "write through the terminal's all-or-nothing commit.\n"
    "\n"
    "card, topup, correct and retire write the card together with a line in\n"
    ".card-changes, the record of card changes, which archive copies into the archive;\n"
    "adjust writes the line alone. When it is full, they archive first (the archive, then\n"
    "the folder lock) and go on; only when the archive cannot be written are they\n"
    "refused.\n"
    "\n"
    "copy-archive, the old name of a move from an SQLite file into a PostgreSQL archive,\n"
    "still works.\n"
    "\n"
    "exit status: 0 done; 2 refused, with one line on standard error that says why and\n"
    "names the file or argument, and nothing changed; 1, for check alone, faults found;\n"
    "3 done, but its output could not be written, or stopped after it changed something\n"
    "(a reset of some terminals), which one line on standard error says;\n"
    "141 a command that changed nothing (show, report, check, help...) found its output\n"
    "closed by its reader (a pipe into head): it ended silently, killed by SIGPIPE.\n";

// The commands, in the order the usage lists them.
const networkCommand *const COMMANDS[] = {
    &INIT_COMMAND,         &CARD_COMMAND,         &TOPUP_COMMAND,      &CORRECT_COMMAND, &MAINTENANCE_COMMAND,
    &RESET_COMMAND,        &SHOW_COMMAND,         &SETTLE_COMMAND,     &ARCHIVE_COMMAND, &REPORT_COMMAND,
    &MOVE_ARCHIVE_COMMAND, &COPY_ARCHIVE_COMMAND, &REJOIN_COMMAND,     &HISTORY_COMMAND, &CHECK_COMMAND,
    &RETIRE_COMMAND,       &ADJUST_COMMAND,       &OPEN_BOOKS_COMMAND, &NAME_COMMAND,
};

// Whether names (blank-separated) holds name.
bool namesOption(const char *names, const std::string &name) {
    for (const char *at = names; *at != '\0';) {
        const char *stop = std::strchr(at, ' ');
        const std::size_t len = stop != nullptr ? static_cast<std::size_t>(stop - at) : std::strlen(at);
        if (name.size() == len && name.compare(0, len, at, len) == 0) return true;
        at += len;
        while (*at == ' ') ++at;
    }
    return false;
}

// Splits the forms that other tools take, --option=VALUE for the options in names and
// -CDIR, into the two words that the commands read; only before "--", after which no word
// is an option.
void splitOptionForms(std::vector<std::string> &args, const char *names, bool folderOption) {
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        const std::string word = args[i];
        std::string name, value;
        if (const std::size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = word.substr(0, eq);
            if (!namesOption(names, name)) continue;
            value = word.substr(eq + 1);
        } else if (folderOption && word.size() > 2 && word.rfind("-C", 0) == 0) {
            // -C=DIR as --archive=PATH; a folder whose name begins with '=' is given as -C =DIR.
            name = "-C";
            value = word.substr(word.rfind("-C=", 0) == 0 ? 3 : 2);
        } else {
            continue;
        }
        args[i] = name;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, value);
        ++i;
    }
}

// Refuses an option that takes a value and is given an empty one (--to "", --to=, -C ""):
// an empty value would read as none, as if the option were not given, and the command
// would do what it was not asked. The options are those in names, and -C when
// folderOption; only before "--", and the word after such an option is its value, never
// an option itself ("--" aside). An option that ends the arguments is left to the
// command, which says what it needs.
void refuseEmptyValues(const std::vector<std::string> &args, const char *names, bool folderOption) {
    for (std::size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i) {
        if (!namesOption(names, args[i]) && !(folderOption && args[i] == "-C")) continue;
        if (args[i + 1].empty()) usageError(args[i] + " may not be given an empty value", args[i]);
        if (args[i + 1] != "--") ++i;
    }
}

// The command that a mistyped one most likely meant (likelyName); nullptr when none is
// near enough.
const networkCommand *likelyCommand(const std::string &typed) {
    std::vector<std::string> names;
    for (const networkCommand *entry : COMMANDS) names.emplace_back(entry->name);
    const std::string meant = likelyName(typed, names);
    for (const networkCommand *entry : COMMANDS)
        if (meant == entry->name) return entry;
    return nullptr;
}

const networkCommand *commandNamed(const std::string &name) {
    for (const networkCommand *entry : COMMANDS)
        if (name == entry->name) return entry;
    return nullptr;
}

// Takes out a "--" that stands where the command is, after the options before it: it
// ends those options, and the command and its own arguments follow it.
void dropEndOfOptionsBeforeCommand(std::vector<std::string> &args) {
    for (std::size_t i = 0; i < args.size();) {
        const std::string &word = args[i];
        if (word == "--") {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
        if (word == "-C" || word == "--archive")
            i += 2;
        else if (word.rfind("-C", 0) == 0 || word.rfind("--archive=", 0) == 0)
            ++i;
        else
            return;
    }
}

int runCommand(std::vector<std::string> args) {
    dropEndOfOptionsBeforeCommand(args);
    // The options of every command: -C DIR (or -CDIR) and --archive PATH (or
    // --archive=PATH) may stand before or after the command, up to "--".
    splitOptionForms(args, "--archive", true);
    refuseEmptyValues(args, "--archive", true);
    std::string folder;
    for (std::size_t i = 0; i < args.size() && args[i] != "--";) {
        if (args[i] != "-C") {
            ++i;
            continue;
        }
        if (i + 1 == args.size()) usageError("-C needs the network folder after it", "-C");
        if (!folder.empty()) usageError("-C may be given only once", args[i + 1]);
        folder = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    if (!folder.empty()) {
        if (!enterFolder(folder.c_str())) {
            // -C names a folder that stands; init FOLDER makes a new one.
            const bool init = lastFault.error == ENOENT && std::find(args.begin(), args.end(), "init") != args.end();
            fail("cannot enter the network folder: " + causeOf(lastFault.error) +
                     (init ? "; 'fare-network init FOLDER' makes a new folder and lays the network out in it" : ""),
                 folder);
        }
        folderShown = folder;
    } else if (std::string here; workingFolder(&here)) {
        folderShown = here;
    }
    // A relative --archive path is taken from the network folder.
    for (std::size_t i = 0; i < args.size() && args[i] != "--";) {
        if (args[i] != "--archive") {
            ++i;
            continue;
        }
        if (networkBooks.given()) usageError("--archive may be given only once", "--archive");
        if (i + 1 == args.size()) usageError("--archive needs a path", "--archive");
        networkBooks = booksPlace(archiveLocation(args[i + 1]));
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    if (args.empty()) usageError("no command given", "fare-network");
    std::string command = args[0];
    args.erase(args.begin());
    // --help and --version: the first one given is done, as in the GNU tools; help COMMAND
    // and --help COMMAND print the command's help.
    if (command == "--version" || command == "--help" || command == "-h") {
        const bool onlyHelpOrVersion = std::all_of(args.begin(), args.end(), [](const std::string &a) {
            return a == "--help" || a == "-h" || a == "--version";
        });
        if (command == "--version") {
            if (!onlyHelpOrVersion) usageError("--version takes no arguments", args[0]);
            return std::printf("fare-network %s\n", FARE_VERSION), 0;
        }
        command = "help";
        if (onlyHelpOrVersion) args.clear();
    }
    if (command == "help") {
        // help --help is the help too.
        if (args.empty() || args[0] == "--help" || args[0] == "-h") return printHelp(USAGE);
        if (args.size() > 1) usageError("help takes at most one command", args[1]);
        command = args[0];
        args = {"--help"};
    }
    const networkCommand *entry = commandNamed(command);
    // An option where the command should be (--C DIR) is a mistyped option, not a command.
    if (entry == nullptr && isOptionWord(command)) {
        optionsShown = "-C --archive --help --version";
        unknownOption(command);
    }
    if (entry == nullptr) {
        if (const networkCommand *meant = likelyCommand(command))
            fail(std::string("unknown command; did you mean 'fare-network ") + meant->name +
                     "'? 'fare-network --help' lists the commands",
                 command);
        usageError("unknown command", command);
    }
    commandShown = entry->name;
    optionsShown = std::string(entry->valueOptions) + " " + entry->flags + " -C --archive --help";
    splitOptionForms(args, entry->valueOptions, false);
    if (wantsHelp(args)) return printHelp(entry->help);
    refuseEmptyValues(args, entry->valueOptions, false);
    // A move's and a copy's --archive names where the books come from or go.
    if (entry != &MOVE_ARCHIVE_COMMAND && entry != &COPY_ARCHIVE_COMMAND) networkBooks.refuseElsewhere();
    // An archive file named in a folder that does not stand is refused before anything is
    // recorded; init takes it from the folder that it lays out.
    if (networkBooks.given() && entry != &INIT_COMMAND) refuseArchiveWithoutFolder(networkBooks.chosen());
    // A place the books were moved out of whose mark a move could not write is marked by
    // the next command that takes the folder, before its own work.
    if (entry != &INIT_COMMAND && entry != &SHOW_COMMAND) writePendingMarks();
    const int status = entry->run(std::move(args));
    // Said once: the commit that recorded it is made.
    if (const std::string kept = networkBooks.recordedNow(); !kept.empty())
        std::printf("the books of this network are now recorded as kept in %s\n", printable(kept).c_str());
    return status;
}

// The words of what the operator can do about a failure, which only the command line
// names: the command or option that does it, after what failed.
const char *hintWords(failureHint hint) {
    switch (hint) {
        case failureHint::none: break;
        case failureHint::archiveMakesOne: return "; 'fare-network archive' makes one";
        case failureHint::archiveUpgradesIt: return "; 'fare-network archive' upgrades it";
        case failureHint::archiveGivesIdentity: return "; 'fare-network archive' gives it one";
        case failureHint::giveArchiveThatDoes: return "; give the archive that does with --archive";
        case failureHint::moveBooks:
            return "; to move them, 'fare-network move-archive LOCATION' copies them into LOCATION and records it";
        case failureHint::postgresHoldsNetworks: return " (--archive postgresql://...)";
        case failureHint::archiveNeedsPath: return "--archive needs a path; see 'fare-network --help'";
        case failureHint::rejoinBooks: return "; 'fare-network rejoin' brings the folder back to its books";
    }
    return "";
}

// Ends the run on a failure: the one place that says it and chooses the status. By now
// every destructor on the way has run, so whatever a store began is given up. A reader
// that went before anything changed ends the run as the reader's going away ends the
// tools of a pipeline: killed by SIGPIPE, silently, status 141 in the shell (the run
// ignored SIGPIPE until now so that it could finish its work and decide here). Otherwise
// one line on standard error, and status 2 when nothing changed, 3 when the command
// changed something before it stopped.
int endOnFailure(const networkFailure &failure) {
    if (failure.kind() == failureKind::readerGone) {
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        std::raise(SIGPIPE);
        _Exit(128 + SIGPIPE);  // only should the signal not end the run
    }
    std::string what = failure.what();
    if (!failure.why().empty()) what.append(": ").append(failure.why());
    what += hintWords(failure.hint());
    if (failure.kind() == failureKind::usage) {
        what += "; see 'fare-network ";
        if (!commandShown.empty()) what.append(commandShown).append(" ");
        what += "--help'";
    }
    const char *done = failure.kind() == failureKind::output && workWasDone() ? "done, but " : "";
    // An empty path of the archive is an input that only the command line names: its option.
    const std::string where = failure.hint() == failureHint::archiveNeedsPath ? "--archive" : failure.where();
    std::fprintf(stderr, "fare-network: %s%s (%s)\n", done, printable(what).c_str(), printable(where).c_str());
    return workWasDone() ? 3 : 2;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader that goes away must not end the run half done: writes then fail, and once
    // the command is over finishOutput decides. A command that changed something says so;
    // one that changed nothing ends as if killed by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // What a command prints waits in a buffer that holds any help or short listing whole,
    // so that a write that fails is made, and its error seen, when finishOutput flushes
    // it; at a console each line still shows as it is printed.
    static char outputBuffer[1 << 16];
    std::setvbuf(stdout, outputBuffer, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF, sizeof outputBuffer);
    // fare-network never aborts: whatever goes wrong is thrown up to here, and ends in one
    // line and status 2, or 3 after the command changed something.
    try {
        return finishOutput(runCommand(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const networkFailure &failure) {
        return endOnFailure(failure);
    } catch (const std::exception &e) {
        return endOnFailure(networkFailure(std::string("unexpected failure: ") + e.what(), folderShown));
    }
}
