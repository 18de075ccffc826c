// The command line and the console of fare-network: its refusals, the parsing of its
// arguments, and the way names and tables are shown. Every command uses these, so that
// each says and parses the same things in the same way.
#pragma once

#include <string>
#include <vector>

// The folder as the operator named it with -C, or else the path of the working folder,
// for messages.
extern std::string folderShown;
// The command being run, once the command line has found it: its usage errors point to
// its own help.
extern std::string commandShown;

// A system error as the tool's messages name it; 0, no system error, is a file of the
// wrong type.
[[nodiscard]] std::string causeOf(int error);
// Refuses the run: throws networkFailure (archive/networkFailure.h) with what and where,
// which main says in one line "fare-network: <what> (<where>)" on standard error, with
// exit status 2, or 3 once the command has changed something (noteWorkDone). Both are
// shown as printable (shared/record.h): a message may carry a text from the folder, the
// archive or the command line.
[[noreturn]] void fail(const std::string &what, const std::string &where);
// fail for arguments that the command line cannot take (failureKind::usage): main's line
// points to the help of the command being run, or to the general help before one is
// found.
[[noreturn]] void usageError(const std::string &what, const std::string &where);

// Notes that the command has changed the folder or the archive: from then on, a failure
// ends the run with status 3 instead of 2, output that cannot be written is said as
// "done, but ...", and a reader that has gone is said so too.
void noteWorkDone();
// Whether the command has changed the folder or the archive (noteWorkDone).
[[nodiscard]] bool workWasDone();
// Refuses the run for output that could not be written (error, the errno of the failed
// write, or 0 when it is no longer known): throws networkFailure. When the reader of a
// pipe has gone and the command changed nothing, its kind is failureKind::readerGone,
// which main ends silently as if killed by SIGPIPE (status 141 in the shell): the reader
// chose to stop. Otherwise failureKind::output, which main says in one line
// "fare-network: <what>: <cause> (standard output)" on standard error, preceded by "done,
// but " and with status 3 when the command's work was done, status 2 when it changed
// nothing.
[[noreturn]] void outputFailed(const std::string &what, int error);
// Writes out what the command printed and returns its exit status, or refuses the run as
// outputFailed does when the output cannot be written.
[[nodiscard]] int finishOutput(int status);

// The options of the command being run and of every command (-C, --archive, --help), once
// the command line has found it, blank-separated: a mistyped option is said with the one
// it most likely meant among them.
extern std::string optionsShown;
// The name among candidates that a mistyped word most likely meant: the nearest within
// two single-byte edits (one for names of up to four bytes), or the one name that it
// begins; empty when none is near enough.
[[nodiscard]] std::string likelyName(const std::string &typed, const std::vector<std::string> &candidates);
// Refuses an option that the command does not take, when one among optionsShown is near
// enough to be the one meant, saying it; or an option that takes no value given one
// (--force=yes). Returns when neither, for the command to refuse it in its own words.
void refuseMistypedOption(const std::string &option);
// Refuses an option that the command does not take (failureKind::usage), with the one it
// most likely meant among optionsShown when one is near (refuseMistypedOption).
[[noreturn]] void unknownOption(const std::string &option);
// Whether an argument is written as an option: '-' and a byte that is no digit ("-" and
// negative numbers are none).
[[nodiscard]] bool isOptionWord(const std::string &arg);

// Whether a command's arguments ask for its help (--help or -h before any "--").
[[nodiscard]] bool wantsHelp(const std::vector<std::string> &args);
// Refuses any option among the arguments before "--" and takes the "--" out: the
// arguments after it are no options even when they begin with '-'. "-" and negative
// numbers are no options either.
void rejectOptions(std::vector<std::string> &args);
// Takes a flag such as --force out of the arguments (before any "--") and refuses any
// other option, as rejectOptions does.
bool takeFlag(std::vector<std::string> &args, const char *flag);
// A whole number as the operator types it: an optional sign and digits, nothing else.
[[nodiscard]] bool parseWholeNumber(const std::string &text, int *value);
// Whether a number's digits are two or more and begin with 0 (0012, -05): more likely a
// card number than a sum of money.
[[nodiscard]] bool hasLeadingZero(const std::string &number);

// A field of fare-network's CSV lines: the text as printable shows it (shared/record.h),
// then quoted, with its quotes doubled, when it holds a comma or a quote.
[[nodiscard]] std::string csvField(const std::string &text);
// A JSON string of fare-network's JSON listings: the text as printable shows it, in
// quotes, with its backslashes and quotes escaped as JSON requires (a \xNN of printable
// becomes \\xNN in the JSON text, and reads back as \xNN).
[[nodiscard]] std::string jsonString(const std::string &text);
// A packed time as the listings show it, "MM-DD hh:mm:ss"; "-" for 0, and the number
// itself when it is no moment under packedRule::ranges (shared/record.h).
[[nodiscard]] std::string showTime(int packed);
// The terminal of a terminal info value as the listings show it; "-" for 0.
[[nodiscard]] std::string showTerminal(int value);
// The lines of a table in fare-network's listings and reports: each column as wide as
// its widest cell, right-aligned where alignRight says so, two blanks before and between
// columns.
[[nodiscard]] std::vector<std::string> tableLines(const std::vector<std::vector<std::string>> &rows,
                                                  const std::vector<bool> &alignRight);
