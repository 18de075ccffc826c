/*
 * Gives tests a clean process and folder, and runs the built programs as child processes whose
 * status, output and errors come back as a runResult. One-shot runs go through runChild, which
 * redirects the child to temporary files and waits for it. Runs that a test steers while they go
 * on, and holders of the folder lock, talk to it through pipes instead. Those helpers come in
 * pairs: what startTerminal, startPaused or holdFolderLock opens must be ended by finishRun, letGo
 * or releaseFolderLock, which close the pipes and reap the child. Statuses follow the shell, with
 * 128 plus the signal number for a killed run.
 */
#include "testSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

#include "injection.h"
#include "shared/fileAccess.h"
#include "terminal/sub.h"

// The terminal's code runs inside the test process and keeps its state in globals, so whatever one
// test leaves there would reach the next. A new global of that kind needs its line here.
void resetProcessState() {
    cids = cardInfoData{};
    commandAllInfo = commandData{};
    for (auto &r : paymentData_U) r = paymentData{};
    for (auto &r : paymentData_P) r = paymentData{};
    numOfpaymentData_U = 0;
    numOfpaymentData_P = 0;
    terminalInfoFromCurrent = 0;
    std::memset(temptifcurrent, 0, sizeof temptifcurrent);
    std::memset(cardName, 0, sizeof cardName);
    option = 0;
    clockOverride = 0;
    std::memset(startupProblem, 0, sizeof startupProblem);
    std::memset(startupProblemPlace, 0, sizeof startupProblemPlace);
    runFailure = failureData{};
    // Staged content is kept apart from the folder, so a fresh folder alone would not get rid of
    // it.
    dropStagedFiles();
}

std::string failureOfRun() {
    if (!runFailed()) return "";
    return std::to_string(runFailure.status) + " fare-terminal: " + runFailure.what + " (" + runFailure.where + ")";
}

void FolderTest::SetUp() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fare-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    // Saved before the move, as TearDown needs the way back.
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    resetProcessState();
}

void FolderTest::TearDown() {
    // The process leaves the folder before it is deleted; standing in a removed directory, the
    // next SetUp could not read its current path.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

void writeFile(const std::string &name, const std::string &content) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << content;
}

// A missing file reads as "", just like an empty one; fileExists tells them apart.
std::string readFile(const std::string &name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool fileExists(const std::string &name) { return std::filesystem::exists(name); }

// The map sorts by name, so two snapshots compare equal whatever order the directory lists its
// entries in.
snapshot folderSnapshot(const std::string &dir, bool withLog) {
    snapshot files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string path = entry.path().string();
        if (!withLog && isCommitLogFileName(entry.path().filename().c_str())) continue;
        struct stat st {};
        // lstat looks at a link itself and not at its target. An entry that is gone by now is left
        // out.
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string &shown = files[entry.path().filename().string()];
        // Opening a FIFO that has no writer would block, so only regular files are opened.
        if (S_ISREG(st.st_mode)) {
            shown = readFile(path);
        } else if (S_ISLNK(st.st_mode)) {
            shown = "<link to " + std::filesystem::read_symlink(path).string() + ">";
        } else if (S_ISDIR(st.st_mode)) {
            shown = "<folder:";
            // A folder becomes one string, for example "<folder: a=1 b=2>" for files a and b
            // holding 1 and 2.
            for (const auto &[name, content] : folderSnapshot(path, withLog)) shown += " " + name + "=" + content;
            shown += ">";
        } else {
            shown = S_ISFIFO(st.st_mode) ? "<fifo>" : "<special file>";
        }
        // 0222 covers the write bits of owner, group and others: mode 0444 is marked, while 0644
        // is not.
        shown += st.st_mode & 0222 ? "" : " <read-only>";
    }
    return files;
}

snapshot laidOutNetwork() {
    snapshot s;
    // The low four digits are the counter, so terminal 7003 starts at 7003 * 10000 = 70030000.
    for (const terminalFiles &t : TERMINALS) s.emplace(t.infoFile, std::to_string(t.number * 10000));
    s.emplace("enable.txt", "0");
    return s;
}

void layOutNetwork() {
    for (const auto &[name, content] : laidOutNetwork()) writeFile(name, content);
}

snapshot networkWithACardAboard() {
    snapshot s = laidOutNetwork();
    // The balance is 5000 - 1050 = 3950. Time and card value must agree with both ledger records
    // below, and the info file stands one past the value given out.
    s["0012"] = "305140710,0,1,3950,70030000";
    s["terminalInfo_7003.txt"] = "70030001";
    s["paymentData_UM.txt"] = "305140710,0,1,1050,70030000\n";
    s["paymentData_7003.txt"] = "305140710,0,1,1050,70030000\n";
    return s;
}

void forgetBooksOpened(const std::string &dir) {
    const std::string name = dir + "/.network", mark = "\nbooks opened\n";
    std::string state = readFile(name);
    if (const std::size_t at = state.find(mark); at != std::string::npos) {
        // The newline in front of the mark ends the previous line and stays; the 13 characters
        // erased are the line itself with its own newline.
        state.erase(at + 1, mark.size() - 1);
        writeFile(name, state);
    }
}

void forgetArchivedRecord(const std::string &dir) {
    const std::string name = dir + "/.network";
    std::string state = readFile(name);
    if (const std::size_t at = state.find("\narchived "); at != std::string::npos) {
        // Counted from at + 1, this length reaches through the line's closing newline, so no blank
        // line is left behind.
        state.erase(at + 1, state.find('\n', at + 1) - at);
        writeFile(name, state);
    }
}

std::string networkStateText(const std::string &identity) {
    std::string state = "fare-network " + identity + "\n";
    // The two numbers after a ledger count its resets and those of them that removed records,
    // hence 0 0 for a new network.
    for (const char *ledger : {"UB", "UM", "5001", "7001", "7002", "7003", "7004", "7005"})
        state += std::string("paymentData_") + ledger + ".txt 0 0\n";
    return state + "books opened\n";
}

// The thousands of folders that the crash states need are laid out in memory where the
// machine has a file system there: on a disk each of them costs its writes and removals.
std::string freshFolder(const snapshot &content) {
    static const bool inMemory = access("/dev/shm", W_OK) == 0;
    char shm[] = "/dev/shm/fare-folder-XXXXXX";
    char tmp[] = "/tmp/fare-folder-XXXXXX";
    // mkdtemp fills in whichever template was chosen. Nothing here removes the folder again, so
    // that is left to the caller.
    std::string dir = mkdtemp(inMemory ? shm : tmp);
    for (const auto &[name, text] : content) writeFile(dir + "/" + name, text);
    return dir;
}

std::string sqliteRows(const std::string &path, const std::string &sql) {
    if (!std::filesystem::exists(path)) return "";
    sqlite3 *db = nullptr;
    std::string rows;
    sqlite3_stmt *stmt = nullptr;
    // Opened without the create flag, so a query never makes an archive. The statement is prepared
    // only once the open has succeeded, and either failure leaves its message on the handle.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char *t = sqlite3_column_text(stmt, c);
                // Appended piece by piece: g++ 12 at -O3 gives a false -Wrestrict for a
                // literal put before a temporary string.
                if (c > 0) rows += '|';
                rows += t == nullptr ? "NULL" : reinterpret_cast<const char *>(t);
            }
            rows += '\n';
        }
    } else {
        rows = std::string("error: ") + sqlite3_errmsg(db);
    }
    // The statement goes first, because sqlite3_close refuses a connection that still has one.
    // Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void changeSqlite(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    char *error = nullptr;
    // sqlite3_exec runs the statements of the string in turn and stops at the first that fails, so
    // one call can carry a whole schema change.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
    sqlite3_close(db);
}

namespace {

// Reads a temporary file once and removes it, so each output file can be collected a single time.
std::string slurp(const std::string &path) {
    std::string s = readFile(path);
    std::remove(path.c_str());
    return s;
}

// Every child runs under a time limit, so that a run that hangs fails its test instead
// of stopping the whole suite.
std::vector<std::string> withTimeLimit(const std::vector<std::string> &argv) {
    // KILL cannot be caught or ignored, so even a stuck run ends; it then shows as status 128 + 9
    // = 137.
    std::vector<std::string> limited = {"/usr/bin/timeout", "-s", "KILL", std::to_string(CHILD_TIME_LIMIT_SECONDS)};
    limited.insert(limited.end(), argv.begin(), argv.end());
    return limited;
}

// Runs argv, under the time limit, in place of this forked child.
[[noreturn]] void execUnderTimeLimit(const std::vector<std::string> &argv) {
    std::vector<std::string> limited = withTimeLimit(argv);
    std::vector<char *> args;
    // The pointers lead into the strings of limited, which therefore has to live until execv.
    for (const auto &a : limited) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
}

// The programs that the tests run have the test hooks: the moment is the test clock's,
// or libfaketime's when fakeTime asks (the terminal as it is shipped).
void enterRunEnvironment(const std::string &dir, const std::string &moment, bool fakeTime = false) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    // A fixed zone makes the moment mean the same local time on any machine. These settings are
    // made in the forked child, so the test's own environment is unchanged.
    setenv("TZ", "UTC", 1);
    if (!moment.empty() && fakeTime) {
        setenv("FAKETIME", moment.c_str(), 1);
        setenv("LD_PRELOAD", FAKETIME_LIB, 1);
    } else if (!moment.empty()) {
        setenv("FARE_TEST_NOW", moment.c_str(), 1);
    }
    // The test process may ignore SIGPIPE; the terminal must not inherit that.
    std::signal(SIGPIPE, SIG_DFL);
}

// Files rather than pipes carry the streams: a child can write any amount while nobody reads, and
// the parent simply waits.
runResult runChild(const std::string &dir, const std::string &input, const std::string &moment,
                   const std::vector<std::string> &argv, bool fakeTime = false) {
    char inName[] = "/tmp/fare-in-XXXXXX";
    char outName[] = "/tmp/fare-out-XXXXXX";
    char errName[] = "/tmp/fare-err-XXXXXX";
    int in = mkstemp(inName), out = mkstemp(outName), err = mkstemp(errName);
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    // The child shares this descriptor's offset, which stands at the end after the write; without
    // the rewind it would see empty input.
    lseek(in, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        enterRunEnvironment(dir, moment, fakeTime);
        execUnderTimeLimit(argv);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(in);
    close(out);
    close(err);
    std::remove(inName);
    // The output is read only after waitpid, when the run has finished writing.
    runResult r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(outName), slurp(errName)};
    return r;
}

}  // namespace

runResult runTerminal(const std::string &dir, const std::string &input, const std::string &moment,
                      const std::string &wrapper) {
    // Without a wrapper the program is executed directly, and no shell takes part.
    if (wrapper.empty()) return runChild(dir, input, moment, {FARE_TERMINAL_BIN});
    return runChild(dir, input, moment,
                    {"/bin/sh", "-c", std::string(TRACED_RUN_ENVIRONMENT) + " " + wrapper + " " + FARE_TERMINAL_BIN});
}

runResult runShippedTerminal(const std::string &dir, const std::string &input, const std::string &moment,
                             const std::string &environment) {
    // The settings stand before exec, which hands them on to the terminal as it takes the shell's
    // place.
    return runChild(dir, input, moment, {"/bin/sh", "-c", environment + " exec " + FARE_SHIPPED_TERMINAL_BIN}, true);
}

runResult runShell(const std::string &dir, const std::string &command, const std::string &input) {
    return runChild(dir, input, "", {"/bin/sh", "-c", command});
}

runResult networkIntoClosedPipe(const std::string &dir, const std::vector<std::string> &args, int *signal) {
    char errName[] = "/tmp/fare-err-XXXXXX";
    int err = mkstemp(errName);
    int out[2];
    if (pipe(out) != 0) std::abort();
    // Closed before the fork, so that no process holds a reading end and the first write to the
    // pipe already finds it broken.
    close(out[0]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err, 2);
        // Also puts SIGPIPE back to its default; if it were still ignored, the write would return
        // an error and no signal would be reported.
        enterRunEnvironment(dir, "");
        // The run is the child itself, not a time limit's, so that its end is seen as it
        // is; an alarm, which outlives exec, limits it instead.
        alarm(CHILD_TIME_LIMIT_SECONDS);
        std::vector<char *> argv = {const_cast<char *>(FARE_NETWORK_BIN)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err);
    int status = 0;
    waitpid(pid, &status, 0);
    *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return runResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), "", slurp(errName)};
}

heldLock holdFolderLock(const std::string &dir, const char *program, bool handedOn) {
    // The test's ends are closed on exec, so that no run it starts meanwhile keeps them.
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_t taker = fork();
    if (taker == 0) {
        // The child drops the test's ends. If it kept its copy of release's writing end, its wait
        // below would never see that pipe end.
        close(ready[0]);
        close(release[1]);
        alarm(CHILD_TIME_LIMIT_SECONDS);
        if (chdir(dir.c_str()) != 0 || lockFolderAsIs() != lockStatus::ok) _exit(1);
        prctl(PR_SET_NAME, program, 0, 0, 0);
        // Handed on, the lock stays with the child, which holds the same open folder.
        if (handedOn && fork() != 0) _exit(0);
        alarm(CHILD_TIME_LIMIT_SECONDS);  // the child's own, as alarms stay with their process
        pid_t holder = getpid();
        // The pid is sent only once the lock is held, so when holdFolderLock returns, the folder
        // is already locked.
        if (write(ready[1], &holder, sizeof holder) != sizeof holder) _exit(1);
        char c;
        // No byte is ever sent: the read returns 0 when the test closes its end, or when the test
        // process dies.
        while (read(release[0], &c, 1) > 0) {
        }
        // Unlocked before ready's end closes, which tells the test the lock is free.
        unlockFolder();
        _exit(0);
    }
    // With the parent's copy closed, a child that fails early ends the pipe, and the read below
    // returns short and does not hang.
    close(ready[1]);
    close(release[0]);
    pid_t holder = 0;
    if (read(ready[0], &holder, sizeof holder) != sizeof holder) std::abort();
    // The taker has already ended and is reaped here. The holder is its child, not the test's, so
    // the test cannot wait for it.
    if (handedOn) waitpid(taker, nullptr, 0);
    return heldLock{holder, taker, release[1], ready[0]};
}

void releaseFolderLock(heldLock &held) {
    close(held.release);
    char c;
    // Blocks until the holder has unlocked and exited, so the folder is free once this function
    // returns.
    while (read(held.gone, &c, 1) > 0) {
    }
    close(held.gone);
    if (held.pid == held.taker) waitpid(held.taker, nullptr, 0);
}

liveRun startTerminal(const std::string &dir, const std::string &moment) {
    // Writing to a run that has ended must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    char errName[] = "/tmp/fare-err-XXXXXX";
    int err = mkstemp(errName);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err, 2);
        enterRunEnvironment(dir, moment);
        execUnderTimeLimit({FARE_TERMINAL_BIN});
    }
    // While the parent kept the child's writing end of the output, reading to its end would never
    // finish.
    close(in[0]);
    close(out[1]);
    close(err);
    return liveRun{pid, in[1], out[0], errName};
}

void sendInput(liveRun &run, const std::string &text) {
    if (run.in >= 0 && write(run.in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        // The run has stopped reading; what it does next shows in its result.
    }
}

std::string readOutput(liveRun &run, std::size_t count) {
    std::string got;
    char buf[256];
    while (got.size() < count) {
        // A pipe may deliver less than asked, hence the loop. Asking for no more than is still
        // missing leaves later output for the next call.
        ssize_t n = read(run.out, buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void closeOutput(liveRun &run) {
    close(run.out);
    // Marks the end as closed, so that finishRun neither reads from it nor closes it a second
    // time.
    run.out = -1;
}

runResult finishRun(liveRun &run) {
    // Input is closed first: a terminal waiting for more sees its end and can finish, and only
    // then can reading its output come to an end.
    if (run.in >= 0) close(run.in);
    run.in = -1;
    std::string rest;
    if (run.out >= 0) {
        // Drained before waitpid, since a run blocked on a full pipe would not exit.
        rest = readOutput(run, SIZE_MAX);
        closeOutput(run);
    }
    int status = 0;
    waitpid(run.pid, &status, 0);
    return runResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), rest, slurp(run.errFile)};
}

pausedRun startPaused(const std::string &dir, const std::string &moment, const std::string &args,
                      const std::string &environment) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pausedRun paused;
    paused.outFile = dir + "/../paused.out";
    // The first word of args, so "archive x" gives "archive"; without a space, find returns npos
    // and the whole string is taken.
    const std::string point = args.substr(0, args.find(' '));
    // exec lets fare-network take over the shell's process, so paused.pid is the run itself.
    const std::string command = environment + "FARE_TEST_PAUSE=" + point + " " +
                                (moment.empty() ? "" : frozenClock(moment)) + "exec " + FARE_NETWORK_BIN + " -C " +
                                dir + " " + args + " >" + paused.outFile;
    paused.pid = fork();
    if (paused.pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    paused.in = in[1];
    paused.err = err[0];
    return paused;
}

// Reads a byte at a time so that nothing after the "paused" line is consumed; letGo collects the
// rest. It also stops when the run ends without pausing.
std::string untilPaused(pausedRun &run) {
    std::string seen;
    char c;
    while (seen.find("paused\n") == std::string::npos && read(run.err, &c, 1) == 1) seen += c;
    return seen;
}

runResult letGo(pausedRun &run) {
    // The newline is what the run waits for. ADD_FAILURE does not return, so the descriptors are
    // still closed and the child reaped.
    if (write(run.in, "\n", 1) != 1) ADD_FAILURE() << "the paused run is gone";
    close(run.in);
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = read(run.err, buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    close(run.err);
    int status = 0;
    waitpid(run.pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(run.outFile), err};
}

// The quotes keep the space between day and time inside one shell word.
std::string frozenClock(const std::string &moment) { return "FARE_TEST_NOW='" + moment + "' "; }

runResult network(const std::string &dir, const std::string &args) {
    return runShell(dir, std::string(FARE_NETWORK_BIN) + " " + args);
}

runResult networkAt(const std::string &dir, const std::string &moment, const std::string &args) {
    // The setting goes straight before the program, so it holds for this one command. The shell
    // splits args, so words with spaces need their own quotes.
    return runShell(dir, frozenClock(moment) + FARE_NETWORK_BIN + " " + args);
}
