// Fuzzes the reader of terminal info and enable files: one leading integer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shared/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    int value = 0;
    if (!parseLeadingInt(reinterpret_cast<const char *>(data), size, &value)) return 0;
    // What was read is what "%d" writes back, up to white space, sign and leading zeros.
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", value);
    int again = 0;
    if (!parseLeadingInt(text, static_cast<std::size_t>(n), &again) || again != value) std::abort();
    return 0;
}
