// The file primitives of the seam: reads, the opening of a regular file, and the writes and
// flushes that the commit builds on, through the folder held open under its lock. The
// seam's other units stand on this one (see fileAccessInternal.h).
#include "shared/fileAccess.h"
#include "shared/fileAccessInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace fileAccessInternal;

fileFault lastFault;

namespace {

// Copies a name into a buffer of cap bytes, cut short when it is longer.
void copyName(char *out, std::size_t cap, const char *name) {
    std::size_t n = strnlen(name, cap - 1);
    std::memmove(out, name, n);
    out[n] = '\0';
}

}  // namespace

namespace fileAccessInternal {

// The folder, held open while this run holds its lock (fileAccessCommit.cpp takes and
// releases it); flushFolder flushes through it.
int folderLockFd = -1;

}  // namespace fileAccessInternal

namespace {

// Whether the reads hold what they open, for the next commit (holdFilesRead).
bool holding = false;

}  // namespace

namespace fileAccessInternal {

std::uint64_t contentHash(const char *data, std::size_t len, std::uint64_t h) {
    constexpr std::uint64_t PRIME = 1099511628211ULL;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    std::size_t i = 0;
    // Four bytes a turn: every record and file a commit writes is hashed, some twice.
    for (; i + 4 <= len; i += 4) {
        h = (h ^ bytes[i]) * PRIME;
        h = (h ^ bytes[i + 1]) * PRIME;
        h = (h ^ bytes[i + 2]) * PRIME;
        h = (h ^ bytes[i + 3]) * PRIME;
    }
    for (; i < len; ++i) h = (h ^ bytes[i]) * PRIME;
    return h;
}

void noteFault(int error, const char *name) {
    lastFault.error = error;
    copyName(lastFault.file, sizeof lastFault.file, name);
}

// Opens a file only when it is a regular file: a link is not followed, and a FIFO or
// device is never opened at all, so nothing waits on it or is set off by it. The open
// itself cannot block either, should the name be swapped for a FIFO between the look and
// the open; the file opened must be the one looked at.
readStatus openRegular(const char *name, int *fdOut, int flags, struct stat *seenOut) {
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
// removed and the file made again, so nothing is written through it.
bool writeNewFile(const char *name, const char *data, std::size_t len, const char *modeOf) {
    // The name is looked for only when it is taken: a run's new files are gone once its
    // commit ends.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        if (unlink(name) != 0 && errno != ENOENT) return noteFault(errno, name), false;
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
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

heldFile held[MAX_HELD];
int numHeld = 0;

heldFile *findHeld(const char *name) {
    for (int k = 0; k < numHeld; ++k)
        if (std::strcmp(held[k].name, name) == 0) return &held[k];
    return nullptr;
}

void releaseHeldFiles() {
    for (int k = 0; k < numHeld; ++k)
        if (held[k].fd >= 0) close(held[k].fd);
    numHeld = 0;
    holding = false;
}

// The file has no hole below its end when its blocks cover its size rounded up to whole
// blocks; len then needs no more room when it ends within that last block. A file the
// system keeps in its inode, or one that holds fewer blocks, is reserved for as before.
bool blocksCover(const struct stat &seen, std::size_t len) {
    const long long block = seen.st_blksize > 0 ? seen.st_blksize : 4096;
    const long long end = (static_cast<long long>(seen.st_size) + block - 1) / block * block;
    return seen.st_size > 0 && static_cast<long long>(len) <= end &&
           static_cast<long long>(seen.st_blocks) * 512 >= end;
}

// Adds a name to a list of file names (an unfinished commit's, for the operator) unless it
// is there already or the list is full.
void addListed(char (*list)[FILE_NAME_CAP], int *count, const char *name) {
    for (int k = 0; k < *count; ++k)
        if (std::strcmp(list[k], name) == 0) return;
    if (*count < UNFINISHED_LIST_CAP) std::snprintf(list[(*count)++], FILE_NAME_CAP, "%s", name);
}

}  // namespace fileAccessInternal

namespace {

// Reads from the start of an open regular file: a read that returns less than it asked
// for has met the end, so no read is made past it. The hash is of what was read.
readStatus readOpenFile(int fd, char *buf, std::size_t cap, std::size_t *len, bool wholeFile, bool *atEnd) {
    *atEnd = false;
    for (;;) {
        if (*len == cap) {
            if (!wholeFile) return readStatus::ok;
            char extra;
            ssize_t more;
            do more = pread(fd, &extra, 1, static_cast<off_t>(*len));
            while (more < 0 && errno == EINTR);
            if (more < 0) return readStatus::failed;
            *atEnd = more == 0;
            return more > 0 ? readStatus::tooLarge : readStatus::ok;
        }
        ssize_t got = pread(fd, buf + *len, cap - *len, static_cast<off_t>(*len));
        if (got < 0) {
            if (errno == EINTR) continue;
            return readStatus::failed;
        }
        *len += static_cast<std::size_t>(got);
        if (*len < cap) {
            *atEnd = true;
            return readStatus::ok;
        }
    }
}

// Opens a file for a read that holds it: for writing too when the system allows it.
readStatus openToHold(const char *name, int *fd, struct stat *seen, int *writeError) {
    *writeError = 0;
    readStatus opened = openRegular(name, fd, O_RDWR, seen);
    if (opened != readStatus::failed) return opened;
    *writeError = lastFault.error;
    return openRegular(name, fd, O_RDONLY, seen);
}

readStatus readInto(const char *name, char *buf, std::size_t cap, std::size_t *len, bool wholeFile) {
    *len = 0;
    heldFile *h = holding ? findHeld(name) : nullptr;
    if (h != nullptr && h->missing) {
        noteFault(ENOENT, name);
        return readStatus::missing;
    }
    bool hold = h == nullptr && holding && numHeld < MAX_HELD && std::strlen(name) < NAME_CAP;
    int fd = -1;
    if (h != nullptr) {
        fd = h->fd;
    } else if (hold) {
        heldFile &fresh = held[numHeld];
        fresh = heldFile{};
        std::snprintf(fresh.name, NAME_CAP, "%s", name);
        fresh.fd = -1;
        readStatus opened = openToHold(name, &fd, &fresh.seen, &fresh.writeError);
        if (opened == readStatus::missing) {
            fresh.missing = true;
            ++numHeld;
        }
        if (opened != readStatus::ok) return opened;
        fresh.fd = fd;
        h = &held[numHeld++];
    } else if (readStatus opened = openRegular(name, &fd); opened != readStatus::ok) {
        return opened;
    }
    bool atEnd = false;
    readStatus result = readOpenFile(fd, buf, cap, len, wholeFile, &atEnd);
    if (h == nullptr) {
        close(fd);
        return result;
    }
    h->len = static_cast<long long>(*len);
    h->hash = contentHash(buf, *len);
    h->whole = result == readStatus::ok && atEnd;
    return result;
}

}  // namespace

readStatus readWholeFile(const char *name, char *buf, std::size_t cap, std::size_t *len) {
    return readInto(name, buf, cap, len, true);
}

readStatus readFilePrefix(const char *name, char *buf, std::size_t cap, std::size_t *len) {
    return readInto(name, buf, cap, len, false);
}

bool fileIsPresent(const char *name) {
    struct stat st {};
    return lstat(name, &st) == 0;
}

void holdFilesRead() { holding = true; }

bool fileHasOtherNames(const char *name) {
    if (const heldFile *h = holding ? findHeld(name) : nullptr; h != nullptr && !h->missing)
        return h->seen.st_nlink > 1;
    struct stat st {};
    return lstat(name, &st) == 0 && st.st_nlink > 1;
}
