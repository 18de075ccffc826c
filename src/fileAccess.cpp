// Reading, staged writing and the folder lock.
//
// A commit of the staged files goes like this:
//   1. each new content is written to ".pending-<k>" (not flushed);
//   2. the commit record ".commit" is written (not flushed): for each k the length and
//      hash of the new content and the file it replaces, then a hash of the record;
//   3. one syncfs puts all of it on disk, data and names: from here on the tap counts
//      as done;
//   4. each ".pending-<k>" is renamed over its file;
//   5. the folder is flushed, so that every rename is on disk;
//   6. the commit record is removed (not flushed).
// Steps 3 and 5 are the commit's only two barriers. What the machine keeps when the
// power goes, step by step (the next run settles the folder before it reads anything):
//   - during steps 1 to 3: no file of the tap has been replaced yet, so each still holds
//     its old content on disk, whatever part of the pending files and of the record
//     survived. The next run finds no record, a torn one (its own hash fails) or a
//     whole one naming a new content that is missing or torn (its hash fails); it
//     removes the record and the pending files, and the folder is as before the tap.
//     Should everything have survived whole, it completes the tap instead: all of it
//     had been written.
//   - during steps 4 and 5: the record and every pending file are on disk, and any of
//     the renames may or may not be. Each new content is then still pending or already
//     in place, as its hash tells, and the next run renames the rest: the folder is as
//     after the tap.
//   - after step 5: every file holds its new content on disk, and the record may still
//     be there; the next run finds every content in place and removes it.
// Without the syncfs a rename could reach the disk before the data it puts in place,
// leaving an empty or torn file; without the folder flush the record's removal could
// reach the disk before a rename, leaving old and new files mixed with nothing to tell
// the next run. A run that discards an unfinished commit flushes the folder before it
// goes on, so that the discarded record cannot come back beside its own pending files.
// A renamed file is recognised by its content hash, so the next run tells the cases
// apart even after a power loss that undid some of the folder's last changes.
// The syncfs flushes the whole file system the folder is on: where other programs leave
// much unflushed data on it, a tap waits for theirs too.
//
// The hashes are there to tell a record torn by a crash from a whole one, and a file
// already renamed into place from its old content. They are no seal: anyone who can
// write to the folder can write a record with matching hashes. So a whole record is
// still trusted only as far as it names files that a run writes (the caller's name
// rule) and every file it involves is a regular file; anything else is damage, and
// the folder is then left exactly as it is for the operator to look at.
#include "fileAccess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

fileFault lastFault;

namespace {

constexpr std::size_t NAME_CAP = FILE_NAME_CAP;
constexpr const char *COMMIT_RECORD = ".commit";
constexpr std::size_t RECORD_CAP = 2048;

struct stagedFile {
    char name[NAME_CAP];
    char data[STAGED_TEXT_CAP];
    std::size_t len;
};

stagedFile staged[MAX_STAGED];
int numStaged = 0;
int folderLockFd = -1;

std::uint64_t contentHash(const char *data, std::size_t len) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

void pendingName(int k, char *out, std::size_t cap) { std::snprintf(out, cap, ".pending-%d", k); }

void noteFault(int error, const char *name) {
    lastFault.error = error;
    std::snprintf(lastFault.file, sizeof lastFault.file, "%s", name);
}

// Opens a file for reading only when it is a regular file: a link is not followed, and
// a FIFO or device is never opened at all, so nothing waits on it or is set off by it.
// The open itself cannot block either, should the name be swapped for a FIFO between
// the look and the open; the file opened must be the one looked at.
readStatus openRegular(const char *name, int *fdOut) {
    struct stat seen {};
    if (lstat(name, &seen) != 0) {
        int error = errno;
        noteFault(error, name);
        return error == ENOENT ? readStatus::missing : readStatus::failed;
    }
    if (!S_ISREG(seen.st_mode)) {
        noteFault(0, name);
        return readStatus::notRegular;
    }
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        noteFault(error, name);
        if (error == ENOENT) return readStatus::missing;
        return error == ELOOP ? readStatus::notRegular : readStatus::failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        noteFault(0, name);
        close(fd);
        return readStatus::notRegular;
    }
    *fdOut = fd;
    return readStatus::ok;
}

readStatus readInto(const char *name, char *buf, std::size_t cap, std::size_t *len, bool wholeFile) {
    *len = 0;
    int fd = -1;
    if (readStatus opened = openRegular(name, &fd); opened != readStatus::ok) return opened;
    readStatus result = readStatus::ok;
    for (;;) {
        if (*len == cap) {
            if (wholeFile) {
                char extra;
                ssize_t more;
                do more = read(fd, &extra, 1);
                while (more < 0 && errno == EINTR);
                if (more < 0)
                    result = readStatus::failed;
                else if (more > 0)
                    result = readStatus::tooLarge;
            }
            break;
        }
        ssize_t got = read(fd, buf + *len, cap - *len);
        if (got < 0) {
            if (errno == EINTR) continue;
            result = readStatus::failed;
            break;
        }
        if (got == 0) break;
        *len += static_cast<std::size_t>(got);
    }
    close(fd);
    return result;
}

bool writeAll(int fd, const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t put = write(fd, data, len);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        len -= static_cast<std::size_t>(put);
    }
    return true;
}

// Writes a new file; the commit flushes it together with the others. When it is to
// replace modeOf, it takes that file's permissions, as rewriting the file in place would
// have kept them. A file or link already standing under the name is removed first, so
// nothing is written through it.
bool writeNewFile(const char *name, const char *data, std::size_t len, const char *modeOf = nullptr) {
    if (unlink(name) != 0 && errno != ENOENT) return noteFault(errno, name), false;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return noteFault(errno, name), false;
    struct stat old {};
    bool ok = (modeOf == nullptr || lstat(modeOf, &old) != 0 || fchmod(fd, old.st_mode & 07777) == 0) &&
              writeAll(fd, data, len);
    if (!ok) noteFault(errno, name);
    if (close(fd) != 0 && ok) {
        noteFault(errno, name);
        ok = false;
    }
    return ok;
}

// Flushes the folder's entries (fsync of the folder), or with everything true every
// file's data and entries on the folder's file system (syncfs).
bool flushFolder(bool everything = false) {
    int fd = folderLockFd >= 0 ? folderLockFd : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = (everything ? syncfs(fd) : fsync(fd)) == 0;
    if (fd != folderLockFd) close(fd);
    return ok;
}

void removePendingFiles() {
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        unlink(name);
    }
}

// The commit record's text for the staged files.
std::size_t formatCommitRecord(char *out, std::size_t cap) {
    int used = std::snprintf(out, cap, "fare-terminal-commit %d\n", numStaged);
    for (int k = 0; k < numStaged; ++k) {
        used +=
            std::snprintf(out + used, cap - static_cast<std::size_t>(used), "%zu %016llx %s\n", staged[k].len,
                          static_cast<unsigned long long>(contentHash(staged[k].data, staged[k].len)), staged[k].name);
    }
    used += std::snprintf(out + used, cap - static_cast<std::size_t>(used), "end %016llx\n",
                          static_cast<unsigned long long>(contentHash(out, static_cast<std::size_t>(used))));
    return static_cast<std::size_t>(used);
}

struct recordEntry {
    std::size_t len;
    std::uint64_t hash;
    char target[NAME_CAP];
};

// What parseCommitRecord found when it found no entries to act on.
constexpr int TORN_RECORD = -1;     // a run died while writing it: the pending files are leftovers
constexpr int DAMAGED_RECORD = -2;  // whole, yet not a record this system writes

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
    for (char *at = std::strstr(copy, "end "); at != nullptr && endLine == nullptr; at = std::strstr(at + 1, "end ")) {
        unsigned long long selfHash = 0;
        char tail = '\0';
        if ((at == copy || at[-1] == '\n') && std::sscanf(at, "end %16llx%c", &selfHash, &tail) == 2 && tail == '\n' &&
            contentHash(copy, static_cast<std::size_t>(at - copy)) == selfHash)
            endLine = at;
    }
    if (endLine == nullptr) return TORN_RECORD;
    // The record is whole: from here on, whatever is wrong with it is damage.
    constexpr std::size_t END_LINE_LENGTH = 21;  // "end " and sixteen hex digits and the line end
    if (static_cast<std::size_t>(endLine - copy) + END_LINE_LENGTH != len) return DAMAGED_RECORD;
    *endLine = '\0';
    int count = 0;
    int used = 0;
    if (std::sscanf(copy, "fare-terminal-commit %d\n%n", &count, &used) != 1 || used == 0 || count < 1 ||
        count > MAX_STAGED)
        return DAMAGED_RECORD;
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
        line = nl + 1;
    }
    return *line == '\0' ? count : DAMAGED_RECORD;
}

bool fileHolds(const char *name, std::size_t len, std::uint64_t hash) {
    static char buf[STAGED_TEXT_CAP];
    std::size_t got = 0;
    if (len > sizeof buf) return false;
    if (readWholeFile(name, buf, sizeof buf, &got) != readStatus::ok) return false;
    return got == len && contentHash(buf, got) == hash;
}

}  // namespace

readStatus readWholeFile(const char *name, char *buf, std::size_t cap, std::size_t *len) {
    return readInto(name, buf, cap, len, true);
}

readStatus readFilePrefix(const char *name, char *buf, std::size_t cap, std::size_t *len) {
    return readInto(name, buf, cap, len, false);
}

bool stageFile(const char *name, const char *data, std::size_t len) {
    int slot = 0;
    while (slot < numStaged && std::strcmp(staged[slot].name, name) != 0) ++slot;
    if (len > STAGED_TEXT_CAP || (slot == numStaged && (numStaged == MAX_STAGED || std::strlen(name) >= NAME_CAP))) {
        noteFault(0, name);
        return false;
    }
    if (slot == numStaged) ++numStaged;
    std::snprintf(staged[slot].name, NAME_CAP, "%s", name);
    std::memcpy(staged[slot].data, data, len);
    staged[slot].len = len;
    return true;
}

void dropStagedFiles() { numStaged = 0; }

int stagedFileCount() { return numStaged; }

const char *stagedContent(const char *name, std::size_t *len) {
    for (int k = 0; k < numStaged; ++k) {
        if (std::strcmp(staged[k].name, name) == 0) {
            *len = staged[k].len;
            return staged[k].data;
        }
    }
    return nullptr;
}

bool fileIsPresent(const char *name) {
    struct stat st {};
    return lstat(name, &st) == 0;
}

bool fileHasOtherNames(const char *name) {
    struct stat st {};
    return lstat(name, &st) == 0 && st.st_nlink > 1;
}

namespace {

// A file a commit is to replace must be missing or a regular file this user may write,
// so that after the commit point a rename can fail only on a real I/O error. Writable
// means that the system lets this user write it and that its permissions grant writing
// to someone: a file whose write bits are all clear is read-only, for the superuser
// too, whom access() would let write anything.
bool replaceable(const char *name) {
    struct stat st {};
    if (lstat(name, &st) != 0) {
        if (errno == ENOENT) return true;
        noteFault(errno, name);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        noteFault(S_ISDIR(st.st_mode) ? EISDIR : 0, name);
        return false;
    }
    if (access(name, W_OK) != 0) {
        noteFault(errno, name);
        return false;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        noteFault(EACCES, name);
        return false;
    }
    return true;
}

}  // namespace

const char *commitStagedFiles() {
    if (numStaged == 0) return nullptr;
    for (int k = 0; k < numStaged; ++k)
        if (!replaceable(staged[k].name)) return staged[k].name;
    char name[NAME_CAP];
    for (int k = 0; k < numStaged; ++k) {
        pendingName(k, name, sizeof name);
        if (!writeNewFile(name, staged[k].data, staged[k].len, staged[k].name)) {
            removePendingFiles();
            return staged[k].name;
        }
    }
    char record[RECORD_CAP];
    std::size_t recordLen = formatCommitRecord(record, sizeof record);
    if (!writeNewFile(COMMIT_RECORD, record, recordLen) || !flushFolder(true)) {
        // Without a commit record the pending files are leftovers. Should the record
        // refuse to go away, the tap is on disk in full and is completed instead.
        int error = errno;
        if (unlink(COMMIT_RECORD) == 0 || errno == ENOENT) {
            removePendingFiles();
            noteFault(error, staged[0].name);
            return staged[0].name;
        }
    }
    // The tap is committed. A rename that fails now is completed by the next run,
    // which does so before it reads anything.
    bool allInPlace = true;
    for (int k = 0; k < numStaged && allInPlace; ++k) {
        pendingName(k, name, sizeof name);
        allInPlace = rename(name, staged[k].name) == 0;
    }
    if (allInPlace && flushFolder()) unlink(COMMIT_RECORD);
    numStaged = 0;
    return nullptr;
}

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

lockStatus recoverFolder(targetNameRule rule) {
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
        // A whole record proves only that it was not torn (see the top of this file):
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
                if (pending[k] && rename(name, entries[k].target) != 0) {
                    noteFault(errno, entries[k].target);
                    return lockStatus::unfinishedCommit;
                }
            }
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
    // should it come back after a power loss, it would find this run's pending files.
    if (discarded && !flushFolder()) {
        noteFault(errno, ".");
        return lockStatus::unfinishedCommit;
    }
    return lockStatus::ok;
}

namespace {

lockStatus takeLock() {
    if (folderLockFd >= 0) return lockStatus::ok;
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        noteFault(errno, ".");
        return lockStatus::failed;
    }
    // Wait a bounded time: a run stopped while it holds the lock must not stop every
    // terminal behind it for ever.
    for (int waited = 0;; waited += 10) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            noteFault(errno, ".");
            close(fd);
            return lockStatus::failed;
        }
        if (waited >= LOCK_WAIT_MILLISECONDS) {
            noteFault(EWOULDBLOCK, ".");
            close(fd);
            return lockStatus::busy;
        }
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    folderLockFd = fd;
    return lockStatus::ok;
}

}  // namespace

lockStatus lockFolder(targetNameRule rule) {
    if (lockStatus taken = takeLock(); taken != lockStatus::ok) return taken;
    return recoverFolder(rule);
}

lockStatus lockFolderAsIs() { return takeLock(); }

void unlockFolder() {
    if (folderLockFd < 0) return;
    close(folderLockFd);
    folderLockFd = -1;
}

bool describeUnfinishedCommit(unfinishedCommitInfo *info, targetNameRule rule) {
    *info = unfinishedCommitInfo{};
    char text[RECORD_CAP];
    std::size_t len = 0;
    readStatus status = readWholeFile(COMMIT_RECORD, text, sizeof text, &len);
    if (status == readStatus::failed) return false;
    if (status != readStatus::missing) {
        info->present = true;
        recordEntry entries[MAX_STAGED];
        int count = status == readStatus::ok ? parseCommitRecord(text, len, entries) : DAMAGED_RECORD;
        info->damaged = count < 0;
        for (int k = 0; k < count; ++k) {
            std::snprintf(info->targets[k], NAME_CAP, "%s", entries[k].target);
            ++info->targetCount;
            if (rule != nullptr && !rule(entries[k].target)) info->damaged = true;
        }
    }
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        struct stat st {};
        if (lstat(name, &st) != 0) continue;
        info->present = true;
        if (!S_ISREG(st.st_mode)) info->damaged = true;  // not a file this system wrote
        std::snprintf(info->pending[info->pendingCount++], NAME_CAP, "%s", name);
    }
    return true;
}

bool discardUnfinishedCommit() {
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
    return flushFolder();
}
