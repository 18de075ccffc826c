// Fuzzes the console input of the start-up dialogue.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "terminal/sub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    // Both readers share this stream, so the terminal number is read from wherever the card
    // number's reader stopped.
    std::FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (in == nullptr) return 0;
    const char *where = nullptr;
    const char *cardProblem = readCardNumber(in, &where);
    // Checked before the verdict, because cardName must keep within its length even when the card
    // number is refused.
    if (std::strlen(cardName) > CARD_NAME_LENGTH) std::abort();
    if (cardProblem == nullptr && (cardName[0] == '\0' || cardNameProblem(cardName) != nullptr)) std::abort();
    const char *terminalProblem = readTerminalNumber(in, &where);
    if (terminalProblem == nullptr && findTerminal(option) == nullptr) std::abort();
    std::fclose(in);
    return 0;
}
