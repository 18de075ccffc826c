// The commit of earlier releases: ".commit" and ".pending-<k>" files renamed over their
// targets. A folder that has no log yet may hold such a commit, unfinished: it is still
// completed, or discarded when it never reached its commit point, before anything else.
//
// Such a commit wrote each new content to ".pending-<k>", then the record ".commit" (for
// each k the length and hash of the new content and its target, then a hash of the
// record), flushed everything, renamed each pending file over its target, flushed the
// folder and removed the record. Its recovery, kept for folders that an earlier release
// left unfinished: a record torn, or naming a content that is neither pending nor in
// place, never reached its commit point and is discarded; a whole one is completed.
#include "shared/fileAccess.h"
#include "shared/fileAccessInternal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace fileAccessInternal;

namespace {

void pendingName(int k, char *out, std::size_t cap) { std::snprintf(out, cap, ".pending-%d", k); }

void removePendingFiles() {
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        unlink(name);
    }
}

}  // namespace

namespace fileAccessInternal {

// Parses a commit record; returns the number of entries, TORN_RECORD or DAMAGED_RECORD.
int parseCommitRecord(const char *text, std::size_t len, recordEntry *entries) {
    char copy[RECORD_CAP + 1];
    // A torn record is a prefix of a whole one, which always fits.
    if (len > RECORD_CAP) return DAMAGED_RECORD;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    // The end line is the first line "end <hash>" whose hash is that of all lines before
    // it; a record without one is torn.
    char *endLine = nullptr;
    unsigned long long selfHash = 0;
    for (char *at = std::strstr(copy, "end "); at != nullptr && endLine == nullptr; at = std::strstr(at + 1, "end ")) {
        char tail = '\0';
        if ((at == copy || at[-1] == '\n') && std::sscanf(at, "end %16llx%c", &selfHash, &tail) == 2 && tail == '\n' &&
            contentHash(copy, static_cast<std::size_t>(at - copy)) == selfHash)
            endLine = at;
    }
    if (endLine == nullptr) return TORN_RECORD;
    // The record is whole: from here on, whatever is wrong with it is damage.
    constexpr std::size_t END_LINE_LENGTH = 21;  // "end " and sixteen hex digits and the line end
    if (static_cast<std::size_t>(endLine - copy) + END_LINE_LENGTH != len) return DAMAGED_RECORD;
    // Every line exactly as the earlier releases wrote it ("fare-terminal-commit %d",
    // "%zu %016llx %s", "end %016llx"): sscanf also takes a sign, a space too many or a
    // hash of fewer digits.
    char expected[64 + NAME_CAP];
    std::snprintf(expected, sizeof expected, "end %016llx\n", selfHash);
    if (std::memcmp(endLine, expected, END_LINE_LENGTH) != 0) return DAMAGED_RECORD;
    *endLine = '\0';
    int count = 0;
    int used = 0;
    if (std::sscanf(copy, "fare-terminal-commit %d\n%n", &count, &used) != 1 || used == 0 || count < 1 ||
        count > MAX_STAGED)
        return DAMAGED_RECORD;
    int made = std::snprintf(expected, sizeof expected, "fare-terminal-commit %d\n", count);
    if (made != used || std::memcmp(copy, expected, static_cast<std::size_t>(used)) != 0) return DAMAGED_RECORD;
    char *line = copy + used;
    for (int k = 0; k < count; ++k) {
        unsigned long long hash = 0;
        int nameStart = 0;
        if (std::sscanf(line, "%zu %16llx %n", &entries[k].len, &hash, &nameStart) != 2 || nameStart == 0)
            return DAMAGED_RECORD;
        char *nl = std::strchr(line + nameStart, '\n');
        if (nl == nullptr || static_cast<std::size_t>(nl - (line + nameStart)) >= NAME_CAP) return DAMAGED_RECORD;
        *nl = '\0';
        std::snprintf(entries[k].target, NAME_CAP, "%s", line + nameStart);
        entries[k].hash = hash;
        made = std::snprintf(expected, sizeof expected, "%zu %016llx %s", entries[k].len, hash, entries[k].target);
        if (made != nl - line || std::memcmp(line, expected, static_cast<std::size_t>(made)) != 0)
            return DAMAGED_RECORD;
        line = nl + 1;
    }
    return *line == '\0' ? count : DAMAGED_RECORD;
}

}  // namespace fileAccessInternal

namespace {

// Every pending file must be a regular file or missing: the system writes nothing else
// under those names, so anything else there is damage and is neither removed nor read.
bool pendingFilesAreRegular() {
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        struct stat st {};
        if (lstat(name, &st) != 0) {
            if (errno == ENOENT) continue;
            noteFault(errno, name);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            noteFault(0, name);
            return false;
        }
    }
    return true;
}

}  // namespace

namespace fileAccessInternal {

bool earlierCommitIsPresent() {
    if (fileIsPresent(COMMIT_RECORD)) return true;
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        if (fileIsPresent(name)) return true;
    }
    return false;
}

// logLaidOut: the folder has the log. Without it the next commit lays the log out, and
// the folder flush of that lay-out comes before anything is committed.
lockStatus recoverEarlierCommit(targetNameRule rule, bool logLaidOut) {
    if (!pendingFilesAreRegular())
        return lastFault.error != 0 ? lockStatus::unfinishedCommit : lockStatus::damagedCommit;
    char text[RECORD_CAP];
    std::size_t len = 0;
    readStatus status = readWholeFile(COMMIT_RECORD, text, sizeof text, &len);
    if (status == readStatus::failed) return lockStatus::unfinishedCommit;
    if (status == readStatus::notRegular) return lockStatus::damagedCommit;
    bool discarded = false;
    if (status != readStatus::missing) {
        recordEntry entries[MAX_STAGED];
        int count = status == readStatus::ok ? parseCommitRecord(text, len, entries) : DAMAGED_RECORD;
        if (count == DAMAGED_RECORD) {
            noteFault(0, COMMIT_RECORD);
            return lockStatus::damagedCommit;
        }
        // A whole record proves only that it was not torn (see the top of fileAccessLog.cpp):
        // every target must still be a file that a run writes.
        for (int k = 0; k < count; ++k) {
            if (rule == nullptr || !rule(entries[k].target)) {
                noteFault(0, COMMIT_RECORD);
                return lockStatus::damagedCommit;
            }
        }
        char name[NAME_CAP];
        // Complete only when every new content is still pending or already in place.
        bool complete = count > 0;
        bool pending[MAX_STAGED] = {};
        for (int k = 0; k < count && complete; ++k) {
            pendingName(k, name, sizeof name);
            pending[k] = fileHolds(name, entries[k].len, entries[k].hash);
            complete = pending[k] || fileHolds(entries[k].target, entries[k].len, entries[k].hash);
        }
        if (complete) {
            // Every file still to be replaced is checked before the first rename, so a
            // commit that cannot be completed leaves the folder as it found it.
            for (int k = 0; k < count; ++k)
                if (pending[k] && !replaceable(entries[k].target)) return lockStatus::unfinishedCommit;
            for (int k = 0; k < count; ++k) {
                pendingName(k, name, sizeof name);
                if (!pending[k]) continue;
                // The new content keeps the owner and group of the file it replaces.
                struct stat old {};
                if (lstat(entries[k].target, &old) == 0 && lchown(name, old.st_uid, old.st_gid) != 0)
                    static_cast<void>(lchown(name, static_cast<uid_t>(-1), old.st_gid));
                if (rename(name, entries[k].target) != 0) {
                    noteFault(errno, entries[k].target);
                    return lockStatus::unfinishedCommit;
                }
            }
            // The renames must be on disk before the record's removal can be.
            if (!flushFolder()) {
                noteFault(errno, ".");
                return lockStatus::unfinishedCommit;
            }
        }
        discarded = !complete;
        if (unlink(COMMIT_RECORD) != 0) {
            noteFault(errno, COMMIT_RECORD);
            return lockStatus::unfinishedCommit;
        }
    }
    removePendingFiles();
    // A discarded record must be gone from the disk before this run commits anything:
    // should it come back after a power loss, it could find its contents in place, put
    // there by this run, and be completed over them.
    if (discarded && logLaidOut && !flushFolder()) {
        noteFault(errno, ".");
        return lockStatus::unfinishedCommit;
    }
    return lockStatus::ok;
}

bool describeEarlierCommit(unfinishedCommitInfo *info, targetNameRule rule) {
    char text[RECORD_CAP];
    std::size_t len = 0;
    readStatus status = readWholeFile(COMMIT_RECORD, text, sizeof text, &len);
    if (status == readStatus::failed) return false;
    if (status != readStatus::missing) {
        info->present = true;
        recordEntry entries[MAX_STAGED];
        int count = status == readStatus::ok ? parseCommitRecord(text, len, entries) : DAMAGED_RECORD;
        info->damaged = count < 0;
        char name[NAME_CAP];
        bool complete = count > 0;
        for (int k = 0; k < count; ++k) {
            addListed(info->targets, &info->targetCount, entries[k].target);
            if (rule != nullptr && !rule(entries[k].target)) info->damaged = true;
            pendingName(k, name, sizeof name);
            bool pending = fileHolds(name, entries[k].len, entries[k].hash);
            bool inPlace = !pending && fileHolds(entries[k].target, entries[k].len, entries[k].hash);
            complete = complete && (pending || inPlace);
            // A pending file that is gone while its content stands in place was renamed:
            // that file is no longer as it was.
            if (inPlace && !info->partlyWritten) {
                info->partlyWritten = true;
                std::snprintf(info->writtenFile, NAME_CAP, "%s", entries[k].target);
            }
        }
        info->pastCommitPoint = !info->damaged && complete;
        if (!info->pastCommitPoint) info->partlyWritten = false;
    }
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        struct stat st {};
        if (lstat(name, &st) != 0) continue;
        info->present = true;
        if (!S_ISREG(st.st_mode)) info->damaged = true;  // not a file this system wrote
        addListed(info->pending, &info->pendingCount, name);
    }
    return true;
}

bool discardEarlierCommit() {
    unfinishedCommitInfo info{};
    if (!describeEarlierCommit(&info, nullptr)) {
        noteFault(errno, COMMIT_RECORD);
        return false;
    }
    if (info.partlyWritten) {
        noteFault(0, info.writtenFile);
        return false;
    }
    if (unlink(COMMIT_RECORD) != 0 && errno != ENOENT) {
        noteFault(errno, COMMIT_RECORD);
        return false;
    }
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        if (unlink(name) != 0 && errno != ENOENT) {
            noteFault(errno, name);
            return false;
        }
    }
    // Should the record's removal be lost, it would come back beside its pending files
    // and be completed.
    if (!flushFolder()) {
        noteFault(errno, ".");
        return false;
    }
    return true;
}

}  // namespace fileAccessInternal
