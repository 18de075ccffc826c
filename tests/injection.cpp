/*
 * Builds strace command lines as plain strings and runs the programs under them, reading back
 * strace's log. A sweep goes in two passes: countCalls tallies an undisturbed run by call name,
 * everyCall turns the tally into numbered points, and runAt or a point's own options repeats the
 * run with one failure. The numbers hold only while the repeated run makes its calls as the
 * counted one did.
 */
#include "injection.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "testSupport.h"

std::string underStrace(const std::string &options) {
    return std::string(TRACED_RUN_ENVIRONMENT) + " strace " + STRACE_QUIET + " " + options;
}

std::string folderPaths(const std::string &dir, const std::vector<std::string> &names) {
    std::string options;
    // Each piece starts with its own space, so the result can be appended directly to other
    // options: folder /t and name a give " -P a -P /t/a". No names give an empty string, which
    // confines nothing.
    for (const std::string &name : names) options += " -P " + name + " -P " + dir + "/" + name;
    return options;
}

std::string injectOption(const std::string &call, const std::string &action, int n) {
    // write, error=EIO and 3 give "-e inject=write:error=EIO:when=3".
    return "-e inject=" + call + ":" + action + (n > 0 ? ":when=" + std::to_string(n) : "");
}

std::string injectAt(const std::string &call, const std::string &action, int n) {
    return "-o /dev/null -e trace=" + call + " " + injectOption(call, action, n);
}

runResult runTerminalUnderStrace(const std::string &dir, const std::string &input, const std::string &moment,
                                 const std::string &straceOptions) {
    return runTerminal(dir, input, moment, std::string("strace ") + STRACE_QUIET + " " + straceOptions);
}

runResult runNetworkUnderStrace(const std::string &dir, const std::string &straceOptions, const std::string &args,
                                const std::string &environment) {
    return runShell(dir, environment + underStrace(straceOptions) + " " + FARE_NETWORK_BIN + " " + args);
}

countedRun countCalls(const std::string &calls, const std::function<runResult(const std::string &straceOptions)> &run) {
    char log[] = "/tmp/fare-calls-XXXXXX";
    int fd = mkstemp(log);
    if (fd < 0) std::abort();
    // mkstemp only reserves a unique name; strace opens the log itself by that path.
    close(fd);
    // The program runs to its end inside this initializer, so the log is complete before it is
    // read.
    countedRun counted{run(std::string("-o ") + log + " -e trace=" + calls), {}};
    std::istringstream lines(readFile(log));
    std::remove(log);
    // strace, quiet, writes one line a call, its name first.
    for (std::string line; std::getline(lines, line);) ++counted.calls[line.substr(0, line.find('('))];
    return counted;
}

bool namesAPath(const std::string &call) {
    // Matching by prefix takes in the variants too, such as openat, renameat2 and unlinkat.
    return call.rfind("open", 0) == 0 || call.rfind("rename", 0) == 0 || call.rfind("unlink", 0) == 0;
}

std::vector<injectionPoint> everyCall(const callCounts &calls, const std::string &action, sweep kind) {
    const std::size_t every = kind == sweep::whole ? 1 : INJECTION_SAMPLE;
    std::vector<injectionPoint> points;
    std::size_t i = 0;  // the point's place among every point of the run
    // The index i runs on across names. With a step of 8 from 2, 12 calls of a and 3 of b give a
    // 3, a 11, a 12 and b 3, the last two as final calls.
    for (const auto &[call, total] : calls)
        for (int n = 1; n <= total; ++n, ++i)
            // The sample keeps the last call of each name too: a run's last write or flush
            // is often its commit point.
            if (every == 1 || i % every == INJECTION_SAMPLE_FIRST || n == total)
                points.push_back(
                    {call, action, n, injectAt(call, action, n), action + " at " + call + " " + std::to_string(n)});
    return points;
}

int callTotal(const callCounts &calls) {
    int total = 0;
    for (const auto &[call, n] : calls) total += n;
    return total;
}

injectedRun runAt(const injectionPoint &at, const std::string &extra,
                  const std::function<runResult(const std::string &straceOptions)> &run) {
    char log[] = "/tmp/fare-strike-XXXXXX";
    int fd = mkstemp(log);
    if (fd < 0) std::abort();
    close(fd);
    // extra is joined without a separator, so it must be empty or begin with a space, as
    // folderPaths makes it.
    injectedRun r{
        run(std::string("-o ") + log + " -e trace=" + at.call + " " + injectOption(at.call, at.action, at.n) + extra),
        false};
    const std::string lines = readFile(log);
    std::remove(log);
    // strace marks the call it failed, and ends its log with the kill it made.
    r.struck = lines.find(" (INJECTED)\n") != std::string::npos ||
               (at.action == "signal=KILL" && lines.find("+++ killed by SIGKILL +++") != std::string::npos);
    return r;
}
