// The commit's log: its slots ".fare-log-N" and its state ".fare-state", the checkpoint,
// and the replay that completes a commit after a run was stopped or the power went. The
// steps below are taken by commitStagedFiles and the cases told apart by recoverFolder,
// both in fileAccessCommit.cpp.
//
// THE COMMIT. Every commit goes through a log of sixteen hidden files in the folder,
// ".fare-log-0" to ".fare-log-15", laid out once (by the first commit in a folder, which
// is init's) and then only overwritten in place, and a small state file ".fare-state"
// that says which records of the log this boot has applied. A commit numbered s goes
// like this, under the folder lock:
//   1. each target is opened, and its old length and hash read (a target that the run
//      read under the lock, holdFilesRead, as that read found it, through the descriptor
//      the read opened); a target that grows past the blocks it holds has its new length
//      reserved on the disk (fallocate, keeping the size), so that writing it later
//      cannot fail for want of space;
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
#include "shared/fileAccess.h"
#include "shared/fileAccessInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace fileAccessInternal;

namespace {

// Each slot is laid out this long: room for a tap's record, overwritten in place. A longer
// record (a new network, say) makes its slot grow, before the commit point.
constexpr std::size_t SLOT_LAYOUT_BYTES = 16384;
constexpr std::size_t END_LINE_BYTES = 21;  // "end ", sixteen hex digits, the line end

constexpr const char *RECORD_MAGIC = "fare-log-record ";

}  // namespace

namespace fileAccessInternal {

logState logNow;
int stateFd = -1;
targetNameRule nameRule = nullptr;
char recordBuf[LOG_RECORD_CAP];
replayPlan plan;

int logSlots() {
#ifdef FARE_TEST_HOOKS
    // Test builds only: a shorter log, so that a test reaches a checkpoint in a few taps.
    if (const char *slots = std::getenv("FARE_TEST_LOG_SLOTS")) {
        int n = std::atoi(slots);
        if (n >= 2 && n <= MAX_LOG_SLOTS) return n;
    }
#endif
    return MAX_LOG_SLOTS;
}

namespace {

// A name of the log's: the prefix and k, 0 to 99, as "%d" writes it (by hand: every commit
// names several).
void numberedName(const char *prefix, int k, char *out, std::size_t cap) {
    char text[NAME_CAP];
    std::size_t n = std::strlen(prefix);
    std::memcpy(text, prefix, n);
    if (k >= 10) text[n++] = static_cast<char>('0' + k / 10 % 10);
    text[n++] = static_cast<char>('0' + k % 10);
    text[n] = '\0';
    if (cap == 0) return;
    if (n >= cap) n = cap - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

void slotName(int k, char *out, std::size_t cap) { numberedName(".fare-log-", k, out, cap); }
void newFileName(int k, char *out, std::size_t cap) { numberedName(".fare-new-", k, out, cap); }

// The kernel's boot id, or "" when it cannot be read (then no state is ever taken as this
// boot's, and every run replays the log).
void readBootId(char *out) {
    out[0] = '\0';
    const char *given = nullptr;
#ifdef FARE_TEST_HOOKS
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

namespace {

// The record's fields as printf's %llu, %lld, %zu and %016llx write them, by hand: the
// record is written by every tap, and printf would be a good part of a tap's instructions.
char *putDecimal(char *at, long long value) { return std::to_chars(at, at + 24, value).ptr; }
char *putUnsigned(char *at, unsigned long long value) { return std::to_chars(at, at + 24, value).ptr; }
char *putHex16(char *at, std::uint64_t value) {
    constexpr const char *DIGITS = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        at[i] = DIGITS[value & 0xf];
        value >>= 4;
    }
    return at + 16;
}
char *putText(char *at, const char *text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(at, text, n);
    return at + n;
}

}  // namespace

// The record's text for the staged files, into recordBuf: its head, one line for each
// file, the new contents and the hash of all before it. LOG_RECORD_CAP holds every field
// of MAX_STAGED files of STAGED_TEXT_CAP bytes.
std::size_t formatLogRecord(seqNumber seq, seqNumber checkpoint, const long long *oldLen,
                            const std::uint64_t *oldHash) {
    char *at = putText(recordBuf, RECORD_MAGIC);
    at = putUnsigned(at, seq);
    *at++ = ' ';
    at = putUnsigned(at, checkpoint);
    *at++ = ' ';
    at = putDecimal(at, numStaged);
    *at++ = '\n';
    for (int k = 0; k < numStaged; ++k) {
        at = putUnsigned(at, staged[k].len);
        *at++ = ' ';
        at = putHex16(at, contentHash(staged[k].data, staged[k].len));
        *at++ = ' ';
        at = putDecimal(at, oldLen[k]);
        *at++ = ' ';
        at = putHex16(at, oldHash[k]);
        *at++ = ' ';
        at = putText(at, staged[k].name);
        *at++ = '\n';
    }
    for (int k = 0; k < numStaged; ++k) {
        std::memcpy(at, staged[k].data, staged[k].len);
        at += staged[k].len;
    }
    const std::uint64_t whole = contentHash(recordBuf, static_cast<std::size_t>(at - recordBuf));
    at = putText(at, "end ");
    at = putHex16(at, whole);
    *at++ = '\n';
    return static_cast<std::size_t>(at - recordBuf);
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
    // Whether every line is laid out exactly as formatLogRecord writes it: sscanf also takes
    // a sign, a space too many or a hash of fewer digits, and a whole record with such a
    // line is one that no run wrote.
    char expected[64 + NAME_CAP + 100];
    int made = std::snprintf(expected, sizeof expected, "%llu %llu %d\n", rec->seq, rec->checkpoint, rec->count);
    bool asWritten = made == used && std::memcmp(head + magic, expected, static_cast<std::size_t>(used)) == 0;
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
        made = std::snprintf(expected, sizeof expected, "%zu %016llx %lld %016llx %s\n", e.len, hash, e.oldLen, oldHash,
                             e.name);
        std::size_t lineLen = static_cast<std::size_t>(nl - (head + at)) + 1;
        asWritten =
            asWritten && static_cast<std::size_t>(made) == lineLen && std::memcmp(head + at, expected, lineLen) == 0;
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
    std::snprintf(expected, sizeof expected, "end %016llx\n", selfHash);
    if (!asWritten || std::memcmp(endLine, expected, END_LINE_BYTES) != 0) return slotContent::damaged;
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

}  // namespace fileAccessInternal

namespace {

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

}  // namespace

namespace fileAccessInternal {

std::size_t formatState(const logState &st, char *out) {
    // As "fare-state boot %s last %llu applied %llu checkpoint %llu hash %016llx" would
    // write it, by hand: every run reads the state and every commit writes it twice.
    char *at = putText(out, "fare-state boot ");
    at = putText(at, st.boot[0] != '\0' ? st.boot : "-");
    at = putText(at, " last ");
    at = putUnsigned(at, st.last);
    at = putText(at, " applied ");
    at = putUnsigned(at, st.applied);
    at = putText(at, " checkpoint ");
    at = putUnsigned(at, st.checkpoint);
    const std::uint64_t hash = contentHash(out, static_cast<std::size_t>(at - out));
    at = putText(at, " hash ");
    at = putHex16(at, hash);
    const auto used = static_cast<std::size_t>(at - out);
    // Always the same length, so that it is overwritten in place and never shrinks.
    std::memset(out + used, ' ', STATE_BYTES - 1 - used);
    out[STATE_BYTES - 1] = '\n';
    return STATE_BYTES;
}

namespace {

// Reads the word of a state after its label: up to the next space, at most cap - 1 bytes.
bool stateWord(const char *&at, const char *end, const char *label, char *out, std::size_t cap) {
    const std::size_t n = std::strlen(label);
    if (static_cast<std::size_t>(end - at) < n || std::memcmp(at, label, n) != 0) return false;
    at += n;
    std::size_t k = 0;
    while (at < end && *at != ' ') {
        if (k + 1 == cap) return false;
        out[k++] = *at++;
    }
    out[k] = '\0';
    return k > 0;
}

bool stateNumber(const char *&at, const char *end, const char *label, unsigned long long *value) {
    char digits[24];
    if (!stateWord(at, end, label, digits, sizeof digits)) return false;
    const std::from_chars_result got = std::from_chars(digits, digits + std::strlen(digits), *value);
    return got.ec == std::errc{} && *got.ptr == '\0';
}

}  // namespace

bool parseState(const char *text, std::size_t len, logState *st) {
    if (len != STATE_BYTES) return false;
    *st = logState{};
    const char *at = text;
    const char *end = text + len;
    char boot[BOOT_ID_CAP + 2];
    if (!stateWord(at, end, "fare-state boot ", boot, sizeof boot) || std::strlen(boot) > BOOT_ID_CAP ||
        !stateNumber(at, end, " last ", &st->last) || !stateNumber(at, end, " applied ", &st->applied) ||
        !stateNumber(at, end, " checkpoint ", &st->checkpoint) || st->applied > st->last || st->checkpoint > st->last)
        return false;
    // A boot id as readBootId keeps it: printable ASCII without spaces.
    for (const char *c = boot; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) >= 0x7f || static_cast<unsigned char>(*c) <= ' ') return false;
    std::memcpy(st->boot, boot, std::strlen(boot) + 1);
    if (std::strcmp(st->boot, "-") == 0) st->boot[0] = '\0';
    // Every number, the hash of what stands before it and the padding after it exactly as
    // formatState writes them: the state is whole only then.
    char again[STATE_BYTES];
    return formatState(*st, again) == STATE_BYTES && std::memcmp(again, text, STATE_BYTES) == 0;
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

void removeNewFiles() {
    char name[NAME_CAP];
    for (int k = 0; k < MAX_STAGED; ++k) {
        newFileName(k, name, sizeof name);
        unlink(name);
    }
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

}  // namespace fileAccessInternal

namespace {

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
    // A file put back whose record found it in place: no record says that it was created,
    // so no checkpoint would flush its name.
    bool putBack = false;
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
            putBack = putBack || (e.oldLen >= 0 && !fileIsPresent(e.name));
            if (!writeTarget(e.name, recordBuf + e.offset, e.len)) return lockStatus::unfinishedCommit;
            plan.targets[t].needed = false;
        }
    }
    if (putBack && !flushFolder()) return noteFault(errno, "."), lockStatus::unfinishedCommit;
    return lockStatus::ok;
}

}  // namespace

namespace fileAccessInternal {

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
        slotContent content = readSlot(static_cast<int>(s % static_cast<seqNumber>(slots)), &rec);
        // A slot that cannot be read may hold a record whose files need their flush.
        if (content == slotContent::failed) return false;
        if (content != slotContent::whole || rec.seq != s) continue;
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
    // The files are flushed a group at a time: the writeback of every file of the group is
    // started first, so that the disk takes their data together and each flush after it
    // has little left to wait for (a card list creates some two hundred files between two
    // checkpoints).
    constexpr int GROUP = 32;
    int fds[GROUP];
    int fileOf[GROUP];
    auto closeAll = [&](int opened) {
        for (int g = 0; g < opened; ++g) close(fds[g]);
    };
    for (int first = 0; first < count; first += GROUP) {
        int opened = 0;
        for (int f = first; f < count && f < first + GROUP; ++f) {
            std::size_t ignored = 0;
            if (files[f].latest != overwritten && stagedContent(files[f].name, &ignored) != nullptr) {
                // Its content stays in the log, but the record that created it may go, and no
                // later record says that it was created: its name is flushed with the folder.
                folderToo = folderToo || files[f].created;
                continue;
            }
            int fd = -1;
            readStatus status = openRegular(files[f].name, &fd);
            // A file that cannot be opened for an I/O error is still one of the log's.
            if (status == readStatus::failed) return closeAll(opened), false;
            if (status != readStatus::ok) continue;  // no longer a file of the log's
            fds[opened] = fd;
            fileOf[opened++] = f;
        }
        // Starting the writeback is a hint: a failure of it leaves the flush below to do it all.
        for (int g = 0; g < opened; ++g) (void)sync_file_range(fds[g], 0, 0, SYNC_FILE_RANGE_WRITE);
        for (int g = 0; g < opened; ++g) {
            if (fdatasync(fds[g]) != 0) {
                noteFault(errno, files[fileOf[g]].name);
                return closeAll(opened), false;
            }
            folderToo = folderToo || files[fileOf[g]].created;
        }
        closeAll(opened);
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

}  // namespace fileAccessInternal
