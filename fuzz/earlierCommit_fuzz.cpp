// Fuzzes the reader of the earlier release's commit record, .commit, on the input as the
// file holds it and again with its last end line's hash made to hold, so that the fuzzing
// reaches past the self-hash. A record that it takes as whole names 1 to MAX_STAGED
// entries, each target by 1 to NAME_CAP - 1 bytes without a line end, and is the very text
// that the earlier releases wrote for those entries, its end line's hash holding; a target
// that the terminal's rule lets it replace is never one of the commit's own files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commitNames.h"
#include "shared/fileAccess.h"
#include "shared/fileAccessInternal.h"
#include "shared/record.h"

using namespace fileAccessInternal;

namespace {

void checkRecord(const char *text, std::size_t len) {
    recordEntry entries[MAX_STAGED];
    int count = parseCommitRecord(text, len, entries);
    if (count == TORN_RECORD || count == DAMAGED_RECORD) return;
    if (count < 1 || count > MAX_STAGED || len > RECORD_CAP || len < 21) std::abort();
    // Written back as the earlier releases wrote it, it is the same record.
    static char again[RECORD_CAP + 256];
    int used = std::snprintf(again, sizeof again, "fare-terminal-commit %d\n", count);
    for (int k = 0; k < count; ++k)
        used += std::snprintf(again + used, sizeof again - static_cast<std::size_t>(used), "%zu %016llx %s\n",
                              entries[k].len, static_cast<unsigned long long>(entries[k].hash), entries[k].target);
    used += std::snprintf(again + used, sizeof again - static_cast<std::size_t>(used), "end %016llx\n",
                          static_cast<unsigned long long>(contentHash(again, static_cast<std::size_t>(used))));
    if (static_cast<std::size_t>(used) != len || std::memcmp(again, text, len) != 0) std::abort();
    for (int k = 0; k < count; ++k) {
        std::size_t nameLen = strnlen(entries[k].target, NAME_CAP);
        if (nameLen == 0 || nameLen >= NAME_CAP || std::strchr(entries[k].target, '\n') != nullptr) std::abort();
        checkCommitName(entries[k].target);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    checkRecord(text, size);
    // The same with the hash of its last end line (or of one put after it) holding.
    if (size > RECORD_CAP) return 0;
    static char fixed[RECORD_CAP + 21];
    std::memcpy(fixed, text, size);
    std::size_t at = size;
    for (std::size_t k = size >= 4 ? size - 4 + 1 : 0; k-- > 0;)
        if (std::memcmp(text + k, "end ", 4) == 0) {
            at = k;
            break;
        }
    std::size_t len = size < at + 21 ? at + 21 : size;
    char line[22];
    std::snprintf(line, sizeof line, "end %016llx\n", static_cast<unsigned long long>(contentHash(text, at)));
    std::memcpy(fixed + at, line, 21);
    checkRecord(fixed, len);
    return 0;
}
