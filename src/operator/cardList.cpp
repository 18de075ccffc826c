// The list of cards that `fare-network card --from` issues.
#include "operator/cardList.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Takes the blanks (spaces and tabs) off both ends of a field.
std::string trimmed(const std::string &field) {
    const std::size_t first = field.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return field.substr(first, field.find_last_not_of(" \t") - first + 1);
}

// The fields of a line, split at its commas as a spreadsheet writes them: each field
// without the blanks around it, and one in double quotes ("5004") what stands between
// them. False for a quote that is not closed, one within quotes, a comma within them, or
// anything but blanks after a closing quote: neither a card number nor a balance holds
// a quote or a comma.
bool splitFields(const std::string &line, std::vector<std::string> *fields) {
    fields->clear();
    for (std::size_t at = 0;;) {
        const std::size_t comma = std::min(line.find(',', at), line.size());
        std::string field = trimmed(line.substr(at, comma - at));
        if (!field.empty() && field[0] == '"') {
            if (field.size() < 2 || field.back() != '"' || field.find('"', 1) != field.size() - 1) return false;
            field = trimmed(field.substr(1, field.size() - 2));
        }
        fields->push_back(field);
        if (comma == line.size()) return true;
        at = comma + 1;
    }
}

// Whether a line's fields are the list's heading: number,balance in any case.
bool isHeading(const std::vector<std::string> &fields) {
    if (fields.size() != 2) return false;
    for (std::size_t f = 0; f < 2; ++f) {
        const std::string heading = f == 0 ? "number" : "balance";
        if (fields[f].size() != heading.size()) return false;
        for (std::size_t i = 0; i < heading.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(fields[f][i])) != heading[i]) return false;
    }
    return true;
}

}  // namespace

const char *parseCardList(const char *text, std::size_t len, std::vector<listedCard> *cards, int *badLine) {
    cards->clear();
    *badLine = 0;
    // A spreadsheet's UTF-8 export begins with a byte-order mark: no text of the list.
    std::size_t start = len >= 3 && std::memcmp(text, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
    int line = 0;
    std::vector<std::string> fields;
    while (start < len) {
        std::size_t end = start;
        while (end < len && text[end] != '\n') ++end;
        std::string content(text + start, end - start);
        start = end + 1;
        ++line;
        if (!content.empty() && content.back() == '\r') content.pop_back();
        if (content.find_first_not_of(" \t") == std::string::npos) continue;
        // Two fields, neither of them empty; a carriage return or NUL byte within the line
        // is no text of a list.
        const bool split =
            content.find_first_of(std::string("\r\0", 2)) == std::string::npos && splitFields(content, &fields);
        if (split && line == 1 && isHeading(fields)) continue;
        if (!split || fields.size() != 2 || fields[0].empty() || fields[1].empty()) {
            *badLine = line;
            cards->clear();
            return "the line is not NUMBER,BALANCE";
        }
        cards->push_back({line, fields[0], fields[1]});
    }
    if (cards->empty()) return "the card list holds no card";
    return nullptr;
}
