// Reading, staged all-or-nothing writing, recovery of interrupted commits, and the
// folder lock: in-process cases, then hostile folders (files that are not regular files,
// forged commit records, a busy folder) against the real binary, then whole runs killed
// or failed at every system call that changes the folder, and taps made in parallel.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "injection.h"
#include "shared/fileAccess.h"
#include "shared/fileAccessFolder.h"
#include "terminal/sub.h"
#include "testSupport.h"

class FileAccess : public FolderTest {};

TEST_F(FileAccess, ReadsWholeFilesAndPrefixes) {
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

// A file keeps its owner, group and mode whether the commit writes it in place or, for a
// file with another name, puts a new file in its place; the other name keeps what it
// held, so nothing is written through a link out of the folder.
// A reader that takes no lock learns from two marks of the commits which files the commits
// between them wrote, for as long as the log holds every one of their records.
TEST_F(FileAccess, MarksOfTheCommitsNameTheFilesWrittenBetweenThem) {
    auto commit = [](const std::vector<std::string> &names) {
        for (const std::string &name : names) ASSERT_TRUE(stageFile(name.c_str(), "x", 1));
        ASSERT_EQ(commitStagedFiles(), nullptr);
    };
    auto between = [](const commitMark &since, const commitMark &now) {
        std::vector<std::string> names;
        const commitsBetween found = filesCommittedBetween(since, now, &names);
        return std::make_pair(found, names);
    };
    using listing = std::pair<commitsBetween, std::vector<std::string>>;
    const listing beyond{commitsBetween::beyondLog, {}};
    commitMark none{}, first{}, second{}, later{};
    ASSERT_TRUE(readCommitMark(&none));
    EXPECT_FALSE(none.laidOut);  // no commit was made yet
    commit({"card", "ledger"});
    ASSERT_TRUE(readCommitMark(&first));
    commit({"ledger", "info"});
    commit({"card"});
    ASSERT_TRUE(readCommitMark(&second));
    EXPECT_EQ(second.last, first.last + 2);
    EXPECT_EQ(between(none, first), (listing{commitsBetween::listed, {"card", "ledger"}}));
    EXPECT_EQ(between(first, second), (listing{commitsBetween::listed, {"card", "info", "ledger"}}));
    EXPECT_EQ(between(second, second), (listing{commitsBetween::listed, {}}));
    EXPECT_EQ(between(second, first), beyond);  // a mark that went back
    // As many commits as the log has slots, then one more than it can hold.
    for (int k = 0; k < 15; ++k) commit({"card"});
    commit({"enable"});
    ASSERT_TRUE(readCommitMark(&later));
    EXPECT_EQ(between(second, later), (listing{commitsBetween::listed, {"card", "enable"}}));
    commit({"card"});
    ASSERT_TRUE(readCommitMark(&later));
    EXPECT_EQ(between(second, later), beyond);
    // A log laid out anew numbers its commits from the start again.
    for (const auto &entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind(".fare-", 0) == 0) std::filesystem::remove(entry.path());
    resetProcessState();
    commit({"card"});
    ASSERT_TRUE(readCommitMark(&later));
    EXPECT_EQ(later.last, 1u);
    EXPECT_EQ(between(second, later), beyond);
    EXPECT_EQ(between(none, later), (listing{commitsBetween::listed, {"card"}}));
    // A state file that holds no whole state gives no mark.
    writeFile(".fare-state", "torn");
    EXPECT_FALSE(readCommitMark(&later));
}

TEST_F(FileAccess, CommittedFilesKeepTheirOwnerGroupAndMode) {
    bool root = geteuid() == 0;
    uid_t owner = root ? 65534 : geteuid();
    gid_t group = root ? 65534 : getegid();
    writeFile("card", "0,0,0,5000,0");
    writeFile("ledger", "a\n");
    writeFile("outside", "a\n");
    ASSERT_EQ(unlink("ledger"), 0);
    ASSERT_EQ(link("outside", "ledger"), 0);
    for (const char *name : {"card", "ledger"}) {
        ASSERT_EQ(chown(name, owner, group), 0) << name;
        ASSERT_EQ(chmod(name, 0640), 0) << name;
    }
    ASSERT_TRUE(stageFile("card", "0,0,0,6000,0", 12));
    ASSERT_TRUE(stageFile("ledger", "a\nb\n", 4));
    ASSERT_EQ(commitStagedFiles(), nullptr);
    EXPECT_EQ(readFile("card"), "0,0,0,6000,0");
    EXPECT_EQ(readFile("ledger"), "a\nb\n");
    EXPECT_EQ(readFile("outside"), "a\n");
    for (const char *name : {"card", "ledger"}) {
        struct stat st {};
        ASSERT_EQ(lstat(name, &st), 0);
        EXPECT_EQ(st.st_uid, owner) << name;
        EXPECT_EQ(st.st_gid, group) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    // A file that shrinks is cut to its new length.
    ASSERT_TRUE(stageFile("card", "0,0,0,7,0", 9));
    ASSERT_EQ(commitStagedFiles(), nullptr);
    EXPECT_EQ(readFile("card"), "0,0,0,7,0");
}

TEST_F(FileAccess, FailedCommitLeavesTheFolderAsItWas) {
    writeFile("card", "before");
    std::filesystem::create_directory(".fare-new-1");  // the second file, a new one, cannot be written
    ASSERT_TRUE(stageFile("card", "after", 5));
    ASSERT_TRUE(stageFile("ledger", "x", 1));
    const char *failed = commitStagedFiles();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(readFile("card"), "before");
    EXPECT_FALSE(fileExists("ledger"));
    EXPECT_EQ(folderSnapshot(), (std::map<std::string, std::string>{{"card", "before"}, {".fare-new-1", "<folder:>"}}));
}

TEST_F(FileAccess, RecoveryDiscardsAnUnfinishedCommitRecord) {
    writeFile("card", "before");
    writeFile(".pending-0", "after");
    writeFile(".commit", "fare-terminal-commit 1\n5 0123456789abcdef card\n");  // no end line
    EXPECT_EQ(recoverFolder(isNetworkFileName), lockStatus::ok);
    EXPECT_EQ(folderSnapshot(), (std::map<std::string, std::string>{{"card", "before"}}));
    writeFile(".pending-3", "stray");
    EXPECT_EQ(recoverFolder(isNetworkFileName), lockStatus::ok);
    EXPECT_FALSE(fileExists(".pending-3"));
}

TEST_F(FileAccess, CommitRefusesToReplaceWhatIsNotAWritableRegularFile) {
    // Each is refused before the commit point: no commit record or pending file is left
    // behind to jam the folder, and nothing is replaced.
    std::filesystem::create_directories("folder/inside");
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    std::filesystem::create_symlink("elsewhere", "link");
    writeFile("readOnly", "1,2,3,4,5");
    std::filesystem::permissions("readOnly", std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    struct row {
        const char *name;
        int error;
    };
    for (const row &r : {row{"folder", EISDIR}, row{"fifo", 0}, row{"link", 0}, row{"readOnly", EACCES}}) {
        auto before = folderSnapshot();
        ASSERT_TRUE(stageFile("card", "x", 1));
        ASSERT_TRUE(stageFile(r.name, "5,4,3,2,1", 9));
        const char *failed = commitStagedFiles();
        ASSERT_NE(failed, nullptr) << r.name;
        EXPECT_STREQ(failed, r.name);
        EXPECT_EQ(lastFault.error, r.error) << r.name;
        EXPECT_STREQ(lastFault.file, r.name);
        EXPECT_EQ(folderSnapshot(), before) << r.name;
        dropStagedFiles();
    }
}

// ---- Hostile folders ----

namespace {

std::uint64_t fnvHash(const std::string &text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// A commit record as a run writes it, naming for each target the content pending for it.
std::string commitRecordFor(const std::vector<std::pair<std::string, std::string>> &entries) {
    std::string text = "fare-terminal-commit " + std::to_string(entries.size()) + "\n";
    char line[64];
    for (const auto &[target, content] : entries) {
        std::snprintf(line, sizeof line, "%zu %016llx ", content.size(),
                      static_cast<unsigned long long>(fnvHash(content)));
        text += line + target + "\n";
    }
    std::snprintf(line, sizeof line, "end %016llx\n", static_cast<unsigned long long>(fnvHash(text)));
    return text + line;
}

// The text with an end line whose hash holds after it: a forged record that is whole.
std::string withEndLine(const std::string &text) {
    char line[32];
    std::snprintf(line, sizeof line, "end %016llx\n", static_cast<unsigned long long>(fnvHash(text)));
    return text + line;
}

}  // namespace

// A network folder "net" inside the test's folder, which stands for everything outside
// the network: every refused run must leave both exactly as they were.
class HostileFolder : public FolderTest {
protected:
    std::string net;
    void SetUp() override {
        FolderTest::SetUp();
        net = folder + "/net";
        std::filesystem::create_directory(net);
        std::filesystem::current_path(net);
        layOutNetwork();
        writeFile("1001", "0,0,0,20000,0");
        writeFile("paymentData_UM.txt", "305140000,0,1,1050,70010000\n");
        writeFile("paymentData_7003.txt", "305140000,0,1,1050,70030000\n");
        writeFile("../outside", "untouched");
    }
    // Runs the terminal, which must refuse the run with message and change nothing.
    void expectRefusal(const std::string &input, const std::string &message, const std::string &what) {
        auto before = folderSnapshot(folder);
        runResult r = runTerminal(net, input);
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.err, "fare-terminal: " + message + "\n") << what;
        EXPECT_EQ(r.out, DIALOGUE) << what;
        EXPECT_EQ(folderSnapshot(folder), before) << what;
    }
};

TEST_F(HostileFolder, WhatIsNotARegularFileRefusesEveryRunAtOnce) {
    struct row {
        const char *name;
        bool maintenanceToo;  // the file is one that a maintenance run reads or replaces
        const char *message;
    };
    const row rows[] = {
        {"1001", false, "card file is not a regular file (1001)"},
        {"terminalInfo_7003.txt", true, "terminal info file is not a regular file (terminalInfo_7003.txt)"},
        {"paymentData_UM.txt", true, "ledger is not a regular file (paymentData_UM.txt)"},
        {"paymentData_7003.txt", true, "ledger is not a regular file (paymentData_7003.txt)"},
        {"enable.txt", false, "enable file is not a regular file (enable.txt)"},
        {".commit", true, "the last commit is damaged (.commit)"},
        {".pending-0", true, "the last commit is damaged (.pending-0)"},
    };
    const char *forms[] = {"fifo", "link", "folder"};
    for (const row &r : rows) {
        for (const char *form : forms) {
            std::string original = fileExists(r.name) ? readFile(r.name) : "0,0,0,1,0";
            std::filesystem::remove(r.name);
            if (std::strcmp(form, "fifo") == 0) {
                ASSERT_EQ(mkfifo(r.name, 0666), 0);
            } else if (std::strcmp(form, "link") == 0) {
                // A link out of the folder to a file that would pass for the real one.
                writeFile("../linked", original);
                std::filesystem::create_symlink("../linked", r.name);
            } else {
                std::filesystem::create_directory(r.name);
                writeFile(std::string(r.name) + "/inside", original);
            }
            std::string what = std::string(r.name) + " as a " + form;
            expectRefusal("1001 7003\n", r.message, what);
            if (r.maintenanceToo) {
                writeFile("enable.txt", "1");
                expectRefusal("1001 7003\n", r.message, what + " in a maintenance run");
                writeFile("enable.txt", "0");
            }
            std::filesystem::remove_all(r.name);
            std::filesystem::remove("../linked");
            if (r.name[0] != '.') writeFile(r.name, original);
        }
    }
}

// The commit's own files, once its log is laid out: a FIFO, a link or a folder in place of
// the state or of the slot that the next commit writes refuses the run, and nothing is
// written through it.
TEST_F(HostileFolder, WhatIsNotARegularFileInTheLogRefusesTheRun) {
    ASSERT_EQ(runTerminal(net, "1001 7003\n", "2026-03-05 14:07:10").status, 0);  // lays out the log; slot 1
    struct row {
        const char *name;
        const char *message;
    };
    for (const row &r : {row{".fare-state", "the last commit is damaged (.fare-state)"},
                         row{".fare-log-2", "cannot save the tap: not a regular file (.fare-log-2)"}}) {
        for (const char *form : {"fifo", "link", "folder"}) {
            std::string original = readFile(r.name);
            std::filesystem::remove(r.name);
            if (std::strcmp(form, "fifo") == 0) {
                ASSERT_EQ(mkfifo(r.name, 0666), 0);
            } else if (std::strcmp(form, "link") == 0) {
                writeFile("../linked", original);
                std::filesystem::create_symlink("../linked", r.name);
            } else {
                std::filesystem::create_directory(r.name);
            }
            expectRefusal("1001 7005\n", r.message, std::string(r.name) + " as a " + form);
            std::filesystem::remove_all(r.name);
            std::filesystem::remove("../linked");
            writeFile(r.name, original);
        }
    }
}

TEST_F(HostileFolder, CommitRecordNamingAnythingButANetworkFileIsDamage) {
    std::string pending = "0,0,0,1,0";
    const std::string targets[] = {"../outside",         folder + "/outside",  "..",  ".hidden",
                                   std::string(20, 'a'), std::string(70, 'a'), "a b", "paymentData_UM.txt/x"};
    writeFile(".pending-0", pending);
    for (const std::string &target : targets) {
        writeFile(".commit", commitRecordFor({{target, pending}}));
        expectRefusal("1001 7003\n", "the last commit is damaged (.commit)", target);
        // The operator's tool reports such a record and settles nothing of it either.
        auto before = folderSnapshot(folder);
        runResult shown = runShell(net, std::string(FARE_NETWORK_BIN) + " show");
        EXPECT_EQ(shown.status, 0) << target;
        EXPECT_NE(shown.out.find("damaged"), std::string::npos) << target << shown.out;
        EXPECT_EQ(folderSnapshot(folder), before) << target;
    }
    // A record that is whole but not laid out as a run writes it is damage too; one torn
    // by a crash is not, and is discarded with its pending files.
    std::string whole = commitRecordFor({{"1001", pending}});
    writeFile(".commit", whole + "more\n");
    expectRefusal("1001 7003\n", "the last commit is damaged (.commit)", "text after the end line");
    // Lines that sscanf reads but that no release wrote, the hash holding (found by fuzzing;
    // they used to be completed): a sign, a space too many, a hash in capitals, and an end
    // line of a space and fifteen digits whose value is the hash.
    std::string entry = whole.substr(whole.find('\n') + 1, whole.find("end ") - whole.find('\n') - 1);
    std::string capitals = entry;
    std::transform(capitals.begin(), capitals.end(), capitals.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const std::string &forged :
         {withEndLine("fare-terminal-commit +1\n" + entry),
          withEndLine("fare-terminal-commit 1\n" + entry.substr(0, 2) + " " + entry.substr(2)),
          withEndLine("fare-terminal-commit 1\n" + capitals),
          std::string("fare-terminal-commit 1\n9 e3b6813843f9f224 1001\nend  c8eb24df1af99b6\n")}) {
        writeFile(".commit", forged);
        expectRefusal("1001 7003\n", "the last commit is damaged (.commit)", forged);
    }
    writeFile(".commit", whole.substr(0, whole.size() - 5));
    EXPECT_EQ(runTerminal(net, "nosuchcard 7003\n").err,
              "fare-terminal: no card file for this card number (nosuchcard)\n");
    EXPECT_FALSE(fileExists(".commit"));
    EXPECT_FALSE(fileExists(".pending-0"));
    EXPECT_EQ(readFile("1001"), "0,0,0,20000,0");
    // The same record, whole and naming a card, is completed by the next run.
    writeFile(".pending-0", pending);
    writeFile(".commit", whole);
    EXPECT_EQ(runTerminal(net, "nosuchcard 7003\n").status, 2);
    EXPECT_EQ(readFile("1001"), pending);
    EXPECT_FALSE(fileExists(".commit"));
    EXPECT_FALSE(fileExists(".pending-0"));
    EXPECT_EQ(readFile("../outside"), "untouched");
}

// The log's own files forged with hashes that hold, in forms that sscanf reads but that no
// run writes (found by fuzzing). A record so forged is damage to the replay after a reboot,
// which used to take it as whole; a state file so forged is torn, and the run replays the
// log: a state of "last -1" used to be read as the largest number, after which the next
// commit's number wrapped to 0 and wrote a record that every later replay called damage.
TEST_F(HostileFolder, LogFilesNotAsARunWritesThemAreDamageOrTorn) {
    ASSERT_EQ(runTerminal(net, "1001 7003\n", "2026-03-05 14:07:10").status, 0);  // lays out the log; slot 1
    const std::string slot = readFile(".fare-log-1");
    std::size_t endAt = slot.find("end ");
    while (endAt != std::string::npos && slot.compare(endAt, 21, withEndLine(slot.substr(0, endAt)).substr(endAt)) != 0)
        endAt = slot.find("end ", endAt + 1);
    ASSERT_NE(endAt, std::string::npos);
    const std::string body = slot.substr(0, endAt), rest = slot.substr(endAt + 21);
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = body;
        text.replace(text.find(from), from.size(), to);
        return withEndLine(text) + rest;
    };
    std::string capitalEnd = withEndLine(body);
    std::transform(capitalEnd.begin() + static_cast<long>(endAt), capitalEnd.end(),
                   capitalEnd.begin() + static_cast<long>(endAt),
                   [](unsigned char c) { return c == 'e' || c == 'n' || c == 'd' ? c : std::toupper(c); });
    for (const std::string &forged :
         {replaced("fare-log-record 1 ", "fare-log-record +1 "),
          replaced(" terminalInfo_7003.txt\n", "  terminalInfo_7003.txt\n"), capitalEnd + rest}) {
        ASSERT_NE(forged, slot);
        writeFile(".fare-log-1", forged);
        auto before = folderSnapshot(folder, true);
        runResult r = runTerminal(net, "1001 7005\n", "2026-03-05 14:08:10", "env FARE_TEST_BOOT_ID=after-a-reboot");
        EXPECT_EQ(r.status, 2) << forged;
        EXPECT_EQ(r.err, "fare-terminal: the last commit is damaged (.fare-log-1)\n") << forged;
        EXPECT_EQ(folderSnapshot(folder, true), before) << forged;
    }
    writeFile(".fare-log-1", slot);
    std::string state = readFile(".fare-state");
    std::string boot = state.substr(0, state.find(" last "));
    std::string text = boot + " last -1 applied -1 checkpoint 0";
    char hash[32];
    std::snprintf(hash, sizeof hash, " hash %016llx", static_cast<unsigned long long>(fnvHash(text)));
    text += hash;
    writeFile(".fare-state", text + std::string(159 - text.size(), ' ') + "\n");
    ASSERT_EQ(runTerminal(net, "1001 7005\n", "2026-03-05 14:08:10").status, 0);
    EXPECT_EQ(readFile(".fare-state").substr(0, boot.size() + 36), boot + " last 2 applied 2 checkpoint 0 hash ");
    EXPECT_EQ(runTerminal(net, "1001 7003\n", "2026-03-05 14:09:10", "env FARE_TEST_BOOT_ID=after-a-reboot").status, 0);
}

TEST_F(HostileFolder, OperatorSeesDamageAsTheRunsJudgeIt) {
    writeFile(".pending-0", "x");
    writeFile(".commit", commitRecordFor({{"../outside", "x"}}));
    unfinishedCommitInfo info{};
    ASSERT_TRUE(describeUnfinishedCommit(&info, isNetworkFileName));
    EXPECT_TRUE(info.present);
    EXPECT_TRUE(info.damaged);
    ASSERT_EQ(info.targetCount, 1);
    EXPECT_STREQ(info.targets[0], "../outside");
    ASSERT_EQ(info.pendingCount, 1);
    EXPECT_STREQ(info.pending[0], ".pending-0");
    writeFile(".commit", commitRecordFor({{"1001", "x"}}));
    ASSERT_TRUE(describeUnfinishedCommit(&info, isNetworkFileName));
    EXPECT_FALSE(info.damaged);
    ASSERT_EQ(mkfifo(".pending-1", 0666), 0);
    ASSERT_TRUE(describeUnfinishedCommit(&info, isNetworkFileName));
    EXPECT_TRUE(info.damaged);
    EXPECT_EQ(info.pendingCount, 2);
    // Discarding removes the record and the pending files, the FIFO among them.
    EXPECT_TRUE(discardUnfinishedCommit());
    for (const char *name : {".commit", ".pending-0", ".pending-1"}) EXPECT_FALSE(fileIsPresent(name)) << name;
}

TEST_F(HostileFolder, CommitThatCannotBeCompletedNamesTheCauseAndTheFile) {
    std::string ledger = "305140000,0,1,1050,70010000\n305140010,0,1,1050,70030000\n";
    std::string card = "305140010,0,1,18950,70030000";
    auto jam = [&] {
        writeFile(".pending-0", card);
        writeFile(".pending-1", ledger);
        writeFile(".commit", commitRecordFor({{"1001", card}, {"paymentData_UM.txt", ledger}}));
    };
    jam();
    std::filesystem::remove("paymentData_UM.txt");
    std::filesystem::create_directories("paymentData_UM.txt/x");
    expectRefusal("1001 7003\n", "cannot complete the last tap: Is a directory (paymentData_UM.txt)", "folder");
    std::filesystem::remove_all("paymentData_UM.txt");
    ASSERT_EQ(mkfifo("paymentData_UM.txt", 0666), 0);
    expectRefusal("1001 7003\n", "cannot complete the last tap: not a regular file (paymentData_UM.txt)", "fifo");
    std::filesystem::remove("paymentData_UM.txt");
    std::filesystem::permissions("1001", std::filesystem::perms::owner_read);
    expectRefusal("1001 7003\n", "cannot complete the last tap: Permission denied (1001)", "read-only card");
    // Once the cause is gone, the next run completes the tap.
    std::filesystem::permissions("1001", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(runTerminal(net, "nosuchcard 7003\n").status, 2);
    EXPECT_EQ(readFile("1001"), card);
    EXPECT_EQ(readFile("paymentData_UM.txt"), ledger);
    EXPECT_FALSE(fileExists(".commit"));
}

TEST_F(HostileFolder, ReadOnlyCardAndUnwritableTargetsAreRefusedBeforeAnythingIsWritten) {
    std::filesystem::permissions("1001", std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    expectRefusal("1001 7003\n", "cannot save the tap: Permission denied (1001)", "read-only card");
    std::filesystem::permissions("1001", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // An operator's card over a folder (a commit that used to jam the folder for good).
    std::filesystem::create_directories("adir/x");
    auto before = folderSnapshot(folder);
    runResult issued = runShell(net, std::string(FARE_NETWORK_BIN) + " card adir 100 --force");
    EXPECT_EQ(issued.status, 2) << issued.out;
    EXPECT_EQ(folderSnapshot(folder), before);
    runResult tap = runTerminal(net, "1001 7003\n", "2026-03-05 14:07:10");
    EXPECT_EQ(tap.status, 0) << tap.err;
    EXPECT_EQ(readFile("1001"), "305140710,0,1,18950,70030000");
}

TEST_F(HostileFolder, RunWaitsForABusyFolderOnlySoLong) {
    heldLock held = holdFolderLock(net, "fare-network");
    writeFile("0012", "0,0,0,5000,0");
    expectRefusal(
        "1001 7003\n",
        "the folder is busy: fare-network (pid " + std::to_string(held.pid) + ") holds it; try again when it ends (.)",
        "lock held by a stopped run");
    releaseFolderLock(held);
    EXPECT_EQ(runTerminal(net, "1001 7003\n").status, 0);
}

// ---- Whole runs ----

namespace {

struct scenario {
    const char *name;
    snapshot before;
    std::string input;
    const char *moment;
};

std::vector<scenario> scenarios() {
    std::vector<scenario> list;
    snapshot boarding = laidOutNetwork();
    boarding["0012"] = "0,0,0,5000,0";
    boarding["paymentData_UM.txt"] = "305140000,0,1,1050,70010000\n";
    list.push_back({"boarding", boarding, "0012 7003\n", "2026-03-05 14:07:10"});

    snapshot alighting = networkWithACardAboard();
    list.push_back({"alighting", alighting, "0012 7005\n", "2026-03-05 14:07:40"});

    snapshot reset = alighting;
    reset["enable.txt"] = "1";
    list.push_back({"reset", reset, "0012 7003\n", "2026-03-05 14:07:40"});
    return list;
}

// A later run that settles the folder and changes nothing of its own: a tap with a
// card that does not exist, made with the maintenance flag off.
snapshot settledState(const std::string &dir, const snapshot &before) {
    writeFile(dir + "/enable.txt", "0");
    runResult later = runTerminal(dir, "nosuchcard 7003\n");
    EXPECT_EQ(later.status, 2) << later.err;
    writeFile(dir + "/enable.txt", before.at("enable.txt"));
    return folderSnapshot(dir);
}

constexpr const char *MUTATING =
    "openat,write,pwrite64,fallocate,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat,ftruncate";

void interruptEverySystemCall(const scenario &sc, const char *action) {
    {
        std::string reference = freshFolder(sc.before);
        runResult normal = runTerminal(reference, sc.input, sc.moment);
        ASSERT_EQ(normal.status, 0) << sc.name << normal.err;
        snapshot after = folderSnapshot(reference);
        ASSERT_NE(after, sc.before);
        std::filesystem::remove_all(reference);

        // How many such calls an undisturbed run makes.
        std::string counted = freshFolder(sc.before);
        countedRun traced = countCalls(MUTATING, [&](const std::string &options) {
            return runTerminalUnderStrace(counted, sc.input, sc.moment, options);
        });
        ASSERT_EQ(traced.result.status, 0) << traced.result.err;
        // strace counts each system call on its own, so each is failed in turn by name.
        callCounts calls = traced.calls;
        std::filesystem::remove_all(counted);
        ASSERT_GT(calls["fdatasync"], 0);

        int reachedAfter = 0, refused = 0;
        const std::vector<injectionPoint> points = everyCall(calls, action);
        for (const injectionPoint &at : points) {
            std::string dir = freshFolder(sc.before);
            runResult r = runTerminalUnderStrace(dir, sc.input, sc.moment, at.options);
            snapshot settled = settledState(dir, sc.before);
            std::filesystem::remove_all(dir);
            SCOPED_TRACE(std::string(sc.name) + " " + at.where + ": " + r.err);
            // A failure that kept the test's frozen clock from loading says nothing
            // about the terminal.
            if (r.err.find("cannot be preloaded") != std::string::npos) continue;
            if (r.status == 0 || r.status == 3) {
                // The injected failure did not stop the tap, or only its console lines
                // were lost, which status 3 and one line on standard error say: all of
                // the tap must stand.
                EXPECT_EQ(settled, after);
                if (r.status == 3) {
                    EXPECT_EQ(r.err.rfind("fare-terminal: the ", 0), 0u);
                    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
                }
                continue;
            }
            if (settled == after) {
                ++reachedAfter;
            } else {
                EXPECT_EQ(settled, sc.before);
            }
            if (std::strcmp(action, "error=EIO") == 0) {
                // A failed run changes nothing and reports nothing past the dialogue.
                EXPECT_EQ(settled, sc.before);
                if (r.status == 2) {
                    ++refused;
                    // A prompt that cannot be written refuses the run there.
                    if (r.err.find("the prompts cannot be written") != std::string::npos)
                        EXPECT_EQ(std::string(DIALOGUE).rfind(r.out, 0), 0u);
                    else
                        EXPECT_EQ(r.out, DIALOGUE);
                    EXPECT_EQ(r.err.rfind("fare-terminal: ", 0), 0u);
                    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
                } else {
                    // Only the loader or the clock library, before the terminal ran.
                    EXPECT_EQ(r.err.find("fare-terminal"), std::string::npos) << r.status;
                }
            }
        }
        if (std::strcmp(action, "signal=KILL") == 0) {
            EXPECT_GT(reachedAfter, 0) << sc.name;
        } else {
            // Most of a tap's calls come before its commit is made, and an I/O error at any
            // of them refuses the tap: the terminal itself refused at least half of the
            // runs, so that runs the failure never reached (strace injecting nothing, the
            // loader or the clock failing first) cannot pass for the test.
            EXPECT_GE(2 * refused, static_cast<int>(points.size())) << sc.name << ": " << refused << " refused";
        }
    }
}

}  // namespace

// One test for each scenario, so that each stays well within its time limit.
class WholeRunsInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(WholeRunsInterrupted, KilledAtAnyChangeLeavesTheStateBeforeOrAfterTheTap) {
    interruptEverySystemCall(scenarios().at(static_cast<std::size_t>(GetParam())), "signal=KILL");
}

TEST_P(WholeRunsInterrupted, IoErrorAtAnyChangeLeavesTheStateBeforeTheTap) {
    interruptEverySystemCall(scenarios().at(static_cast<std::size_t>(GetParam())), "error=EIO");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WholeRunsInterrupted, ::testing::Range(0, static_cast<int>(scenarios().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(scenarios().at(static_cast<std::size_t>(info.param)).name);
                         });

// A run opens each file of the folder once and looks at no name twice: the commit writes
// through the descriptors that the reads under the lock opened, judged as they found them.
TEST(WholeRuns, EachFileIsOpenedOnceAndLookedAtOnce) {
    // The commit's log as init lays it out: no run here is the folder's first commit,
    // which lays the log out.
    const std::string laidOut = freshFolder({});
    ASSERT_EQ(runShell(laidOut, std::string(FARE_NETWORK_BIN) + " init").status, 0);
    for (const scenario &sc : scenarios()) {
        SCOPED_TRACE(sc.name);
        std::string dir = freshFolder(sc.before);
        for (const auto &entry : std::filesystem::directory_iterator(laidOut))
            if (isCommitLogFileName(entry.path().filename().c_str()))
                std::filesystem::copy_file(entry.path(), dir + "/" + entry.path().filename().string());
        char log[] = "/tmp/fare-opens-XXXXXX";
        int fd = mkstemp(log);
        ASSERT_GE(fd, 0);
        close(fd);
        runResult r = runTerminalUnderStrace(
            dir, sc.input, sc.moment,
            std::string("-o ") + log + " -e trace=openat,open,newfstatat,stat,lstat,statx,access,faccessat,faccessat2");
        snapshot after = folderSnapshot(dir);
        std::filesystem::remove_all(dir);
        std::istringstream lines(readFile(log));
        std::remove(log);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(after, sc.before);
        std::map<std::string, int> opens, looks;
        for (std::string line; std::getline(lines, line);) {
            const std::string call = line.substr(0, line.find('('));
            // A name of the folder's own, given relative to it (the C library's files are not).
            const std::size_t quote = line.find("AT_FDCWD, \"");
            if (quote == std::string::npos) continue;
            const std::size_t start = quote + 11;
            const std::string name = line.substr(start, line.find('"', start) - start);
            if (name.find('/') != std::string::npos) continue;
            ++(call.rfind("open", 0) == 0 ? opens : looks)[name];
            EXPECT_EQ(call.find("access"), std::string::npos) << line;
        }
        EXPECT_FALSE(opens.empty());
        for (const auto &[name, count] : opens) EXPECT_EQ(count, 1) << name << " opened";
        for (const auto &[name, count] : looks) EXPECT_EQ(count, 1) << name << " looked at";
    }
    std::filesystem::remove_all(laidOut);
}

TEST(WholeRuns, ParallelTapsAcrossStationsLoseNoRecord) {
    snapshot network = laidOutNetwork();
    constexpr int TAPS = 40;
    for (int i = 0; i < TAPS; ++i) network["card" + std::to_string(i)] = "0,0,0,5000,0";
    std::string dir = freshFolder(network);
    std::vector<pid_t> children;
    for (int i = 0; i < TAPS; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // A tap refused because the folder stayed busy past the lock's wait (a loaded machine
            // can make forty taps queue that long) changed nothing: the rider taps again.
            runResult r{};
            for (int attempt = 0; attempt < 10; ++attempt) {
                r = runTerminal(dir, "card" + std::to_string(i) + " " + std::to_string(7001 + i % 5) + "\n",
                                "2026-03-05 14:07:10");
                if (r.status != 2 || r.err.find("the folder is busy") == std::string::npos) break;
            }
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
    ASSERT_EQ(readLedger((dir + "/paymentData_UM.txt").c_str(), table, &count, &line), ledgerProblem::none);
    EXPECT_EQ(count, TAPS);
    std::set<int> values;
    for (int i = 0; i < count; ++i) values.insert(table[i].terminalInfo);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(TAPS));
    for (int k = 1; k <= 5; ++k) {
        std::string station = std::to_string(7000 + k);
        EXPECT_EQ(readFile(dir + "/terminalInfo_" + station + ".txt"), station + "0008");
        ASSERT_EQ(readLedger((dir + "/paymentData_" + station + ".txt").c_str(), table, &count, &line),
                  ledgerProblem::none);
        EXPECT_EQ(count, TAPS / 5);
    }
    // No file of the commit stays: the only hidden files are the records of the card taps.
    for (const auto &[name, text] : folderSnapshot(dir))
        EXPECT_TRUE(name[0] != '.' || name.starts_with(".card-taps-")) << name;
    std::filesystem::remove_all(dir);
}
