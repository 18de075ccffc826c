// Power loss during a run. A run is recorded with strace; replaying its system calls on
// a model of the file system gives every folder that a power cut after any of those
// calls could leave. Each such folder is laid out, settled by a later run, and must
// then be exactly the folder before the run or exactly the folder after it (or, for
// runs recorded one after another, the folder between two of them).
//
// What the model keeps when the power goes, no kinder than POSIX promises:
//   - data written to a file since that file's last fsync or fdatasync may be lost, in
//     whole or in part;
//   - each create, rename and unlink in the folder since the folder's last fsync may
//     be lost or kept, each on its own, in any combination (a rename is kept or lost
//     as a whole);
//   - what a flush made durable stays: fsync or fdatasync of a file covers its data,
//     fsync of the folder covers its entries, syncfs and sync cover everything.
// A file's own fsync does not make its name durable.
//
// The states are bounded so that the test stays well within a minute under the
// sanitizers. At each point (after each call that changed the folder):
//   - the entry changes not yet flushed are tried in every combination when there are at
//     most six of them; otherwise each prefix of them is kept (none and all included),
//     and all but one of them, for each one;
//   - the files with unflushed data are tried all kept, all lost, all torn (the first
//     half of the new data) and all zeroed (the new length, no data), and each file alone
//     lost while the others are kept; with at most six such files also each alone torn
//     or zeroed, and each alone kept while the others are lost;
//   - when both number at most six, every choice of entries meets every choice of data;
//     otherwise the entry choices meet only all kept and all lost of the data, and the
//     data choices only none and all of the entry changes.
// Every folder that a point yields is one state; equal folders are settled once, a few at
// a time. A tap gives about 570 states, two taps in a row about 1350, the fifteen files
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

#include "testSupport.h"

namespace {

using snapshot = std::map<std::string, std::string>;

// ---- The recorded run ----

constexpr const char *TRACED =
    "openat,open,creat,write,pwrite64,writev,pwritev,pwritev2,close,rename,renameat,renameat2,unlink,unlinkat,link,"
    "linkat,symlink,symlinkat,mkdir,mkdirat,rmdir,truncate,ftruncate,fallocate,fsync,fdatasync,syncfs,sync,"
    "sync_file_range,dup,dup2,dup3";

struct systemCall {
    int process;  // 0 when only one process was traced
    std::string name;
    std::vector<std::string> args;  // strings decoded, everything else as printed
    long long result;
    std::vector<std::string> names;  // the arguments that were strings

};

// Decodes one argument as strace prints it with -xx: a quoted string of \xNN escapes,
// or anything else verbatim.
std::string decodeArgument(const std::string &text) {
    if (text.empty() || text[0] != '"') return text;
    std::string out;
    for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<systemCall> parseTrace(const std::string &log) {
    std::vector<systemCall> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // [process id] name(arguments) = result, the result column padded with blanks
        int process = 0;
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            std::size_t end = line.find(' ');
            process = std::stoi(line.substr(0, end));
            line = line.substr(line.find_first_not_of(' ', end));
        }
        std::size_t open = line.find('(');
        std::size_t equals = line.rfind(" = ");
        std::size_t close = equals == std::string::npos ? equals : line.find_last_not_of(' ', equals);
        if (open == std::string::npos || close == std::string::npos || line[close] != ')') {
            ADD_FAILURE() << "unreadable trace line: " << line;
            continue;
        }
        systemCall call{process, line.substr(0, open), {}, std::stoll(line.substr(equals + 3)), {}};
        std::string argText = line.substr(open + 1, close - open - 1);
        if (argText.find("\"...") != std::string::npos) ADD_FAILURE() << "string cut short in the trace: " << line;
        std::string current;
        bool quoted = false;
        for (char c : argText) {
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) {
                if (current[0] == '"') call.names.push_back(decodeArgument(current));
                call.args.push_back(decodeArgument(current));
                current.clear();
                continue;
            }
            if (c == ' ' && !quoted && current.empty()) continue;
            current += c;
        }
        if (!current.empty()) {
            if (current[0] == '"') call.names.push_back(decodeArgument(current));
            call.args.push_back(decodeArgument(current));
        }
        calls.push_back(call);
    }
    return calls;
}

// ---- The model of the file system ----

struct inode {
    std::string durable;
    std::string current;
    bool unflushed;  // written since its last flush
};

// One change of the folder's entries: a name bound to a file, a name unbound, or both
// (a rename).
struct entryChange {
    std::string bound;
    std::string unbound;
    int file;
};

class fileSystemModel {
public:
    explicit fileSystemModel(const snapshot &before) {
        for (const auto &[name, text] : before) {
            files.push_back({text, text, false});
            durableEntries[name] = currentEntries[name] = static_cast<int>(files.size()) - 1;
        }
    }

    // Applies one recorded call; returns false when it did not change the folder.
    bool apply(const systemCall &call) {
        if (call.result < 0) return false;
        const std::string &n = call.name;
        if (n == "openat") return openFile(call.args.at(1), call.args.at(2), {call.process, static_cast<int>(call.result)});
        if (n == "close") {
            descriptors.erase(fd(call));
            return false;
        }
        if (n == "write") {
            auto it = descriptors.find(fd(call));
            if (it == descriptors.end()) return false;  // the console
            if (it->second.file < 0) {
                ADD_FAILURE() << "a write to the folder itself";
                return false;
            }
            files[it->second.file].unflushed = true;
            std::string &data = files[it->second.file].current;
            std::string written = call.args.at(1).substr(0, static_cast<std::size_t>(call.result));
            if (data.size() < it->second.offset) data.resize(it->second.offset, '\0');
            data.replace(it->second.offset, written.size(), written);
            it->second.offset += written.size();
            return true;
        }
        if (n == "ftruncate") {
            auto it = descriptors.find(fd(call));
            if (it == descriptors.end()) return false;
            files[it->second.file].current.resize(std::stoull(call.args.at(1)), '\0');
            files[it->second.file].unflushed = true;
            return true;
        }
        if (n == "rename" || n == "renameat" || n == "renameat2") {
            bool at = n != "rename";
            return renameFile(call.args.at(at ? 1 : 0), call.args.at(at ? 3 : 1));
        }
        if (n == "unlink" || n == "unlinkat") {
            const std::string &name = call.args.at(n == "unlink" ? 0 : 1);
            if (!inFolder(name)) return false;
            int file = currentEntries.at(name);
            currentEntries.erase(name);
            changes.push_back({"", name, file});
            return true;
        }
        if (n == "fsync" || n == "fdatasync") {
            auto it = descriptors.find(fd(call));
            if (it == descriptors.end()) return false;
            if (it->second.file < 0) {
                durableEntries = currentEntries;
                changes.clear();
            } else {
                files[it->second.file].durable = files[it->second.file].current;
                files[it->second.file].unflushed = false;
            }
            return true;
        }
        if (n == "syncfs" || n == "sync") {
            for (inode &f : files) f = {f.current, f.current, false};
            durableEntries = currentEntries;
            changes.clear();
            return true;
        }
        if (n == "dup" || n == "dup2" || n == "dup3" || n == "pwrite64" || n == "writev" || n == "pwritev" ||
            n == "pwritev2" || n == "fallocate" || n == "sync_file_range") {
            EXPECT_EQ(descriptors.count(fd(call)), 0u) << "the model does not know " << n;
            return false;
        }
        // open, creat, link, symlink, mkdir, rmdir, truncate and the like are not made by
        // these programs; a relative name would be a change that the model cannot follow.
        for (const std::string &name : call.names) EXPECT_FALSE(inFolder(name)) << "the model does not know " << n;
        return false;
    }

    // The folder as the run left it, power still on.
    snapshot currentFolder() const {
        snapshot s;
        for (const auto &[name, file] : currentEntries) s[name] = files[file].current;
        return s;
    }

    // Adds to states every folder a power cut now could leave.
    void crashStates(std::set<snapshot> *states) const {
        std::vector<int> dirty;
        for (std::size_t f = 0; f < files.size(); ++f)
            if (files[f].unflushed) dirty.push_back(static_cast<int>(f));
        std::vector<std::vector<int>> dataChoices;
        for (int v = 0; v < 4; ++v) dataChoices.push_back(std::vector<int>(dirty.size(), v));
        for (std::size_t j = 0; j < dirty.size(); ++j) {
            for (int v = 1; v < (dirty.size() <= 6 ? 4 : 2); ++v) {
                std::vector<int> c(dirty.size(), 0);
                c[j] = v;
                dataChoices.push_back(c);
            }
            if (dirty.size() > 6) continue;
            std::vector<int> c(dirty.size(), 1);
            c[j] = 0;
            dataChoices.push_back(c);
        }
        std::vector<std::vector<bool>> entryChoices = changeChoices();
        // Few changes are tried in every pairing; many are paired only with the uniform
        // choices of the other kind.
        bool everyPairing = changes.size() <= 6 && dirty.size() <= 6;
        std::set<std::map<std::string, int>> folders;
        for (const std::vector<bool> &kept : entryChoices) folders.insert(entriesKeeping(kept));
        std::set<std::map<std::string, int>> uniform = {entriesKeeping(std::vector<bool>(changes.size(), false)),
                                                        entriesKeeping(std::vector<bool>(changes.size(), true))};
        for (const auto &entries : folders)
            for (std::size_t d = 0; d < dataChoices.size(); ++d) {
                if (!everyPairing && d >= 2 && uniform.count(entries) == 0) continue;
                const std::vector<int> &choice = dataChoices[d];
                snapshot state;
                for (const auto &[name, file] : entries) {
                    int variant = 0;
                    for (std::size_t j = 0; j < dirty.size(); ++j)
                        if (dirty[j] == file) variant = choice[j];
                    state[name] = survivingData(files[file], variant);
                }
                states->insert(state);
            }
    }

private:
    struct descriptor {
        int file;  // -1 for the folder itself
        std::size_t offset;
    };

    // A descriptor is its process's: the process id and the number.
    using descriptorKey = std::pair<int, int>;
    static descriptorKey fd(const systemCall &call) { return {call.process, std::stoi(call.args.at(0))}; }
    // What of a file's data a power cut leaves: 0 all, 1 what was flushed, 2 that and the
    // first half of the rest, 3 that and zeros for the rest. Data added after the
    // flushed content loses only what was added; data written over it loses the rest too.
    static std::string survivingData(const inode &f, int variant) {
        std::size_t kept = f.current.compare(0, f.durable.size(), f.durable) == 0 ? f.durable.size() : 0;
        std::size_t added = f.current.size() - kept;
        switch (variant) {
            case 0: return f.current;
            case 1: return f.durable;
            case 2: return f.current.substr(0, kept + added / 2);
            default: return f.current.substr(0, kept) + std::string(added, '\0');
        }
    }

    static bool inFolder(const std::string &name) { return !name.empty() && name.find('/') == std::string::npos; }

    bool openFile(const std::string &name, const std::string &flags, descriptorKey result) {
        if (name == ".") {
            descriptors[result] = {-1, 0};
            return false;
        }
        if (!inFolder(name)) return false;
        EXPECT_EQ(flags.find("O_APPEND"), std::string::npos) << "the model does not know O_APPEND";
        auto it = currentEntries.find(name);
        bool changed = false;
        if (it == currentEntries.end()) {
            EXPECT_NE(flags.find("O_CREAT"), std::string::npos) << name;
            files.push_back({"", "", false});
            int file = static_cast<int>(files.size()) - 1;
            it = currentEntries.emplace(name, file).first;
            changes.push_back({name, "", file});
            changed = true;
        } else if (flags.find("O_TRUNC") != std::string::npos) {
            files[it->second].current.clear();
            files[it->second].unflushed = true;
            changed = true;
        }
        descriptors[result] = {it->second, 0};
        return changed;
    }

    bool renameFile(const std::string &from, const std::string &to) {
        if (!inFolder(from) || !inFolder(to)) return false;
        int file = currentEntries.at(from);
        currentEntries.erase(from);
        currentEntries[to] = file;
        changes.push_back({to, from, file});
        return true;
    }

    // The folder's entries when of the unflushed changes only those marked kept survive.
    std::map<std::string, int> entriesKeeping(const std::vector<bool> &kept) const {
        std::map<std::string, int> entries = durableEntries;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (!kept[i]) continue;
            const entryChange &c = changes[i];
            auto old = entries.find(c.unbound);
            if (!c.unbound.empty() && old != entries.end() && old->second == c.file) entries.erase(old);
            if (!c.bound.empty()) entries[c.bound] = c.file;
        }
        return entries;
    }

    std::vector<std::vector<bool>> changeChoices() const {
        std::size_t k = changes.size();
        std::vector<std::vector<bool>> choices;
        if (k <= 6) {
            for (unsigned mask = 0; mask < (1u << k); ++mask) {
                std::vector<bool> kept(k);
                for (std::size_t i = 0; i < k; ++i) kept[i] = (mask >> i & 1u) != 0;
                choices.push_back(kept);
            }
            return choices;
        }
        for (std::size_t i = 0; i <= k; ++i) {
            std::vector<bool> prefix(k, false);
            for (std::size_t j = 0; j < i; ++j) prefix[j] = true;
            choices.push_back(prefix);
        }
        for (std::size_t i = 0; i < k; ++i) {
            std::vector<bool> allButOne(k, true);
            allButOne[i] = false;
            choices.push_back(allButOne);
        }
        return choices;
    }

    std::vector<inode> files;
    std::map<std::string, int> durableEntries, currentEntries;
    std::vector<entryChange> changes;
    std::map<descriptorKey, descriptor> descriptors;
};

// ---- Running ----

std::string freshFolder(const snapshot &content) {
    char tmpl[] = "/tmp/fare-power-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (const auto &[name, text] : content) writeFile(dir + "/" + name, text);
    return dir;
}

std::string strace(const std::string &log) {
    // LeakSanitizer cannot work under a tracer.
    return std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 strace -qq -xx -s 1000000 -o ") + log +
           " -e trace=" + TRACED;
}

struct recordedRun {
    snapshot before;
    snapshot after;
    std::vector<systemCall> calls;
};

// Runs a command line (the terminal with console input, or fare-network) in a folder
// laid out as before, under strace.
recordedRun record(const snapshot &before, const std::string &program, const std::string &input,
                   const std::string &expectedOutput) {
    recordedRun run{before, {}, {}};
    std::string dir = freshFolder(before);
    std::string log = dir + ".trace";
    runResult r = runShell(dir, strace(log) + " " + program, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(expectedOutput), std::string::npos) << r.out;
    run.after = folderSnapshot(dir);
    run.calls = parseTrace(readFile(log));
    std::filesystem::remove_all(dir);
    std::filesystem::remove(log);
    return run;
}

// Lays out each crash state and settles it with a later run: fare-network show, which
// completes or discards an unfinished commit and then only reads. A few runs go at once.
std::vector<snapshot> settle(const std::vector<snapshot> &states) {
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
    for (std::size_t i = 0; i < states.size(); ++i) {
        dirs[i] = freshFolder(states[i]);
        std::string program = FARE_NETWORK_BIN;
        std::vector<char *> argv = {program.data(), const_cast<char *>("-C"), dirs[i].data(),
                                    const_cast<char *>("show"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ), 0);
        running[pid] = i;
        if (running.size() == width) reap();
    }
    while (!running.empty()) reap();
    posix_spawn_file_actions_destroy(&quiet);
    return settled;
}

std::string describe(const snapshot &s) {
    std::string text;
    for (const auto &[name, content] : s) {
        text += "  " + name + ": \"";
        for (char c : content) text += (c == '\0') ? std::string("\\0") : (c == '\n' ? std::string("\\n") : std::string(1, c));
        text += "\"\n";
    }
    return text;
}

struct verdict {
    int states;
    int broken;
    std::string firstBroken;
};

// A folder whose unfinished commit was discarded.
snapshot withoutHiddenFiles(snapshot s) {
    std::erase_if(s, [](const auto &file) { return file.first[0] == '.'; });
    return s;
}

// Replays the run with the calls at the indices in skipped left out, and settles every
// crash state.
verdict powerCutsDuring(const recordedRun &run, const std::set<std::size_t> &skipped) {
    fileSystemModel model(run.before);
    std::set<snapshot> distinct;
    model.crashStates(&distinct);
    // When several runs were recorded one after another, the folder between two of them
    // is as good an outcome as the folder before or after all of them.
    std::set<snapshot> outcomes = {run.before, run.after, withoutHiddenFiles(run.before)};
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        if (i > 0 && run.calls[i].process != run.calls[i - 1].process) outcomes.insert(model.currentFolder());
        if (skipped.count(i) != 0) continue;
        if (model.apply(run.calls[i])) model.crashStates(&distinct);
    }
    if (skipped.empty()) {
        EXPECT_EQ(model.currentFolder(), run.after) << "the replay does not match the run";
    }
    std::vector<snapshot> states(distinct.begin(), distinct.end());
    std::vector<snapshot> settled = settle(states);
    verdict v{static_cast<int>(states.size()), 0, ""};
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (outcomes.count(settled[i]) != 0) continue;
        if (++v.broken == 1)
            v.firstBroken = "power cut left:\n" + describe(states[i]) + "a later run made of it:\n" + describe(settled[i]);
    }
    return v;
}

// ---- The runs ----

snapshot network() {
    snapshot s;
    for (int t : {5001, 7001, 7002, 7003, 7004, 7005}) s["terminalInfo_" + std::to_string(t) + ".txt"] = std::to_string(t * 10000);
    s["enable.txt"] = "0";
    return s;
}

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

recordedRun boarding() {
    snapshot before = network();
    before["0012"] = "0,0,0,5000,0";
    before["paymentData_UM.txt"] = "305140000,0,1,1050,70010000\n";
    return record(before, TERMINAL, "0012 7003\n", "SOUND: PASS!!");
}

// The card boarded at 7003 a moment ago, so that the tap at 7005 ends its trip. Should
// the clock's hour turn between the two, the tap is a new boarding: it is made again.
recordedRun alighting() {
    recordedRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int boarded = packedNow();
        std::string record7003 = std::to_string(boarded) + ",0,1,1050,70030000\n";
        snapshot before = network();
        before["0012"] = std::to_string(boarded) + ",0,1,3950,70030000";
        before["terminalInfo_7003.txt"] = "70030001";
        before["paymentData_UM.txt"] = record7003;
        before["paymentData_7003.txt"] = record7003;
        std::string dir = freshFolder(before);
        runResult probe = runShell(dir, TERMINAL, "0012 7005\n");
        std::filesystem::remove_all(dir);
        if (probe.out.find("SOUND: OFF!!") == std::string::npos) continue;
        run = record(before, TERMINAL, "0012 7005\n", "SOUND: OFF!!");
        if (run.after.at("0012").find(",0,0,3750,") != std::string::npos) break;
    }
    return run;
}

recordedRun reset() {
    snapshot before = network();
    before["enable.txt"] = "1";
    before["0012"] = "305140710,0,1,3950,70030000";
    before["terminalInfo_7003.txt"] = "70030001";
    before["paymentData_UM.txt"] = "305140710,0,1,1050,70030000\n";
    before["paymentData_7003.txt"] = "305140710,0,1,1050,70030000\n";
    return record(before, TERMINAL, "0012 7003\n", "Server is Calculating");
}

// The operator lays out a new network over one with a trip in it: fifteen files at once.
recordedRun newNetwork() {
    snapshot before = network();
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
    recordedRun run =
        record(before, FARE_NETWORK + " --archive " + archive + "/archive.sqlite init --force", "", "laid out a network");
    std::filesystem::remove_all(archive);
    return run;
}

// A boarding and, at once, the alighting that ends the trip: the second run commits while
// the first one's last change, the removal of its commit record, may still be unflushed.
recordedRun tripInARow() {
    snapshot before = network();
    before["0012"] = "0,0,0,5000,0";
    char tmpl[] = "/tmp/fare-power-input-XXXXXX";
    std::string inputs = mkdtemp(tmpl);
    writeFile(inputs + "/boarding", "0012 7003\n");
    writeFile(inputs + "/alighting", "0012 7005\n");
    // Under -f every line carries its process; signals to the shell are left out.
    std::string program = "-f -e signal=none /bin/sh -c '" + TERMINAL + " <" + inputs + "/boarding && " + TERMINAL +
                          " <" + inputs + "/alighting'";
    recordedRun run = record(before, program, "", "SOUND: PASS!!");
    std::filesystem::remove_all(inputs);
    return run;
}

// The commit record's hash of a text (64-bit FNV-1a).
std::string recordHash(const std::string &text) {
    unsigned long long h = 14695981039346656037ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", h);
    return hex;
}

// A boarding in a folder where an earlier run lost power before its commit point: its
// record came through whole but one of its new contents did not, so the boarding first
// discards that commit. A cut during the discard leaves the earlier commit for the
// settling run to discard.
recordedRun boardingAfterAnUnfinishedCommit() {
    snapshot before = network();
    before["0012"] = "0,0,0,5000,0";
    std::string card = "305140700,0,1,3950,70030000", counter = "70030001";
    before[".pending-0"] = card;  // the counter's new content was lost
    std::string entries = "fare-terminal-commit 2\n" + std::to_string(card.size()) + " " + recordHash(card) +
                          " 0012\n" + std::to_string(counter.size()) + " " + recordHash(counter) +
                          " terminalInfo_7003.txt\n";
    before[".commit"] = entries + "end " + recordHash(entries) + "\n";
    return record(before, TERMINAL, "0012 7003\n", "SOUND: PASS!!");
}

void expectEveryPowerCutSettlesBeforeOrAfter(const recordedRun &run) {
    ASSERT_FALSE(run.calls.empty());
    ASSERT_NE(run.before, run.after);
    verdict v = powerCutsDuring(run, {});
    ::testing::Test::RecordProperty("states", v.states);
    EXPECT_GT(v.states, 2);
    EXPECT_EQ(v.broken, 0) << v.broken << " of " << v.states << " states; the first:\n" << v.firstBroken;
}

bool isFlush(const systemCall &call) {
    return call.result == 0 &&
           (call.name == "fsync" || call.name == "fdatasync" || call.name == "syncfs" || call.name == "sync");
}

// The largest state spaces are computed in the g++ build only: under the sanitizers each
// of their thousands of settling runs costs several times as much, which would take these
// tests near their time limit on a small machine.
#ifdef FARE_SANITIZE
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "computed in the g++ build"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

}  // namespace

TEST(PowerLoss, BoardingSettlesBeforeOrAfter) { expectEveryPowerCutSettlesBeforeOrAfter(boarding()); }

TEST(PowerLoss, AlightingSettlesBeforeOrAfter) { expectEveryPowerCutSettlesBeforeOrAfter(alighting()); }

TEST(PowerLoss, ResetSettlesBeforeOrAfter) { expectEveryPowerCutSettlesBeforeOrAfter(reset()); }

TEST(PowerLoss, NewNetworkLaidOutByTheOperatorSettlesBeforeOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(newNetwork());
}

TEST(PowerLoss, TripOfTwoTapsInARowSettlesBeforeBetweenOrAfter) {
    SKIP_UNDER_SANITIZERS();
    expectEveryPowerCutSettlesBeforeOrAfter(tripInARow());
}

TEST(PowerLoss, BoardingThatFirstDiscardsAnUnfinishedCommitSettlesBeforeOrAfter) {
    expectEveryPowerCutSettlesBeforeOrAfter(boardingAfterAnUnfinishedCommit());
}

// The guard is only as good as its power to fail: with any one of the commit's flushes
// left out of the boarding's recorded calls, some power cut must leave a folder that is
// neither before nor after the tap.
TEST(PowerLoss, EveryFlushOfTheCommitIsNeeded) {
    SKIP_UNDER_SANITIZERS();
    recordedRun run = boarding();
    int flushes = 0;
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        if (!isFlush(run.calls[i])) continue;
        ++flushes;
        verdict v = powerCutsDuring(run, {i});
        EXPECT_GT(v.broken, 0) << "no power cut shows the loss of " << run.calls[i].name << " (call " << i << ")";
    }
    EXPECT_GT(flushes, 0);
}
