// Fuzzes the reader of the records in the commit's log, .fare-log-N, on the input as a slot
// holds it and again with its end line's hash made to hold, so that the fuzzing reaches
// past the self-hash. A record that it takes as whole is one that a commit could have
// written: every file fits what staging accepts (MAX_STAGED files, names below NAME_CAP,
// contents of STAGED_TEXT_CAP bytes at most, each name once), each content lies inside the
// slot and has its hash, the checkpoint is below the number, and the writer's own
// formatLogRecord writes the same bytes from what was read. A name that the terminal's rule
// lets a record write is never one of the commit's own files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commitNames.h"
#include "shared/fileAccess.h"
#include "shared/fileAccessInternal.h"
#include "shared/record.h"

using namespace fileAccessInternal;

namespace {

void checkRecord(const char *buf, std::size_t len) {
    static logRecord rec;
    rec = logRecord{};
    slotContent content = parseLogRecord(buf, len, &rec);
    if (content != slotContent::whole && content != slotContent::none && content != slotContent::damaged) std::abort();
    if (content != slotContent::whole) return;
    if (rec.count < 1 || rec.count > MAX_STAGED || rec.checkpoint >= rec.seq) std::abort();
    dropStagedFiles();
    long long oldLen[MAX_STAGED];
    std::uint64_t oldHash[MAX_STAGED];
    for (int k = 0; k < rec.count; ++k) {
        const logEntry &e = rec.entries[k];
        std::size_t nameLen = strnlen(e.name, NAME_CAP);
        if (nameLen == 0 || nameLen >= NAME_CAP || std::strchr(e.name, '\n') != nullptr) std::abort();
        if (e.len > STAGED_TEXT_CAP || e.offset > len || len - e.offset < e.len || e.oldLen < -1) std::abort();
        if (contentHash(buf + e.offset, e.len) != e.hash) std::abort();
        checkCommitName(e.name);
        // Staging refuses a name twice only by replacing it: the count shows it.
        if (!stageFile(e.name, buf + e.offset, e.len) || stagedFileCount() != k + 1) std::abort();
        oldLen[k] = e.oldLen;
        oldHash[k] = e.oldHash;
    }
    std::size_t again = formatLogRecord(rec.seq, rec.checkpoint, oldLen, oldHash);
    if (again > len || std::memcmp(recordBuf, buf, again) != 0) std::abort();
    dropStagedFiles();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A slot is read this far from its start.
    if (size > LOG_RECORD_CAP) size = LOG_RECORD_CAP;
    const char *text = reinterpret_cast<const char *>(data);
    checkRecord(text, size);
    // The same with the hash of its last end line (or of an end line put after it) holding.
    std::vector<char> fixed(text, text + size);
    std::size_t at = size;
    for (std::size_t k = size >= 4 ? size - 4 + 1 : 0; k-- > 0;)
        if (std::memcmp(text + k, "end ", 4) == 0) {
            at = k;
            break;
        }
    if (fixed.size() < at + 21) fixed.resize(at + 21);
    char line[22];
    std::snprintf(line, sizeof line, "end %016llx\n", static_cast<unsigned long long>(contentHash(text, at)));
    std::memcpy(fixed.data() + at, line, 21);
    checkRecord(fixed.data(), fixed.size() < LOG_RECORD_CAP ? fixed.size() : LOG_RECORD_CAP);
    return 0;
}
