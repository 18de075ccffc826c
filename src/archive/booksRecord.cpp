// What the folder records of its archive runs, and how it is compared.
#include "archive/booksRecord.h"

#include <cstdio>

// Turns archived card changes and retired numbers into the exact text whose digests the network's
// state holds, and checks the folder against those digests. A change is written here by
// formatCardChanges as a one-line file, from which the heading and the last line end are cut, so a
// stored change and a line of the record read alike. readBooksRecord reads the state first,
// because its archived part says what readRetiredNumbers must find. behindTheBooks needs only that
// state and the parsed record of card changes.
std::string changeLineText(const storedChange &c) {
    cardChange line{c.sequence,     c.changedAt, c.kind,   c.hasBefore, c.balanceBefore,
                    c.balanceAfter, c.card,      c.hasTap, c.tapTime,   c.tapValue};
    if (!splitStoredCard(c.kind, &line.card, &line.reason)) line.card = c.card;
    line.adjustedCard = c.adjustedCard;
    cardChangeFile file;
    file.next = c.sequence + 1;
    file.changes.push_back(line);
    const std::string text = formatCardChanges(file);
    const std::size_t from = text.find('\n') + 1;
    return text.substr(from, text.size() - from - 1);
}

unsigned long long changeDigest(const std::string &lineText) { return textDigest(lineText.data(), lineText.size()); }

// Escaping turns a line end inside a number into \x0a, so the line ends in this text only part the
// numbers.
std::string formatRetiredNumbers(const std::vector<std::string> &numbers) {
    std::string text;
    for (const std::string &n : numbers) text += escapeCardName(n) + "\n";
    return text;
}

const char *readRetiredNumbers(const booksArchived &record, std::vector<std::string> *numbers) {
    numbers->clear();
    char text[STAGED_TEXT_CAP];
    std::size_t len = 0;
    switch (readWholeFile(RETIRED_NUMBERS_FILE, text, sizeof text, &len)) {
        // A missing file goes on as empty text, so it passes only when the digest and the count
        // expected are those of no numbers.
        case readStatus::missing: len = 0; break;
        case readStatus::ok: break;
        case readStatus::notRegular: return "the file of retired numbers archived is not a regular file";
        case readStatus::tooLarge: return "the file of retired numbers archived is damaged";
        case readStatus::failed: return "the file of retired numbers archived cannot be read";
    }
    const long long expected = record.recorded != 0 ? record.retirements : 0;
    const unsigned long long digest = record.recorded != 0 ? record.retirementsDigest : textDigest("", 0);
    // The digest covers the raw bytes and is compared before the lines are split, so other text is
    // refused before its numbers are taken.
    if (textDigest(text, len) != digest)
        return "the file of retired numbers archived is not the one the network's state file records";
    std::size_t from = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] != '\n') continue;
        std::string card;
        if (!unescapeCardName(std::string(text + from, i - from), &card))
            return "the file of retired numbers archived is damaged";
        numbers->push_back(card);
        from = i + 1;
    }
    // Text after the last line end leaves from short of len, so an unfinished last line is refused
    // as well as a wrong count.
    if (from != len || static_cast<long long>(numbers->size()) != expected)
        return "the file of retired numbers archived is not the one the network's state file records";
    return nullptr;
}

const char *readBooksRecord(booksRecord *record, std::string *where) {
    *record = booksRecord{};
    *where = NETWORK_STATE_FILE;
    if (const char *problem = readNetworkState(&record->state)) return problem;
    *where = RETIRED_NUMBERS_FILE;
    return readRetiredNumbers(record->state.archived, &record->retired);
}

std::string behindTheBooks(const networkState &state, const cardChangeFile &changes) {
    const booksArchived &a = state.archived;
    // With changes archived up to 40, a next number of 41 is in order, while 40 or 1 would give an
    // archived number again.
    if (a.recorded == 0 || a.lastChange == 0 || changes.next > a.lastChange) return "";
    char words[200];
    std::snprintf(words, sizeof words,
                  "the record of card changes goes on from change %lld, but the network archived changes up to %lld: "
                  "it was removed or set back",
                  changes.next, a.lastChange);
    return words;
}
