// Fuzzes the reader of the commit's state file, .fare-state, on the input as the file holds
// it and again with its hash made to hold, so that the fuzzing reaches past the hash. A
// state that it accepts has applied and checkpoint at most last, a boot id as the kernel's
// is kept (at most BOOT_ID_CAP bytes of printable ASCII without spaces), and the writer's
// own formatState writes it back as the same STATE_BYTES bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/fileAccessInternal.h"

using namespace fileAccessInternal;

namespace {

void checkState(const char *text, std::size_t len) {
    logState st{};
    if (!parseState(text, len, &st)) return;
    if (st.applied > st.last || st.checkpoint > st.last || len != STATE_BYTES) std::abort();
    std::size_t bootLen = strnlen(st.boot, sizeof st.boot);
    if (bootLen > BOOT_ID_CAP) std::abort();
    for (std::size_t k = 0; k < bootLen; ++k)
        if (st.boot[k] <= ' ' || st.boot[k] >= 0x7f) std::abort();
    char again[STATE_BYTES];
    if (formatState(st, again) != STATE_BYTES || std::memcmp(again, text, STATE_BYTES) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    checkState(text, size);
    // The same with the hash after its first " hash " holding.
    if (size != STATE_BYTES) return 0;
    char fixed[STATE_BYTES + 1];
    std::memcpy(fixed, text, size);
    fixed[size] = '\0';
    const char *hashAt = static_cast<const char *>(memmem(fixed, size, " hash ", 6));
    if (hashAt == nullptr) return 0;
    auto prefix = static_cast<std::size_t>(hashAt - fixed);
    if (prefix + 6 + 16 > size) return 0;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(contentHash(fixed, prefix)));
    std::memcpy(fixed + prefix + 6, digits, 16);
    checkState(fixed, size);
    return 0;
}
