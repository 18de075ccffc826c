// Reading, staged writing and the folder lock.
//
// THE COMMIT. Every commit goes through a log of sixteen hidden files in the folder,
// ".fare-log-0" to ".fare-log-15", laid out once (by the first commit in a folder, which
// is init's) and then only overwritten in place, and a small state file ".fare-state"
// that says which records of the log this boot has applied. A commit numbered s goes
// like this, under the folder lock:
//   1. each target is opened, and its old length and hash read; a target that grows has
//      its new length reserved on the disk (fallocate, keeping the size), so that
//      writing it later cannot fail for want of space;
//   2. when the log is full (the slot of s still holds a record that no checkpoint has
//      covered), a checkpoint: every file written by a record since the last checkpoint
//      is flushed (fdatasync), and the folder too when one of them was created; files
//      that this commit rewrites in full from a record that stays in the log are left
//      out, since the log still holds their content;
//   3. the state file is marked "s in progress" (not flushed);
//   4. a target that is missing, or that has another name (a hard link, which must not
//      be written through), gets its new content in ".fare-new-<k>" (not flushed);
//   5. the record (its number, the last checkpoint, for each file the new length and
//      hash, the old length and hash, the name, then every new content, then a hash of
//      all of it) is written over the slot s mod 16, in place;
//   6. one fdatasync of that slot: the commit point. From here on the tap counts as done;
//   7. each target is written in place (pwrite, and ftruncate when it shrinks), or its
//      ".fare-new-<k>" renamed over it; none of it is flushed;
//   8. the state file is marked "s applied" (not flushed).
// One flush of one file per commit, and one checkpoint every sixteen commits.
//
// HOW A RUN TELLS ITS CASES APART. The state file holds the kernel's boot id. A run that
// finds its own boot id there knows that no power was lost since that state was written:
// every write it holds is in the page cache, exact.
//   - "s applied": nothing to do. This is the common case: two small reads.
//   - "s in progress": a run was stopped (killed, or an I/O error) between steps 3 and 8.
//     The run reads slot s. A whole record numbered s is flushed (its commit point may
//     not have been reached) and applied: every target that does not hold its new
//     content is written. Anything else there means that step 6 was never reached: the
//     commit is dropped and the number s is free again. The ".fare-new-<k>" files are
//     removed either way.
//   - another boot id, or a state file that is torn: the power may have gone. The run
//     reads every slot; a record whose own hash fails is torn and left out. The whole
//     record with the highest number M names the last checkpoint C. Every record from
//     C+1 to M is replayed: each file it names that does not hold its latest content
//     (from the highest-numbered record naming it) is written. The state is then written
//     with this boot's id: the replayed writes are not flushed, but should the power go
//     again the next boot replays them again, from the same log.
// What the disk keeps when the power goes, step by step:
//   - during steps 1 to 5: no target has been written yet; each holds its old content
//     on disk, or its content from an earlier record that the log still holds. The slot
//     being written may be torn, and only it: it held a record that a checkpoint covered
//     (step 2), so losing it loses nothing. Replay finds the previous record highest.
//   - after step 6: the record is on disk, and any of the writes of step 7 may or may
//     not be; replay writes whatever does not hold its content.
//   - during step 2: a checkpoint only flushes; the log is unchanged.
// Without the fdatasync of step 6 a target could reach the disk before the record that
// restores the rest of the tap; without the checkpoint's flushes a slot could be
// overwritten while the only durable copy of a file's content was the record in it;
// without the folder flush of the checkpoint (or of the log's lay-out) a created file
// (or a slot) could vanish with its content still needed.
//
// WHAT IT ASSUMES OF THE DISK: a local disk that keeps what it acknowledged as flushed,
// and a file system on which a write does not change the bytes of the same file that it
// does not cover once they are on disk (the power-loss test models a harsher disk than
// that, on which an unflushed overwrite may tear the whole file: so each slot is a file
// of its own). A file system that cannot reserve space (fallocate) still commits, but
// writing a grown file after the commit point may then fail for want of space; the next
// run completes it once there is space.
//
// The hashes are there to tell a record torn by a crash from a whole one, and a file
// already holding its new content from its old one. They are no seal: anyone who can
// write to the folder can write a record with matching hashes. So a whole record is
// still trusted only as far as it names files that a run writes (the caller's name
// rule) and every file it involves is a regular file; anything else is damage, and
// the folder is then left exactly as it is for the operator to look at.
//
// EARLIER RELEASES committed through ".commit" and ".pending-<k>" files renamed over their
// targets. A folder that has no log yet may hold such a commit, unfinished: it is still
// completed, or discarded when it never reached its commit point, before anything else.
#include "shared/fileAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

fileFault lastFault;

namespace {

constexpr std::size_t NAME_CAP = FILE_NAME_CAP;

struct stagedFile {
    char name[NAME_CAP];
    char data[STAGED_TEXT_CAP];
    std::size_t len;
};

stagedFile staged[MAX_STAGED];
int numStaged = 0;
int folderLockFd = -1;

std::uint64_t contentHash(const char *data, std::size_t len, std::uint64_t h = 14695981039346656037ULL) {
    for (std::size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

// Copies a name into a buffer of cap bytes, cut short when it is longer.
void copyName(char *out, std::size_t cap, const char *name) {
    std::size_t n = strnlen(name, cap - 1);
    std::memmove(out, name, n);
    out[n] = '\0';
}

void noteFault(int error, const char *name) {
    lastFault.error = error;
    copyName(lastFault.file, sizeof lastFault.file, name);
}

// Opens a file only when it is a regular file: a link is not followed, and a FIFO or
// device is never opened at all, so nothing waits on it or is set off by it. The open
// itself cannot block either, should the name be swapped for a FIFO between the look and
// the open; the file opened must be the one looked at.
readStatus openRegular(const char *name, int *fdOut, int flags = O_RDONLY, struct stat *seenOut = nullptr) {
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
    int fd = open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    if (seenOut != nullptr) *seenOut = st;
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

bool writeAllAt(int fd, const char *data, std::size_t len, off_t offset) {
    while (len > 0) {
        ssize_t put = pwrite(fd, data, len, offset);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        len -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

// The length and hash of what an open file holds, read from its start.
bool hashOfOpenFile(int fd, long long *len, std::uint64_t *hash) {
    static char chunk[STAGED_TEXT_CAP];
    std::uint64_t h = contentHash(nullptr, 0);
    long long total = 0;
    for (;;) {
        ssize_t got = pread(fd, chunk, sizeof chunk, total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        h = contentHash(chunk, static_cast<std::size_t>(got), h);
        total += got;
    }
    *len = total;
    *hash = h;
    return true;
}

// Whether a name holds a regular file of exactly that length and hash.
bool fileHolds(const char *name, std::size_t len, std::uint64_t hash) {
    fileFault kept = lastFault;
    int fd = -1;
    bool holds = false;
    if (openRegular(name, &fd) == readStatus::ok) {
        long long got = 0;
        std::uint64_t h = 0;
        holds = hashOfOpenFile(fd, &got, &h) && got == static_cast<long long>(len) && h == hash;
        close(fd);
    }
    lastFault = kept;
    return holds;
}

// Writes a new file, not flushed. When it is to replace modeOf, it takes that file's
// permissions, owner and group (as far as this run may set them), as rewriting the file
// in place would have kept them. A file or link already standing under the name is
// removed first, so nothing is written through it.
bool writeNewFile(const char *name, const char *data, std::size_t len, const char *modeOf = nullptr) {
    if (unlink(name) != 0 && errno != ENOENT) return noteFault(errno, name), false;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return noteFault(errno, name), false;
    struct stat old {};
    bool ok = true;
    if (modeOf != nullptr && lstat(modeOf, &old) == 0) {
        // Only the superuser may give a file away; anyone may give it a group of theirs.
        if (fchown(fd, old.st_uid, old.st_gid) != 0) static_cast<void>(fchown(fd, static_cast<uid_t>(-1), old.st_gid));
        ok = fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && writeAll(fd, data, len);
    if (!ok) noteFault(errno, name);
    if (close(fd) != 0 && ok) {
        noteFault(errno, name);
        ok = false;
    }
    return ok;
}

// Flushes the folder's entries (fsync of the folder).
bool flushFolder() {
    int fd = folderLockFd >= 0 ? folderLockFd : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    if (fd != folderLockFd) close(fd);
    return ok;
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

bool lookAt(const char *name, bool followLink, fileFacts *facts) {
    struct stat st {};
    *facts = fileFacts{};
    if ((followLink ? stat(name, &st) : lstat(name, &st)) != 0) {
        if (errno == ENOENT) {
            facts->kind = fileKind::missing;
            return true;
        }
        noteFault(errno, name);
        return false;
    }
    facts->kind = S_ISREG(st.st_mode)   ? fileKind::regular
                  : S_ISDIR(st.st_mode) ? fileKind::folder
                  : S_ISLNK(st.st_mode) ? fileKind::link
                                        : fileKind::other;
    facts->device = st.st_dev;
    facts->inode = st.st_ino;
    facts->size = st.st_size;
    facts->links = st.st_nlink;
    facts->modified = st.st_mtim;
    facts->changed = st.st_ctim;
    return true;
}

bool listFolder(const char *folder, std::vector<std::string> *names) {
    names->clear();
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        noteFault(errno, folder);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    int error = errno;
    closedir(dir);
    if (error != 0) {
        noteFault(error, folder);
        return false;
    }
    return true;
}

bool removeFile(const char *name) {
    if (unlink(name) == 0 || errno == ENOENT) return true;
    noteFault(errno, name);
    return false;
}

bool mayWrite(const char *name) { return access(name, W_OK) == 0; }

bool enterFolder(const char *path) {
    if (chdir(path) == 0) return true;
    noteFault(errno, path);
    return false;
}

bool workingFolder(std::string *path) {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) {
        noteFault(errno, ".");
        return false;
    }
    *path = here;
    return true;
}

namespace {

// A file a commit is to replace must be missing or a regular file this user may write,
// so that after the commit point a write can fail only on a real I/O error. Writable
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

// ---- The commit of earlier releases: ".commit" and ".pending-<k>" ----
//
// Such a commit wrote each new content to ".pending-<k>", then the record ".commit" (for
// each k the length and hash of the new content and its target, then a hash of the
// record), flushed everything, renamed each pending file over its target, flushed the
// folder and removed the record. Its recovery, kept for folders that an earlier release
// left unfinished: a record torn, or naming a content that is neither pending nor in
// place, never reached its commit point and is discarded; a whole one is completed.

constexpr const char *COMMIT_RECORD = ".commit";
constexpr std::size_t RECORD_CAP = 2048;

void pendingName(int k, char *out, std::size_t cap) { std::snprintf(out, cap, ".pending-%d", k); }

void removePendingFiles() {
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        pendingName(k, name, sizeof name);
        unlink(name);
    }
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

void addListed(char (*list)[FILE_NAME_CAP], int *count, const char *name) {
    for (int k = 0; k < *count; ++k)
        if (std::strcmp(list[k], name) == 0) return;
    if (*count < UNFINISHED_LIST_CAP) std::snprintf(list[(*count)++], FILE_NAME_CAP, "%s", name);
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

// ---- The log ----

constexpr const char *STATE_FILE = ".fare-state";
constexpr int MAX_LOG_SLOTS = 16;
// Each slot is laid out this long: room for a tap's record, overwritten in place. A longer
// record (a new network, say) makes its slot grow, before the commit point.
constexpr std::size_t SLOT_LAYOUT_BYTES = 16384;
// The largest record: every staged file at its largest, with its line.
constexpr std::size_t LOG_RECORD_CAP = MAX_STAGED * (STAGED_TEXT_CAP + NAME_CAP + 100) + 128;
constexpr std::size_t BOOT_ID_CAP = 40;
constexpr std::size_t STATE_BYTES = 160;
constexpr std::size_t END_LINE_BYTES = 21;  // "end ", sixteen hex digits, the line end

using seqNumber = unsigned long long;

int logSlots() {
#ifdef FARE_TEST_CLOCK
    // Test builds only: a shorter log, so that a test reaches a checkpoint in a few taps.
    if (const char *slots = std::getenv("FARE_TEST_LOG_SLOTS")) {
        int n = std::atoi(slots);
        if (n >= 2 && n <= MAX_LOG_SLOTS) return n;
    }
#endif
    return MAX_LOG_SLOTS;
}

void slotName(int k, char *out, std::size_t cap) { std::snprintf(out, cap, ".fare-log-%d", k); }
void newFileName(int k, char *out, std::size_t cap) { std::snprintf(out, cap, ".fare-new-%d", k); }

// The kernel's boot id, or "" when it cannot be read (then no state is ever taken as this
// boot's, and every run replays the log).
void readBootId(char *out) {
    out[0] = '\0';
    const char *given = nullptr;
#ifdef FARE_TEST_CLOCK
    // Test builds only: FARE_TEST_BOOT_ID stands for the boot id, so that a test can
    // simulate a reboot after a power cut.
    given = std::getenv("FARE_TEST_BOOT_ID");
#endif
    char text[BOOT_ID_CAP + 1] = {};
    if (given != nullptr) {
        std::snprintf(text, sizeof text, "%s", given);
    } else {
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ssize_t got = read(fd, text, BOOT_ID_CAP);
        close(fd);
        if (got <= 0) return;
        text[got] = '\0';
    }
    std::size_t n = 0;
    while (text[n] != '\0' && n < BOOT_ID_CAP && text[n] > ' ' && text[n] < 0x7f) ++n;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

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

// What a record's slot holds.
enum class slotContent { whole, none, damaged, notRegular, failed };

struct logState {
    bool loaded;  // read, replayed or laid out by this process under its lock
    char boot[BOOT_ID_CAP + 1];
    seqNumber last;        // the record written last
    seqNumber applied;     // the record applied last: last, unless a commit is in progress
    seqNumber checkpoint;  // every record up to it has its files flushed
};

logState logNow;
int stateFd = -1;
targetNameRule nameRule = nullptr;
char recordBuf[LOG_RECORD_CAP];

constexpr const char *RECORD_MAGIC = "fare-log-record ";

// The record's text for the staged files, into recordBuf.
std::size_t formatLogRecord(seqNumber seq, seqNumber checkpoint, const long long *oldLen,
                            const std::uint64_t *oldHash) {
    int used = std::snprintf(recordBuf, LOG_RECORD_CAP, "%s%llu %llu %d\n", RECORD_MAGIC, seq, checkpoint, numStaged);
    for (int k = 0; k < numStaged; ++k)
        used += std::snprintf(recordBuf + used, LOG_RECORD_CAP - static_cast<std::size_t>(used),
                              "%zu %016llx %lld %016llx %s\n", staged[k].len,
                              static_cast<unsigned long long>(contentHash(staged[k].data, staged[k].len)), oldLen[k],
                              static_cast<unsigned long long>(oldHash[k]), staged[k].name);
    std::size_t at = static_cast<std::size_t>(used);
    for (int k = 0; k < numStaged; ++k) {
        std::memcpy(recordBuf + at, staged[k].data, staged[k].len);
        at += staged[k].len;
    }
    at += static_cast<std::size_t>(std::snprintf(recordBuf + at, LOG_RECORD_CAP - at, "end %016llx\n",
                                                 static_cast<unsigned long long>(contentHash(recordBuf, at))));
    return at;
}

// Parses a record at the start of buf. A record whose own hash fails is torn (or the
// slot never held one); a whole record that is not laid out as a run writes it is damage.
slotContent parseLogRecord(const char *buf, std::size_t len, logRecord *rec) {
    std::size_t magic = std::strlen(RECORD_MAGIC);
    if (len < magic || std::memcmp(buf, RECORD_MAGIC, magic) != 0) return slotContent::none;
    // The lines before the contents: copied so that they end in a NUL.
    static char head[64 + MAX_STAGED * (NAME_CAP + 100)];
    std::size_t headLen = len < sizeof head - 1 ? len : sizeof head - 1;
    std::memcpy(head, buf, headLen);
    head[headLen] = '\0';
    int used = 0;
    if (std::sscanf(head + magic, "%llu %llu %d\n%n", &rec->seq, &rec->checkpoint, &rec->count, &used) != 3 ||
        used == 0 || rec->count < 1 || rec->count > MAX_STAGED)
        return slotContent::none;
    std::size_t at = magic + static_cast<std::size_t>(used);
    std::size_t contents = 0;
    for (int k = 0; k < rec->count; ++k) {
        logEntry &e = rec->entries[k];
        unsigned long long hash = 0, oldHash = 0;
        int nameStart = 0;
        if (at >= headLen ||
            std::sscanf(head + at, "%zu %16llx %lld %16llx %n", &e.len, &hash, &e.oldLen, &oldHash, &nameStart) != 4 ||
            nameStart == 0)
            return slotContent::none;
        char *nl = std::strchr(head + at + nameStart, '\n');
        if (nl == nullptr) return slotContent::none;
        std::size_t nameLen = static_cast<std::size_t>(nl - (head + at + nameStart));
        if (nameLen == 0 || nameLen >= NAME_CAP || e.len > STAGED_TEXT_CAP) return slotContent::none;
        std::memcpy(e.name, head + at + nameStart, nameLen);
        e.name[nameLen] = '\0';
        e.hash = hash;
        e.oldHash = oldHash;
        contents += e.len;
        at = static_cast<std::size_t>(nl - head) + 1;
    }
    std::size_t end = at + contents;
    unsigned long long selfHash = 0;
    char endLine[END_LINE_BYTES + 1] = {};
    if (end + END_LINE_BYTES > len) return slotContent::none;
    std::memcpy(endLine, buf + end, END_LINE_BYTES);
    if (std::sscanf(endLine, "end %16llx", &selfHash) != 1 || endLine[END_LINE_BYTES - 1] != '\n' ||
        contentHash(buf, end) != selfHash)
        return slotContent::none;
    // Whole: from here on, whatever is wrong with it is damage.
    for (int k = 0; k < rec->count; ++k) {
        logEntry &e = rec->entries[k];
        e.offset = at;
        at += e.len;
        if (contentHash(buf + e.offset, e.len) != e.hash || e.oldLen < -1) return slotContent::damaged;
        for (int j = 0; j < k; ++j)
            if (std::strcmp(rec->entries[j].name, e.name) == 0) return slotContent::damaged;
    }
    return rec->checkpoint < rec->seq ? slotContent::whole : slotContent::damaged;
}

// Reads the record in a slot into recordBuf.
slotContent readSlot(int slot, logRecord *rec, std::size_t *len = nullptr) {
    char name[NAME_CAP];
    slotName(slot, name, sizeof name);
    std::size_t got = 0;
    switch (readFilePrefix(name, recordBuf, sizeof recordBuf, &got)) {
        case readStatus::ok: break;
        case readStatus::missing: return slotContent::none;
        case readStatus::notRegular: return slotContent::notRegular;
        default: return slotContent::failed;
    }
    if (len != nullptr) *len = got;
    slotContent content = parseLogRecord(recordBuf, got, rec);
    if (content == slotContent::whole && rec->seq % static_cast<seqNumber>(logSlots()) != static_cast<seqNumber>(slot))
        return slotContent::damaged;
    if (content == slotContent::damaged) noteFault(0, name);
    return content;
}

std::size_t formatState(const logState &st, char *out) {
    int used = std::snprintf(out, STATE_BYTES, "fare-state boot %s last %llu applied %llu checkpoint %llu",
                             st.boot[0] != '\0' ? st.boot : "-", st.last, st.applied, st.checkpoint);
    used += std::snprintf(out + used, STATE_BYTES - static_cast<std::size_t>(used), " hash %016llx",
                          static_cast<unsigned long long>(contentHash(out, static_cast<std::size_t>(used))));
    // Always the same length, so that it is overwritten in place and never shrinks.
    std::memset(out + used, ' ', STATE_BYTES - 1 - static_cast<std::size_t>(used));
    out[STATE_BYTES - 1] = '\n';
    return STATE_BYTES;
}

bool parseState(const char *text, std::size_t len, logState *st) {
    char copy[STATE_BYTES + 1];
    if (len != STATE_BYTES) return false;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    char *hashAt = std::strstr(copy, " hash ");
    unsigned long long hash = 0;
    if (hashAt == nullptr || std::sscanf(hashAt, " hash %16llx", &hash) != 1 ||
        contentHash(copy, static_cast<std::size_t>(hashAt - copy)) != hash)
        return false;
    *hashAt = '\0';
    int used = 0;
    *st = logState{};
    if (std::sscanf(copy, "fare-state boot %40s last %llu applied %llu checkpoint %llu%n", st->boot, &st->last,
                    &st->applied, &st->checkpoint, &used) != 4 ||
        copy[used] != '\0' || st->applied > st->last || st->checkpoint > st->last)
        return false;
    if (std::strcmp(st->boot, "-") == 0) st->boot[0] = '\0';
    return true;
}

// Reads the state file, keeping it open for the writes of this run. *valid says whether
// it holds a whole state.
readStatus readState(logState *st, bool *valid) {
    *valid = false;
    if (stateFd >= 0) {
        close(stateFd);
        stateFd = -1;
    }
    int fd = -1;
    readStatus opened = openRegular(STATE_FILE, &fd, O_RDWR);
    if (opened == readStatus::failed && lastFault.error == EACCES) opened = openRegular(STATE_FILE, &fd);
    if (opened != readStatus::ok) return opened;
    char text[STATE_BYTES + 1];
    ssize_t got;
    do got = pread(fd, text, sizeof text, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        noteFault(errno, STATE_FILE);
        close(fd);
        return readStatus::failed;
    }
    stateFd = fd;
    *valid = parseState(text, static_cast<std::size_t>(got), st);
    return readStatus::ok;
}

bool writeState() {
    char text[STATE_BYTES];
    std::size_t len = formatState(logNow, text);
    if (stateFd < 0 || !writeAllAt(stateFd, text, len, 0)) {
        noteFault(stateFd < 0 ? EBADF : errno, STATE_FILE);
        return false;
    }
    return true;
}

// Lays out any slot that is missing and, when asked, the state file; then flushes the
// folder, so that no record can be written into a slot whose name the disk could still
// lose. Returns false (lastFault says why) when that cannot be done.
bool layOutLog(bool withState) {
    static const char zeros[SLOT_LAYOUT_BYTES] = {};
    bool created = false;
    char name[NAME_CAP];
    for (int k = 0; k < logSlots(); ++k) {
        slotName(k, name, sizeof name);
        struct stat st {};
        if (lstat(name, &st) == 0) {
            if (!S_ISREG(st.st_mode)) return noteFault(0, name), false;
            continue;
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return noteFault(errno, name), false;
        bool ok = writeAll(fd, zeros, sizeof zeros);
        if (!ok) noteFault(errno, name);
        close(fd);
        if (!ok) return false;
        created = true;
    }
    if (withState) {
        if (stateFd >= 0) close(stateFd);
        unlink(STATE_FILE);
        stateFd = open(STATE_FILE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (stateFd < 0) return noteFault(errno, STATE_FILE), false;
        if (!writeState()) return false;
        created = true;
    }
    if (created && !flushFolder()) {
        noteFault(errno, ".");
        // Without its state the log is laid out again by the next commit.
        if (withState) unlink(STATE_FILE);
        return false;
    }
    return true;
}

void removeNewFiles() {
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        newFileName(k, name, sizeof name);
        unlink(name);
    }
}

bool newFilesAreRegular() {
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        newFileName(k, name, sizeof name);
        struct stat st {};
        if (lstat(name, &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) return noteFault(0, name), false;
    }
    return true;
}

// A name that a record may write: the caller's rule decides; without a rule none.
bool nameIsAllowed(const char *name) {
    return nameRule != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && nameRule(name);
}

// Writes a file's whole content outside a commit (completing or replaying one): in place
// when it is a regular file of one name, else as a new file put in its place.
bool writeTarget(const char *name, const char *data, std::size_t len) {
    struct stat st {};
    if (lstat(name, &st) != 0) {
        if (errno != ENOENT) return noteFault(errno, name), false;
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return noteFault(errno, name), false;
        bool ok = writeAll(fd, data, len);
        if (!ok) noteFault(errno, name);
        if (close(fd) != 0 && ok) return noteFault(errno, name), false;
        return ok;
    }
    if (st.st_nlink > 1) {
        char fresh[NAME_CAP];
        newFileName(0, fresh, sizeof fresh);
        if (!writeNewFile(fresh, data, len, name)) return false;
        if (rename(fresh, name) != 0) return noteFault(errno, name), false;
        return true;
    }
    int fd = -1;
    if (openRegular(name, &fd, O_WRONLY) != readStatus::ok) return false;
    bool ok = writeAllAt(fd, data, len, 0) &&
              (st.st_size <= static_cast<off_t>(len) || ftruncate(fd, static_cast<off_t>(len)) == 0);
    if (!ok) noteFault(errno, name);
    close(fd);
    return ok;
}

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

replayPlan plan;

// Reads what the log holds and plans its replay. With onlySeq, only the record of that
// number is looked at (a run of this boot was stopped in its commit); otherwise every
// record since the last checkpoint (the power may have gone).
lockStatus planReplay(seqNumber onlySeq) {
    plan = replayPlan{};
    int slots = logSlots();
    int first = onlySeq != 0 ? static_cast<int>(onlySeq % static_cast<seqNumber>(slots)) : 0;
    int stop = onlySeq != 0 ? first + 1 : slots;
    for (int k = first; k < stop; ++k) {
        logRecord rec{};
        char name[NAME_CAP];
        slotName(k, name, sizeof name);
        switch (readSlot(k, &rec)) {
            case slotContent::notRegular: noteFault(0, name); return lockStatus::damagedCommit;
            case slotContent::damaged: noteFault(0, name); return lockStatus::damagedCommit;
            case slotContent::failed: return lockStatus::unfinishedCommit;
            case slotContent::none: plan.slotMissing[k] = !fileIsPresent(name); continue;
            case slotContent::whole: break;
        }
        if (onlySeq != 0 && rec.seq != onlySeq) continue;  // the commit never wrote its record
        // A whole record proves only that it was not torn (see the top of this file):
        // every file it names must still be one that a run writes.
        for (int e = 0; e < rec.count; ++e)
            if (!nameIsAllowed(rec.entries[e].name)) {
                noteFault(0, name);
                return lockStatus::damagedCommit;
            }
        plan.meta[k] = rec;
        if (rec.seq > plan.last) {
            plan.last = rec.seq;
            plan.checkpoint = rec.checkpoint;
        }
        plan.slotOf[plan.records++] = k;
    }
    // The records to replay are those past the last checkpoint, oldest first.
    int kept = 0;
    for (int i = 0; i < plan.records; ++i)
        if (plan.meta[plan.slotOf[i]].seq > plan.checkpoint) plan.slotOf[kept++] = plan.slotOf[i];
    plan.records = kept;
    for (int i = 1; i < plan.records; ++i)
        for (int j = i; j > 0 && plan.meta[plan.slotOf[j]].seq < plan.meta[plan.slotOf[j - 1]].seq; --j) {
            int t = plan.slotOf[j];
            plan.slotOf[j] = plan.slotOf[j - 1];
            plan.slotOf[j - 1] = t;
        }
    for (int i = 0; i < plan.records; ++i) {
        int k = plan.slotOf[i];
        const logRecord &rec = plan.meta[k];
        for (int e = 0; e < rec.count; ++e) {
            int t = 0;
            while (t < plan.targetCount && std::strcmp(plan.targets[t].name, rec.entries[e].name) != 0) ++t;
            if (t == plan.targetCount)
                std::snprintf(plan.targets[plan.targetCount++].name, NAME_CAP, "%s", rec.entries[e].name);
            plan.targets[t].slot = k;
            plan.targets[t].entry = e;
            plan.targets[t].seq = rec.seq;
        }
    }
    for (int t = 0; t < plan.targetCount; ++t) {
        const logEntry &e = plan.meta[plan.targets[t].slot].entries[plan.targets[t].entry];
        plan.targets[t].needed = !fileHolds(plan.targets[t].name, e.len, e.hash);
    }
    return lockStatus::ok;
}

// Writes every file of the plan that does not hold its latest content. Every such file is
// checked before the first is written, so a replay that cannot be completed leaves the
// folder as it found it.
lockStatus carryOutPlan(bool flushRecords) {
    for (int t = 0; t < plan.targetCount; ++t)
        if (plan.targets[t].needed && !replaceable(plan.targets[t].name)) return lockStatus::unfinishedCommit;
    for (int i = 0; i < plan.records; ++i) {
        int k = plan.slotOf[i];
        bool any = false;
        for (int t = 0; t < plan.targetCount; ++t) any = any || (plan.targets[t].needed && plan.targets[t].slot == k);
        if (!any && !flushRecords) continue;
        logRecord rec{};
        char name[NAME_CAP];
        slotName(k, name, sizeof name);
        if (readSlot(k, &rec) != slotContent::whole || rec.seq != plan.meta[k].seq) {
            noteFault(0, name);
            return lockStatus::damagedCommit;
        }
        if (flushRecords) {
            // A run of this boot was stopped at its commit point, perhaps before its flush:
            // the record goes to the disk before any file that it restores.
            int fd = -1;
            if (openRegular(name, &fd, O_WRONLY) != readStatus::ok) return lockStatus::unfinishedCommit;
            bool flushed = fdatasync(fd) == 0;
            if (!flushed) noteFault(errno, name);
            close(fd);
            if (!flushed) return lockStatus::unfinishedCommit;
        }
        for (int t = 0; t < plan.targetCount; ++t) {
            if (!plan.targets[t].needed || plan.targets[t].slot != k) continue;
            const logEntry &e = rec.entries[plan.targets[t].entry];
            if (!writeTarget(e.name, recordBuf + e.offset, e.len)) return lockStatus::unfinishedCommit;
            plan.targets[t].needed = false;
        }
    }
    return lockStatus::ok;
}

// Completes the record of a commit that a run of this boot left in progress, or drops it
// when it never reached its commit point.
lockStatus finishCommitInProgress() {
    if (!newFilesAreRegular()) return lockStatus::damagedCommit;
    if (lockStatus planned = planReplay(logNow.last); planned != lockStatus::ok) return planned;
    if (plan.records == 0) {
        logNow.last = logNow.applied;
    } else if (lockStatus done = carryOutPlan(true); done != lockStatus::ok) {
        return done;
    } else {
        logNow.checkpoint = plan.checkpoint;
    }
    removeNewFiles();
    logNow.applied = logNow.last;
    if (!writeState()) return lockStatus::unfinishedCommit;
    return lockStatus::ok;
}

// Replays the log after the power may have gone.
lockStatus replayLog(const char *boot) {
    if (!newFilesAreRegular()) return lockStatus::damagedCommit;
    if (lockStatus planned = planReplay(0); planned != lockStatus::ok) return planned;
    if (lockStatus done = carryOutPlan(false); done != lockStatus::ok) return done;
    removeNewFiles();
    bool slotMissing = false;
    for (int k = 0; k < logSlots(); ++k) slotMissing = slotMissing || plan.slotMissing[k];
    if (slotMissing && !layOutLog(false)) return lockStatus::unfinishedCommit;
    logNow = logState{};
    std::snprintf(logNow.boot, sizeof logNow.boot, "%s", boot);
    logNow.last = logNow.applied = plan.last;
    logNow.checkpoint = plan.checkpoint;
    if (!writeState()) return lockStatus::unfinishedCommit;
    logNow.loaded = true;
    return lockStatus::ok;
}

// Flushes every file whose latest content a record since the last checkpoint holds, so
// that the slot of the commit about to be made may be overwritten. A file that this
// commit rewrites in full may be left out, as long as its latest content is in a record
// other than the one overwritten: until this commit's record is on disk, that record still
// restores it, and after it this one does.
bool checkpointLog(seqNumber seq) {
    int slots = logSlots();
    seqNumber overwritten = seq - static_cast<seqNumber>(slots);
    struct flushed {
        char name[NAME_CAP];
        seqNumber latest;
        bool created;
    };
    static flushed files[MAX_LOG_SLOTS * MAX_STAGED];
    int count = 0;
    for (seqNumber s = logNow.checkpoint + 1; s < seq; ++s) {
        logRecord rec{};
        if (readSlot(static_cast<int>(s % static_cast<seqNumber>(slots)), &rec) != slotContent::whole || rec.seq != s)
            continue;
        for (int e = 0; e < rec.count; ++e) {
            if (!nameIsAllowed(rec.entries[e].name) && nameRule != nullptr) continue;
            if (std::strchr(rec.entries[e].name, '/') != nullptr) continue;
            int f = 0;
            while (f < count && std::strcmp(files[f].name, rec.entries[e].name) != 0) ++f;
            if (f == count) files[count++] = flushed{{}, 0, false};
            std::snprintf(files[f].name, NAME_CAP, "%s", rec.entries[e].name);
            files[f].latest = s;
            files[f].created = files[f].created || rec.entries[e].oldLen < 0;
        }
    }
    bool folderToo = false;
    for (int f = 0; f < count; ++f) {
        std::size_t ignored = 0;
        if (files[f].latest != overwritten && stagedContent(files[f].name, &ignored) != nullptr) continue;
        int fd = -1;
        if (openRegular(files[f].name, &fd) != readStatus::ok) continue;  // no longer a file of the log's
        bool ok = fdatasync(fd) == 0;
        if (!ok) noteFault(errno, files[f].name);
        close(fd);
        if (!ok) return false;
        folderToo = folderToo || files[f].created;
    }
    if (folderToo && !flushFolder()) return noteFault(errno, "."), false;
    return true;
}

// Makes sure that the log is there and this run knows its state, for a commit.
bool loadLogForCommit() {
    if (logNow.loaded) return true;
    logState st{};
    bool valid = false;
    readStatus status = readState(&st, &valid);
    char boot[BOOT_ID_CAP + 1];
    readBootId(boot);
    if (status == readStatus::missing) {
        logNow = logState{};
        std::snprintf(logNow.boot, sizeof logNow.boot, "%s", boot);
        if (!layOutLog(true)) return false;
        logNow.loaded = true;
        return true;
    }
    if (status != readStatus::ok) return false;
    // A state that is not this boot's, or a commit in progress, needs the folder's
    // recovery, which only the lock gives.
    if (!valid || boot[0] == '\0' || std::strcmp(st.boot, boot) != 0 || st.applied != st.last)
        return noteFault(0, STATE_FILE), false;
    logNow = st;
    logNow.loaded = true;
    return true;
}

struct commitTarget {
    int fd;            // the file written in place, or -1
    bool viaNewFile;   // its new content goes in as ".fare-new-<k>", renamed over it
    long long oldLen;  // -1: missing
    std::uint64_t oldHash;
};

commitTarget targets[MAX_STAGED];

void closeTargets() {
    for (int k = 0; k < numStaged; ++k)
        if (targets[k].fd >= 0) {
            close(targets[k].fd);
            targets[k].fd = -1;
        }
}

// Undoes a commit that did not reach its commit point: its new files go, and its number
// is free again. The files themselves were not touched.
const char *abandonCommit(int k, seqNumber seq) {
    fileFault cause = lastFault;
    closeTargets();
    removeNewFiles();
    if (logNow.last == seq) {
        logNow.last = seq - 1;
        static_cast<void>(writeState());
    }
    lastFault = cause;
    return staged[k].name;
}

}  // namespace

void dropStagedFiles() {
    numStaged = 0;
    // A test may go on in another folder: the log's state is read again there.
    if (folderLockFd < 0) logNow.loaded = false;
}

bool isCommitFileName(const char *name) {
    if (std::strcmp(name, STATE_FILE) == 0 || std::strcmp(name, COMMIT_RECORD) == 0) return true;
    for (const char *prefix : {".fare-log-", ".fare-new-", ".pending-"}) {
        std::size_t n = std::strlen(prefix);
        if (std::strncmp(name, prefix, n) != 0) continue;
        const char *digits = name + n;
        std::size_t count = std::strspn(digits, "0123456789");
        if (count == 0 || count > 2 || digits[count] != '\0' || (count == 2 && digits[0] == '0')) return false;
        return std::atoi(digits) < MAX_STAGED;
    }
    return false;
}

bool readCommitStamp(char *out, std::size_t cap) {
    std::size_t len = 0;
    fileFault kept = lastFault;
    readStatus status = readFilePrefix(STATE_FILE, out, cap - 1, &len);
    lastFault = kept;
    if (status == readStatus::missing)
        len = 0;
    else if (status != readStatus::ok)
        return false;
    out[len] = '\0';
    return true;
}

bool isCommitLogFileName(const char *name) {
    return isCommitFileName(name) && (std::strcmp(name, STATE_FILE) == 0 || std::strncmp(name, ".fare-log-", 10) == 0);
}

const char *commitStagedFiles() {
    if (numStaged == 0) return nullptr;
    if (!loadLogForCommit()) return lastFault.file;
    for (int k = 0; k < numStaged; ++k) targets[k] = commitTarget{-1, false, -1, 0};
    // 1. Each target is looked at and opened before anything is written.
    for (int k = 0; k < numStaged; ++k) {
        if (!replaceable(staged[k].name)) return closeTargets(), staged[k].name;
        struct stat st {};
        int fd = -1;
        readStatus opened = openRegular(staged[k].name, &fd, O_RDWR, &st);
        if (opened == readStatus::missing) {
            targets[k].viaNewFile = true;
            continue;
        }
        if (opened != readStatus::ok) return closeTargets(), staged[k].name;
        targets[k].fd = fd;
        if (!hashOfOpenFile(fd, &targets[k].oldLen, &targets[k].oldHash))
            return noteFault(errno, staged[k].name), closeTargets(), staged[k].name;
        // A file with another name is not written through: the other name may lie outside
        // the folder.
        targets[k].viaNewFile = st.st_nlink > 1;
        // Room for the new content, reserved before the commit point.
        if (!targets[k].viaNewFile && static_cast<long long>(staged[k].len) > targets[k].oldLen &&
            fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(staged[k].len)) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            return noteFault(errno, staged[k].name), closeTargets(), staged[k].name;
    }
    // 2. A full log is checkpointed before a slot is overwritten.
    seqNumber seq = logNow.last + 1;
    auto slots = static_cast<seqNumber>(logSlots());
    bool checkpointed = seq > slots && seq - slots > logNow.checkpoint;
    if (checkpointed && !checkpointLog(seq)) return closeTargets(), lastFault.file;
    seqNumber checkpoint = checkpointed ? seq - 1 : logNow.checkpoint;
    // 3. From here on a run that stops leaves its number in progress.
    logNow.last = seq;
    if (!writeState()) {
        logNow.last = seq - 1;
        return closeTargets(), lastFault.file;
    }
    // 4. New files.
    char fresh[NAME_CAP];
    for (int k = 0; k < numStaged; ++k) {
        if (!targets[k].viaNewFile) continue;
        newFileName(k, fresh, sizeof fresh);
        if (!writeNewFile(fresh, staged[k].data, staged[k].len, targets[k].oldLen >= 0 ? staged[k].name : nullptr))
            return abandonCommit(k, seq);
    }
    // 5. The record, over its slot.
    long long oldLen[MAX_STAGED];
    std::uint64_t oldHash[MAX_STAGED];
    for (int k = 0; k < numStaged; ++k) {
        oldLen[k] = targets[k].oldLen;
        oldHash[k] = targets[k].oldHash;
    }
    std::size_t recordLen = formatLogRecord(seq, checkpoint, oldLen, oldHash);
    char slot[NAME_CAP];
    slotName(static_cast<int>(seq % slots), slot, sizeof slot);
    int logFd = -1;
    if (openRegular(slot, &logFd, O_WRONLY) != readStatus::ok) {
        abandonCommit(0, seq);
        return lastFault.file;
    }
    // 6. The commit point.
    if (!writeAllAt(logFd, recordBuf, recordLen, 0) || fdatasync(logFd) != 0) {
        // The record must not stand: its first bytes are cleared and flushed. Should even
        // that fail, the record may be on disk whole, and the tap is completed instead.
        noteFault(errno, staged[0].name);
        fileFault cause = lastFault;
        static const char cleared[64] = {};
        bool cleared_ok = writeAllAt(logFd, cleared, sizeof cleared, 0) && fdatasync(logFd) == 0;
        close(logFd);
        lastFault = cause;
        if (cleared_ok) return abandonCommit(0, seq);
    } else {
        close(logFd);
    }
    logNow.checkpoint = checkpoint;
    // 7. The tap is committed. A write that fails now is completed by the next run, which
    // does so before it reads anything.
    bool allApplied = true;
    for (int k = 0; k < numStaged && allApplied; ++k) {
        if (targets[k].viaNewFile) {
            newFileName(k, fresh, sizeof fresh);
            allApplied = rename(fresh, staged[k].name) == 0;
            continue;
        }
        int fd = targets[k].fd;
        allApplied = writeAllAt(fd, staged[k].data, staged[k].len, 0) &&
                     (targets[k].oldLen <= static_cast<long long>(staged[k].len) ||
                      ftruncate(fd, static_cast<off_t>(staged[k].len)) == 0);
    }
    closeTargets();
    // 8. Applied.
    if (allApplied) {
        logNow.applied = seq;
        static_cast<void>(writeState());
    }
    numStaged = 0;
    return nullptr;
}

lockStatus recoverFolder(targetNameRule rule) {
    nameRule = rule;
    logNow.loaded = false;
    logState st{};
    bool valid = false;
    readStatus status = readState(&st, &valid);
    if (status == readStatus::notRegular) return noteFault(0, STATE_FILE), lockStatus::damagedCommit;
    if (status == readStatus::failed) return lockStatus::unfinishedCommit;
    // A folder without a log: the commit of an earlier release may be unfinished there.
    // The log is laid out by the first commit.
    if (status == readStatus::missing) return recoverEarlierCommit(rule, false);
    // An earlier release run in the folder since may have left its commit unfinished.
    if (fileIsPresent(COMMIT_RECORD))
        if (lockStatus earlier = recoverEarlierCommit(rule, true); earlier != lockStatus::ok) return earlier;
    char boot[BOOT_ID_CAP + 1];
    readBootId(boot);
    if (valid && boot[0] != '\0' && std::strcmp(st.boot, boot) == 0) {
        logNow = st;
        if (st.applied == st.last) {
            logNow.loaded = true;
            return lockStatus::ok;
        }
        lockStatus finished = finishCommitInProgress();
        logNow.loaded = finished == lockStatus::ok;
        return finished;
    }
    // Another boot: the power may have gone since the state was written.
    if (earlierCommitIsPresent())
        if (lockStatus earlier = recoverEarlierCommit(rule, true); earlier != lockStatus::ok) return earlier;
    return replayLog(boot);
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
    if (stateFd >= 0) {
        close(stateFd);
        stateFd = -1;
    }
    logNow.loaded = false;
    if (folderLockFd < 0) return;
    close(folderLockFd);
    folderLockFd = -1;
}

namespace {

// Which record an unfinished commit of the log is, and whether it needs anything: the
// record in progress of this boot, or the last record of the log after another boot.
// Returns false when the log cannot be read; *slot is -1 when nothing is unfinished.
bool findUnfinishedRecord(unfinishedCommitInfo *info, targetNameRule rule, int *slot, logState *st) {
    *slot = -1;
    bool valid = false;
    readStatus status = readState(st, &valid);
    if (status == readStatus::missing) return true;
    if (status == readStatus::notRegular) {
        info->present = info->damaged = true;
        addListed(info->pending, &info->pendingCount, STATE_FILE);
        return true;
    }
    if (status != readStatus::ok) return false;
    char boot[BOOT_ID_CAP + 1];
    readBootId(boot);
    bool sameBoot = valid && boot[0] != '\0' && std::strcmp(st->boot, boot) == 0;
    if (sameBoot && st->applied == st->last) return true;
    targetNameRule kept = nameRule;
    nameRule = rule != nullptr ? rule : [](const char *) { return true; };
    lockStatus planned = planReplay(sameBoot ? st->last : 0);
    nameRule = kept;
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        newFileName(k, name, sizeof name);
        struct stat fst {};
        if (lstat(name, &fst) != 0) continue;
        info->present = true;
        if (!S_ISREG(fst.st_mode)) info->damaged = true;
        addListed(info->pending, &info->pendingCount, name);
    }
    if (planned != lockStatus::ok) {
        info->present = info->damaged = true;
        addListed(info->pending, &info->pendingCount, lastFault.file);
        return true;
    }
    if (sameBoot) info->present = true;  // a commit in progress, or its leftovers
    if (plan.records == 0) {
        if (sameBoot) info->damaged = true;  // it never reached its commit point
        return true;
    }
    bool anyNeeded = false;
    for (int t = 0; t < plan.targetCount; ++t) {
        if (!plan.targets[t].needed) continue;
        anyNeeded = true;
        addListed(info->targets, &info->targetCount, plan.targets[t].name);
        slotName(plan.targets[t].slot, name, sizeof name);
        addListed(info->pending, &info->pendingCount, name);
    }
    if (!anyNeeded && !sameBoot) return true;
    info->present = true;
    info->pastCommitPoint = true;
    *slot = plan.slotOf[plan.records - 1];
    if (sameBoot && info->targetCount == 0) {
        const logRecord &rec = plan.meta[*slot];
        for (int e = 0; e < rec.count; ++e) addListed(info->targets, &info->targetCount, rec.entries[e].name);
    }
    // Discarding drops the last record: it would leave the tap half made once a file of
    // it holds its new content (unless that is also its old content).
    const logRecord &rec = plan.meta[*slot];
    for (int e = 0; e < rec.count && !info->partlyWritten; ++e) {
        const logEntry &entry = rec.entries[e];
        bool unchanged = entry.oldLen == static_cast<long long>(entry.len) && entry.oldHash == entry.hash;
        if (!unchanged && fileHolds(entry.name, entry.len, entry.hash)) {
            info->partlyWritten = true;
            std::snprintf(info->writtenFile, NAME_CAP, "%s", entry.name);
        }
    }
    return true;
}

}  // namespace

bool describeUnfinishedCommit(unfinishedCommitInfo *info, targetNameRule rule) {
    *info = unfinishedCommitInfo{};
    if (!describeEarlierCommit(info, rule)) return false;
    if (info->present) return true;
    int slot = -1;
    logState st{};
    return findUnfinishedRecord(info, rule, &slot, &st);
}

bool discardUnfinishedCommit() {
    unfinishedCommitInfo info{};
    if (!describeEarlierCommit(&info, nullptr)) {
        noteFault(errno, COMMIT_RECORD);
        return false;
    }
    if (info.present) return discardEarlierCommit();
    int slot = -1;
    logState st{};
    if (!findUnfinishedRecord(&info, nameRule, &slot, &st)) return false;
    if (info.partlyWritten) {
        noteFault(0, info.writtenFile);
        return false;
    }
    if (slot >= 0) {
        // The record is cleared and the clearing flushed: should it come back after a power
        // loss, it would be completed.
        char name[NAME_CAP];
        slotName(slot, name, sizeof name);
        static const char cleared[64] = {};
        int fd = -1;
        if (openRegular(name, &fd, O_WRONLY) != readStatus::ok) return false;
        bool ok = writeAllAt(fd, cleared, sizeof cleared, 0) && fdatasync(fd) == 0;
        if (!ok) noteFault(errno, name);
        close(fd);
        if (!ok) return false;
        st.last = plan.meta[slot].seq - 1;
        if (st.checkpoint > st.last) st.checkpoint = st.last;
    } else if (st.applied < st.last) {
        st.last = st.applied;
    }
    removeNewFiles();
    if (stateFd < 0) return true;  // no log in this folder
    // No boot id: the next run looks at every record again, as after a power loss.
    logNow = st;
    logNow.boot[0] = '\0';
    logNow.applied = logNow.last;
    logNow.loaded = false;
    return writeState();
}
