// The command line and the console of fare-network.
#include "networkConsole.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "record.h"

std::string folderShown = ".";

std::string causeOf(int error) { return error != 0 ? std::strerror(error) : "not a regular file"; }

[[noreturn]] void fail(const std::string &what, const std::string &where) {
    std::fprintf(stderr, "fare-network: %s (%s)\n", what.c_str(), printable(where).c_str());
    // exit does not unwind the stack, so destructors of the callers' local objects do not run.
    // Only the place went through printable, so text of unknown content belongs there.
    std::exit(2);
}

[[noreturn]] void usageError(const std::string &what, const std::string &where) {
    fail(what + "; see 'fare-network --help'", where);
}

bool wantsHelp(const std::vector<std::string> &args) {
    return std::find_if(args.begin(), args.end(), [](const std::string &a) { return a == "--help" || a == "-h"; }) !=
           args.end();
}

// "-", "-5" and even "-5x" pass, the last being left to the number parsing; "-x" and "--all" are
// refused.
void rejectOptions(const std::vector<std::string> &args) {
    for (const std::string &a : args)
        if (!a.empty() && a[0] == '-' && a != "-" && !(a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1]))))
            usageError("unknown option", a);
}

bool takeFlag(std::vector<std::string> &args, const char *flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    bool given = it != args.end();
    // Only the first occurrence is removed, so a flag given twice is refused as an unknown option.
    if (given) args.erase(it);
    rejectOptions(args);
    return given;
}

// The first test refuses leading blanks and the last one trailing text: "12x" stops at position 2
// of 3. The value may already be set when the result is false.
bool parseWholeNumber(const std::string &text, int *value) {
    std::size_t pos = 0;
    return !text.empty() && std::isspace(static_cast<unsigned char>(text[0])) == 0 &&
           scanInt(text.data(), text.size(), &pos, value) && pos == text.size();
}

std::string printable(const std::string &name) {
    std::string shown(name);
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return shown;
}

std::vector<std::string> tableLines(const std::vector<std::vector<std::string>> &rows,
                                    const std::vector<bool> &alignRight) {
    std::vector<std::size_t> width;
    for (const auto &row : rows) {
        // Rows may differ in length; the widths grow to the longest.
        if (width.size() < row.size()) width.resize(row.size(), 0);
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    std::vector<std::string> lines;
    for (const auto &row : rows) {
        std::string line = "  ";
        for (std::size_t c = 0; c < row.size(); ++c) {
            std::string pad(width[c] - row[c].size(), ' ');
            // Columns beyond the end of alignRight are left-aligned.
            line += c < alignRight.size() && alignRight[c] ? pad + row[c] : row[c] + pad;
            if (c + 1 < row.size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}
