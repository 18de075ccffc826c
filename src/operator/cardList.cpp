// The list of cards that `fare-network card --from` issues.
#include "operator/cardList.h"

#include <cctype>

namespace {

// Whether a line is the list's heading: number,balance in any case.
bool isHeading(const std::string &line) {
    const std::string heading = "number,balance";
    if (line.size() != heading.size()) return false;
    for (std::size_t i = 0; i < line.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != heading[i]) return false;
    return true;
}

}  // namespace

const char *parseCardList(const char *text, std::size_t len, std::vector<listedCard> *cards, int *badLine) {
    cards->clear();
    *badLine = 0;
    std::size_t start = 0;
    int line = 0;
    while (start < len) {
        std::size_t end = start;
        while (end < len && text[end] != '\n') ++end;
        std::string content(text + start, end - start);
        start = end + 1;
        ++line;
        if (!content.empty() && content.back() == '\r') content.pop_back();
        if (content.empty() || (line == 1 && isHeading(content))) continue;
        const std::size_t comma = content.find(',');
        // Neither field holds a comma; a carriage return or NUL byte within the line is
        // no text of a list.
        if (comma == 0 || comma == std::string::npos || comma + 1 == content.size() ||
            content.find(',', comma + 1) != std::string::npos ||
            content.find_first_of(std::string("\r\0", 2)) != std::string::npos) {
            *badLine = line;
            cards->clear();
            return "the line is not NUMBER,BALANCE";
        }
        cards->push_back({line, content.substr(0, comma), content.substr(comma + 1)});
    }
    if (cards->empty()) return "the card list holds no card";
    return nullptr;
}
