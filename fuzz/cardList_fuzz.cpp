// Fuzzes the reader of the list of cards that card --from issues: every card it takes
// has two fields with no comma, carriage return, newline or NUL byte and no blank at
// either end, on lines that only grow; and the list written back one card a line, after a blank first line (so that no
// card is read as the heading), gives the same cards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "operator/cardList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<listedCard> cards;
    int badLine = 0;
    if (parseCardList(reinterpret_cast<const char *>(data), size, &cards, &badLine) != nullptr) {
        if (badLine < 0 || !cards.empty()) std::abort();
        return 0;
    }
    if (cards.empty() || badLine != 0) std::abort();
    std::string again = "\n";
    int line = 0;
    for (const listedCard &c : cards) {
        const std::string noText(",\r\n\0", 4);
        if (c.line <= line || c.number.empty() || c.balance.empty() ||
            c.number.find_first_of(noText) != std::string::npos ||
            c.balance.find_first_of(noText) != std::string::npos ||
            std::string(" \t").find_first_of(std::string{c.number.front(), c.number.back(), c.balance.front(),
                                                         c.balance.back()}) != std::string::npos)
            std::abort();
        line = c.line;
        again += c.number + "," + c.balance + "\n";
    }
    std::vector<listedCard> read;
    if (parseCardList(again.data(), again.size(), &read, &badLine) != nullptr || read.size() != cards.size())
        std::abort();
    for (std::size_t i = 0; i < read.size(); ++i)
        if (read[i].line != static_cast<int>(i) + 2 || read[i].number != cards[i].number ||
            read[i].balance != cards[i].balance)
            std::abort();
    return 0;
}
