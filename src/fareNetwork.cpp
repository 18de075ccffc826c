// fare-network: the operator's companion to the terminal. It lays out a network folder,
// issues cards, switches maintenance on and off, and shows the cards and ledgers. It
// takes the terminal's folder lock and writes through the same all-or-nothing commit,
// so it never sees or leaves a half-written tap.

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fareArchive.h"
#include "fileAccess.h"
#include "inputPart.h"
#include "sub.h"

namespace {

constexpr const char *USAGE =
    "usage: fare-network [-C DIR] [--archive PATH] COMMAND [ARGS]\n"
    "\n"
    "Sets up and inspects the folder of a fare-terminal network (the current folder,\n"
    "or DIR). --archive names the archive of the ledgers (.fare-archive.sqlite there).\n"
    "\n"
    "commands:\n"
    "  init [--force]              lay out a new network: the six terminal info files at\n"
    "                              counter 0 and enable.txt holding 0\n"
    "  card NUMBER BALANCE [--force]\n"
    "                              issue a card: not aboard, no recent tap\n"
    "  maintenance on|off          set the maintenance flag in enable.txt\n"
    "  show                        print the cards and the payment ledgers\n"
    "  archive                     copy the ledger records not archived yet into the archive\n"
    "  report --from DATE --to DATE [--csv]\n"
    "                              taps and takings per terminal, mode and hour, from the\n"
    "                              archive\n"
    "\n"
    "'fare-network COMMAND --help' tells more of each command.\n";

constexpr const char *INIT_HELP =
    "usage: fare-network [-C DIR] init [--force]\n"
    "\n"
    "Writes terminalInfo_5001.txt and terminalInfo_7001.txt to terminalInfo_7005.txt with\n"
    "their counters at 0, and enable.txt holding 0. An existing network is left alone\n"
    "unless --force is given; then its eight ledgers are emptied too, since their records\n"
    "carry the counters being reset; their records are archived first, and nothing changes\n"
    "when that fails. Card files are never touched.\n";

constexpr const char *CARD_HELP =
    "usage: fare-network [-C DIR] card NUMBER BALANCE [--force]\n"
    "\n"
    "Writes the card file NUMBER holding 0,0,0,BALANCE,0: a card whose holder is not\n"
    "aboard and which has no recent tap. NUMBER is at most 19 characters and names a file\n"
    "of the folder that is none of the terminal's own. An existing card is replaced only\n"
    "with --force.\n";

constexpr const char *MAINTENANCE_HELP =
    "usage: fare-network [-C DIR] maintenance on|off\n"
    "\n"
    "on writes 1 into enable.txt: every run of the terminal then resets the ledgers and the\n"
    "counter of the terminal typed at it, and taps nothing. off writes 0: normal taps.\n"
    "on first archives the ledgers (see 'fare-network archive --help') and changes nothing\n"
    "when that fails.\n";

constexpr const char *SHOW_HELP =
    "usage: fare-network [-C DIR] show\n"
    "\n"
    "Prints each card (number, aboard or not, balance, last tap and its terminal), then\n"
    "each payment ledger's records (time, terminal, boarding or alighting, charged amount)\n"
    "with their count and the total charged, for each terminal and each mode.\n";

[[noreturn]] void fail(const std::string &what, const std::string &where) {
    std::fprintf(stderr, "fare-network: %s (%s)\n", what.c_str(), where.c_str());
    std::exit(2);
}

[[noreturn]] void usageError(const std::string &what, const std::string &where) {
    fail(what + "; see 'fare-network --help'", where);
}

bool wantsHelp(const std::vector<std::string> &args) {
    return std::find(args.begin(), args.end(), "--help") != args.end();
}

void lockOrFail() {
    if (lockFolder(isNetworkFileName) != lockStatus::ok) fail("the network folder cannot be locked or settled", ".");
}

void commitOrFail() {
    if (const char *failed = commitStagedFiles()) fail("cannot write the network's files", failed);
}

void takeForce(std::vector<std::string> &args, bool *force) {
    auto it = std::find(args.begin(), args.end(), "--force");
    *force = it != args.end();
    if (*force) args.erase(it);
    for (const std::string &a : args)
        if (!a.empty() && a[0] == '-' && a != "-" && !(a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1]))))
            usageError("unknown option", a);
}

void stage(const std::string &name, const std::string &text) {
    if (!stageFile(name.c_str(), text.data(), text.size())) fail("too much to write at once", name);
}

int runInit(std::vector<std::string> args) {
    if (wantsHelp(args)) return std::fputs(INIT_HELP, stdout), 0;
    bool force = false;
    takeForce(args, &force);
    if (!args.empty()) usageError("init takes no arguments", args[0]);
    lockOrFail();
    if (!force) {
        std::vector<std::string> existing;
        if (std::filesystem::exists(ENABLE_FILE)) existing.push_back(ENABLE_FILE);
        for (const terminalFiles &t : TERMINALS)
            if (std::filesystem::exists(t.infoFile)) existing.push_back(t.infoFile);
        if (!existing.empty()) fail("a network is already laid out here; --force lays out a new one", existing[0]);
    }
    if (force) archiveFirst();
    for (const terminalFiles &t : TERMINALS) stage(t.infoFile, std::to_string(t.number * COUNTER_LIMIT));
    stage(ENABLE_FILE, "0");
    if (force) {
        // The ledgers' records carry the counters being reset: a new network starts empty.
        stage(BUS_MODE_LEDGER, "");
        stage(METRO_MODE_LEDGER, "");
        for (const terminalFiles &t : TERMINALS) stage(t.terminalLedger, "");
    }
    commitOrFail();
    std::printf("laid out a network: terminals 5001 and 7001 to 7005 at counter 0, maintenance off\n");
    return 0;
}

int runCard(std::vector<std::string> args) {
    if (wantsHelp(args)) return std::fputs(CARD_HELP, stdout), 0;
    bool force = false;
    takeForce(args, &force);
    if (args.size() != 2) usageError("card takes a card number and a balance", args.empty() ? "card" : args[0]);
    const std::string &number = args[0];
    if (number.empty() || number.size() > CARD_NAME_LENGTH) fail("card number must have 1 to 19 characters", number);
    if (number.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string::npos)
        fail("card number may not hold white space or NUL", number);
    if (const char *problem = cardNameProblem(number.c_str())) fail(problem, number);
    int balance = 0;
    std::size_t pos = 0;
    if (!scanInt(args[1].data(), args[1].size(), &pos, &balance) || pos != args[1].size() || std::isspace(args[1][0]))
        fail("balance must be a whole number that fits an int", args[1]);
    lockOrFail();
    if (!force && std::filesystem::exists(number)) fail("card already exists; --force replaces it", number);
    stage(number, "0,0,0," + std::to_string(balance) + ",0");
    commitIssuedCard(number.c_str(), balance);
    std::printf("issued card %s with balance %d\n", number.c_str(), balance);
    return 0;
}

int runMaintenance(const std::vector<std::string> &args) {
    if (wantsHelp(args)) return std::fputs(MAINTENANCE_HELP, stdout), 0;
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
        usageError("maintenance takes on or off", args.empty() ? "maintenance" : args[0]);
    lockOrFail();
    if (args[0] == "on") archiveFirst();
    stage(ENABLE_FILE, args[0] == "on" ? "1" : "0");
    commitOrFail();
    std::printf("maintenance %s\n", args[0].c_str());
    return 0;
}

// ---- show ----

std::string showTime(int packed) {
    if (packed == 0) return "-";
    int month = packed / 100000000, day = packed / 1000000 % 100, hour = packed / 10000 % 100;
    int minute = packed / 100 % 100, second = packed % 100;
    if (packed < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::to_string(packed);
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", month, day, hour, minute, second);
    return text;
}

std::string showTerminal(int value) {
    if (value == 0) return "-";
    return std::to_string(terminalNumberOf(std::to_string(value).c_str()));
}

// Prints rows as columns, each as wide as its widest cell; the first row is the header.
// Columns after the first are right-aligned when alignRight says so.
void printTable(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &alignRight) {
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto &row : rows) {
        std::string line = "  ";
        for (std::size_t c = 0; c < row.size(); ++c) {
            std::string pad(width[c] - row[c].size(), ' ');
            line += alignRight[c] ? pad + row[c] : row[c] + pad;
            if (c + 1 < row.size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

bool isSystemFile(const std::string &name) { return name[0] == '.' || cardNameProblem(name.c_str()) != nullptr; }

void showCards() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.size() <= CARD_NAME_LENGTH && !isSystemFile(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> rows = {{"card", "aboard", "balance", "last tap", "terminal"}};
    for (const std::string &name : names) {
        char text[4096];
        std::size_t len = 0;
        tempData card{};
        if (readFilePrefix(name.c_str(), text, sizeof text, &len) != readStatus::ok ||
            !parseCardRecord(text, len, &card))
            continue;  // not a card file
        rows.push_back({name, card.inOut_t == 1 ? "yes" : (card.inOut_t == 0 ? "no" : std::to_string(card.inOut_t)),
                        std::to_string(card.balance_t), showTime(card.lastTimeInfo_t),
                        showTerminal(card.terminalInfoFromCard_t)});
    }
    std::printf("cards: %zu\n", rows.size() - 1);
    if (rows.size() > 1) printTable(rows, {false, false, true, false, false});
}

void showLedger(const char *fileName, const char *title) {
    paymentData table[MAX_LENGTH];
    int count = 0, line = 0;
    if (const char *problem = readLedger(fileName, table, &count, &line)) {
        std::printf("\n%s (%s): %s%s\n", title, fileName, problem,
                    line > 0 ? (" at line " + std::to_string(line)).c_str() : "");
        return;
    }
    long long total = 0;
    std::vector<std::vector<std::string>> rows = {{"time", "terminal", "tap", "charged", "value"}};
    for (int i = 0; i < count; ++i) {
        const paymentData &r = table[i];
        total += r.payment;
        const char *kind = r.inOut_P == 1 ? "boarding" : (r.inOut_P == 0 ? "alighting" : "?");
        rows.push_back({showTime(r.lastTimeInfo_P), showTerminal(r.terminalInfo), kind, std::to_string(r.payment),
                        std::to_string(r.terminalInfo)});
    }
    std::printf("\n%s (%s): %d record%s, %lld charged\n", title, fileName, count, count == 1 ? "" : "s", total);
    if (count > 0) printTable(rows, {false, false, false, true, false});
}

int runShow(const std::vector<std::string> &args) {
    if (wantsHelp(args)) return std::fputs(SHOW_HELP, stdout), 0;
    if (!args.empty()) usageError("show takes no arguments", args[0]);
    lockOrFail();
    showCards();
    showLedger(BUS_MODE_LEDGER, "bus mode ledger");
    showLedger(METRO_MODE_LEDGER, "metro mode ledger");
    for (const terminalFiles &t : TERMINALS) {
        char text[256];
        std::size_t len = 0;
        int value = 0;
        std::string counter = "no terminal info file";
        if (readFilePrefix(t.infoFile, text, sizeof text, &len) == readStatus::ok && parseLeadingInt(text, len, &value))
            counter = "terminal info value " + std::to_string(value);
        std::string title = "terminal " + std::to_string(t.number) + " ledger, " + counter;
        showLedger(t.terminalLedger, title.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "-C") {
        if (chdir(args[1].c_str()) != 0) fail("cannot enter the network folder", args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (auto at = std::find(args.begin(), args.end(), "--archive"); at != args.end()) {
        if (at + 1 == args.end()) usageError("--archive needs a path", "--archive");
        archivePath = *(at + 1);
        args.erase(at, at + 2);
    }
    if (args.empty()) usageError("no command given", "fare-network");
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") return std::fputs(USAGE, stdout), 0;
    if (command == "init") return runInit(args);
    if (command == "card") return runCard(args);
    if (command == "maintenance") return runMaintenance(args);
    if (command == "show") return runShow(args);
    if (command == "archive") return runArchive(args);
    if (command == "report") return runReport(args);
    usageError("unknown command", command);
}
