// Fuzzes the reader of the marker of a retired card number, .fare-retired-NUMBER: every
// text it accepts is a moment of the shape the record of card changes writes, and is
// written back by the writer as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/cardChanges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    std::string at;
    if (!parseRetiredMarker(text, size, &at)) return 0;
    if (at.size() != 19 || formatRetiredMarker(at) != std::string(text, size)) std::abort();
    return 0;
}
