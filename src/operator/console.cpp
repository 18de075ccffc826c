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

}  // namespace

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
        if (a->size() > 1 && (*a)[0] == '-' && !std::isdigit(static_cast<unsigned char>((*a)[1])))
            usageError("unknown option", *a);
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
