// The operator's tool's look at the slots of the commit's log, their repair, and what the
// log tells a reader that reads the folder without its lock. They stand in a unit of their own, apart from the log that
// every tap writes: the slots amiss are a std::vector of std::string, and a program takes a whole unit from a static
// library, so the terminal, which uses neither, would otherwise need the C++ library's
// runtime, which the loader then maps and links at every tap.
#include "shared/fileAccessFolder.h"
#include "shared/fileAccessInternal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

using namespace fileAccessInternal;

bool findLogSlotsAmiss(std::vector<std::pair<std::string, bool>> *amiss) {
    amiss->clear();
    struct stat st {};
    if (lstat(STATE_FILE, &st) != 0) return errno == ENOENT || (noteFault(errno, STATE_FILE), false);
    char name[NAME_CAP];
    for (int k = 0; k < logSlots(); ++k) {
        slotName(k, name, sizeof name);
        if (lstat(name, &st) == 0) {
            if (!S_ISREG(st.st_mode)) amiss->emplace_back(name, false);
        } else if (errno == ENOENT) {
            amiss->emplace_back(name, true);
        } else {
            return noteFault(errno, name), false;
        }
    }
    return true;
}

bool layOutMissingLogSlots(int *laidOut) {
    std::vector<std::pair<std::string, bool>> amiss;
    *laidOut = 0;
    if (!findLogSlotsAmiss(&amiss)) return false;
    if (amiss.empty()) return true;
    if (!layOutLog(false)) return false;
    for (const auto &slot : amiss) *laidOut += slot.second ? 1 : 0;
    return true;
}

bool readCommitMark(commitMark *mark) {
    *mark = commitMark{};
    int fd = -1;
    struct stat st {};
    const readStatus opened = openRegular(STATE_FILE, &fd, O_RDONLY, &st);
    if (opened == readStatus::missing) return true;  // no commit was made here yet
    if (opened != readStatus::ok) return false;
    char text[STATE_BYTES + 1];
    ssize_t got;
    do got = pread(fd, text, sizeof text, 0);
    while (got < 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    if (got < 0) return noteFault(error, STATE_FILE), false;
    logState state{};
    // Under the lock a run has settled the folder: the last commit is applied.
    if (!parseState(text, static_cast<std::size_t>(got), &state) || state.applied != state.last)
        return noteFault(0, STATE_FILE), false;
    *mark = commitMark{true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                       state.last};
    return true;
}

commitsBetween filesCommittedBetween(const commitMark &since, const commitMark &now, std::vector<std::string> *names) {
    names->clear();
    if (!now.laidOut) return since.laidOut ? commitsBetween::beyondLog : commitsBetween::listed;
    // A log laid out since the first mark numbers its commits from 1.
    const seqNumber from = since.laidOut ? since.last : 0;
    if (since.laidOut && (since.device != now.device || since.inode != now.inode)) return commitsBetween::beyondLog;
    const auto slots = static_cast<seqNumber>(logSlots());
    if (now.last < from || now.last - from > slots) return commitsBetween::beyondLog;
    // A slot is read as far as its record can reach; a tap's record is a few hundred bytes.
    static char buf[LOG_RECORD_CAP];
    for (seqNumber seq = from + 1; seq <= now.last; ++seq) {
        char name[NAME_CAP];
        slotName(static_cast<int>(seq % slots), name, sizeof name);
        std::size_t len = 0;
        switch (readFilePrefix(name, buf, sizeof buf, &len)) {
            case readStatus::ok: break;
            case readStatus::failed: return commitsBetween::failed;
            default: return commitsBetween::beyondLog;
        }
        logRecord record{};
        // A later commit has taken the slot, or it holds no record of this commit.
        if (parseLogRecord(buf, len, &record) != slotContent::whole || record.seq != seq)
            return commitsBetween::beyondLog;
        for (int e = 0; e < record.count; ++e) names->emplace_back(record.entries[e].name);
    }
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return commitsBetween::listed;
}
