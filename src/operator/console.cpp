// The command line and the console of fare-network.
#include "operator/console.h"

#include <poll.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/networkFailure.h"
#include "shared/record.h"

std::string folderShown = ".";
std::string commandShown;
std::string optionsShown = "-C --archive --help";

std::string causeOf(int error) { return error != 0 ? std::strerror(error) : "not a regular file"; }

namespace {
bool workDone = false;
}  // namespace

[[noreturn]] void fail(const std::string &what, const std::string &where) { throw networkFailure(what, where); }

[[noreturn]] void usageError(const std::string &what, const std::string &where) {
    throw networkFailure(what, where, failureHint::none, failureKind::usage);
}

namespace {

// Where the options of a command's arguments end: at "--", or after the last argument.
std::vector<std::string>::iterator optionsEnd(std::vector<std::string> &args) {
    return std::find(args.begin(), args.end(), "--");
}

// Whether standard output's reader has gone: the last write failed with EPIPE, or, when
// an earlier write failed and errno has moved on since, a pipe or socket with nobody to
// read it, which poll reports as an error at once. A file or a full disk never does.
bool readerIsGone(int error) {
    if (error == EPIPE) return true;
    pollfd out{1, POLLOUT, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// The number of single-byte edits (a byte added, taken away, changed, or two swapped)
// that turn one word into the other.
std::size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::string likelyName(const std::string &typed, const std::vector<std::string> &candidates) {
    std::string best;
    std::size_t bestDistance = 0;
    for (const std::string &name : candidates) {
        const std::size_t distance = editDistance(typed, name);
        const std::size_t allowed = name.size() <= 4 ? 1 : 2;
        if (distance <= allowed && (best.empty() || distance < bestDistance)) {
            best = name;
            bestDistance = distance;
        }
    }
    // A beginning of a name: "--" or "-" alone begins them all, and so says nothing.
    if (!best.empty() || typed.find_first_not_of('-') == std::string::npos || typed.size() < 2) return best;
    for (const std::string &name : candidates) {
        if (name.rfind(typed, 0) != 0) continue;
        if (!best.empty()) return "";
        best = name;
    }
    return best;
}

void refuseMistypedOption(const std::string &option) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < optionsShown.size();) {
        const std::size_t stop = std::min(optionsShown.find(' ', at), optionsShown.size());
        if (stop > at) names.push_back(optionsShown.substr(at, stop - at));
        at = stop + 1;
    }
    // The name of an option given with a value (--numbrs=01) is what was mistyped.
    const std::string name = option.substr(0, option.rfind("--", 0) == 0 ? option.find('=') : std::string::npos);
    if (name != option && std::find(names.begin(), names.end(), name) != names.end())
        usageError(name + " takes no value", option);
    const std::string meant = likelyName(name, names);
    if (meant.empty()) return;
    const std::string help =
        commandShown.empty() ? "'fare-network --help'" : "'fare-network " + commandShown + " --help'";
    fail("unknown option; did you mean '" + meant + "'? " + help + " lists the options", option);
}

[[noreturn]] void unknownOption(const std::string &option) {
    refuseMistypedOption(option);
    usageError("unknown option", option);
}

bool isOptionWord(const std::string &arg) {
    return arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]));
}

void noteWorkDone() { workDone = true; }
bool workWasDone() { return workDone; }

[[noreturn]] void outputFailed(const std::string &what, int error) {
    if (error == 0) error = EIO;
    const failureKind kind = !workDone && readerIsGone(error) ? failureKind::readerGone : failureKind::output;
    throw networkFailure(what, "standard output", failureHint::none, kind, std::strerror(error));
}

int finishOutput(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    outputFailed(workDone ? "its output cannot be written" : "the output cannot be written", errno);
}

bool wantsHelp(const std::vector<std::string> &args) {
    auto end = std::find(args.begin(), args.end(), "--");
    return std::find_if(args.begin(), end, [](const std::string &a) { return a == "--help" || a == "-h"; }) != end;
}

void rejectOptions(std::vector<std::string> &args) {
    auto end = optionsEnd(args);
    for (auto a = args.begin(); a != end; ++a)
        if (isOptionWord(*a)) unknownOption(*a);
    if (end != args.end()) args.erase(end);
}

bool takeFlag(std::vector<std::string> &args, const char *flag) {
    auto end = optionsEnd(args);
    auto it = std::find(args.begin(), end, flag);
    bool given = it != end;
    if (given) args.erase(it);
    rejectOptions(args);
    return given;
}

bool parseWholeNumber(const std::string &text, int *value) {
    std::size_t pos = 0;
    return !text.empty() && std::isspace(static_cast<unsigned char>(text[0])) == 0 &&
           scanInt(text.data(), text.size(), &pos, value) && pos == text.size();
}

bool hasLeadingZero(const std::string &number) {
    std::size_t digits = number.find_first_not_of("+-");
    return digits != std::string::npos && digits <= 1 && number.size() - digits >= 2 && number[digits] == '0';
}

std::string showTime(int packed) {
    if (packed == 0) return "-";
    packedParts t{};
    if (!unpackTime(packed, &t, packedRule::ranges)) return std::to_string(packed);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

std::string showTerminal(int value) {
    if (value == 0) return "-";
    return std::to_string(terminalNumberOf(std::to_string(value).c_str()));
}

std::string csvField(const std::string &text) {
    std::string shown = printable(text);
    if (shown.find_first_of(",\"") == std::string::npos) return shown;
    std::string quoted = "\"";
    for (char c : shown) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string jsonString(const std::string &text) {
    // printable leaves only printable ASCII: nothing else needs an escape in JSON.
    std::string shown = printable(text);
    std::string quoted = "\"";
    quoted.reserve(shown.size() + 8);
    for (char c : shown) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::vector<std::string> tableLines(const std::vector<std::vector<std::string>> &rows,
                                    const std::vector<bool> &alignRight) {
    std::vector<std::size_t> width;
    for (const auto &row : rows) {
        if (width.size() < row.size()) width.resize(row.size(), 0);
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    std::vector<std::string> lines;
    for (const auto &row : rows) {
        std::string line = "  ";
        for (std::size_t c = 0; c < row.size(); ++c) {
            std::string pad(width[c] - row[c].size(), ' ');
            line += c < alignRight.size() && alignRight[c] ? pad + row[c] : row[c] + pad;
            if (c + 1 < row.size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}
