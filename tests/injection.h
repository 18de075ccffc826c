// Runs of the real programs made to fail at a chosen system call. strace first counts the
// calls of an undisturbed run; then each run of the program makes the nth of one of those
// calls fail with an error or kills the run there.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testSupport.h"

// What a run under strace needs in the sanitizer build: LeakSanitizer cannot work under a
// tracer, and the runtime cannot be first in the library order under one.
inline constexpr const char *TRACED_RUN_ENVIRONMENT = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";

// strace's own notes that a traced run leaves out: those of -qq, and the note that a path
// given to -P was resolved, which strace prints on standard error, among the program's
// lines, when a relative name exists where it starts. strace resolves each -P path as it
// reads it, so this comes first on its command line.
inline constexpr const char *STRACE_QUIET = "--quiet=attach,personality,exit,path-resolution";

// The start of a command line that runs a program under strace, quiet, with these options:
// the program and its arguments follow.
[[nodiscard]] std::string underStrace(const std::string &options);

// strace's options that confine its tracing and injections to these files of the folder
// dir, for a program that runs in dir. strace matches a call that names a path by that
// name exactly as the program passes it (a relative name for the folder's own files), and a
// call on a descriptor by the file's full path (as the archive's database also opens its
// files): so each file is given in both forms.
[[nodiscard]] std::string folderPaths(const std::string &dir, const std::vector<std::string> &names);

// strace's option that makes the nth call of the named call (each of them, when n is 0) do
// action ("error=EIO", "signal=KILL").
[[nodiscard]] std::string injectOption(const std::string &call, const std::string &action, int n = 0);
// strace's options for a run that only injects: nothing logged, only that call traced.
[[nodiscard]] std::string injectAt(const std::string &call, const std::string &action, int n = 0);

// The terminal as runTerminal runs it, under strace with these options.
runResult runTerminalUnderStrace(const std::string &dir, const std::string &input, const std::string &moment,
                                 const std::string &straceOptions);
// fare-network with these arguments under strace with these options, after environment
// (settings of the form NAME=value, each followed by a space).
runResult runNetworkUnderStrace(const std::string &dir, const std::string &straceOptions, const std::string &args,
                                const std::string &environment = "");

// How many times a run made each call, by name.
using callCounts = std::map<std::string, int>;

struct countedRun {
    runResult result;
    callCounts calls;
};

// Counts the given calls (a list for strace's -e trace=) of one run: run gets the strace
// options that log them, adds what it needs and runs the program under them.
countedRun countCalls(const std::string &calls, const std::function<runResult(const std::string &straceOptions)> &run);

// Every call of a counted run, as the place of one injection.
struct injectionPoint {
    std::string call;
    std::string action;
    int n;                // the nth call of that name
    std::string options;  // strace's options that make it do the action: injectAt(call, action, n)
    std::string where;    // "<action> at <call> <n>", for the messages of a failed case
};
// Whether the call names a file by its path (an open, a rename, a removal) rather than by
// a descriptor: the calls that a wrong form of a file's name in -P lets pass.
[[nodiscard]] bool namesAPath(const std::string &call);

// The g++ build tries every point: a missing flush or a missing rollback shows at one point
// alone. The sanitizer build, whose runs cost several times as much, tries a fixed sample,
// the same points in every run (every INJECTION_SAMPLE-th from INJECTION_SAMPLE_FIRST on,
// and the last call of each name):
// a memory fault on a path of failure shows on the path, whichever point leads there.
#ifdef FARE_SANITIZE
inline constexpr std::size_t INJECTION_SAMPLE = 8;
#else
inline constexpr std::size_t INJECTION_SAMPLE = 1;
#endif
inline constexpr std::size_t INJECTION_SAMPLE_FIRST = 2;
// Whether every sweep tries every point: what a test counts over a whole sweep (the points
// struck, the outcomes seen) is checked only then.
inline constexpr bool WHOLE_SWEEPS = INJECTION_SAMPLE == 1;
// Whether a sweep may be the sanitizer build's sample, or must try every point in every
// build: a test that expects each point's own outcome, in order.
enum class sweep { sampled, whole };
// Each call by name, from its first to its last (in the sanitizer build, the sample of them
// unless the sweep is whole).
[[nodiscard]] std::vector<injectionPoint> everyCall(const callCounts &calls, const std::string &action,
                                                    sweep kind = sweep::sampled);
// How many calls a counted run made, of every name.
[[nodiscard]] int callTotal(const callCounts &calls);

// A run at one injection point, and whether strace struck there: whether the run reached
// the nth call and strace failed or killed it, rather than the run ending before.
struct injectedRun {
    runResult result;
    bool struck;
};
// Runs the program as run does, under the options of the point (strace logging that call,
// to tell the strike) and extra, strace's further options (the files it is confined to).
[[nodiscard]] injectedRun runAt(const injectionPoint &at, const std::string &extra,
                                const std::function<runResult(const std::string &straceOptions)> &run);
