// The list of cards that `fare-network card --from` issues.
#include "operator/cardList.h"

#include <algorithm>
#include <cctype>

namespace {

// The fields of a line, split at its commas as a spreadsheet writes them: each field
// with the blanks (spaces and tabs) around it taken off, and one in double quotes taken
// as what stands between them, a doubled quote read as one ("5004", "a""b"). False when
// a quote is not closed or something other than blanks follows a closing quote.
bool splitFields(const std::string &line, std::vector<std::string> *fields) {
    fields->clear();
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::string field;
        if (at < line.size() && line[at] == '"') {
            for (++at;; ++at) {
                if (at == line.size()) return false;
                if (line[at] != '"') {
                    field += line[at];
                } else if (at + 1 < line.size() && line[at + 1] == '"') {
                    field += '"';
                    ++at;
                } else {
                    break;
                }
            }
            ++at;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            if (at < line.size() && line[at] != ',') return false;
        } else {
            const std::size_t comma = std::min(line.find(',', at), line.size());
            field = line.substr(at, comma - at);
            while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
            at = comma;
        }
        fields->push_back(field);
        if (at == line.size()) return true;
        ++at;  // the comma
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
    std::size_t start = 0;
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
        const bool split = content.find_first_of(std::string("\r\0", 2)) == std::string::npos &&
                           splitFields(content, &fields);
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
