// fare-network reset: the same folder and archive as the flag and a run of the terminal at
// each terminal, its refusals, a reset killed or failed at each system call and finished by a
// rerun, and taps made while it runs.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "diskModel.h"
#include "injection.h"
#include "shared/record.h"
#include "testSupport.h"

namespace {

// The moment of every reset and of the flag and terminal runs it is compared with.
constexpr const char *NOW = "2026-03-05 14:00:00";
const std::string ARCHIVE = ".fare-archive.sqlite";

runResult networkFrozen(const std::string &dir, const std::string &args) { return networkAt(dir, NOW, args); }

// Every row of the archive's six tables, table by table.
std::string archiveRows(const std::string &dir) {
    std::string all;
    for (const char *table :
         {"ledger_record", "card_change", "card_change_line", "ledger_state", "lost_record", "network"})
        all += std::string(table) + ":\n" +
               sqliteRows(dir + "/" + ARCHIVE, std::string("SELECT * FROM ") + table + " ORDER BY 1, 2, 3");
    return all;
}

// The archived ledger records, the rows that a reset must never lose.
std::string archivedRecords(const std::string &dir) {
    return sqliteRows(dir + "/" + ARCHIVE,
                      "SELECT ledger, generation, record_no, packed_time, mot, in_out, payment, terminal_info "
                      "FROM ledger_record ORDER BY ledger, generation, record_no");
}

// The folder as the comparisons see it: no commit log, no archive.
snapshot networkFiles(const std::string &dir) {
    snapshot s = folderSnapshot(dir);
    s.erase(ARCHIVE);
    s.erase(ARCHIVE + "-journal");
    return s;
}

// A network with records at each of the six terminals, some archived and some not,
// card changes not archived yet, and a rider aboard at the bus and one in the metro.
const snapshot &busyNetwork() {
    static const snapshot laidOut = [] {
        std::string dir = freshFolder({});
        auto at = [&](const char *moment, const char *args) { EXPECT_EQ(networkAt(dir, moment, args).status, 0); };
        auto tap = [&](const char *moment, const char *input) {
            EXPECT_EQ(runTerminal(dir, input, moment).status, 0) << input;
        };
        at("2026-03-05 07:00:00", "init");
        for (const char *card : {"card 0012 5000", "card 1001 20000", "card 2002 1200", "card 3003 9000"})
            at("2026-03-05 07:00:00", card);
        tap("2026-03-05 08:00:00", "1001 5001\n");
        tap("2026-03-05 08:00:30", "1001 5001\n");
        tap("2026-03-05 09:00:00", "0012 7003\n");
        tap("2026-03-05 09:00:40", "0012 7005\n");
        tap("2026-03-05 10:00:00", "2002 7001\n");
        tap("2026-03-05 10:00:20", "2002 7002\n");
        at("2026-03-05 10:30:00", "archive");
        at("2026-03-05 10:40:00", "topup 0012 1000");
        tap("2026-03-05 11:00:00", "3003 7004\n");
        tap("2026-03-05 12:00:00", "1001 5001\n");
        tap("2026-03-05 13:00:00", "0012 7003\n");
        tap("2026-03-05 13:00:10", "0012 7003\n");
        snapshot s = folderSnapshot(dir);
        std::filesystem::remove_all(dir);
        return s;
    }();
    return laidOut;
}

const char *const TERMINAL_NUMBERS[] = {"5001", "7001", "7002", "7003", "7004", "7005"};

}  // namespace

TEST(Reset, LeavesTheFolderAndArchiveThatTheFlagAndSixTerminalRunsLeave) {
    const std::string byHand = freshFolder(busyNetwork());
    ASSERT_EQ(networkFrozen(byHand, "maintenance on").status, 0);
    for (const char *terminal : TERMINAL_NUMBERS)
        ASSERT_EQ(runTerminal(byHand, std::string("x ") + terminal + "\n", NOW).status, 0) << terminal;
    ASSERT_EQ(networkFrozen(byHand, "maintenance off").status, 0);

    const std::string byReset = freshFolder(busyNetwork());
    runResult reset = networkFrozen(byReset, "reset");
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.err, "");
    EXPECT_EQ(reset.out,
              "archived 8 new ledger records into .fare-archive.sqlite first\n"
              "reset 5001: removed 6 ledger records (3 of paymentData_UB.txt, 3 of paymentData_5001.txt), "
              "counter now 0 (was 3)\n"
              "reset 7001: removed 8 ledger records (7 of paymentData_UM.txt, 1 of paymentData_7001.txt), "
              "counter now 0 (was 1)\n"
              "reset 7002: removed 1 ledger record (0 of paymentData_UM.txt, 1 of paymentData_7002.txt), "
              "counter now 0 (was 1)\n"
              "reset 7003: removed 3 ledger records (0 of paymentData_UM.txt, 3 of paymentData_7003.txt), "
              "counter now 0 (was 3)\n"
              "reset 7004: removed 1 ledger record (0 of paymentData_UM.txt, 1 of paymentData_7004.txt), "
              "counter now 0 (was 1)\n"
              "reset 7005: removed 1 ledger record (0 of paymentData_UM.txt, 1 of paymentData_7005.txt), "
              "counter now 0 (was 1)\n"
              "2 cards aboard whose boarding a reset removes: the next tap of each is then charged as a\n"
              "boarding on an unclosed trip (1250 to 1750), and the card stays aboard\n"
              "  card  boarded         at    removed by a reset at\n"
              "  1001  03-05 12:00:00  5001  5001\n"
              "  3003  03-05 11:00:00  7004  any metro station\n");
    EXPECT_EQ(networkFiles(byReset), networkFiles(byHand));
    EXPECT_EQ(readFile(byReset + "/enable.txt"), "0");
    EXPECT_EQ(archiveRows(byReset), archiveRows(byHand));
    EXPECT_NE(archivedRecords(byReset).find("paymentData_7003.txt|1|2|305130010"), std::string::npos);

    // Run again, it finds nothing to reset, says so for each terminal and changes nothing.
    const snapshot done = networkFiles(byReset);
    reset = networkFrozen(byReset, "reset");
    EXPECT_EQ(reset.status, 0) << reset.err;
    std::string expected = "archived 0 new ledger records into .fare-archive.sqlite first\n";
    for (const char *terminal : TERMINAL_NUMBERS)
        expected += std::string("reset ") + terminal + ": nothing to reset, no records and counter already 0\n";
    EXPECT_EQ(reset.out, expected + "no card is aboard on a boarding that a reset removes\n");
    EXPECT_EQ(networkFiles(byReset), done);
    runResult checked = networkFrozen(byReset, "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
    std::filesystem::remove_all(byHand);
    std::filesystem::remove_all(byReset);
}

TEST(Reset, ResetsTheTerminalsNamedInTheNetworksOrderAndLeavesTheFlagAsItWas) {
    const std::string dir = freshFolder(busyNetwork());
    // The flag set by hand stays set.
    writeFile(dir + "/enable.txt", "7");
    const snapshot before = networkFiles(dir);
    runResult reset = networkFrozen(dir, "reset 7003 5001");
    ASSERT_EQ(reset.status, 0) << reset.err;
    std::istringstream lines(reset.out);
    std::vector<std::string> resetLines;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("reset ", 0) == 0) resetLines.push_back(line.substr(0, 10));
    EXPECT_EQ(resetLines, (std::vector<std::string>{"reset 5001", "reset 7003"}));
    const snapshot after = networkFiles(dir);
    EXPECT_EQ(after.at("enable.txt"), "7");
    for (const char *untouched : {"terminalInfo_7001.txt", "paymentData_7001.txt", "paymentData_7004.txt"})
        EXPECT_EQ(after.at(untouched), before.at(untouched)) << untouched;
    for (const char *emptied :
         {"paymentData_UB.txt", "paymentData_UM.txt", "paymentData_5001.txt", "paymentData_7003.txt"})
        EXPECT_EQ(after.at(emptied), "") << emptied;
    EXPECT_EQ(after.at("terminalInfo_7003.txt"), "70030000");
    std::filesystem::remove_all(dir);
}

TEST(Init, LaysOutAFolderItMakesAndRefusesAnArchiveInAFolderThatDoesNotStand) {
    const std::string dir = freshFolder({});
    // init FOLDER makes its last level and lays the network out in it; FOLDER is taken
    // from the folder that -C names.
    // It says where it laid the network out: FOLDER as given, escaped.
    const std::string laidOut = ": terminals 5001 and 7001 to 7005 at counter 0, maintenance off\n";
    runResult r = networkFrozen(dir, "init north");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "laid out a network in north" + laidOut);
    snapshot north = folderSnapshot(dir + "/north");
    EXPECT_EQ(north.erase(".network"), 1u);
    EXPECT_EQ(north, laidOutNetwork());
    r = networkFrozen(dir, "-C north init sub");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "laid out a network in sub" + laidOut);
    EXPECT_EQ(readFile(dir + "/north/sub/terminalInfo_7003.txt"), readFile(dir + "/north/terminalInfo_7003.txt"));
    ASSERT_EQ(mkdir((dir + "/east\xc3\xa9").c_str(), 0755), 0);
    r = networkFrozen(dir, "init \"$(printf 'east\\303\\251')\"");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "laid out a network in east\\xc3\\xa9" + laidOut);
    EXPECT_TRUE(fileExists(dir + "/east\xc3\xa9/enable.txt"));
    // Refused, and nothing made: a folder above that does not stand, a file, a network
    // laid out already, an archive in a sub-folder of a new folder or of one that lacks it.
    writeFile(dir + "/file.txt", "notes");
    ASSERT_EQ(mkdir((dir + "/south").c_str(), 0755), 0);
    const snapshot before = folderSnapshot(dir, true);
    const struct {
        std::string args, message;
    } refusals[] = {
        {"init a/b",
         "cannot make the network folder: the folder above it does not exist; init makes the last level alone (a/b)"},
        {"init file.txt", "the network folder is not a folder (file.txt)"},
        {"init north", "a network is already laid out here; --force lays out a new one (enable.txt)"},
        {"init west --archive backoffice/west.sqlite",
         "the archive's folder does not exist; make it first, or name an archive in a folder that does (" + dir +
             "/west/backoffice)"},
        {"-C south init --archive backoffice/south.sqlite",
         "the archive's folder does not exist; make it first, or name an archive in a folder that does "
         "(south/backoffice)"},
        {"-C south init --archive=file.txt/south.sqlite",
         "the archive's folder does not exist; make it first, or name an archive in a folder that does "
         "(south/file.txt)"},
        {"init --archive " + dir + "/nowhere/x.sqlite south",
         "the archive's folder does not exist; make it first, or name an archive in a folder that does (" + dir +
             "/nowhere)"},
        {"init north south",
         "init takes at most the folder to lay the network out in; see 'fare-network init --help' "
         "(south)"},
    };
    for (const auto &refusal : refusals) {
        r = networkFrozen(dir, refusal.args);
        EXPECT_EQ(r.status, 2) << refusal.args;
        EXPECT_EQ(r.err, "fare-network: " + refusal.message + "\n") << refusal.args;
        EXPECT_EQ(folderSnapshot(dir, true), before) << refusal.args;
    }
    // Once the archive's folder stands, it is recorded, and every run that writes the
    // archive writes it there.
    ASSERT_EQ(mkdir((dir + "/south/backoffice").c_str(), 0755), 0);
    r = networkFrozen(dir, "-C south init --archive backoffice/south.sqlite");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/south/.fare-books"), "fare-books sqlite backoffice/south.sqlite\n");
    ASSERT_EQ(networkFrozen(dir, "-C south card 0012 500").status, 0);
    for (const char *args : {"-C south archive", "-C south reset", "-C south maintenance on"}) {
        r = networkFrozen(dir, args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    }
    EXPECT_TRUE(fileExists(dir + "/south/backoffice/south.sqlite"));
    std::filesystem::remove_all(dir);
}

// init --name names a new network and name renames it, in .network beside the identity,
// which stays; every writer of the file keeps the name, report, its page and check's
// summary show it escaped, and each archive run stores it beside the identity, upgrading
// an archive of the version before. A text that cannot be a name is refused, naming it.
TEST(Init, NamesTheNetworkAndEveryWriterAndViewKeepsTheName) {
    const std::string dir = freshFolder({});
    auto run = [&](const std::string &args) { return networkFrozen(dir, args); };
    // The line of the name in .network, and what follows it.
    auto nameOn = [&] {
        const std::string state = readFile(dir + "/.network");
        const std::size_t at = state.find("\nname ");
        return at == std::string::npos ? "" : state.substr(at + 1);
    };
    ASSERT_EQ(run("init --name 'North line'").status, 0);
    const std::string identity = readFile(dir + "/.network").substr(0, 46);
    EXPECT_EQ(nameOn(), "name North line\n");
    runResult r = run("name -- '-North, \\ 2'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "named this network -North, \\\\ 2 (was North line)\n");
    r = run("name -- '-North, \\ 2'");
    EXPECT_EQ(r.out, "this network is named -North, \\\\ 2 already; nothing changed\n");
    EXPECT_EQ(readFile(dir + "/.network").substr(0, 46), identity);
    const std::string named = "name -North, \\ 2\n";

    // Refused, nothing changed, the name given shown escaped.
    const snapshot before = folderSnapshot(dir, true);
    const std::string tooLong(65, 'x');
    const std::string notPrintable =
        "a network's name holds only printable ASCII characters, a space to a tilde: no control character, tab or "
        "line end, and none beyond ASCII";
    const struct {
        std::string args, message;
    } refusals[] = {
        {"name " + tooLong, "a network's name has at most 64 characters (" + tooLong + ")"},
        {"name \"$(printf 'North\\tline')\"", notPrintable + " (North\\x09line)"},
        {"name \"$(printf 'Z\\303\\274rich')\"", notPrintable + " (Z\\xc3\\xbcrich)"},
        {"name ' North'", "a network's name neither begins nor ends with a space ( North)"},
        {"init --force --name 'North '", "a network's name neither begins nor ends with a space (North )"},
        {"name", "name needs the network's name; see 'fare-network name --help' (name)"},
        {"name North line", "name takes one name; quote a name with spaces; see 'fare-network name --help' (line)"},
    };
    for (const auto &refusal : refusals) {
        r = run(refusal.args);
        EXPECT_EQ(r.status, 2) << refusal.args;
        EXPECT_EQ(r.err, "fare-network: " + refusal.message + "\n") << refusal.args;
        EXPECT_EQ(folderSnapshot(dir, true), before) << refusal.args;
    }

    // Every writer of .network keeps it: a card change, the archive run and its record,
    // reset, maintenance on and the terminal's reset, init --force; once a reset removed
    // a tap's card, the counts of the card taps follow it.
    std::string counted;
    for (const terminalFiles &t : TERMINALS) counted += std::string(t.cardTaps) + (t.number == 7003 ? " 1\n" : " 0\n");
    bool reset = false;
    for (const std::string args :
         {"card 0012 5000", "topup 0012 100", "tap", "archive", "reset 7003", "maintenance on", "init --force"}) {
        r = args == "tap" ? runTerminal(dir, "0012 7003\n", NOW) : run(args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        reset = reset || args == "reset 7003";
        EXPECT_EQ(nameOn(), named + (reset ? counted : "")) << args;
    }
    ASSERT_EQ(run("maintenance on").status, 0);
    EXPECT_EQ(runTerminal(dir, "0012 7001\n", NOW).status, 0);
    EXPECT_EQ(nameOn(), named + counted);
    ASSERT_EQ(run("maintenance off").status, 0);
    EXPECT_EQ(readFile(dir + "/.network").substr(0, 46), identity);

    // The views, and the archive beside the identity.
    EXPECT_EQ(sqliteRows(dir + "/" + ARCHIVE, "SELECT id, name FROM network"),
              identity.substr(13, 32) + "|-North, \\ 2\n");
    EXPECT_EQ(run("report").out.rfind(
                  "report from 2026-03-05 to 2026-03-05, archive .fare-archive.sqlite, network -North, \\\\ 2\n", 0),
              0u);
    EXPECT_NE(run("report --html -").out.find("<h2>network " + identity.substr(13, 32) + ": -North, \\\\ 2</h2>"),
              std::string::npos);
    r = run("check");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("check: network -North, \\\\ 2: no faults (1 card, "), std::string::npos) << r.out;

    // An archive of the version before is read as it is and upgraded, with the name, by the
    // next archive run; init --force --name renames.
    changeSqlite(dir + "/" + ARCHIVE, SQLITE_ARCHIVE_TO_VERSION_6);
    EXPECT_EQ(run("check").status, 0);
    EXPECT_EQ(run("report").status, 0);
    EXPECT_EQ(sqliteRows(dir + "/" + ARCHIVE, "PRAGMA user_version"), "6\n");
    ASSERT_EQ(run("init --force --name South").status, 0);
    EXPECT_EQ(nameOn(), "name South\n" + counted);
    EXPECT_EQ(sqliteRows(dir + "/" + ARCHIVE, "PRAGMA user_version"), "8\n");
    EXPECT_EQ(sqliteRows(dir + "/" + ARCHIVE, "SELECT name FROM network"), "-North, \\ 2\n");
    ASSERT_EQ(run("archive").status, 0);
    EXPECT_EQ(sqliteRows(dir + "/" + ARCHIVE, "SELECT name FROM network"), "South\n");
    std::filesystem::remove_all(dir);
}

TEST(Reset, ReplacesAFifoOrLinkInPlaceOfATerminalInfoFileAndNamesAFolderThere) {
    const std::string dir = freshFolder({});
    ASSERT_EQ(networkFrozen(dir, "init").status, 0);
    const std::string first = readFile(dir + "/terminalInfo_7003.txt");
    // A file outside the folder, beside it under a name of this run's own: the folders of
    // other runs stand beside it too.
    const std::string outside = dir + "-outside-info";
    writeFile(outside, "70049999");
    std::filesystem::remove(dir + "/terminalInfo_7003.txt");
    std::filesystem::remove(dir + "/terminalInfo_7004.txt");
    ASSERT_EQ(mkfifo((dir + "/terminalInfo_7003.txt").c_str(), 0644), 0);
    std::filesystem::create_symlink("../" + std::filesystem::path(outside).filename().string(),
                                    dir + "/terminalInfo_7004.txt");
    runResult checked = networkFrozen(dir, "check");
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("fault: terminalInfo_7003.txt: the terminal info file is not a regular file; the taps "
                               "at 7003 are refused, and take no money, until it is mended or a reset there writes "
                               "it again (a folder in its place taken away first)\n"),
              std::string::npos)
        << checked.out;
    // The reset that check names writes each file again.
    runResult r = networkFrozen(dir, "reset 7003 7004");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::status(dir + "/terminalInfo_7003.txt").type(), std::filesystem::file_type::regular);
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/terminalInfo_7004.txt"));
    EXPECT_EQ(readFile(dir + "/terminalInfo_7003.txt"), first);
    EXPECT_EQ(readFile(dir + "/terminalInfo_7004.txt"), "70040000");
    EXPECT_EQ(readFile(outside), "70049999");
    EXPECT_EQ(networkFrozen(dir, "check").status, 0);
    // A folder there is the operator's to take away: refused before the archive is written.
    std::filesystem::remove(dir + "/terminalInfo_7005.txt");
    std::filesystem::create_directory(dir + "/terminalInfo_7005.txt");
    ASSERT_EQ(networkFrozen(dir, "card 0012 500").status, 0);
    const snapshot before = folderSnapshot(dir, true);
    for (const char *args : {"reset", "reset 7005"}) {
        r = networkFrozen(dir, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err,
                  "fare-network: a folder stands in place of the terminal info file; once it is taken away, a reset "
                  "writes the file (terminalInfo_7005.txt)\n");
        EXPECT_EQ(folderSnapshot(dir, true), before) << args;
    }
    std::filesystem::remove(outside);
    std::filesystem::remove_all(dir);
}

TEST(Reset, RefusesBadTerminalsAndAnArchiveThatCannotBeWrittenWithNothingChanged) {
    struct refused {
        const char *args;
        const char *message;
    };
    const refused rows[] = {
        {"reset 7006",
         "terminal number is not served here; the terminals are 5001 and 7001-7005; see 'fare-network reset --help' "
         "(7006)"},
        {"reset 07001",
         "terminal number is not served here; the terminals are 5001 and 7001-7005; see 'fare-network reset --help' "
         "(07001)"},
        {"reset 7001 abc",
         "terminal number is not served here; the terminals are 5001 and 7001-7005; see 'fare-network reset --help' "
         "(abc)"},
        {"reset 7002 5001 7002", "a terminal is named twice; see 'fare-network reset --help' (7002)"},
        {"reset --all", "unknown option; see 'fare-network reset --help' (--all)"},
        {"reset --archive", "--archive needs a path; see 'fare-network --help' (--archive)"},
    };
    const std::string dir = freshFolder(busyNetwork());
    const snapshot before = folderSnapshot(dir);
    for (const refused &r : rows) {
        runResult result = networkFrozen(dir, r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.out, "") << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
    }
    EXPECT_EQ(folderSnapshot(dir), before);
    // An archive that is not a database: nothing is reset.
    writeFile(dir + "/" + ARCHIVE, "not a database, but a file of the same name\n");
    const snapshot unwritable = folderSnapshot(dir);
    runResult result = networkFrozen(dir, "reset");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(folderSnapshot(dir), unwritable);
    std::filesystem::remove_all(dir);
}

namespace {

// The system calls that change a file, and the folder lock's.
constexpr const char *CHANGING_CALLS =
    "openat,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,ftruncate,fchown,flock";
// The injection points are dealt to this many tests in turn, so that each stays short.
constexpr int SHARES = 12;

// strace's options that confine an injection to the files of the folder and its archive:
// an I/O error elsewhere (the loader's, the sanitizer's) would stop the run before it
// begins.
std::string folderFiles(const std::string &dir) {
    std::vector<std::string> names = {"paymentData_UB.txt", "paymentData_UM.txt", ".network",    ".card-changes",
                                      ".fare-books",        "enable.txt",         ".fare-state", ARCHIVE,
                                      ARCHIVE + "-journal"};
    for (const terminalFiles &t : TERMINALS) names.insert(names.end(), {t.infoFile, t.terminalLedger});
    for (int n = 0; n < 16; ++n)
        names.insert(names.end(), {".fare-log-" + std::to_string(n), ".fare-new-" + std::to_string(n)});
    return folderPaths(dir, names);
}

// The line of a ledger in the state file.
std::string stateLine(const std::string &state, const std::string &ledger) {
    std::size_t at = state.find("\n" + ledger + " ");
    return at == std::string::npos ? "" : state.substr(at + 1, state.find('\n', at + 1) - at - 1);
}

}  // namespace

class ResetInterrupted : public ::testing::TestWithParam<std::tuple<const char *, int>> {};

// Killed at any of those calls, or failed there with an I/O error on a file of the folder
// or the archive, a reset leaves each terminal reset or not, never half, and removes no
// record unarchived; a failed one says so in one line, after the lines of the terminals it
// reset. The next reset finishes the work, to the same folder and archived records as a
// reset never stopped.
TEST_P(ResetInterrupted, AtEachSystemCallLeavesEachTerminalWholeAndARerunFinishes) {
    const std::string action = std::get<0>(GetParam());
    const bool kill = action == "signal=KILL";
    const snapshot &before = busyNetwork();
    const std::string reference = freshFolder(before);
    ASSERT_EQ(networkFrozen(reference, "reset").status, 0);
    const snapshot finished = networkFiles(reference);
    const std::string recordsFinished = archivedRecords(reference);
    std::filesystem::remove_all(reference);

    const std::string counted = freshFolder(before);
    countedRun traced = countCalls(CHANGING_CALLS, [&](const std::string &options) {
        return runNetworkUnderStrace(counted, options + (kill ? "" : folderFiles(counted)), "reset",
                                     std::string("FARE_TEST_NOW='") + NOW + "' ");
    });
    std::filesystem::remove_all(counted);
    ASSERT_EQ(traced.result.status, 0) << traced.result.err;
    std::vector<injectionPoint> points = everyCall(traced.calls, action);
    ASSERT_GT(callTotal(traced.calls), 50);
    int struck = 0, struckOnPaths = 0;
    for (std::size_t i = static_cast<std::size_t>(std::get<1>(GetParam())); i < points.size(); i += SHARES) {
        const injectionPoint &at = points[i];
        const std::string dir = freshFolder(before);
        injectedRun injected = runAt(at, kill ? "" : folderFiles(dir), [&](const std::string &options) {
            return runNetworkUnderStrace(dir, options, "reset", std::string("FARE_TEST_NOW='") + NOW + "' ");
        });
        const runResult &stopped = injected.result;
        SCOPED_TRACE(at.where + ": " + stopped.err);
        EXPECT_TRUE(injected.struck);
        struck += injected.struck;
        struckOnPaths += injected.struck && namesAPath(at.call);
        if (!kill) {
            // 2 says that nothing changed; a reset stopped after it changed something ends with 3.
            EXPECT_TRUE(stopped.status == 0 || stopped.status == 2 || stopped.status == 3) << stopped.status;
            if (stopped.status != 0) {
                EXPECT_EQ(stopped.err.rfind("fare-network: ", 0), 0u);
                EXPECT_EQ(std::count(stopped.err.begin(), stopped.err.end(), '\n'), 1);
            }
        }
        // A later run settles what the killed one left of its commit.
        ASSERT_EQ(networkFrozen(dir, "show").status, 0);
        const snapshot left = networkFiles(dir);
        int stationsReset = 0;
        bool anyReset = false;
        for (const terminalFiles &t : TERMINALS) {
            const bool reset = left.at(t.infoFile) == std::to_string(t.number * 10000);
            anyReset = anyReset || reset;
            stationsReset += reset && t.number != 5001;
            const std::string &was = before.at(t.terminalLedger);
            EXPECT_EQ(left.at(t.terminalLedger), reset ? "" : was) << t.number;
            EXPECT_EQ(left.at(t.infoFile), reset ? std::to_string(t.number * 10000) : before.at(t.infoFile));
            const long long records = std::count(was.begin(), was.end(), '\n');
            EXPECT_EQ(stateLine(left.at(".network"), t.terminalLedger),
                      std::string(t.terminalLedger) + (reset ? " 1 " + std::to_string(records) : " 0 0"));
            if (t.number == 5001) {
                EXPECT_EQ(left.at("paymentData_UB.txt"), reset ? "" : before.at("paymentData_UB.txt"));
            }
        }
        EXPECT_EQ(left.at("paymentData_UM.txt"), stationsReset > 0 ? "" : before.at("paymentData_UM.txt"));
        EXPECT_EQ(stateLine(left.at(".network"), "paymentData_UM.txt")
                      .rfind("paymentData_UM.txt " + std::to_string(stationsReset) + " ", 0),
                  0u);
        // Each terminal said as reset was reset; the last may have been made by the commit
        // that the run after it completed.
        if (!kill) {
            int said = 0;
            for (std::size_t at = stopped.out.find(": removed "); at != std::string::npos;
                 at = stopped.out.find(": removed ", at + 1))
                ++said;
            int reset = stationsReset + (left.at("paymentData_UB.txt").empty() ? 1 : 0);
            EXPECT_TRUE(said == reset || said + 1 == reset) << said << " said, " << reset << " reset";
        }
        // A refusal that says nothing changed reset nothing.
        if (!kill && stopped.status == 2) {
            EXPECT_FALSE(anyReset);
        }
        // No record left a ledger before the archive held it.
        if (anyReset) {
            EXPECT_EQ(archivedRecords(dir), recordsFinished);
        }
        runResult rerun = networkFrozen(dir, "reset");
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(networkFiles(dir), finished);
        EXPECT_EQ(archivedRecords(dir), recordsFinished);
        runResult checked = networkFrozen(dir, "check");
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        std::filesystem::remove_all(dir);
    }
    // Each share strikes the opens and removals of the folder's files, not only the calls
    // on their descriptors.
    if (WHOLE_SWEEPS) {
        EXPECT_GE(struck, 15);
        EXPECT_GE(struckOnPaths, 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, ResetInterrupted,
                         ::testing::Combine(::testing::Values("signal=KILL", "error=EIO"),
                                            ::testing::Range(0, SHARES)));

// Taps made while a reset runs: the reset is stopped before it takes the folder lock, each
// time, and a tap at each of the six terminals is made then. None is lost: every tap's
// record is in the archive or still in its ledger, and check finds the books whole.
TEST(Reset, TapsMadeWhileItRunsAreNeverLost) {
    const std::string dir = freshFolder(busyNetwork());
    const char *const cards[] = {"a5001", "a7001", "a7002", "a7003", "a7004", "a7005"};
    for (const char *card : cards) ASSERT_EQ(networkFrozen(dir, std::string("card ") + card + " 100000").status, 0);
    const std::string base = dir + ".reset";
    // Every other try of the lock is failed and stops the reset, whose tries then go on.
    const std::string command = std::string("FARE_TEST_NOW='") + NOW + "' " +
                                underStrace("-o " + base +
                                            ".log -e trace=flock -e "
                                            "inject=flock:error=EINTR:signal=STOP:when=1+2") +
                                " sh -c 'echo $$ >" + base + ".pid; exec " + FARE_NETWORK_BIN + " reset'";
    runResult reset{};
    std::atomic<bool> ended{false};
    std::thread running([&] {
        reset = runShell(dir, command);
        ended = true;
    });
    std::map<std::string, int> taps;  // by terminal ledger: the taps made there
    int stops = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(CHILD_TIME_LIMIT_SECONDS);
    while (std::chrono::steady_clock::now() < giveUp) {
        const std::string log = fileExists(base + ".log") ? readFile(base + ".log") : "";
        int stopped = 0;
        for (std::size_t at = log.find("stopped by SIGSTOP"); at != std::string::npos;
             at = log.find("stopped by SIGSTOP", at + 1))
            ++stopped;
        if (stopped == stops) {
            if (ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ++stops;
        for (int k = 0; k < NUM_TERMINALS; ++k) {
            runResult tap = runTerminal(dir, std::string(cards[k]) + " " + TERMINAL_NUMBERS[k] + "\n", NOW);
            EXPECT_EQ(tap.status, 0) << tap.err;
            if (tap.status == 0) ++taps[TERMINALS[k].terminalLedger];
        }
        kill(static_cast<pid_t>(std::stol(readFile(base + ".pid"))), SIGCONT);
    }
    running.join();
    ASSERT_EQ(reset.status, 0) << reset.err;
    // It stopped before each take of the lock: three times for the first archive run, and
    // three times for each terminal, whose ledgers then held taps that came in since: once
    // to look at them, and twice for the archive run that takes them first.
    EXPECT_EQ(stops, 3 + 3 * NUM_TERMINALS) << reset.out;
    std::istringstream lines(reset.out);
    int archivedFirst = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("reset ", 0) == 0 && line.find(": removed ") != std::string::npos &&
            line.find("records that came in since first") != std::string::npos)
            ++archivedFirst;
    EXPECT_EQ(archivedFirst, NUM_TERMINALS) << reset.out;

    ASSERT_EQ(networkFrozen(dir, "archive").status, 0);
    const snapshot &before = busyNetwork();
    for (const terminalFiles &t : TERMINALS) {
        const std::string &was = before.at(t.terminalLedger);
        const std::string count =
            sqliteRows(dir + "/" + ARCHIVE, std::string("SELECT count(*) FROM ledger_record WHERE "
                                                        "ledger = '") +
                                                t.terminalLedger + "'");
        EXPECT_EQ(count, std::to_string(std::count(was.begin(), was.end(), '\n') + taps[t.terminalLedger]) + "\n")
            << t.terminalLedger;
    }
    runResult checked = networkFrozen(dir, "check");
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    for (const char *suffix : {".log", ".pid"}) std::remove((base + suffix).c_str());
    std::filesystem::remove_all(dir);
}
