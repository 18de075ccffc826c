// What the units of the file seam (src/shared/fileAccess*.cpp) share with one another.
// Only they include it; everyone else goes through shared/fileAccess.h (and fare-network
// through shared/fileAccessFolder.h as well). Each part names the unit that defines it,
// where its comments stand.
//
// The units stand in this order, and each calls only units before it, never one after:
//   fileAccessFiles          the file primitives, the folder's descriptor under the lock
//   fileAccessStaging        the staged files
//   fileAccessLog            the commit's log and its replay
//   fileAccessEarlierCommit  the commit of earlier releases
//   fileAccessCommit         the commit, the folder lock and recovery
// and, for fare-network only, over them: fileAccessFolder (over fileAccessFiles) and
// fileAccessLogSlots (over fileAccessLog), which none of the others calls.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "shared/fileAccess.h"

namespace fileAccessInternal {

constexpr std::size_t NAME_CAP = FILE_NAME_CAP;

// ---- fileAccessFiles.cpp: the file primitives (the operator's looks at the folder are in
// fileAccessFolder.cpp) ----

std::uint64_t contentHash(const char *data, std::size_t len, std::uint64_t h = 14695981039346656037ULL);
void noteFault(int error, const char *name);
readStatus openRegular(const char *name, int *fdOut, int flags = O_RDONLY, struct stat *seenOut = nullptr);
bool writeAll(int fd, const char *data, std::size_t len);
bool writeAllAt(int fd, const char *data, std::size_t len, off_t offset);
bool hashOfOpenFile(int fd, long long *len, std::uint64_t *hash);
bool fileHolds(const char *name, std::size_t len, std::uint64_t hash);
bool writeNewFile(const char *name, const char *data, std::size_t len, const char *modeOf = nullptr);
bool flushFolder();
bool replaceable(const char *name);
void addListed(char (*list)[FILE_NAME_CAP], int *count, const char *name);

extern int folderLockFd;

// A file that a read opened under the folder lock, held for the commit (holdFilesRead).
struct heldFile {
    char name[NAME_CAP];
    int fd;              // -1: missing when it was read, or handed to the commit
    bool missing;        // the read found no file of that name
    int writeError;      // 0 when fd is open for writing, else the error that refused it
    struct stat seen;    // what the open saw of it
    long long len;       // how much of it was read, from its start
    std::uint64_t hash;  // of those bytes
    bool whole;          // the read reached its end: len and hash are of all of it
};
constexpr int MAX_HELD = MAX_STAGED;
extern heldFile held[MAX_HELD];
extern int numHeld;
// The held file of that name, or nullptr.
heldFile *findHeld(const char *name);
// Closes every held file and holds none from now on.
void releaseHeldFiles();
// Whether the blocks of a file as it was seen already cover len bytes from its start, so
// that writing them in place needs no more room on the disk.
bool blocksCover(const struct stat &seen, std::size_t len);

// ---- fileAccessStaging.cpp: the staged files ----

struct stagedFile {
    char name[NAME_CAP];
    char data[STAGED_TEXT_CAP];
    std::size_t len;
};

extern stagedFile staged[MAX_STAGED];
extern int numStaged;

// ---- fileAccessLog.cpp: the commit's log (the operator's look at its slots and their
// repair are in fileAccessLogSlots.cpp) ----

constexpr const char *STATE_FILE = ".fare-state";
constexpr int MAX_LOG_SLOTS = 16;
constexpr std::size_t BOOT_ID_CAP = 40;

// The largest record: every staged file at its largest, with its line. A slot is read
// this far from its start.
constexpr std::size_t LOG_RECORD_CAP = MAX_STAGED * (STAGED_TEXT_CAP + NAME_CAP + 100) + 128;
constexpr std::size_t STATE_BYTES = 160;

using seqNumber = unsigned long long;

// What a record's slot holds.
enum class slotContent { whole, none, damaged, notRegular, failed };

struct logEntry {
    std::size_t len;
    std::uint64_t hash;
    long long oldLen;  // -1: the file was missing
    std::uint64_t oldHash;
    char name[NAME_CAP];
    std::size_t offset;  // of its new content in the record
};

struct logRecord {
    seqNumber seq;
    seqNumber checkpoint;
    int count;
    logEntry entries[MAX_STAGED];
};

struct logState {
    bool loaded;  // read, replayed or laid out by this process under its lock
    char boot[BOOT_ID_CAP + 1];
    seqNumber last;        // the record written last
    seqNumber applied;     // the record applied last: last, unless a commit is in progress
    seqNumber checkpoint;  // every record up to it has its files flushed
};

// The plan of a replay: for each file named by the records to replay, where its latest
// content is and whether the file holds it already.
struct replayTarget {
    char name[NAME_CAP];
    int slot;
    int entry;
    seqNumber seq;
    bool needed;
};

struct replayPlan {
    seqNumber last;
    seqNumber checkpoint;
    int records;
    int slotOf[MAX_LOG_SLOTS];  // the slots to replay, in the order of their records
    logRecord meta[MAX_LOG_SLOTS];
    int targetCount;
    replayTarget targets[MAX_LOG_SLOTS * MAX_STAGED];
    bool slotMissing[MAX_LOG_SLOTS];
};

extern logState logNow;
extern int stateFd;
extern targetNameRule nameRule;
extern char recordBuf[];
extern replayPlan plan;

int logSlots();
void slotName(int k, char *out, std::size_t cap);
void newFileName(int k, char *out, std::size_t cap);
void readBootId(char *out);
std::size_t formatLogRecord(seqNumber seq, seqNumber checkpoint, const long long *oldLen, const std::uint64_t *oldHash);
// The readers of a slot's record (whole, none or damaged; a whole record's entries
// and where each new content lies in buf) and of the state file (false: torn), and the
// writer of the state, STATE_BYTES long; the fuzz targets call them too.
slotContent parseLogRecord(const char *buf, std::size_t len, logRecord *rec);
std::size_t formatState(const logState &st, char *out);
bool parseState(const char *text, std::size_t len, logState *st);
readStatus readState(logState *st, bool *valid);
bool writeState();
void removeNewFiles();
// Lays out the slots that are missing and, with withState, the state file, then flushes
// the folder; fileAccessLogSlots.cpp lays out the slots that the operator repairs with it.
bool layOutLog(bool withState);
lockStatus finishCommitInProgress();
lockStatus replayLog(const char *boot);
bool checkpointLog(seqNumber seq);
bool loadLogForCommit();
bool findUnfinishedRecord(unfinishedCommitInfo *info, targetNameRule rule, int *slot, logState *st);

// ---- fileAccessEarlierCommit.cpp: the commit of earlier releases ----

constexpr const char *COMMIT_RECORD = ".commit";
constexpr std::size_t RECORD_CAP = 2048;  // the longest .commit

struct recordEntry {
    std::size_t len;
    std::uint64_t hash;
    char target[NAME_CAP];
};

// What parseCommitRecord found when it found no entries to act on.
constexpr int TORN_RECORD = -1;     // a run died while writing it: the pending files are leftovers
constexpr int DAMAGED_RECORD = -2;  // whole, yet not a record this system writes

// Parses a .commit of RECORD_CAP bytes at most; returns the number of entries (1 to
// MAX_STAGED), TORN_RECORD or DAMAGED_RECORD. The fuzz targets call it too.
int parseCommitRecord(const char *text, std::size_t len, recordEntry *entries);

bool earlierCommitIsPresent();
lockStatus recoverEarlierCommit(targetNameRule rule, bool logLaidOut);
bool describeEarlierCommit(unfinishedCommitInfo *info, targetNameRule rule);
bool discardEarlierCommit();

}  // namespace fileAccessInternal
