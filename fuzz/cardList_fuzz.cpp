// Fuzzes the reader of the list of cards that card --from issues: every card it takes
// has two fields with no comma, carriage return, newline or NUL byte and no blank at
// either end, on lines that only grow; the list written back one card a line, after a blank first line (so that no
// card is read as the heading), gives the same cards; and a byte-order mark put before a list that has none changes
// nothing of what is read, the cards, their lines or the line at fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "operator/cardList.h"

namespace {

bool sameCards(const std::vector<listedCard> &a, const std::vector<listedCard> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].line != b[i].line || a[i].number != b[i].number || a[i].balance != b[i].balance) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<listedCard> cards;
    int badLine = 0;
    const char *problem = parseCardList(text.data(), text.size(), &cards, &badLine);
    if (text.rfind("\xef\xbb\xbf", 0) != 0) {
        const std::string marked = "\xef\xbb\xbf" + text;
        std::vector<listedCard> markedCards;
        int markedLine = 0;
        const char *markedProblem = parseCardList(marked.data(), marked.size(), &markedCards, &markedLine);
        if ((markedProblem == nullptr) != (problem == nullptr) ||
            (problem != nullptr && std::string(problem) != markedProblem) || markedLine != badLine ||
            !sameCards(markedCards, cards))
            std::abort();
    }
    if (problem != nullptr) {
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
