// Fuzzes the ledger reader, and that every ledger it accepts is written back as the
// same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static paymentData table[MAX_LENGTH];
    static paymentData again[MAX_LENGTH];
    int count = 0, line = 0;
    if (parseLedger(reinterpret_cast<const char *>(data), size, table, &count, &line) != ledgerProblem::none) return 0;
    if (count < 0 || count > MAX_LENGTH) std::abort();
    static char text[LEDGER_TEXT_CAP];
    std::size_t len = formatLedger(table, count, text, sizeof text);
    int count2 = 0;
    if (parseLedger(text, len, again, &count2, &line) != ledgerProblem::none || count2 != count ||
        std::memcmp(table, again, sizeof(paymentData) * static_cast<std::size_t>(count)) != 0)
        std::abort();
    return 0;
}
