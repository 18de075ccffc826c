// Reading, staged all-or-nothing writing, recovery of interrupted commits, and the
// folder lock: in-process cases, then whole runs killed or failed at every system call
// that changes the folder, and taps made in parallel.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fileAccess.h"
#include "sub.h"
#include "testSupport.h"

// Checks that a tap's file changes land completely or not at all. The FileAccess tests stage,
// commit and recover files directly under relative names, while the WholeRuns tests start the
// terminal on folders made under /tmp. For interruptions, one normal run gives the expected end
// state and a traced run gives the call counts. Each counted call is then hit once in a fresh
// folder, a harmless later tap settles that folder, and its snapshot is compared with the states
// before and after. The parallel test instead forks taps on one shared folder and reads the
// results once every child has ended.
class FileAccess : public FolderTest {};

TEST_F(FileAccess, ReadsWholeFilesAndPrefixes) {
    // Eight bytes is the boundary under test: "12345678" fills the buffer exactly and still reads
    // as ok, while a ninth byte gives tooLarge. No room is left for a terminator, so the text has
    // to be built from buf and len.
    char buf[8];
    std::size_t len = 0;
    EXPECT_EQ(readWholeFile("nothing", buf, sizeof buf, &len), readStatus::missing);
    writeFile("eight", "12345678");
    EXPECT_EQ(readWholeFile("eight", buf, sizeof buf, &len), readStatus::ok);
    EXPECT_EQ(len, 8u);
    writeFile("nine", "123456789");
    EXPECT_EQ(readWholeFile("nine", buf, sizeof buf, &len), readStatus::tooLarge);
    EXPECT_EQ(readFilePrefix("nine", buf, sizeof buf, &len), readStatus::ok);
    EXPECT_EQ(std::string(buf, len), "12345678");
    std::filesystem::create_directory("folder");
    EXPECT_EQ(readWholeFile("folder", buf, sizeof buf, &len), readStatus::notRegular);
}

TEST_F(FileAccess, CommitReplacesEveryStagedFileAndLeavesNothingElse) {
    // Longer than the nine bytes that replace it, so overwriting in place without truncating would
    // leave a visible tail.
    writeFile("card", "old content that is longer");
    ASSERT_TRUE(stageFile("card", "1,2,3,4,5", 9));
    ASSERT_TRUE(stageFile("ledger", "a\n", 2));
    ASSERT_TRUE(stageFile("card", "5,4,3,2,1", 9));  // staged again: the later content wins
    EXPECT_EQ(stagedFileCount(), 2);
    EXPECT_EQ(readFile("card"), "old content that is longer");  // nothing written before the commit
    EXPECT_EQ(commitStagedFiles(), nullptr);
    EXPECT_EQ(stagedFileCount(), 0);
    EXPECT_EQ(folderSnapshot(), (std::map<std::string, std::string>{{"card", "5,4,3,2,1"}, {"ledger", "a\n"}}));
    EXPECT_EQ(commitStagedFiles(), nullptr);  // nothing staged: nothing to do

    // A replaced file keeps its permissions.
    std::filesystem::permissions("card", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(stageFile("card", "x", 1));
    EXPECT_EQ(commitStagedFiles(), nullptr);
    EXPECT_EQ(std::filesystem::status("card").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(FileAccess, FailedCommitLeavesTheFolderAsItWas) {
    writeFile("card", "before");
    std::filesystem::create_directory(".pending-1");  // the second new content cannot be written
    // Staging order decides the numbering: card gets .pending-0 and ledger .pending-1. The failure
    // therefore comes on the second file, and the checks below cover removal of the first.
    ASSERT_TRUE(stageFile("card", "after", 5));
    ASSERT_TRUE(stageFile("ledger", "x", 1));
    const char *failed = commitStagedFiles();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(readFile("card"), "before");
    EXPECT_FALSE(fileExists(".commit"));
    EXPECT_FALSE(fileExists(".pending-0"));
    EXPECT_FALSE(fileExists("ledger"));
}

TEST_F(FileAccess, RecoveryDiscardsAnUnfinishedCommitRecord) {
    writeFile("card", "before");
    writeFile(".pending-0", "after");
    // The record names one file and gives its length as 5, which matches "after". Without the end
    // line it still must not be applied, so card keeps "before" and the pending file goes.
    writeFile(".commit", "fare-terminal-commit 1\n5 0123456789abcdef card\n");  // no end line
    EXPECT_EQ(recoverFolder(isNetworkFileName), lockStatus::ok);
    EXPECT_EQ(folderSnapshot(), (std::map<std::string, std::string>{{"card", "before"}}));
    // Here there is no .commit at all, so nothing refers to the pending file and recovery has to
    // find it by itself.
    writeFile(".pending-3", "stray");
    EXPECT_EQ(recoverFolder(isNetworkFileName), lockStatus::ok);
    EXPECT_FALSE(fileExists(".pending-3"));
}

// ---- Whole runs ----

namespace {

using snapshot = std::map<std::string, std::string>;

struct scenario {
    const char *name;
    snapshot before;
    std::string input;
    const char *moment;
};

// Each terminal's info file starts at its number times 10000, for example 7003 gives 70030000.
snapshot baseNetwork() {
    snapshot s;
    for (const terminalFiles &t : TERMINALS) s[t.infoFile] = std::to_string(t.number * 10000);
    s["enable.txt"] = "0";
    return s;
}

std::vector<scenario> scenarios() {
    std::vector<scenario> list;
    snapshot boarding = baseNetwork();
    boarding["0012"] = "0,0,0,5000,0";
    boarding["paymentData_UM.txt"] = "305140000,0,1,1050,70010000\n";
    list.push_back({"boarding", boarding, "0012 7003\n", "2026-03-05 14:07:10"});

    // Continues from a boarding at 7003: the card holds 5000 - 1050 = 3950, both ledgers carry the
    // same record, and the info file stands one past that record's 70030000.
    snapshot alighting = baseNetwork();
    alighting["0012"] = "305140710,0,1,3950,70030000";
    alighting["terminalInfo_7003.txt"] = "70030001";
    alighting["paymentData_UM.txt"] = "305140710,0,1,1050,70030000\n";
    alighting["paymentData_7003.txt"] = "305140710,0,1,1050,70030000\n";
    list.push_back({"alighting", alighting, "0012 7005\n", "2026-03-05 14:07:40"});

    snapshot reset = alighting;
    reset["enable.txt"] = "1";
    list.push_back({"reset", reset, "0012 7003\n", "2026-03-05 14:07:40"});
    return list;
}

std::string freshFolder(const snapshot &content) {
    // mkdtemp overwrites the X's in place, so the template must be a writable array. The returned
    // name is copied into a string before the array goes out of scope.
    char tmpl[] = "/tmp/fare-run-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (const auto &[name, text] : content) writeFile(dir + "/" + name, text);
    return dir;
}

// A later run that settles the folder and changes nothing of its own: a tap with a
// card that does not exist, made with the maintenance flag off.
snapshot settledState(const std::string &dir, const snapshot &before) {
    writeFile(dir + "/enable.txt", "0");
    runResult later = runTerminal(dir, "nosuchcard 7003\n");
    EXPECT_EQ(later.status, 2) << later.err;
    // Puts the flag back so that the snapshot can equal before or after, which both hold the
    // scenario's own value.
    writeFile(dir + "/enable.txt", before.at("enable.txt"));
    return folderSnapshot(dir);
}

constexpr const char *MUTATING = "openat,write,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat,ftruncate";

void interruptEverySystemCall(const char *action) {
    for (const scenario &sc : scenarios()) {
        std::string reference = freshFolder(sc.before);
        runResult normal = runTerminal(reference, sc.input, sc.moment);
        ASSERT_EQ(normal.status, 0) << sc.name << normal.err;
        snapshot after = folderSnapshot(reference);
        // If both states were equal, the comparisons below could not tell a lost tap from a
        // finished one.
        ASSERT_NE(after, sc.before);
        std::filesystem::remove_all(reference);

        // How many such calls an undisturbed run makes.
        std::string counted = freshFolder(sc.before);
        // The log sits beside the folder, not in it, so the traced run works on the same content
        // as the others.
        std::string log = counted + ".calls";
        runResult traced =
            runTerminal(counted, sc.input, sc.moment, std::string("strace -qq -o ") + log + " -e trace=" + MUTATING);
        ASSERT_EQ(traced.status, 0) << traced.err;
        // strace counts each system call on its own, so each is failed in turn by name.
        std::map<std::string, int> calls;
        std::istringstream lines(readFile(log));
        // The text before the first parenthesis is the call's name, so a line starting "rename("
        // adds one to rename.
        for (std::string line; std::getline(lines, line);) ++calls[line.substr(0, line.find('('))];
        std::filesystem::remove_all(counted);
        std::filesystem::remove(log);
        // Guards against an empty or useless trace, with which the loop below would run few or no
        // cases and still pass.
        ASSERT_GT(calls["rename"], 0);

        int reachedAfter = 0;
        for (const auto &[call, total] : calls)
            for (int n = 1; n <= total; ++n) {
                std::string dir = freshFolder(sc.before);
                // With n = 2 and rename, strace lets the first rename through and applies the
                // action to the second. Three counted renames thus make three separate runs.
                std::string wrapper = std::string("strace -qq -o /dev/null -e trace=") + call + " -e inject=" + call +
                                      ":" + action + ":when=" + std::to_string(n);
                runResult r = runTerminal(dir, sc.input, sc.moment, wrapper);
                // Settling has to come before the folder is removed, and the removal before the
                // checks, so that the early continues leave no folder behind.
                snapshot settled = settledState(dir, sc.before);
                std::filesystem::remove_all(dir);
                SCOPED_TRACE(std::string(sc.name) + " " + action + " at " + call + " " + std::to_string(n) + ": " +
                             r.err);
                // A failure that kept the test's frozen clock from loading says nothing
                // about the terminal.
                if (r.err.find("cannot be preloaded") != std::string::npos) continue;
                if (r.status == 0) {
                    // The injected failure did not stop the tap (at most a console line
                    // was lost): all of it must stand.
                    EXPECT_EQ(settled, after);
                    continue;
                }
                if (settled == after) {
                    ++reachedAfter;
                } else {
                    EXPECT_EQ(settled, sc.before);
                }
                // Stricter than the either-or check above: a run that saw the error and reported
                // failure must not have its tap completed by the later run.
                if (std::strcmp(action, "error=EIO") == 0) {
                    // A failed run changes nothing and reports nothing past the dialogue.
                    EXPECT_EQ(settled, sc.before);
                    if (r.status == 2) {
                        EXPECT_EQ(r.out, DIALOGUE);
                        // Searching backwards from position 0 can match just at the start, so this
                        // tests for a prefix. The newline count then holds the message to one
                        // line.
                        EXPECT_EQ(r.err.rfind("fare-terminal: ", 0), 0u);
                        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
                    } else {
                        // Only the loader or the clock library, before the terminal ran.
                        EXPECT_EQ(r.err.find("fare-terminal"), std::string::npos) << r.status;
                    }
                }
            }
        if (std::strcmp(action, "signal=KILL") == 0) {
            // At least one killed run must end in the after state; otherwise a tap that was
            // dropped every time would satisfy the either-or check.
            EXPECT_GT(reachedAfter, 0) << sc.name;
        }
    }
}

}  // namespace

TEST(WholeRuns, KilledAtAnyChangeLeavesTheStateBeforeOrAfterTheTap) { interruptEverySystemCall("signal=KILL"); }

TEST(WholeRuns, IoErrorAtAnyChangeLeavesTheStateBeforeTheTap) { interruptEverySystemCall("error=EIO"); }

TEST(WholeRuns, ParallelTapsAcrossStationsLoseNoRecord) {
    snapshot network = baseNetwork();
    constexpr int TAPS = 40;
    for (int i = 0; i < TAPS; ++i) network["card" + std::to_string(i)] = "0,0,0,5000,0";
    std::string dir = freshFolder(network);
    std::vector<pid_t> children;
    for (int i = 0; i < TAPS; ++i) {
        pid_t pid = fork();
        // The child leaves through _exit, so it neither carries on with the parent's test nor
        // flushes output buffers copied by fork. Its exit code is how the result reaches the
        // parent.
        if (pid == 0) {
            runResult r = runTerminal(dir, "card" + std::to_string(i) + " " + std::to_string(7001 + i % 5) + "\n",
                                      "2026-03-05 14:07:10");
            _exit(r.status == 0 && r.out.find("SOUND: PASS!!") != std::string::npos ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    paymentData table[MAX_LENGTH];
    int count = 0, line = 0;
    ASSERT_EQ(readLedger((dir + "/paymentData_UM.txt").c_str(), table, &count, &line), nullptr);
    EXPECT_EQ(count, TAPS);
    // Two taps that read the same station counter would record the same value, and the set would
    // then be smaller than 40.
    std::set<int> values;
    for (int i = 0; i < count; ++i) values.insert(table[i].terminalInfo);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(TAPS));
    // Forty taps spread by i % 5 give eight per station, so 7001 goes from 70010000 to 70010008
    // and its ledger holds eight records.
    for (int k = 1; k <= 5; ++k) {
        std::string station = std::to_string(7000 + k);
        EXPECT_EQ(readFile(dir + "/terminalInfo_" + station + ".txt"), station + "0008");
        ASSERT_EQ(readLedger((dir + "/paymentData_" + station + ".txt").c_str(), table, &count, &line), nullptr);
        EXPECT_EQ(count, TAPS / 5);
    }
    // Names with a leading dot, such as .commit and .pending-0, must all be gone once the last tap
    // is done.
    for (const auto &[name, text] : folderSnapshot(dir)) EXPECT_NE(name[0], '.') << name;
    std::filesystem::remove_all(dir);
}
