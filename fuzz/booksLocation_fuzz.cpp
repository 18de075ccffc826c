// Fuzzes the reader of the record of where the books are kept, .fare-books: a location it
// accepts is of the store the line names, and the writer writes it back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    std::string location;
    if (!parseBooksLocation(text, size, &location)) return 0;
    if (location.empty() || formatBooksLocation(location) != std::string(text, size)) std::abort();
    return 0;
}
