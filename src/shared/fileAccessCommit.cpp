// The commit of the staged files (or their drop), the folder lock, and the recovery of
// the folder under it: a commit that an earlier run left unfinished, in the log or in the
// earlier release's files, is completed or discarded. How a commit goes and survives a
// power cut is told at the top of fileAccessLog.cpp.
#include "shared/fileAccess.h"
#include "shared/fileAccessInternal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

using namespace fileAccessInternal;

namespace {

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

// Judges and opens target k: a file that a read of this run holds (holdFilesRead) as the
// read found it, under the same lock, any other one now. It must be missing or a regular
// file that this user may write (replaceable); its old length and hash go into the record.
bool openTarget(int k) {
    const char *name = staged[k].name;
    struct stat st {};
    int fd = -1;
    if (heldFile *h = findHeld(name); h != nullptr && h->missing) {
        targets[k].viaNewFile = true;
        return true;
    } else if (h != nullptr && h->fd >= 0) {
        // The open for writing stands for access(); the permission bits are judged as
        // replaceable judges them.
        if (h->writeError != 0 || (h->seen.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return noteFault(h->writeError != 0 ? h->writeError : EACCES, name), false;
        fd = h->fd;
        h->fd = -1;
        st = h->seen;
        targets[k].fd = fd;
        if (h->whole) {
            targets[k].oldLen = h->len;
            targets[k].oldHash = h->hash;
        } else if (!hashOfOpenFile(fd, &targets[k].oldLen, &targets[k].oldHash)) {
            return noteFault(errno, name), false;
        }
    } else {
        if (!replaceable(name)) return false;
        readStatus opened = openRegular(name, &fd, O_RDWR, &st);
        if (opened == readStatus::missing) {
            targets[k].viaNewFile = true;
            return true;
        }
        if (opened != readStatus::ok) return false;
        targets[k].fd = fd;
        if (!hashOfOpenFile(fd, &targets[k].oldLen, &targets[k].oldHash)) return noteFault(errno, name), false;
    }
    // A file with another name is not written through: the other name may lie outside
    // the folder.
    targets[k].viaNewFile = st.st_nlink > 1;
    // Room for the new content, reserved before the commit point, unless the file's blocks
    // hold it already.
    if (!targets[k].viaNewFile && static_cast<long long>(staged[k].len) > targets[k].oldLen &&
        !blocksCover(st, staged[k].len) &&
        fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(staged[k].len)) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return noteFault(errno, name), false;
    return true;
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

bool isCommitLogFileName(const char *name) {
    return isCommitFileName(name) && (std::strcmp(name, STATE_FILE) == 0 || std::strncmp(name, ".fare-log-", 10) == 0);
}

// With the commit, over the staging and the log, as it sets both back.
void dropStagedFiles() {
    numStaged = 0;
    // A test may go on in another folder: the log's state is read again there.
    if (folderLockFd < 0) logNow.loaded = false;
}

const char *commitStagedFiles() {
    if (numStaged == 0) return releaseHeldFiles(), nullptr;
    if (!loadLogForCommit()) return releaseHeldFiles(), lastFault.file;
    for (int k = 0; k < numStaged; ++k) targets[k] = commitTarget{-1, false, -1, 0};
    // 1. Each target is looked at and opened before anything is written.
    for (int k = 0; k < numStaged; ++k)
        if (!openTarget(k)) return closeTargets(), releaseHeldFiles(), staged[k].name;
    releaseHeldFiles();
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

// How long a run waits for the lock. Asked only once the lock was found taken, so that an
// uncontended run does nothing more than before.
int lockWaitMilliseconds() {
#ifdef FARE_TEST_HOOKS
    // Test builds only: a shorter wait, so that a test of a busy folder need not wait the
    // full 5 s for each run it makes.
    if (const char *wait = std::getenv("FARE_TEST_LOCK_WAIT")) {
        int n = std::atoi(wait);
        if (n >= 0 && n <= LOCK_WAIT_MILLISECONDS) return n;
    }
#endif
    return LOCK_WAIT_MILLISECONDS;
}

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
        if (waited >= lockWaitMilliseconds()) {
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

// The pid of the process that holds the flock of the file on device major:minor with
// that inode, from one line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678
// 0 EOF"), or 0 when the line is about another lock or names no process (a run that only
// waits for the lock is shown with "->", and a pid of another pid namespace as 0).
int flockHolderIn(const char *line, unsigned major, unsigned minor, unsigned long long inode) {
    char id[24], kind[16], mode[16], access[16], file[64];
    int pid = 0;
    if (std::sscanf(line, "%23s %15s %15s %15s %9d %63s", id, kind, mode, access, &pid, file) != 6) return 0;
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0 || pid <= 0) return 0;
    unsigned lineMajor = 0, lineMinor = 0;
    unsigned long long lineInode = 0;
    char end = 0;
    if (std::sscanf(file, "%8x:%8x:%19llu%c", &lineMajor, &lineMinor, &lineInode, &end) != 3) return 0;
    return lineMajor == major && lineMinor == minor && lineInode == inode ? pid : 0;
}

}  // namespace

bool findLockHolder(lockHolder *holder) {
    *holder = lockHolder{};
    struct stat folder {};
    if (stat(".", &folder) != 0) return false;
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Line by line; a line too long for the buffer is no flock line and is skipped.
    char buf[4096];
    char line[256];
    std::size_t used = 0;
    bool overlong = false;
    int pid = 0;
    for (ssize_t got; pid == 0 && (got = read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t k = 0; k < got && pid == 0; ++k) {
            if (buf[k] != '\n') {
                if (used + 1 < sizeof line)
                    line[used++] = buf[k];
                else
                    overlong = true;
                continue;
            }
            line[used] = '\0';
            if (!overlong) pid = flockHolderIn(line, major(folder.st_dev), minor(folder.st_dev), folder.st_ino);
            used = 0;
            overlong = false;
        }
    close(fd);
    if (pid == 0) return false;
    // The program's name as the system keeps it for the process (at most 15 bytes, which
    // the process may have set to anything).
    char commName[32];
    std::snprintf(commName, sizeof commName, "/proc/%d/comm", pid);
    fd = open(commName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = read(fd, holder->program, sizeof holder->program - 1);
    close(fd);
    if (got <= 0) return false;
    std::size_t len = static_cast<std::size_t>(got);
    if (holder->program[len - 1] == '\n') --len;
    holder->program[len] = '\0';
    holder->pid = pid;
    return true;
}

lockStatus lockFolder(targetNameRule rule) {
    if (lockStatus taken = takeLock(); taken != lockStatus::ok) return taken;
    return recoverFolder(rule);
}

lockStatus lockFolderAsIs() { return takeLock(); }

void unlockFolder() {
    releaseHeldFiles();
    if (stateFd >= 0) {
        close(stateFd);
        stateFd = -1;
    }
    logNow.loaded = false;
    if (folderLockFd < 0) return;
    close(folderLockFd);
    folderLockFd = -1;
}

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
