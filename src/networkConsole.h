// The command line and the console of fare-network: its refusals, the parsing of its
// arguments, and the way names and tables are shown. Every command uses these, so that
// each says and parses the same things in the same way.
#pragma once

#include <string>
#include <vector>

// The folder as the operator named it, for messages.
extern std::string folderShown;

// A system error as the tool's messages name it; 0, no system error, is a file of the
// wrong type.
[[nodiscard]] std::string causeOf(int error);
// Ends the run: one line "fare-network: <what> (<where>)" on standard error, the place
// shown as printable, and exit status 2.
[[noreturn]] void fail(const std::string &what, const std::string &where);
// fail for arguments that the command line cannot take: points to the usage.
[[noreturn]] void usageError(const std::string &what, const std::string &where);

// Whether a command's arguments ask for its help (--help or -h).
[[nodiscard]] bool wantsHelp(const std::vector<std::string> &args);
// Refuses any option among the arguments; "-" and negative numbers are no options.
void rejectOptions(const std::vector<std::string> &args);
// Takes a flag such as --force out of the arguments and refuses any other option.
bool takeFlag(std::vector<std::string> &args, const char *flag);
// A whole number as the operator types it: an optional sign and digits, nothing else.
[[nodiscard]] bool parseWholeNumber(const std::string &text, int *value);

// A name as the console shows it: control characters and bytes outside printable ASCII
// become '?', as the terminal shows them.
[[nodiscard]] std::string printable(const std::string &name);
// The lines of a table in fare-network's listings and reports: each column as wide as
// its widest cell, right-aligned where alignRight says so, two blanks before and between
// columns.
[[nodiscard]] std::vector<std::string> tableLines(const std::vector<std::vector<std::string>> &rows,
                                                  const std::vector<bool> &alignRight);
