// The text of the record of card changes, and reading it from the folder.
#include "archive/cardChanges.h"

#include "archive/booksRecord.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shared/cardFiles.h"
#include "shared/fileAccess.h"

namespace {

// Writes the record of card changes as text, reads it back strictly, and adds new lines to it
// through the folder's commit. Formatting and parsing mirror each other: names and reasons are
// escaped so that blanks can part the fields, and the parser refuses other spellings of a number
// or a byte. commitCardChangesAt reads the whole record, compares it with the network's state,
// numbers the new changes from the heading, notes each card's last tap and stages the full text
// again. The caller stages its card files beforehand, since the tap is read from them and the one
// commit writes them together with the lines.
constexpr const char *HEADER = "fare-card-changes next ";

// A byte that stands for itself in the file: printable ASCII but the backslash.
bool keptAsIs(unsigned char c) { return c > 0x20 && c < 0x7f && c != '\\'; }

// Only lower-case digits count, as escapeCardName writes them; \x0A is refused where \x0a is read.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Splits a line at single blanks.
std::vector<std::string> fieldsOf(const std::string &line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = line.find(' ', start);
        // Two blanks in a row give an empty field, which the parsers of the fields refuse. At the
        // last field blank is npos, and the length then reaches to the end of the text.
        fields.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos) return fields;
        start = blank + 1;
    }
}

// A whole decimal number with no sign and no leading zero, within long long.
bool parseCount(const std::string &text, long long *value) {
    if (text.empty() || text[0] < '1' || text[0] > '9') return false;
    // from_chars stops at the first character that is no digit and reports overflow as an error,
    // so both the error and the end are tested: "12a" stops before the a and is refused.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

// A balance as "%d" writes it.
bool parseBalance(const std::string &text, int *value) {
    // Refuses the spellings that "%d" never gives, such as "-0", "007" and "-05", while a plain
    // "0" passes. A balance therefore has one text, and a line read and written again stays the
    // same.
    if (text.empty() || text == "-0" || (text.size() > 1 && text[0] == '0') || text.rfind("-0", 0) == 0) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

// The field of a card's last tap, "tap=<time>:<value>", each a balance's decimal.
constexpr const char *TAP_FIELD = "tap=";

bool parseTap(const std::string &text, cardChange *c) {
    std::size_t colon = text.find(':');
    // Once the prefix matches, the colon found lies behind it, because "tap=" holds none; the
    // length colon - from below cannot wrap around.
    if (text.rfind(TAP_FIELD, 0) != 0 || colon == std::string::npos) return false;
    const std::size_t from = std::strlen(TAP_FIELD);
    // "tap=500:-3" gives time 500 and value -3. hasTap becomes true only if both halves are read.
    c->hasTap = parseBalance(text.substr(from, colon - from), &c->tapTime) &&
                parseBalance(text.substr(colon + 1), &c->tapValue);
    return c->hasTap;
}

bool digitsAt(const std::string &text, std::initializer_list<std::size_t> places) {
    for (std::size_t i : places)
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool isDay(const std::string &text) {
    // The length is tested first, so the fixed places exist when they are looked at.
    return text.size() == 10 && text[4] == '-' && text[7] == '-' && digitsAt(text, {0, 1, 2, 3, 5, 6, 8, 9});
}

bool isClockTime(const std::string &text) {
    return text.size() == 8 && text[2] == ':' && text[5] == ':' && digitsAt(text, {0, 1, 3, 4, 6, 7});
}

}  // namespace

bool isCardChangeKind(std::string_view kind) {
    for (const char *known : CARD_CHANGE_KINDS)
        if (kind == known) return true;
    return false;
}

std::string storedCardText(const std::string &card, const std::string &kind, const std::string &reason) {
    return kind == "correct" ? card + " " + reason : card;
}

bool splitStoredCard(const std::string &kind, std::string *card, std::string *reason) {
    reason->clear();
    if (kind != "correct") return true;
    // The cut is at the first blank, so a reason may hold blanks itself: "1234 paid twice" gives
    // the card 1234 and the reason "paid twice".
    const std::size_t blank = card->find(' ');
    // A text without a number or without a reason is refused before the card is changed, so the
    // caller still has it whole.
    if (blank == std::string::npos || blank == 0 || blank + 1 == card->size()) return false;
    *reason = card->substr(blank + 1);
    card->resize(blank);
    return true;
}

storedChange storedChangeOf(const cardChange &c) {
    // The fields follow the order of storedChange's members. A correction's reason goes in only as
    // part of the card text, from which splitStoredCard gets it back.
    return storedChange{c.sequence,
                        storedCardText(c.card, c.kind, c.reason),
                        c.kind,
                        c.hasBefore,
                        c.balanceBefore,
                        c.balanceAfter,
                        cardChangeAmount(c),
                        c.changedAt,
                        c.hasTap,
                        c.tapTime,
                        c.tapValue,
                        0,
                        c.adjustedCard};
}

long long cardChangeAmount(const cardChange &change) {
    // The first balance is widened before the subtraction, since the difference of two ints may
    // not fit an int. From 30 to 50 the amount is 20; with no balance before it is 50.
    return static_cast<long long>(change.balanceAfter) - (change.hasBefore ? change.balanceBefore : 0);
}

std::string escapeCardName(const std::string &card) {
    std::string text;
    for (char c : card) {
        // Without the unsigned byte, a char above 0x7f could be negative and print as more than
        // two hex digits.
        unsigned char byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            text += c;
        } else {
            // Room for the backslash, the x, two digits and the closing zero. "A 1" becomes
            // "A\x201".
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

bool unescapeText(const std::string &text, std::string *card, std::size_t cap) {
    card->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keptAsIs(c)) {
            *card += text[i];
            continue;
        }
        // Each escape stands for one byte that could not stand for itself.
        if (c != '\\' || i + 3 >= text.size() || text[i + 1] != 'x') return false;
        int high = hexValue(text[i + 2]), low = hexValue(text[i + 3]);
        if (high < 0 || low < 0) return false;
        unsigned char byte = static_cast<unsigned char>(high * 16 + low);
        // A zero byte is refused, and so is an escape of a byte that stands for itself: \x41 would
        // be a second spelling of A, and one name could then have two texts.
        if (byte == 0 || keptAsIs(byte)) return false;
        *card += static_cast<char>(byte);
        // Together with the loop's own step this passes the four characters of the escape.
        i += 3;
    }
    // The cap counts the bytes after unescaping, so a name made of escapes may take up to four
    // times as many characters in the file.
    return !card->empty() && card->size() <= cap;
}

bool unescapeCardName(const std::string &text, std::string *card) {
    return unescapeText(text, card, static_cast<std::size_t>(CARD_NAME_LENGTH));
}

std::string formatRetiredMarker(const std::string &at) { return at + "\n"; }

bool parseRetiredMarker(const char *text, std::size_t len, std::string *at) {
    const std::string all(text, len);
    // The day takes 10 characters, the blank 1, the time 8 and the line end 1, which makes 20. The
    // length is tested first because the places 10 and 19 are read next.
    if (all.size() != 20 || all[10] != ' ' || all[19] != '\n' || !isDay(all.substr(0, 10)) ||
        !isClockTime(all.substr(11, 8)))
        return false;
    *at = all.substr(0, 19);
    return true;
}

std::string formatCardChanges(const cardChangeFile &file) {
    std::string text = HEADER + std::to_string(file.next) + "\n";
    for (const cardChange &c : file.changes) {
        // The order of the fields is the one parseCardChanges reads by index. A missing balance
        // before is "-", which keeps it apart from a balance of 0.
        text += std::to_string(c.sequence) + " " + c.changedAt + " " + c.kind + " " +
                (c.hasBefore ? std::to_string(c.balanceBefore) : std::string("-")) + " " +
                std::to_string(c.balanceAfter) + " ";
        // An adjustment of one card's books names the card before its reason, as a correction.
        if (c.kind == "adjust" && !c.adjustedCard.empty()) text += escapeCardName(c.adjustedCard) + " ";
        text += escapeCardName(c.card);
        if (c.kind == "correct") {
            text += " ";
            text += escapeCardName(c.reason);
        }
        // The tap comes last and only when there is one, so the parser can tell its presence from
        // the number of fields.
        if (c.hasTap) {
            text += " ";
            text += TAP_FIELD;
            text += std::to_string(c.tapTime) + ":" + std::to_string(c.tapValue);
        }
        text += "\n";
    }
    return text;
}

const char *parseCardChanges(const char *text, std::size_t len, cardChangeFile *file, int *badLine) {
    *file = cardChangeFile{};
    *badLine = 0;
    std::string all(text, len);
    if (all.empty()) return nullptr;  // an empty file holds no change
    if (all.back() != '\n') {
        *badLine = static_cast<int>(std::count(all.begin(), all.end(), '\n')) + 1;
        return "the record of card changes ends in the middle of a line";
    }
    std::size_t start = 0;
    int line = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        std::string content = all.substr(start, end - start);
        start = end + 1;
        *badLine = ++line;
        if (line == 1) {
            // The heading must come first because the sequence of each later line is checked
            // against the next number it gives.
            if (content.rfind(HEADER, 0) != 0 || !parseCount(content.substr(std::strlen(HEADER)), &file->next))
                return "the record of card changes does not begin with its heading";
            continue;
        }
        std::vector<std::string> f = fieldsOf(content);
        cardChange c{};
        const bool ofCard = f.size() > 3 && f[3] != "adjust" && f[3] != "opening";
        // A correction carries its reason after the card number; an adjustment of one card's
        // books its card before its reason, and one of the books as a whole its reason alone.
        const bool ofCardBooks = f.size() == 8 && f[3] == "adjust";
        // A line has 7 fields, or 8 with a reason after a card or a card before a reason; a tap
        // adds one more. A topup of 8 fields thus ends in a tap, a correct of 9 has reason and
        // tap, and an adjust of 8 has a card and a reason, as an adjust takes no tap.
        const std::size_t fields = f.size() > 3 && (f[3] == "correct" || ofCardBooks) ? 8 : 7;
        // The test of the field count stands first: what passes it has at least 7 fields, so the
        // indexes after it exist.
        if ((f.size() != fields && (f.size() != fields + 1 || !ofCard || !parseTap(f[fields], &c))) ||
            !parseCount(f[0], &c.sequence) || !isDay(f[1]) || !isClockTime(f[2]) || !isCardChangeKind(f[3]) ||
            (f[4] != "-" && !parseBalance(f[4], &c.balanceBefore)) || !parseBalance(f[5], &c.balanceAfter))
            return "the record of card changes holds a line that is not a card change";
        // An adjustment's reason and an opening's text go into c.card, with the longer cap of a
        // reason; the card of an adjustment of one card's books goes into adjustedCard.
        const bool textsRead = ofCardBooks ? unescapeCardName(f[6], &c.adjustedCard) &&
                                                 unescapeText(f[7], &c.card, ADJUSTMENT_REASON_LENGTH)
                               : f[3] == "adjust" || f[3] == "opening"
                                   ? unescapeText(f[6], &c.card, ADJUSTMENT_REASON_LENGTH)
                                   : unescapeCardName(f[6], &c.card) &&
                                         (fields != 8 || unescapeText(f[7], &c.reason, ADJUSTMENT_REASON_LENGTH));
        if (!textsRead) return "the record of card changes holds a line that is not a card change";
        // Sequence numbers only grow, and the heading's is the next one to be given.
        if (c.sequence >= file->next || (!file->changes.empty() && c.sequence <= file->changes.back().sequence))
            return "the record of card changes holds a change out of sequence";
        c.changedAt = f[1] + " " + f[2];
        c.kind = f[3];
        c.hasBefore = f[4] != "-";
        file->changes.push_back(c);
    }
    if (line == 0) return nullptr;
    *badLine = 0;
    return nullptr;
}

void noteCardTap(cardChange *change) {
    // Cleared first, so that each early return below leaves the change without a tap.
    change->hasTap = false;
    // These two kinds hold a reason in card, which names no card file.
    if (change->kind == "adjust" || change->kind == "opening") return;
    std::size_t len = 0;
    tempData card{};
    // The staged content goes before the file in the folder, since the commit that carries this
    // change has yet to write it. Staged content that is no card record ends the search; the older
    // file is not taken in its place.
    if (const char *staged = stagedContent(change->card.c_str(), &len)) {
        if (!parseCardRecord(staged, len, &card)) return;
    } else {
        // The card file as the terminal and check read it.
        cardFile entry;
        if (cardNameProblem(change->card.c_str()) != nullptr || !readCardFile(change->card, false, &entry) ||
            entry.what != cardFile::state::card)
            return;
        card = entry.card;
    }
    change->hasTap = true;
    change->tapTime = card.lastTimeInfo_t;
    change->tapValue = card.terminalInfoFromCard_t;
}

const char *readCardChanges(cardChangeFile *file, std::string *where) {
    char text[STAGED_TEXT_CAP];
    std::size_t len = 0;
    *file = cardChangeFile{};
    *where = CARD_CHANGES_FILE;
    switch (readWholeFile(CARD_CHANGES_FILE, text, sizeof text, &len)) {
        // The file was set to its defaults above, so a missing record holds no change and goes on
        // from 1.
        case readStatus::missing: return nullptr;
        case readStatus::ok: break;
        case readStatus::tooLarge: return "the record of card changes is larger than one commit may write";
        case readStatus::notRegular: return "the record of card changes is not a regular file";
        case readStatus::failed: return "the record of card changes cannot be read";
    }
    int line = 0;
    const char *problem = parseCardChanges(text, len, file, &line);
    // parseCardChanges leaves the number of the refused line in line, which is added to the file's
    // name for the message.
    if (problem != nullptr && line > 0) *where += " line " + std::to_string(line);
    return problem;
}

cardChangeCommit commitCardChanges(const std::vector<newCardChange> &changes) {
    std::tm now{};
    if (!localTimeNow(&now)) throw archiveFailure{"the clock cannot be read", "local time"};
    // The clock is read once for the whole batch, so its lines all carry the same moment.
    return commitCardChangesAt(changes, formatDateTime(now));
}

namespace {

// Books that record a change run: a state file that does not mark them so yet (one
// written before the mark existed) is marked in the change's commit, where that has room;
// a full batch of card --from leaves it to the next commit. A state file that cannot be
// read (null) is left as it is, for the commands that read it to refuse.
void stageBooksOpened(const networkState *read) {
    std::size_t staged = 0;
    // A state file already staged is left as the caller made it, and with no place free in the
    // batch the mark is left out without stopping the change.
    if (stagedContent(NETWORK_STATE_FILE, &staged) != nullptr || stagedFileCount() >= MAX_STAGED) return;
    if (read == nullptr || read->booksOpened != 0) return;
    // The mark is set on a copy; the caller's state stays as it was read.
    networkState state = *read;
    state.booksOpened = 1;
    char text[NETWORK_STATE_TEXT_CAP];
    const std::size_t len = formatNetworkState(state, text, sizeof text);
    if (!stageFile(NETWORK_STATE_FILE, text, len))
        throw archiveFailure{"too much to write at once", NETWORK_STATE_FILE};
}

}  // namespace

cardChangeCommit commitCardChangesAt(const std::vector<newCardChange> &changes, const std::string &changedAt) {
    cardChangeFile file;
    std::string where;
    if (const char *problem = readCardChanges(&file, &where)) throw archiveFailure{problem, where};
    // A record of card changes behind what the network archived would give its numbers again.
    networkState state{};
    // A state that cannot be read does not stop the change here: the comparison with the books is
    // passed over, and stageBooksOpened gets null and stages nothing.
    const bool stateRead = readNetworkState(&state) == nullptr;
    if (stateRead)
        if (const std::string behind = behindTheBooks(state, file); !behind.empty())
            throw archiveFailure{behind, CARD_CHANGES_FILE, failureHint::rejoinBooks};
    for (const newCardChange &c : changes) {
        // Each change takes the heading's next number, which then moves on by one: from 41, two
        // changes become 41 and 42 and the heading says 43. The parser needs this order, as it
        // refuses a number that does not grow or that reaches the heading's.
        cardChange change{file.next,      changedAt, c.kind, c.hasBefore, c.hasBefore ? c.balanceBefore : 0,
                          c.balanceAfter, c.card};
        change.reason = c.reason;
        change.adjustedCard = c.adjustedCard;
        // Called once kind and card are set, which it reads, and before the commit, while the new
        // card files are still staged.
        noteCardTap(&change);
        file.changes.push_back(change);
        ++file.next;
    }
    // The size of the new text is compared with the cap before it is staged, so a full record is
    // reported with none of the new lines staged or written.
    std::string text = formatCardChanges(file);
    // The file is written whole by one commit, so it may grow only as far as one commit
    // may write a file.
    if (text.size() > STAGED_TEXT_CAP) return cardChangeCommit::recordFull;
    if (!stageFile(CARD_CHANGES_FILE, text.data(), text.size()))
        throw archiveFailure{"too much to write at once", CARD_CHANGES_FILE};
    // Staged before the commit below, so that the mark and the first line it stands for are
    // written together.
    stageBooksOpened(stateRead ? &state : nullptr);
    // A null return means the files are written; otherwise the returned text goes into the
    // exception as the place of the failure.
    if (const char *failed = commitStagedFiles()) throw archiveFailure{"cannot write the network's files", failed};
    return cardChangeCommit::written;
}

cardChangeCommit commitCardChange(const std::string &card, const char *kind, const int *balanceBefore,
                                  int balanceAfter) {
    // No balance before is passed on as hasBefore false with 0 in its place, so the null pointer
    // is never followed.
    return commitCardChanges(
        {{card, kind, balanceBefore != nullptr, balanceBefore != nullptr ? *balanceBefore : 0, balanceAfter}});
}

long long lastArchivedChange(const cardChangeFile &changes) {
    long long first = changes.next;
    for (const cardChange &c : changes.changes) first = std::min(first, c.sequence);
    return std::max(first - 1, 0LL);
}
