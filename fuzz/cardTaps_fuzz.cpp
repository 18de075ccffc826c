// Fuzzes the reader of the record of the card taps, and that every record it accepts is
// written back byte for byte: its one writer writes exactly what it reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static cardTapData table[MAX_LENGTH];
    int count = 0, line = 0;
    const char *text = reinterpret_cast<const char *>(data);
    if (parseCardTaps(text, size, table, &count, &line) != ledgerProblem::none) return 0;
    if (count < 0 || count > MAX_LENGTH) std::abort();
    for (int i = 0; i < count; ++i)
        if (table[i].line < 1 || table[i].line > MAX_LENGTH || (i > 0 && table[i].line <= table[i - 1].line) ||
            cardNameProblem(table[i].card) != nullptr)
            std::abort();
    static char again[CARD_TAPS_TEXT_CAP];
    const std::size_t len = formatCardTaps(table, count, again, sizeof again);
    if (len != size || std::memcmp(again, text, len) != 0) std::abort();
    return 0;
}
