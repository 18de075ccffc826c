// Fuzzes the card file reader.
#include <cstddef>
#include <cstdint>

#include "shared/record.h"

// The reader's verdict is dropped: only a crash or sanitizer report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tempData card{};
    (void)parseCardRecord(reinterpret_cast<const char *>(data), size, &card);
    return 0;
}
