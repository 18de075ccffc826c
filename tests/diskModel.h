// A model of the file system under the network folder, for power cuts: a run recorded
// with strace is replayed on it call by call, and at any point it gives every folder that
// a power cut then could leave. The power-loss test and the commit's fuzzer both use it.
//
// What the model keeps when the power goes, no kinder than POSIX promises:
//   - data written to a file since that file's last fsync or fdatasync may be lost, in
//     whole or in part;
//   - each create, rename and unlink in the folder since the folder's last fsync may
//     be lost or kept, each on its own, in any combination (a rename is kept or lost
//     as a whole);
//   - what a flush made durable stays: fsync or fdatasync of a file covers its data,
//     fsync of the folder covers its entries, syncfs and sync cover everything;
//   - a flush that failed (an I/O error, whether the kernel ran the call or strace made
//     it fail) may still have made what it covered durable, all of it, none of it or a
//     part of it: of a file's data, the data it covered may be the file's durable content
//     from then on, whole or torn (its first half), until a flush that succeeds; of the
//     folder's entries, its changes stay unflushed, each kept or lost.
// A file's own fsync does not make its name durable.
//
// The states are bounded so that a test stays well within a minute under the sanitizers.
// At each point (after each call that changed the folder):
//   - the entry changes not yet flushed are tried in every combination when there are at
//     most six of them; otherwise each prefix of them is kept (none and all included),
//     and all but one of them, for each one;
//   - the files with unflushed data are tried all kept, all lost, all torn (the first
//     half of the new data) and all zeroed (the new length, no data), and each file alone
//     lost while the others are kept; with at most six such files also each alone torn
//     or zeroed, and each alone kept while the others are lost;
//   - when both number at most six, every choice of entries meets every choice of data;
//     otherwise the entry choices meet only all kept and all lost of the data, and the
//     data choices only none and all of the entry changes;
//   - after a failed flush, all of that again for each file whose failed flush may have
//     made its data durable, with that file's durable content each of what the flush may
//     have left (the whole data, the torn data), and with every such file at once taking
//     its whole, then its torn, content.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testSupport.h"

// ---- The recorded run ----

// The calls that a recorded run logs: every call that can change the folder.
inline constexpr const char *TRACED =
    "openat,open,creat,write,pwrite64,writev,pwritev,pwritev2,close,rename,renameat,renameat2,unlink,unlinkat,link,"
    "linkat,symlink,symlinkat,mkdir,mkdirat,rmdir,truncate,ftruncate,fallocate,fsync,fdatasync,syncfs,sync,"
    "sync_file_range,dup,dup2,dup3";

struct systemCall {
    int process;  // 0 when only one process was traced
    std::string name;
    std::vector<std::string> args;  // strings decoded, everything else as printed
    long long result;
    std::string error;               // the error's name when result is -1 ("EIO"), or ""
    std::vector<std::string> names;  // the arguments that were strings
};

// The calls of a trace written by strace -xx -s 1000000 (and -f) with -e trace=TRACED.
std::vector<systemCall> parseTrace(const std::string &log);

// ---- The model of the file system ----

struct inode {
    std::string durable;
    std::string current;
    bool unflushed;  // written since its last flush
    // What a flush that failed since the last one that succeeded may have made durable
    // instead of durable: the whole data it covered, and that data torn.
    std::vector<std::string> mayBeDurable;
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
    explicit fileSystemModel(const snapshot &before);

    // Applies one recorded call; returns false when it did not change the folder.
    bool apply(const systemCall &call);

    // The folder as the run left it, power still on.
    snapshot currentFolder() const;

    // Adds to states every folder a power cut now could leave.
    void crashStates(std::set<snapshot> *states) const;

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
    static std::string survivingData(const inode &f, int variant);

    static bool inFolder(const std::string &name) { return !name.empty() && name.find('/') == std::string::npos; }

    bool openFile(const std::string &name, const std::string &flags, descriptorKey result);

    bool renameFile(const std::string &from, const std::string &to);

    // The folder's entries when of the unflushed changes only those marked kept survive.
    std::map<std::string, int> entriesKeeping(const std::vector<bool> &kept) const;

    std::vector<std::vector<bool>> changeChoices() const;

    // Adds to states every folder a power cut could leave with the files' data as given.
    void statesWith(const std::vector<inode> &data, std::set<snapshot> *states) const;

    std::vector<inode> files;
    std::map<std::string, int> durableEntries, currentEntries;
    std::vector<entryChange> changes;
    std::map<descriptorKey, descriptor> descriptors;
};

// ---- Folders ----

// A folder as text, for the message of a failed case.
std::string describe(const snapshot &s);

// A folder whose unfinished commit was discarded.
snapshot withoutHiddenFiles(snapshot s);  // the records of the card taps stay: they are the taps' own

// The network's files of a folder, and whatever else is there but the commit's log.
snapshot withoutLog(snapshot s);
