#include "testSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fileAccess.h"
#include "sub.h"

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
    dropStagedFiles();
}

void FolderTest::SetUp() {
    char tmpl[] = "/tmp/fare-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    resetProcessState();
}

void FolderTest::TearDown() {
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

void writeFile(const std::string &name, const std::string &content) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string readFile(const std::string &name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool fileExists(const std::string &name) { return std::filesystem::exists(name); }

std::map<std::string, std::string> folderSnapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = readFile(entry.path().string());
    return files;
}

void layOutNetwork() {
    for (const terminalFiles &t : TERMINALS) writeFile(t.infoFile, std::to_string(t.number * 10000));
    writeFile("enable.txt", "0");
}

namespace {

std::string slurp(const std::string &path) {
    std::string s = readFile(path);
    std::remove(path.c_str());
    return s;
}

runResult runChild(const std::string &dir, const std::string &input, const std::string &moment,
                   const std::vector<std::string> &argv, bool fakeTime = false) {
    char inName[] = "/tmp/fare-in-XXXXXX";
    char outName[] = "/tmp/fare-out-XXXXXX";
    char errName[] = "/tmp/fare-err-XXXXXX";
    int in = mkstemp(inName), out = mkstemp(outName), err = mkstemp(errName);
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    lseek(in, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("TZ", "UTC", 1);
        if (!moment.empty() && fakeTime) {
            setenv("FAKETIME", moment.c_str(), 1);
            setenv("LD_PRELOAD", FAKETIME_LIB, 1);
        } else if (!moment.empty()) {
#ifdef FARE_TEST_CLOCK
            setenv("FARE_TEST_NOW", moment.c_str(), 1);
#else
            setenv("FAKETIME", moment.c_str(), 1);
            setenv("LD_PRELOAD", FAKETIME_LIB, 1);
#endif
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(in);
    close(out);
    close(err);
    std::remove(inName);
    runResult r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(outName), slurp(errName)};
    return r;
}

}  // namespace

runResult runTerminal(const std::string &dir, const std::string &input, const std::string &moment,
                      const std::string &wrapper) {
    if (wrapper.empty()) return runChild(dir, input, moment, {FARE_TERMINAL_BIN});
    // LeakSanitizer cannot work under a tracer such as strace.
    return runChild(
        dir, input, moment,
        {"/bin/sh", "-c", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + wrapper + " " + FARE_TERMINAL_BIN});
}

runResult runShippedTerminal(const std::string &dir, const std::string &input, const std::string &moment,
                             const std::string &environment) {
    return runChild(dir, input, moment, {"/bin/sh", "-c", environment + " exec " + FARE_SHIPPED_TERMINAL_BIN}, true);
}

runResult runShell(const std::string &dir, const std::string &command, const std::string &input) {
    return runChild(dir, input, "", {"/bin/sh", "-c", command});
}
