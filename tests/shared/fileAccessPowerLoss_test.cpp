// Power loss during a run. A run is recorded with strace; replaying its system calls on
// a model of the file system gives every folder that a power cut after any of those
// calls could leave. Each such folder is laid out, settled by a later run after a
// reboot (another boot id), and must then be exactly the folder before the run or
// exactly the folder after it (or, for runs recorded one after another, the folder
// between two of them). The commit's log is laid out and compared like any file, but
// left out of the comparison of settled folders: what it holds after settling is its own
// business, as long as the network's files are right.
//
// The model of the disk, what it keeps when the power goes and how its states are bounded,
// is told in diskModel.h. Every folder that a point yields is one state; equal folders are
// settled once, a few at a time. A tap gives about 570 states, two taps in a row about 1350, the fifteen files
// of a new network about 1900.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diskModel.h"
#include "injection.h"
#include "shared/fileAccess.h"
#include "testSupport.h"

namespace {

// ---- Running ----

// The boot id that the recorded runs see, and the one after the power cut.
constexpr const char *BOOT = "boot-before-the-cut";
constexpr const char *BOOT_AFTER_CUT = "boot-after-the-cut";

// The runs use a log of four slots unless they say otherwise: every crash state holds
// the whole log, and the sixteen slots of the shipped log would make each of them
// several times as large to lay out. The logic is the same for any number of slots; one
// test runs with sixteen.
std::string withSlots(const std::string &environment) {
    return environment.find("FARE_TEST_LOG_SLOTS=") != std::string::npos ? environment
                                                                         : "FARE_TEST_LOG_SLOTS=4 " + environment;
}

std::string strace(const std::string &log, const std::string &options = "") {
    return underStrace("-xx -s 1000000 -o " + log + " " + options + " -e trace=" + TRACED);
}

struct recordedRun {
    snapshot before;
    snapshot after;
    std::vector<systemCall> calls;
    std::string environment;  // what every run in the folder sees (a shorter log, say)
};

// Runs a command line (the terminal with console input, or fare-network) in a folder
// laid out as before, under strace. prepare, when given, changes the folder first in ways
// that a snapshot cannot lay out (a folder where a file should be).
recordedRun record(const snapshot &before, const std::string &program, const std::string &input,
                   const std::string &expectedOutput, const std::string &environment = "", int expectedStatus = 0,
                   const std::string &straceOptions = "", void (*prepare)(const std::string &dir) = nullptr) {
    recordedRun run{before, {}, {}, withSlots(environment)};
    std::string dir = freshFolder(before);
    if (prepare != nullptr) {
        prepare(dir);
        run.before = folderSnapshot(dir, true);
    }
    std::string log = dir + ".trace";
    runResult r = runShell(
        dir, run.environment + " FARE_TEST_BOOT_ID=" + BOOT + " " + strace(log, straceOptions) + " " + program, input);
    EXPECT_EQ(r.status, expectedStatus) << r.err;
    EXPECT_NE(r.out.find(expectedOutput), std::string::npos) << r.out;
    run.after = folderSnapshot(dir, true);
    run.calls = parseTrace(readFile(log));
    std::filesystem::remove_all(dir);
    std::filesystem::remove(log);
    return run;
}

// Two runs recorded one after the other as one: the second must have started from the
// folder that the first left.
recordedRun chain(const recordedRun &first, const recordedRun &second) {
    EXPECT_EQ(first.after, second.before) << "the second run does not start where the first ended";
    recordedRun run{first.before, second.after, first.calls, first.environment};
    for (systemCall &c : run.calls) c.process = 1;
    for (systemCall c : second.calls) {
        c.process = 2;
        run.calls.push_back(c);
    }
    return run;
}

// Runs a command in a folder laid out as content, with the boot id of the recorded runs,
// and returns the folder it leaves, the log included.
snapshot afterRunning(const snapshot &content, const std::string &command, const std::string &input = "",
                      const std::string &environment = "") {
    std::string dir = freshFolder(content);
    runResult r = runShell(dir, withSlots(environment) + " FARE_TEST_BOOT_ID=" + BOOT + " " + command, input);
    EXPECT_EQ(r.status, 0) << r.err;
    snapshot after = folderSnapshot(dir, true);
    std::filesystem::remove_all(dir);
    return after;
}

// The folder with the commit's log laid out, as init or any first commit lays it out;
// its network files unchanged. The commit that lays it out sets the maintenance flag to
// what the folder holds: a record of the log is replayed after a reboot, and must hold
// what the files hold.
snapshot withLog(const snapshot &content, const std::string &environment = "") {
    std::string flag = content.count("enable.txt") != 0 && content.at("enable.txt") != "0" ? "on" : "off";
    char tmpl[] = "/tmp/fare-power-archive-XXXXXX";
    std::string archive = mkdtemp(tmpl);
    snapshot laidOut = afterRunning(
        content, std::string(FARE_NETWORK_BIN) + " --archive " + archive + "/archive.sqlite maintenance " + flag, "",
        environment);
    std::filesystem::remove_all(archive);
    snapshot visible = laidOut;
    // The run records where the books are kept too.
    std::erase_if(visible, [](const auto &file) {
        return isCommitLogFileName(file.first.c_str()) || file.first == ".fare-books";
    });
    EXPECT_EQ(visible, content);
    return laidOut;
}

// Lays out each crash state and settles it with a later run after a reboot: fare-network
// show, which completes or discards an unfinished commit and then only reads. A few runs
// go at once.
std::vector<snapshot> settle(const std::vector<snapshot> &states, const std::string &environment) {
    std::vector<snapshot> settled(states.size());
    std::vector<std::string> dirs(states.size());
    std::map<pid_t, std::size_t> running;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::size_t width = static_cast<std::size_t>(cores < 2 ? 2 : (cores > 8 ? 8 : cores));
    auto reap = [&] {
        int status = 0;
        pid_t pid = wait(&status);
        if (pid < 0) return;
        std::size_t i = running.at(pid);
        running.erase(pid);
        settled[i] = folderSnapshot(dirs[i]);
        std::filesystem::remove_all(dirs[i]);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) settled[i]["(the settling run failed)"] = "";
    };
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string("FARE_TEST_BOOT_ID=") + BOOT_AFTER_CUT);
    std::istringstream extra(environment);
    for (std::string word; extra >> word;) env.push_back(word);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::size_t i = 0; i < states.size(); ++i) {
        dirs[i] = freshFolder(states[i]);
        std::string program = FARE_NETWORK_BIN;
        std::vector<char *> argv = {program.data(), const_cast<char *>("-C"), dirs[i].data(),
                                    const_cast<char *>("show"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), envp.data()), 0);
        running[pid] = i;
        if (running.size() == width) reap();
    }
    while (!running.empty()) reap();
    posix_spawn_file_actions_destroy(&quiet);
    return settled;
}

struct verdict {
    int states;
    int broken;
    std::string firstBroken;
};

struct outcomes {
    bool beforeToo = true;  // false once the run is past the commit point from the start
    std::set<snapshot> also;
    // Folders that are right only for a power cut during the first of the runs recorded
    // one after another: a commit that was still there to complete before the first run
    // discarded it.
    std::set<snapshot> duringTheFirstRun;
};

// Folders that are right only for a power cut before the call at index untilCall of the
// recorded calls has returned.
struct beforeACall {
    std::set<snapshot> folders;
    std::size_t untilCall = 0;
};

// Replays the run with the calls at the indices in skipped left out, and settles every
// crash state.
verdict powerCutsDuring(const recordedRun &run, const std::set<std::size_t> &skipped, const outcomes &expected = {},
                        const beforeACall &early = {}) {
    fileSystemModel model(run.before);
    // For each state, the last of the runs during which a power cut could leave it.
    std::map<snapshot, int> distinct;
    int runNumber = 0;
    // With a call left out, the power cuts before it are those of the whole run.
    std::size_t from = skipped.empty() ? 0 : *skipped.begin();
    std::size_t at = 0;
    // The states that a power cut at or after the call at untilCall could leave.
    std::set<snapshot> late;
    auto addStates = [&] {
        if (at < from) return;
        std::set<snapshot> now;
        model.crashStates(&now);
        for (const snapshot &s : now) {
            distinct[s] = runNumber;
            if (at >= early.untilCall) late.insert(s);
        }
    };
    addStates();
    std::set<snapshot> fine = {withoutLog(run.after)};
    if (expected.beforeToo) {
        fine.insert(withoutLog(run.before));
        fine.insert(withoutHiddenFiles(run.before));
    }
    fine.insert(expected.also.begin(), expected.also.end());
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        if (i > 0 && run.calls[i].process != run.calls[i - 1].process) {
            // When several runs were recorded one after another, the folder between two of
            // them is as good an outcome as the folder before or after all of them.
            fine.insert(withoutLog(model.currentFolder()));
            ++runNumber;
        }
        at = i;
        if (skipped.count(i) != 0) continue;
        if (model.apply(run.calls[i])) addStates();
    }
    if (skipped.empty()) {
        EXPECT_EQ(model.currentFolder(), run.after) << "the replay does not match the run";
    }
    std::vector<snapshot> states;
    std::vector<int> during;
    for (const auto &[state, number] : distinct) {
        states.push_back(state);
        during.push_back(number);
    }
    std::vector<snapshot> settled = settle(states, run.environment);
    verdict v{static_cast<int>(states.size()), 0, ""};
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (fine.count(settled[i]) != 0) continue;
        if (during[i] == 0 && expected.duringTheFirstRun.count(settled[i]) != 0) continue;
        if (late.count(states[i]) == 0 && early.folders.count(settled[i]) != 0) continue;
        if (++v.broken == 1)
            v.firstBroken =
                "power cut left:\n" + describe(states[i]) + "a later run made of it:\n" + describe(settled[i]);
    }
    return v;
}

// ---- The runs ----

// The packed time now, as the terminal reads it: the runs see TZ=UTC.
int packedNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    gmtime_r(&now, &local);
    return (local.tm_mon + 1) * 100000000 + local.tm_mday * 1000000 + local.tm_hour * 10000 + local.tm_min * 100 +
           local.tm_sec;
}

const std::string TERMINAL = FARE_TERMINAL_BIN;
const std::string FARE_NETWORK = FARE_NETWORK_BIN;

snapshot boardingFolder() {
    snapshot before = laidOutNetwork();
    before["0012"] = "0,0,0,5000,0";
    before["paymentData_UM.txt"] = "305140000,0,1,1050,70010000\n";
    return before;
}

// A boarding in a folder whose log is laid out, as in every tap but a network's first; with
// the shipped log of sixteen slots.
constexpr const char *SHIPPED_LOG = "FARE_TEST_LOG_SLOTS=16";

recordedRun boarding() {
    return record(withLog(boardingFolder(), SHIPPED_LOG), TERMINAL, "0012 7003\n", "SOUND: PASS!!", SHIPPED_LOG);
}

// The first commit in a folder that has no log yet (laid out by an earlier release, or by
// hand) lays the log out.
recordedRun boardingThatLaysOutTheLog() { return record(boardingFolder(), TERMINAL, "0012 7003\n", "SOUND: PASS!!"); }

// The card boarded at 7003 a moment ago, so that the tap at 7005 ends its trip. Should
// the clock's hour turn between the two, the tap is a new boarding: it is made again.
recordedRun alighting() {
    recordedRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int boarded = packedNow();
        std::string record7003 = std::to_string(boarded) + ",0,1,1050,70030000\n";
        snapshot before = laidOutNetwork();
        before["0012"] = std::to_string(boarded) + ",0,1,3950,70030000";
        before["terminalInfo_7003.txt"] = "70030001";
        before["paymentData_UM.txt"] = record7003;
        before["paymentData_7003.txt"] = record7003;
        before = withLog(before);
        std::string dir = freshFolder(before);
        runResult probe = runShell(dir, withSlots("") + " FARE_TEST_BOOT_ID=" + BOOT + " " + TERMINAL, "0012 7005\n");
        std::filesystem::remove_all(dir);
        if (probe.out.find("SOUND: OFF!!") == std::string::npos) continue;
        run = record(before, TERMINAL, "0012 7005\n", "SOUND: OFF!!");
        if (run.after.at("0012").find(",0,0,3750,") != std::string::npos) break;
    }
    return run;
}

// A reset empties two ledgers: both files shrink.
recordedRun reset() {
    snapshot before = networkWithACardAboard();
    before["enable.txt"] = "1";
    return record(withLog(before), TERMINAL, "0012 7003\n", "Server is Calculating");
}

// The operator lays out a new network over one with a trip in it: fifteen files at once,
// in a folder that has no log yet, so the log is laid out first and the record (the
// largest a commit makes) makes its slot grow.
recordedRun newNetwork() {
    snapshot before = laidOutNetwork();
    before["0012"] = "305140755,0,0,3750,70050000";
    before["terminalInfo_7003.txt"] = "70030001";
    before["terminalInfo_7005.txt"] = "70050001";
    before["paymentData_UM.txt"] = "305140710,0,1,1050,70030000\n305140755,0,0,200,70050000\n";
    before["paymentData_7003.txt"] = "305140710,0,1,1050,70030000\n";
    before["paymentData_7005.txt"] = "305140755,0,0,200,70050000\n";
    // The archive that init --force writes first is SQLite's to keep safe: it lies outside
    // the folder, whose commit is what is tested here.
    char tmpl[] = "/tmp/fare-power-archive-XXXXXX";
    std::string archive = mkdtemp(tmpl);
    recordedRun run = record(before, FARE_NETWORK + " --archive " + archive + "/archive.sqlite init --force", "",
                             "laid out a network");
    std::filesystem::remove_all(archive);
    return run;
}

// Runs the terminal once for each input in turn, all under one trace.
recordedRun tapsInARow(const snapshot &before, const std::vector<std::string> &inputs, const std::string &output,
                       const std::string &environment = "") {
    char tmpl[] = "/tmp/fare-power-input-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string program = "/bin/sh -c '";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        writeFile(dir + "/" + std::to_string(i), inputs[i]);
        program += (i > 0 ? " && " : "") + TERMINAL + " <" + dir + "/" + std::to_string(i);
    }
    // Under -f every line carries its process; signals to the shell are left out.
    recordedRun run = record(before, program + "'", "", output, environment, 0, "-f -e signal=none");
    std::filesystem::remove_all(dir);
    return run;
}

// A boarding and, at once, the alighting that ends the trip: the second run commits while
// the first one's writes are still unflushed.
recordedRun tripInARow() {
    snapshot before = laidOutNetwork();
    before["0012"] = "0,0,0,5000,0";
    return tapsInARow(withLog(before), {"0012 7003\n", "0012 7005\n"}, "SOUND: PASS!!");
}

// A log of two slots, so that the third commit finds it full and checkpoints first: the
// first commit lays the log out, and three boardings at three stations each create a
// station ledger. The checkpoint flushes the files of the first two taps but the metro
// ledger, which the third rewrites in full from a record that stays in the log.
constexpr const char *SHORT_LOG = "FARE_TEST_LOG_SLOTS=2";

recordedRun threeTapsWithACheckpoint() {
    snapshot before = laidOutNetwork();
    for (const char *card : {"0012", "1001", "2002"}) before[card] = "0,0,0,5000,0";
    return tapsInARow(before, {"0012 7003\n", "1001 7001\n", "2002 7002\n"}, "SOUND: PASS!!", SHORT_LOG);
}

// The commit record's hash of a text (64-bit FNV-1a).
std::string recordHash(const std::string &text) {
    unsigned long long h = 14695981039346656037ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", h);
    return hex;
}

// The record of an earlier release's commit.
std::string earlierCommitRecord(const std::vector<std::pair<std::string, std::string>> &entries) {
    std::string text = "fare-terminal-commit " + std::to_string(entries.size()) + "\n";
    for (const auto &[target, content] : entries)
        text += std::to_string(content.size()) + " " + recordHash(content) + " " + target + "\n";
    return text + "end " + recordHash(text) + "\n";
}

// A boarding in a folder where an earlier release lost power before its commit point: its
// record came through whole but one of its new contents did not, so the boarding first
// discards that commit. A cut during the discard leaves the earlier commit for the
// settling run to discard. In a folder without a log the boarding lays it out; one with a
// log is a folder where an earlier release was run again after this one.
recordedRun boardingAfterAnUnfinishedCommit(bool logLaidOut) {
    snapshot before = laidOutNetwork();
    before["0012"] = "0,0,0,5000,0";
    if (logLaidOut) before = withLog(before);
    std::string card = "305140700,0,1,3950,70030000", counter = "70030001";
    before[".pending-0"] = card;  // the counter's new content was lost
    before[".commit"] = earlierCommitRecord({{"0012", card}, {"terminalInfo_7003.txt", counter}});
    return record(before, TERMINAL, "0012 7003\n", "SOUND: PASS!!");
}

// An earlier release's commit past its commit point, completed by the next run: its two
// pending files are renamed into place and the folder flushed before the record goes.
snapshot earlierCommitPastItsPoint() {
    snapshot before = laidOutNetwork();
    before["0012"] = "0,0,0,5000,0";
    before["1001"] = "0,0,0,5000,0";
    std::string card = "305140700,0,1,3950,70030000", counter = "70030001";
    before[".pending-0"] = card;
    before[".pending-1"] = counter;
    before[".commit"] = earlierCommitRecord({{"0012", card}, {"terminalInfo_7003.txt", counter}});
    return before;
}

snapshot completedEarlierCommit() {
    snapshot after = withoutHiddenFiles(earlierCommitPastItsPoint());
    after["0012"] = "305140700,0,1,3950,70030000";
    after["terminalInfo_7003.txt"] = "70030001";
    return after;
}

recordedRun completingAnEarlierCommit() {
    return record(earlierCommitPastItsPoint(), FARE_NETWORK + " show", "", "maintenance: off");
}

// A log whose last record is on disk while none of its files was written: what a power
// cut right after a commit point leaves. The next boot's run replays it.
struct replayCase {
    snapshot before;  // for the replaying run
    snapshot tapped;  // the network's files after the tap
};

replayCase recordNotYetApplied() {
    snapshot start = withLog(boardingFolder());
    snapshot tapped = afterRunning(start, TERMINAL, "0012 7003\n");
    replayCase c{tapped, withoutLog(tapped)};
    for (auto &[name, content] : c.before)
        if (!isCommitLogFileName(name.c_str())) content = start.count(name) != 0 ? start.at(name) : "";
    std::erase_if(c.before, [&](const auto &file) {
        return !isCommitLogFileName(file.first.c_str()) && start.count(file.first) == 0;
    });
    return c;
}

recordedRun replay(const replayCase &c) {
    // The replaying run comes after a reboot of its own.
    return record(c.before, "env FARE_TEST_BOOT_ID=boot-of-the-replay " + FARE_NETWORK + " show", "",
                  "maintenance: off");
}

// Card 0013 issued with every rename failing: the commit passed its point, but its new
// card file could not be put in place. A folder now stands in its way, so that settle
// cannot complete it and the operator discards it.
snapshot cardCommitLeftUnfinished() {
    snapshot start = withLog(laidOutNetwork());
    snapshot issued = afterRunning(start, FARE_NETWORK + " card 0012 5000");
    std::string dir = freshFolder(issued);
    runResult r = runNetworkUnderStrace(dir, injectAt("rename", "error=EIO"), "card 0013 77",
                                        withSlots("") + " FARE_TEST_BOOT_ID=" + BOOT + " ");
    EXPECT_EQ(r.status, 0) << r.err;
    snapshot left = folderSnapshot(dir, true);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(left.count(".fare-new-0"), 1u);
    return left;
}

void putAFolderInTheWayOfTheNewCard(const std::string &dir) { std::filesystem::create_directory(dir + "/0013"); }

// settle --discard, then a boarding that commits over the discarded record's slot. A
// power cut while the discard is under way may leave the commit to be completed (in the
// crash states the folder in its way is a plain file); one after it may not.
recordedRun discardThenTap(snapshot *completed) {
    const snapshot left = cardCommitLeftUnfinished();
    recordedRun discard =
        record(left, FARE_NETWORK + " settle --discard", "", "discarded", "", 0, "", putAFolderInTheWayOfTheNewCard);
    recordedRun tap = record(discard.after, TERMINAL, "0012 7003\n", "SOUND: PASS!!", "", 0, "");
    // Completed, the commit puts the new card in place and its line in the record of
    // card changes.
    *completed = withoutLog(afterRunning(left, FARE_NETWORK + " settle"));
    return chain(discard, tap);
}

// The same for an earlier release's commit: settle --discard removes its record and
// pending files, then a boarding with another card lays the log out.
void putAFolderInTheWayOfTheCard(const std::string &dir) {
    std::filesystem::remove(dir + "/0012");
    std::filesystem::create_directory(dir + "/0012");
}

recordedRun discardAnEarlierCommitThenTap(snapshot *completed) {
    recordedRun discard = record(earlierCommitPastItsPoint(), FARE_NETWORK + " settle --discard", "", "discarded", "",
                                 0, "", putAFolderInTheWayOfTheCard);
    recordedRun tap = record(discard.after, TERMINAL, "1001 7001\n", "SOUND: PASS!!");
    recordedRun run = chain(discard, tap);
    *completed = completedEarlierCommit();
    return run;
}

// A run killed at its commit point, before the flush of its record, and the next run of
// the same boot, which flushes the record before it completes the tap.
recordedRun killedAtTheCommitPointThenCompleted() {
    recordedRun killed = record(withLog(boardingFolder()), TERMINAL, "0012 7003\n", "", "", 128 + 9,
                                injectOption("fdatasync", "signal=KILL", 1));
    recordedRun completing = record(killed.after, FARE_NETWORK + " show", "", "maintenance: off");
    return chain(killed, completing);
}

// A boarding whose commit point fails: the fdatasync of its record returns an I/O error.
// The tap is refused and the folder left as it was, but the failed flush may have put the
// record on the disk all the same, whole or torn; the run clears the record's first bytes
// and flushes that, so that no later run completes the tap. Until that clearing flush has
// returned, a power cut may leave the record whole and the tap completed after the
// reboot; from then on every power cut leaves the folder before the tap.
struct failedCommitPoint {
    recordedRun run;
    beforeACall early;
};

failedCommitPoint boardingWhoseCommitPointFails() {
    snapshot before = withLog(boardingFolder());
    // One moment for the refused run and for the run it is compared with, so that the tap
    // they would make is the same tap, however slow the build.
    const std::string moment = "FARE_TEST_NOW='2026-03-05 14:07:10'";
    failedCommitPoint c{
        record(before, TERMINAL, "0012 7003\n", "", moment, 2, injectOption("fdatasync", "error=EIO", 1)), {}};
    EXPECT_EQ(withoutLog(c.run.after), withoutLog(before)) << "the refused tap changed the folder";
    std::size_t failed = 0;
    while (failed < c.run.calls.size() && c.run.calls[failed].name != "fdatasync") ++failed;
    std::size_t clearing = failed + 1;
    while (clearing < c.run.calls.size() && c.run.calls[clearing].name != "fdatasync") ++clearing;
    EXPECT_LT(clearing, c.run.calls.size()) << "no flush clears the record";
    EXPECT_EQ(c.run.calls.at(failed).error, "EIO");
    c.early = {{withoutLog(afterRunning(before, TERMINAL, "0012 7003\n", moment))}, clearing};
    return c;
}

void expectEveryPowerCutSettles(const recordedRun &run, const outcomes &expected = {}) {
    ASSERT_FALSE(run.calls.empty());
    ASSERT_NE(withoutLog(run.before), withoutLog(run.after));
    verdict v = powerCutsDuring(run, {}, expected);
    ::testing::Test::RecordProperty("states", v.states);
    EXPECT_GT(v.states, 2);
    EXPECT_EQ(v.broken, 0) << v.broken << " of " << v.states << " states; the first:\n" << v.firstBroken;
}

void expectEveryPowerCutSettlesBeforeOrAfter(const recordedRun &run) { expectEveryPowerCutSettles(run); }

bool isFlush(const systemCall &call) {
    return call.result == 0 &&
           (call.name == "fsync" || call.name == "fdatasync" || call.name == "syncfs" || call.name == "sync");
}

// The guard is only as good as its power to fail: with any one of the flushes left out of
// the recorded calls, some power cut must leave a folder that is none of the outcomes.
// With parts, only the flushes numbered part, part + parts, ... are left out, so that a
// run with many flushes can be judged by several tests, each within its time limit.
void expectEveryFlushIsNeeded(const recordedRun &run, const outcomes &expected = {}, int part = 0, int parts = 1,
                              const beforeACall &early = {}) {
    int flushes = 0;
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        if (!isFlush(run.calls[i])) continue;
        if (flushes++ % parts != part) continue;
        verdict v = powerCutsDuring(run, {i}, expected, early);
        EXPECT_GT(v.broken, 0) << "no power cut shows the loss of " << run.calls[i].name << "("
                               << run.calls[i].args.at(0) << ") (call " << i << " of process " << run.calls[i].process
                               << ")";
    }
    EXPECT_GT(flushes, 0);
}

// The large state spaces are computed in the g++ build only: under the sanitizers each of
// their thousands of settling runs costs several times as much, which took the test
// command past its time on a small machine. The sanitizers still see the settling of a
// power cut in the smaller ones (a top-up, a replay after a reboot, a tap whose commit
// point fails).
#ifdef FARE_SANITIZE
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "computed in the g++ build"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

}  // namespace

TEST(PowerLoss, BoardingSettlesBeforeOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(boarding());
}

TEST(PowerLoss, BoardingThatLaysOutTheLogSettlesBeforeOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(boardingThatLaysOutTheLog());
}

TEST(PowerLoss, AlightingSettlesBeforeOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(alighting());
}

TEST(PowerLoss, ResetThatShrinksTwoLedgersSettlesBeforeOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(reset());
}

TEST(PowerLoss, NewNetworkLaidOutByTheOperatorSettlesBeforeOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(newNetwork());
}

TEST(PowerLoss, TripOfTwoTapsInARowSettlesBeforeBetweenOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(tripInARow());
}

TEST(PowerLoss, TapsThroughACheckpointSettleBeforeBetweenOrAfter) {
    SKIP_UNDER_SANITIZERS();
    recordedRun run = threeTapsWithACheckpoint();
    // Without a checkpoint the three taps would flush four times: the folder once as the
    // first lays out the log, and each its record.
    int flushes = 0;
    for (const systemCall &c : run.calls) flushes += isFlush(c) ? 1 : 0;
    EXPECT_GT(flushes, 4);
    expectEveryPowerCutSettlesBeforeOrAfter(run);
}

TEST(PowerLoss, ReplayAfterARebootAndAPowerCutDuringItSettleAfterTheTap) {
    replayCase c = recordNotYetApplied();
    recordedRun run = replay(c);
    EXPECT_EQ(withoutLog(run.after), c.tapped);
    expectEveryPowerCutSettles(run, outcomes{false, {}, {}});
}

TEST(PowerLoss, RunOfTheSameBootCompletesACommitStoppedAtItsPoint) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(killedAtTheCommitPointThenCompleted());
}

TEST(PowerLoss, TapWhoseCommitPointFailsSettlesBeforeTheTap) {
    failedCommitPoint c = boardingWhoseCommitPointFails();
    verdict v = powerCutsDuring(c.run, {}, {}, c.early);
    EXPECT_GT(v.states, 2);
    EXPECT_EQ(v.broken, 0) << v.broken << " of " << v.states << " states; the first:\n" << v.firstBroken;
}

// A top-up writes the card and its line in the record of card changes in one commit: a
// power cut leaves both as they were or both changed.
TEST(PowerLoss, TopUpSettlesBeforeOrAfter) {
    const snapshot issued = afterRunning(withLog(laidOutNetwork()), FARE_NETWORK + " card 0012 5000");
    expectEveryPowerCutSettlesBeforeOrAfter(record(issued, FARE_NETWORK + " topup 0012 1000", "", "6000"));
}

TEST(PowerLoss, DiscardedCommitNeverComesBack) {
    SKIP_UNDER_SANITIZERS();
    snapshot completed;
    recordedRun run = discardThenTap(&completed);
    expectEveryPowerCutSettles(run, outcomes{true, {}, {completed}});
}

TEST(PowerLoss, EarlierReleasesCommitIsCompletedOrDiscardedForGood) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettles(completingAnEarlierCommit(), outcomes{false, {completedEarlierCommit()}, {}});
    snapshot completed;
    recordedRun run = discardAnEarlierCommitThenTap(&completed);
    expectEveryPowerCutSettles(run, outcomes{true, {}, {completed}});
}

TEST(PowerLoss, BoardingThatFirstDiscardsAnUnfinishedCommitSettlesBeforeOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(boardingAfterAnUnfinishedCommit(false));
    expectEveryPowerCutSettlesBeforeOrAfter(boardingAfterAnUnfinishedCommit(true));
}

// Every flush of the commit, of the log's lay-out, of a checkpoint, of a recovery and of
// a discard, each left out in turn.
TEST(PowerLoss, EveryFlushOfATapIsNeeded) {
    SKIP_UNDER_SANITIZERS();
    expectEveryFlushIsNeeded(boarding());
    expectEveryFlushIsNeeded(boardingThatLaysOutTheLog());
}

class EveryFlushOfACheckpoint : public ::testing::TestWithParam<int> {};

TEST_P(EveryFlushOfACheckpoint, IsNeeded) {
    SKIP_UNDER_SANITIZERS();
    expectEveryFlushIsNeeded(threeTapsWithACheckpoint(), {}, GetParam(), 4);
}

INSTANTIATE_TEST_SUITE_P(PowerLoss, EveryFlushOfACheckpoint, ::testing::Range(0, 4));

TEST(PowerLoss, EveryFlushOfARecoveryAndADiscardIsNeeded) {
    SKIP_UNDER_SANITIZERS();
    expectEveryFlushIsNeeded(killedAtTheCommitPointThenCompleted());
    snapshot completed;
    recordedRun discard = discardThenTap(&completed);
    expectEveryFlushIsNeeded(discard, outcomes{true, {}, {completed}});
}

// The flush that clears the record of a failed commit point among them.
TEST(PowerLoss, EveryFlushOfATapWhoseCommitPointFailsIsNeeded) {
    SKIP_UNDER_SANITIZERS();
    failedCommitPoint c = boardingWhoseCommitPointFails();
    expectEveryFlushIsNeeded(c.run, {}, 0, 1, c.early);
}

TEST(PowerLoss, EveryFlushOfAnEarlierReleasesCommitIsNeeded) {
    SKIP_UNDER_SANITIZERS();
    expectEveryFlushIsNeeded(completingAnEarlierCommit(), outcomes{false, {completedEarlierCommit()}, {}});
}

// An earlier release's commit discarded in a folder with a log, then taps until a
// checkpoint: the log no longer holds the taps that would restore what a discarded commit
// coming back could complete over. Every ledger is there already, so that the
// checkpoint flushes no folder.
recordedRun discardAnEarlierCommitThenTapsThroughACheckpoint() {
    snapshot before = laidOutNetwork();
    for (const char *card : {"0012", "1001", "2002"}) before[card] = "0,0,0,5000,0";
    for (const char *ledger : {"paymentData_UM.txt", "paymentData_7001.txt", "paymentData_7002.txt",
                               "paymentData_7003.txt", ".card-taps-7001", ".card-taps-7002", ".card-taps-7003"})
        before[ledger] = "";
    before = withLog(before, SHORT_LOG);
    std::string card = "305140700,0,1,3950,70030000", counter = "70030001";
    before[".pending-0"] = card;  // the counter's new content was lost
    before[".commit"] = earlierCommitRecord({{"0012", card}, {"terminalInfo_7003.txt", counter}});
    return tapsInARow(before, {"0012 7003\n", "1001 7001\n", "2002 7002\n"}, "SOUND: PASS!!", SHORT_LOG);
}

TEST(PowerLoss, DiscardedEarlierCommitStaysDiscardedPastACheckpoint) {
    SKIP_UNDER_SANITIZERS();
    recordedRun run = discardAnEarlierCommitThenTapsThroughACheckpoint();
    expectEveryPowerCutSettlesBeforeOrAfter(run);
    // The flush after the discard is needed.
    std::size_t removed = 0;
    while (removed < run.calls.size() &&
           !(run.calls[removed].name == "unlink" && run.calls[removed].args.at(0) == ".commit"))
        ++removed;
    while (removed < run.calls.size() && !isFlush(run.calls[removed])) ++removed;
    ASSERT_LT(removed, run.calls.size());
    EXPECT_EQ(run.calls[removed].name, "fsync");
    EXPECT_GT(powerCutsDuring(run, {removed}).broken, 0);
}

// Runs recorded one by one, as one: each of them a process of its own.
recordedRun inTurn(const std::vector<recordedRun> &runs) {
    recordedRun run{runs.front().before, runs.back().after, {}, runs.front().environment};
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (r > 0) {
            EXPECT_EQ(runs[r - 1].after, runs[r].before) << "run " << r << " does not start where the last ended";
        }
        for (systemCall c : runs[r].calls) {
            c.process = static_cast<int>(r) + 1;
            run.calls.push_back(c);
        }
    }
    return run;
}

// Three boardings in a log of two slots, the third checkpointing first, with an I/O error
// at the opening of a file that its checkpoint reads: the slot of a record since the last
// checkpoint, or a file such a record wrote. Should the checkpoint go on without that
// file's flush, the third record would overwrite the only durable copy of the file's new
// content. The third boarding is refused instead, and every power cut settles. (Found by
// the fuzzer of the commit: a card written by a top-up came back as zeros.)
class CheckpointThatCannotOpen : public ::testing::TestWithParam<const char *> {};

TEST_P(CheckpointThatCannotOpen, RefusesTheTapAndEveryPowerCutSettles) {
    SKIP_UNDER_SANITIZERS();
    const std::string opened = GetParam();
    snapshot start = laidOutNetwork();
    for (const char *card : {"0012", "1001", "2002"}) start[card] = "0,0,0,5000,0";
    recordedRun first = record(start, TERMINAL, "0012 7003\n", "SOUND: PASS!!", SHORT_LOG);
    recordedRun second = record(first.after, TERMINAL, "1001 7001\n", "SOUND: PASS!!", SHORT_LOG);
    recordedRun undisturbed = record(second.after, TERMINAL, "2002 7002\n", "SOUND: PASS!!", SHORT_LOG);
    // The checkpoint's first flush, and the opening of that name before it.
    std::size_t flush = 0;
    while (flush < undisturbed.calls.size() && undisturbed.calls[flush].name != "fdatasync") ++flush;
    ASSERT_LT(flush, undisturbed.calls.size());
    std::size_t at = flush;
    while (at > 0 && !(undisturbed.calls[at].name == "openat" && undisturbed.calls[at].args.at(1) == opened)) --at;
    ASSERT_EQ(undisturbed.calls[at].args.at(1), opened) << "the checkpoint opens no " << opened;
    int nth = 0;
    for (std::size_t i = 0; i <= at; ++i) nth += undisturbed.calls[i].name == "openat" ? 1 : 0;
    recordedRun third =
        record(second.after, TERMINAL, "2002 7002\n", "", SHORT_LOG, 2, injectOption("openat", "error=EIO", nth));
    EXPECT_EQ(withoutLog(third.after), withoutLog(second.after)) << "the tap went through";
    verdict v = powerCutsDuring(inTurn({first, second, third}), {});
    EXPECT_EQ(v.broken, 0) << v.broken << " of " << v.states << " states; the first:\n" << v.firstBroken;
}

// The first record's slot, and the card that the first boarding wrote.
INSTANTIATE_TEST_SUITE_P(PowerLoss, CheckpointThatCannotOpen, ::testing::Values(".fare-log-1", "0012"));

// A power cut lost the name of a ledger that a boarding wrote in place; the replay after
// the reboot puts it back, then two boardings in a log of two slots checkpoint and
// overwrite the boarding's record. No record says that the ledger was created, so the
// replay flushes the folder itself: else a power cut after the checkpoint could lose the
// name again, with no record left to put it back. (Found by the fuzzer of the commit.)
TEST(PowerLoss, LedgerThatAReplayPutsBackStaysPastACheckpoint) {
    SKIP_UNDER_SANITIZERS();
    snapshot start = laidOutNetwork();
    for (const char *card : {"0012", "1001", "2002"}) start[card] = "0,0,0,5000,0";
    for (const char *ledger :
         {"paymentData_UM.txt", "paymentData_7001.txt", "paymentData_7002.txt", "paymentData_7003.txt"})
        start[ledger] = "";
    snapshot tapped = afterRunning(withLog(start, SHORT_LOG), TERMINAL, "0012 7003\n", SHORT_LOG);
    snapshot lost = tapped;
    lost.erase("paymentData_7003.txt");
    recordedRun replayed = record(lost, "env FARE_TEST_BOOT_ID=boot-of-the-replay " + FARE_NETWORK + " show", "",
                                  "maintenance: off", SHORT_LOG);
    EXPECT_EQ(withoutLog(replayed.after), withoutLog(tapped));
    recordedRun second = record(replayed.after, TERMINAL, "1001 7001\n", "SOUND: PASS!!", SHORT_LOG);
    recordedRun third = record(second.after, TERMINAL, "2002 7002\n", "SOUND: PASS!!", SHORT_LOG);
    verdict v = powerCutsDuring(inTurn({replayed, second, third}), {}, outcomes{false, {}, {}});
    EXPECT_EQ(v.broken, 0) << v.broken << " of " << v.states << " states; the first:\n" << v.firstBroken;
}

// A boarding creates the ledger of 7004; the next boarding there rewrites it in full, so
// its checkpoint leaves the ledger out, and no later record says that it was created. The
// checkpoint flushes the folder all the same: else, once the creating record is
// overwritten, a power cut could lose the ledger's name with no record left to put it
// back. (Found by the fuzzer of the commit.)
TEST(PowerLoss, LedgerCreatedBeforeACheckpointThatLeavesItOutStays) {
    SKIP_UNDER_SANITIZERS();
    snapshot start = laidOutNetwork();
    for (const char *card : {"0012", "1001", "2002"}) start[card] = "0,0,0,5000,0";
    for (const char *ledger : {"paymentData_UM.txt", "paymentData_7001.txt", "paymentData_7002.txt"})
        start[ledger] = "";
    std::vector<recordedRun> taps;
    snapshot folder = withLog(start, SHORT_LOG);
    for (const char *input : {"0012 7004\n", "1001 7004\n", "2002 7002\n", "0012 7001\n"}) {
        taps.push_back(record(folder, TERMINAL, input, "", SHORT_LOG));
        folder = taps.back().after;
    }
    verdict v = powerCutsDuring(inTurn(taps), {});
    EXPECT_EQ(v.broken, 0) << v.broken << " of " << v.states << " states; the first:\n" << v.firstBroken;
}

TEST(PowerLoss, EveryFlushOfDiscardingAnEarlierReleasesCommitIsNeeded) {
    SKIP_UNDER_SANITIZERS();
    snapshot completed;
    recordedRun earlierDiscard = discardAnEarlierCommitThenTap(&completed);
    expectEveryFlushIsNeeded(earlierDiscard, outcomes{true, {}, {completed}});
}
