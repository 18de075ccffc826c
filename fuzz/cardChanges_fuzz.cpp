// Fuzzes the reader of the record of card changes, .card-changes: every file it accepts
// numbers its changes from 1 up, in order and below the heading's next number, and is
// written back by the writer as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "archive/cardChanges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    cardChangeFile file;
    int line = 0;
    if (parseCardChanges(text, size, &file, &line) != nullptr) return 0;
    if (file.next < 1) std::abort();
    long long last = 0;
    for (const cardChange &c : file.changes) {
        if (c.sequence <= last || c.sequence >= file.next) std::abort();
        last = c.sequence;
    }
    // An empty file holds no change and writes back as a heading; any other is canonical.
    if (size > 0 && formatCardChanges(file) != std::string(text, size)) std::abort();
    return 0;
}
