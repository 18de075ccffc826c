// The records of the network folder and the names of its files, for the terminal and
// for fare-network alike.
#include "shared/record.h"

#include <sys/random.h>
#include <cerrno>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "shared/fileAccess.h"

// Turns the text of the network folder's files into structs and back, and decides which names may
// stand in that folder. The read functions load a whole file into a buffer and hand it to the
// matching parser; a missing file counts as empty, not as a fault. The format functions write the
// form that the parsers accept, so a change to one side needs the same change to the other. The
// order of this table also fixes the order of the card-tap counts in the state file, and the
// parser insists on that order.
const terminalFiles TERMINALS[NUM_TERMINALS] = {
    {5001, "terminalInfo_5001.txt", BUS_MODE_LEDGER, "paymentData_5001.txt", ".card-taps-5001"},
    {7001, "terminalInfo_7001.txt", METRO_MODE_LEDGER, "paymentData_7001.txt", ".card-taps-7001"},
    {7002, "terminalInfo_7002.txt", METRO_MODE_LEDGER, "paymentData_7002.txt", ".card-taps-7002"},
    {7003, "terminalInfo_7003.txt", METRO_MODE_LEDGER, "paymentData_7003.txt", ".card-taps-7003"},
    {7004, "terminalInfo_7004.txt", METRO_MODE_LEDGER, "paymentData_7004.txt", ".card-taps-7004"},
    {7005, "terminalInfo_7005.txt", METRO_MODE_LEDGER, "paymentData_7005.txt", ".card-taps-7005"},
};

const char *ledgerProblemText(ledgerProblem problem) {
    switch (problem) {
        case ledgerProblem::none: break;
        case ledgerProblem::tooManyRecords: return "ledger holds more than 100 records";
        case ledgerProblem::notARecord: return "ledger holds a line that is not a record";
        case ledgerProblem::textAfterRecord: return "ledger has text after a record";
        case ledgerProblem::tooLarge: return "ledger file is too large to be a ledger";
        case ledgerProblem::notRegular: return "ledger is not a regular file";
        case ledgerProblem::unreadable: return "ledger file cannot be read";
    }
    return nullptr;
}

// Skips blanks, then takes an optional sign and digits, and stops at the first character that is
// no digit: "12ab" gives 12 with *pos at the 'a'. On failure *pos and *value keep their old
// values.
bool scanInt(const char *text, std::size_t len, std::size_t *pos, int *value) {
    std::size_t p = *pos;
    while (p < len && isScanSpace(text[p])) ++p;
    bool negative = false;
    if (p < len && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    if (p >= len || !isScanDigit(text[p])) return false;
    // The negative limit is one larger, so "-2147483648" reads and "2147483648" does not. Testing
    // after each digit also ends a long run of digits well before the long long could overflow.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    do {
        magnitude = magnitude * 10 + (text[p++] - '0');
        if (magnitude > limit) return false;
    } while (p < len && isScanDigit(text[p]));
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    *pos = p;
    return true;
}

// Blanks may stand before a field but not before its comma: "1, 2,3,4,5" reads and "1 ,2,3,4,5"
// does not. On failure *pos stays put, though out may already hold some of the fields.
bool scanRecord(const char *text, std::size_t len, std::size_t *pos, int out[5]) {
    std::size_t p = *pos;
    for (int i = 0; i < 5; ++i) {
        if (!scanInt(text, len, &p, &out[i])) return false;
        if (i < 4) {
            if (p >= len || text[p] != ',') return false;
            ++p;
        }
    }
    *pos = p;
    return true;
}

// Text after the number is ignored, so success does not mean that the whole text was a number.
bool parseLeadingInt(const char *text, std::size_t len, int *value) {
    std::size_t pos = 0;
    return scanInt(text, len, &pos, value);
}

// Only the first four characters count, so "50010123" gives 5001. from_chars leaves number alone
// when it finds no digits, which makes the result 0.
int terminalNumberOf(const char *valueText) {
    std::size_t n = std::strlen(valueText);
    if (n > 4) n = 4;
    int number = 0;
    std::from_chars(valueText, valueText + n, number);
    return number;
}

namespace {

// Writes v as "%d" does; returns the end of the digits.
char *putInt(char *out, int v) { return std::to_chars(out, out + 11, v).ptr; }

}  // namespace

// Undoes value = terminal * COUNTER_LIMIT + counter: for terminal 5001, a value of 5001 *
// COUNTER_LIMIT + 7 gives 7. A value outside the terminal's own span gives -1. The arithmetic is
// in long long because the product may not fit an int.
int tapCounterOf(int terminal, int value) {
    long long counter = static_cast<long long>(value) - static_cast<long long>(terminal) * COUNTER_LIMIT;
    return counter < 0 || counter >= COUNTER_LIMIT ? -1 : static_cast<int>(counter);
}

// The caller provides VALUE_TEXT_CAP characters; the returned length leaves out the closing null.
std::size_t formatTerminalInfoValue(long long value, char *out) {
    int n = std::snprintf(out, VALUE_TEXT_CAP, "%lld", value);
    return static_cast<std::size_t>(n);
}

// Writes no closing null; the caller goes by the returned length. The longest record takes 59
// characters: five numbers of up to 11 and four commas.
std::size_t formatRecord(int a, int b, int c, int d, int e, char *out) {
    char *p = putInt(out, a);
    for (int v : {b, c, d, e}) {
        *p++ = ',';
        p = putInt(p, v);
    }
    return static_cast<std::size_t>(p - out);
}

// Reads the first record and ignores what follows it; *card changes only on success.
bool parseCardRecord(const char *text, std::size_t len, tempData *card) {
    int v[5];
    std::size_t pos = 0;
    if (!scanRecord(text, len, &pos, v)) return false;
    *card = tempData{v[0], v[1], v[2], v[3], v[4]};
    return true;
}

namespace {

// A record as the programs write it: five decimals, each an optional minus and at most ten
// digits, split by commas, with no blank. Anything else (a plus, blanks, more digits, a
// value past an int) is left to scanRecord, which reads it alike where it reads it at all.
bool scanPlainRecord(const char *text, std::size_t len, std::size_t *pos, int out[5]) {
    // The scan moves its own pointer and sets *pos only at the end, so after a failure parseLedger
    // can scan the same record again with scanRecord.
    const char *p = text + *pos;
    const char *const end = text + len;
    for (int i = 0; i < 5; ++i) {
        const bool negative = p < end && *p == '-';
        if (negative) ++p;
        const char *const first = p;
        // Ten digits at most are taken, so magnitude stays below 10^10 and needs no overflow test
        // in the loop.
        const char *const last = end - p > 10 ? p + 10 : end;
        long long magnitude = 0;
        // The subtraction is unsigned, so a character below '0' wraps to a huge number and the one
        // comparison with 10 rejects both sides: ',' is 44, and 44 - 48 becomes 4294967292.
        for (unsigned digit; p < last && (digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - 48u) < 10;
             ++p)
            magnitude = magnitude * 10 + digit;
        // A digit still waiting here means that the number has more than ten. It may yet be valid,
        // as "00000000001" is, so this scan gives up and scanRecord decides.
        if (p == first || (p < end && isScanDigit(*p)) ||
            magnitude > (negative ? -static_cast<long long>(INT_MIN) : INT_MAX))
            return false;
        out[i] = static_cast<int>(negative ? -magnitude : magnitude);
        if (i < 4) {
            if (p >= end || *p != ',') return false;
            ++p;
        }
    }
    *pos = static_cast<std::size_t>(p - text);
    return true;
}

}  // namespace

// Fills table, which must have room for MAX_LENGTH records, and leaves in *count how many were
// read before any problem. *badLine has a meaning only when a problem is returned: after a good
// ledger it still holds the line of the last record.
ledgerProblem parseLedger(const char *text, std::size_t len, paymentData *table, int *count, int *badLine) {
    *count = 0;
    *badLine = 0;
    std::size_t pos = 0;
    int line = 1;
    for (;;) {
        // Blank lines are allowed anywhere between records, but they count, so that *badLine
        // matches what an editor shows.
        while (pos < len && isScanSpace(text[pos])) {
            if (text[pos] == '\n') ++line;
            ++pos;
        }
        // The end is tested before the limit, so a full ledger followed by nothing but blanks is
        // still good.
        if (pos == len) return ledgerProblem::none;
        *badLine = line;
        // Once the table is full, any further text gives this problem, whether or not it is a
        // record.
        if (*count == MAX_LENGTH) return ledgerProblem::tooManyRecords;
        int v[5];
        if (!scanPlainRecord(text, len, &pos, v)) {
            // Blanks, line ends among them, may stand before each field.
            std::size_t start = pos;
            if (!scanRecord(text, len, &pos, v)) return ledgerProblem::notARecord;
            for (std::size_t i = start; i < pos; ++i)
                if (text[i] == '\n') ++line;
        }
        table[*count] = paymentData{v[0], v[1], v[2], v[3], v[4]};
        ++*count;
        // Nothing but blanks may follow a record on its line.
        while (pos < len && isScanSpace(text[pos]) && text[pos] != '\n') ++pos;
        if (pos < len && text[pos] != '\n') {
            *badLine = line;
            return ledgerProblem::textAfterRecord;
        }
    }
}

// A missing file gives an empty ledger and no problem. When the file itself is at fault, *badLine
// stays 0, since no line is to blame. The buffer is static and shared by all calls, so two threads
// must not be in here at once.
ledgerProblem readLedger(const char *fileName, paymentData *table, int *count, int *badLine) {
    static char text[65536];
    std::size_t len = 0;
    *count = 0;
    *badLine = 0;
    switch (readWholeFile(fileName, text, sizeof text, &len)) {
        case readStatus::missing: return ledgerProblem::none;
        case readStatus::ok: return parseLedger(text, len, table, count, badLine);
        case readStatus::tooLarge: return ledgerProblem::tooLarge;
        case readStatus::notRegular: return ledgerProblem::notRegular;
        case readStatus::failed: break;
    }
    return ledgerProblem::unreadable;
}

// Writes whole records, each with its line end, and no closing null; the returned length is the
// only mark of the end.
std::size_t formatLedger(const paymentData *table, int count, char *out, std::size_t cap) {
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
        // With the line end a record takes up to 60 characters, and RECORD_TEXT_CAP has to cover
        // that: the test then keeps used within cap, and the unsigned subtraction cannot wrap.
        if (cap - used < RECORD_TEXT_CAP) break;  // cannot happen within MAX_LENGTH records
        const paymentData &r = table[i];
        used += formatRecord(r.lastTimeInfo_P, r.mot_P, r.inOut_P, r.payment, r.terminalInfo, out + used);
        out[used++] = '\n';
    }
    return used;
}

// parseCardTaps reports every malformed line as notARecord, so textAfterRecord needs no text of
// its own here.
const char *cardTapsProblemText(ledgerProblem problem) {
    switch (problem) {
        case ledgerProblem::none: break;
        case ledgerProblem::tooManyRecords: return "record of the card taps holds more than 100 lines";
        case ledgerProblem::notARecord:
        case ledgerProblem::textAfterRecord: return "record of the card taps holds a line that is not a card tap";
        case ledgerProblem::tooLarge: return "record of the card taps is too large to be one";
        case ledgerProblem::notRegular: return "record of the card taps is not a regular file";
        case ledgerProblem::unreadable: return "record of the card taps cannot be read";
    }
    return nullptr;
}

namespace {

// A number of a line of the record, decimal: an optional minus and digits, ended by a comma.
bool scanTapField(const char *text, std::size_t end, std::size_t *pos, int *value) {
    std::size_t p = *pos;
    bool negative = p < end && text[p] == '-';
    if (negative) ++p;
    long long magnitude = 0;
    std::size_t digits = 0;
    // Eleven digits are more than any int has, and few enough for the long long. A twelfth digit
    // stands where the comma must be and fails the next test.
    while (p < end && isScanDigit(text[p]) && digits < 11) {
        magnitude = magnitude * 10 + (text[p++] - '0');
        ++digits;
    }
    if (digits == 0 || p >= end || text[p] != ',') return false;
    // Decimal as the writer writes it: no leading zero, no "-0".
    const std::size_t first = *pos + (negative ? 1 : 0);
    // "0" passes, while "007" and "-0" fail. Each value thus has one spelling, and a line that was
    // read is written back by formatCardTaps byte for byte.
    if (text[first] == '0' && (digits > 1 || negative)) return false;
    if (negative ? -magnitude < INT_MIN : magnitude > INT_MAX) return false;
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    *pos = p + 1;
    return true;
}

}  // namespace

// Stricter than parseLedger: no blank lines, no spare blanks, and a line end on the last line too,
// so a record cut short is noticed. On a problem *count holds the good lines before it, and the
// entry at table[*count] may be half filled.
ledgerProblem parseCardTaps(const char *text, std::size_t len, cardTapData *table, int *count, int *badLine) {
    *count = 0;
    *badLine = 0;
    std::size_t pos = 0;
    for (int line = 1; pos < len; ++line) {
        *badLine = line;
        if (*count == MAX_LENGTH) return ledgerProblem::tooManyRecords;
        const char *nl = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
        if (nl == nullptr) return ledgerProblem::notARecord;  // a line ends with its line end
        const std::size_t end = static_cast<std::size_t>(nl - text);
        cardTapData &r = table[*count];
        // Each field is scanned only as far as this line's end, so a short line cannot borrow
        // numbers from the next. What is left after the third comma is the card, even if it holds
        // commas: "12,300,4700,ab,c" gives the card "ab,c".
        if (!scanTapField(text, end, &pos, &r.line) || !scanTapField(text, end, &pos, &r.payment) ||
            !scanTapField(text, end, &pos, &r.balance))
            return ledgerProblem::notARecord;
        const std::size_t cardLength = end - pos;
        if (cardLength == 0 || cardLength > CARD_NAME_LENGTH) return ledgerProblem::notARecord;
        std::memcpy(r.card, text + pos, cardLength);
        r.card[cardLength] = '\0';
        // A null byte inside the card must be looked for first, because cardNameProblem stops at
        // the first null and would judge only the part before it.
        if (std::memchr(r.card, '\0', cardLength) != nullptr || cardNameProblem(r.card) != nullptr)
            return ledgerProblem::notARecord;
        // Line numbers must rise strictly, so none can occur twice; gaps are allowed. After 3, a 5
        // is accepted and another 3 is not.
        if (r.line < 1 || r.line > MAX_LENGTH || (*count > 0 && r.line <= table[*count - 1].line))
            return ledgerProblem::notARecord;
        ++*count;
        pos = end + 1;
    }
    *badLine = 0;
    return ledgerProblem::none;
}

// As with readLedger, a missing file means no card taps, and *badLine stays 0 when the file itself
// cannot be used.
ledgerProblem readCardTaps(const char *fileName, cardTapData *table, int *count, int *badLine) {
    char text[CARD_TAPS_TEXT_CAP];
    std::size_t len = 0;
    *count = 0;
    *badLine = 0;
    switch (readWholeFile(fileName, text, sizeof text, &len)) {
        case readStatus::missing: return ledgerProblem::none;
        case readStatus::ok: return parseCardTaps(text, len, table, count, badLine);
        case readStatus::tooLarge: return ledgerProblem::tooLarge;
        case readStatus::notRegular: return ledgerProblem::notRegular;
        case readStatus::failed: break;
    }
    return ledgerProblem::unreadable;
}

std::size_t formatCardTaps(const cardTapData *table, int count, char *out, std::size_t cap) {
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
        if (cap - used < CARD_TAP_TEXT_CAP) break;  // cannot happen within MAX_LENGTH records
        const cardTapData &r = table[i];
        // An int takes at most 11 characters, a minus and ten digits, and to_chars adds no null,
        // so 12 are enough and its error code need not be tested.
        char number[3][12];
        const int n[3] = {r.line, r.payment, r.balance};
        for (int k = 0; k < 3; ++k) {
            const std::to_chars_result done = std::to_chars(number[k], number[k] + sizeof number[k], n[k]);
            const std::size_t length = static_cast<std::size_t>(done.ptr - number[k]);
            std::memcpy(out + used, number[k], length);
            used += length;
            out[used++] = ',';
        }
        const std::size_t cardLength = std::strlen(r.card);
        std::memcpy(out + used, r.card, cardLength);
        used += cardLength;
        out[used++] = '\n';
    }
    return used;
}

// Gives null for a number that is not in the table, so a caller must test the result before using
// it.
const terminalFiles *findTerminal(int number) {
    for (const terminalFiles &t : TERMINALS)
        if (t.number == number) return &t;
    return nullptr;
}

// Returns null for a usable name, else the reason for refusing it. isNetworkFileName takes any
// name that passes here as a file of the folder, so these rules also keep a card from naming a
// path or another file there.
const char *cardNameProblem(const char *name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > CARD_NAME_LENGTH) return "card number must have 1 to 19 characters";
    for (std::size_t i = 0; i < length; ++i) {
        // The dialogue reads the card number as one word, so it never holds white space;
        // a control character could not be told from damage in a commit record.
        if (isScanSpace(name[i])) return "card number may not hold white space";
        // Without the cast, bytes above 0x7f would be negative where char is signed and would
        // count as control characters. As it stands they are accepted.
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f)
            return "card number may not hold control characters";
    }
    if (std::strchr(name, '/') != nullptr) return "card number may not contain /";
    // The card-tap files begin with a dot, so this keeps cards apart from them; it also rules out
    // "." and "..".
    if (name[0] == '.') return "card number may not begin with a dot";
    // The two prefixes are matched by their 13 and 12 characters, so every name that begins with
    // one is refused, not just those of the terminals in the table.
    if (std::strcmp(name, ENABLE_FILE) == 0 || std::strncmp(name, "terminalInfo_", 13) == 0 ||
        std::strncmp(name, "paymentData_", 12) == 0)
        return "card number names one of the terminal's own files";
    return nullptr;
}

// These rules are for new numbers only. A name such as "A+1" still passes cardNameProblem, so a
// card that already bears it can be read; tightening that function instead would shut such cards
// out.
const char *newCardNameProblem(const char *name) {
    if (const char *problem = cardNameProblem(name)) return problem;
    // Plain characters only, so that a new card's number reads the same on every console
    // and in every shell, and never looks like an option.
    if (name[0] == '-') return "a new card number may not begin with -";
    for (const char *c = name; *c != '\0'; ++c)
        if (!isScanDigit(*c) && !(*c >= 'A' && *c <= 'Z') && !(*c >= 'a' && *c <= 'z') && *c != '-' && *c != '_')
            return "a new card number may hold only the letters A-Z and a-z, digits, - and _";
    return nullptr;
}

// False means that prefix, card and closing null do not fit in cap, and out is then untouched. The
// card itself is not checked here.
bool retiredMarkerName(const char *card, char *out, std::size_t cap) {
    const std::size_t prefix = std::strlen(RETIRED_MARKER_PREFIX), length = std::strlen(card);
    if (prefix + length + 1 > cap) return false;
    std::memcpy(out, RETIRED_MARKER_PREFIX, prefix);
    // The extra character copied is the card's closing null.
    std::memcpy(out + prefix, card, length + 1);
    return true;
}

// What follows the prefix must itself be a valid card name, so the bare prefix is no marker: it
// leaves an empty name.
bool isRetiredMarkerName(const char *name) {
    const std::size_t prefix = std::strlen(RETIRED_MARKER_PREFIX);
    return std::strncmp(name, RETIRED_MARKER_PREFIX, prefix) == 0 && cardNameProblem(name + prefix) == nullptr;
}

// Judges the name alone, not whether such a file exists. The fixed names are tested one by one
// because the card rule at the end refuses several of them, such as the terminalInfo_ files and
// the card-tap files with their leading dot.
bool isNetworkFileName(const char *name) {
    if (isRetiredMarkerName(name) || std::strcmp(name, ENABLE_FILE) == 0 || std::strcmp(name, BUS_MODE_LEDGER) == 0 ||
        std::strcmp(name, METRO_MODE_LEDGER) == 0 || std::strcmp(name, CARD_CHANGES_FILE) == 0 ||
        std::strcmp(name, NETWORK_STATE_FILE) == 0 || std::strcmp(name, BOOKS_LOCATION_FILE) == 0 ||
        std::strcmp(name, RETIRED_NUMBERS_FILE) == 0 || std::strcmp(name, BOOKS_MOVED_FILE) == 0)
        return true;
    for (const terminalFiles &t : TERMINALS)
        if (std::strcmp(name, t.infoFile) == 0 || std::strcmp(name, t.terminalLedger) == 0 ||
            std::strcmp(name, t.cardTaps) == 0)
            return true;
    return cardNameProblem(name) == nullptr;
}

// Makes a name printable: a line end becomes \x0a. The result is cut to fit cap, possibly in the
// middle of an escape, and the return value is the length written, not the length needed.
std::size_t escapeName(const char *name, std::size_t length, char *out, std::size_t cap) {
    static const char HEX[] = "0123456789abcdef";
    std::size_t n = 0;
    auto put = [&](char c) {
        // One place is kept for the closing null. Written as n + 1 < cap, the test also holds for
        // a cap of 0, where cap - 1 would wrap.
        if (n + 1 < cap) out[n++] = c;
    };
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Doubling the backslash keeps a name that really contains the four characters \x0a
        // distinct from one with a line end.
        if (c == '\\') {
            put('\\');
            put('\\');
        } else if (c >= 0x20 && c < 0x7f) {
            put(static_cast<char>(c));
        } else {
            put('\\');
            put('x');
            put(HEX[c >> 4]);
            put(HEX[c & 0xf]);
        }
    }
    if (cap > 0) out[n] = '\0';
    return n;
}

// One terminal's info file is enough, so a folder that holds only some of them counts as laid out.
bool networkIsLaidOut() {
    for (const terminalFiles &t : TERMINALS)
        if (fileIsPresent(t.infoFile)) return true;
    return false;
}

// The decimal digits are month, day, hour, minute and second, two each: 1231235959 is 31 December,
// 23:59:59. *out is filled even when the result is false, so the parts count only after true.
bool unpackTime(int packed, packedParts *out, packedRule rule) {
    *out =
        packedParts{packed / 100000000, packed / 1000000 % 100, packed / 10000 % 100, packed / 100 % 100, packed % 100};
    const packedParts &t = *out;
    // Once packed is above 0 no part can be negative, so hour, minute and second need only an
    // upper bound. A second of 60 passes here as a leap second.
    if (packed <= 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 60)
        return false;
    // With the ranges rule 31 February passes; the stricter check goes on to refuse it, and a
    // second of 60 as well.
    if (rule == packedRule::ranges) return true;
    // February has 29 days because the packed time carries no year to tell a leap year by.
    static constexpr int DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return t.day <= DAYS[t.month - 1] && t.second <= 59;
}

bool localTimeNow(std::tm *local) {
    *local = std::tm{};
#ifdef FARE_TEST_HOOKS
    // Test builds only: FARE_TEST_NOW ("YYYY-MM-DD hh:mm:ss", local time) freezes the
    // clock of a whole run, since libfaketime cannot be preloaded into the sanitizer
    // builds. The shipped build has no such seam.
    if (const char *frozen = std::getenv("FARE_TEST_NOW")) {
        // All six numbers must be read; otherwise the real clock is used, and localtime_r
        // overwrites whatever was filled in.
        if (std::sscanf(frozen, "%d-%d-%d %d:%d:%d", &local->tm_year, &local->tm_mon, &local->tm_mday, &local->tm_hour,
                        &local->tm_min, &local->tm_sec) == 6) {
            // A std::tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124 and 2.
            local->tm_year -= 1900;
            local->tm_mon -= 1;
            return true;
        }
    }
#endif
    std::time_t now = std::time(nullptr);
    return localtime_r(&now, local) != nullptr;
}

// ---- The network's state ----

const char *const LEDGERS[NUM_LEDGERS] = {BUS_MODE_LEDGER,        METRO_MODE_LEDGER,      "paymentData_5001.txt",
                                          "paymentData_7001.txt", "paymentData_7002.txt", "paymentData_7003.txt",
                                          "paymentData_7004.txt", "paymentData_7005.txt"};

// The index is the ledger's place in LEDGERS, which is also its place in networkState's ledgers
// and in the state file; -1 means that the name is no ledger.
int ledgerIndex(const char *name) {
    for (int k = 0; k < NUM_LEDGERS; ++k)
        if (std::strcmp(name, LEDGERS[k]) == 0) return k;
    return -1;
}

namespace {
// The writer and the parser share these texts, spaces and line ends included. Changing one makes
// state files already written unreadable.
constexpr const char *STATE_HEADING = "fare-network ";
constexpr const char *BOOKS_OPENED_LINE = "books opened\n";
constexpr const char *ARCHIVED_LINE = "archived ";
constexpr const char *NAME_LINE = "name ";

// Reads " " and 16 lower-case hexadecimal digits at text[*pos].
bool scanDigest(const char *text, std::size_t len, std::size_t *pos, unsigned long long *value) {
    // The 17 characters are the space and 16 digits. *pos must not be past len, or the unsigned
    // subtraction would wrap.
    if (len - *pos < 17 || text[*pos] != ' ') return false;
    unsigned long long v = 0;
    for (std::size_t i = 1; i <= 16; ++i) {
        const char c = text[*pos + i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        // Each digit adds four bits, so 16 of them fill the 64 bits exactly and nothing is shifted
        // out.
        v = v << 4 | static_cast<unsigned long long>(d);
    }
    *pos += 17;
    *value = v;
    return true;
}

bool isNetworkId(const char *text, std::size_t len) {
    if (len != NETWORK_ID_LENGTH) return false;
    for (std::size_t i = 0; i < len; ++i)
        if (!isScanDigit(text[i]) && !(text[i] >= 'a' && text[i] <= 'f')) return false;
    return true;
}

// A count as the state file writes it: digits with no sign and no leading zero.
bool scanCount(const char *text, std::size_t len, std::size_t *pos, long long *value) {
    std::size_t p = *pos;
    // "0" alone is a count, but "01" is not, so each count has one spelling.
    if (p >= len || !isScanDigit(text[p]) || (text[p] == '0' && p + 1 < len && isScanDigit(text[p + 1]))) return false;
    long long v = 0;
    for (; p < len && isScanDigit(text[p]); ++p) {
        // The test comes before the multiplication, since signed overflow is undefined. After
        // 922337203685477580 a 7 is accepted, giving LLONG_MAX, while an 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (v > (LLONG_MAX - (text[p] - '0')) / 10) return false;
        v = v * 10 + (text[p] - '0');
    }
    *value = v;
    *pos = p;
    return true;
}
}  // namespace

// The order of the lines is fixed, and optional lines are written only when they have something to
// say. cap must hold the whole text: snprintf returns the length it wanted, so after a cut used
// would pass cap.
std::size_t formatNetworkState(const networkState &state, char *out, std::size_t cap) {
    int used = std::snprintf(out, cap, "%s%s\n", STATE_HEADING, state.id[0] != '\0' ? state.id : "-");
    for (int k = 0; k < NUM_LEDGERS; ++k)
        used += std::snprintf(out + used, cap - static_cast<std::size_t>(used), "%s %lld %lld\n", LEDGERS[k],
                              state.ledgers[k].resets, state.ledgers[k].removed);
    if (state.booksOpened != 0)
        used += std::snprintf(out + used, cap - static_cast<std::size_t>(used), "%s", BOOKS_OPENED_LINE);
    if (state.archived.recorded != 0)
        used += std::snprintf(out + used, cap - static_cast<std::size_t>(used), "%s%lld %016llx %lld %016llx\n",
                              ARCHIVED_LINE, state.archived.lastChange, state.archived.lastChangeDigest,
                              state.archived.retirements, state.archived.retirementsDigest);
    if (state.name[0] != '\0')
        used += std::snprintf(out + used, cap - static_cast<std::size_t>(used), "%s%s\n", NAME_LINE, state.name);
    bool anyCardTaps = false;
    for (long long removed : state.removedCardTaps) anyCardTaps = anyCardTaps || removed != 0;
    // One count other than 0 brings out a line for every terminal, zeros included, because the
    // parser accepts the block only whole.
    if (anyCardTaps)
        for (int k = 0; k < NUM_TERMINALS; ++k)
            used += std::snprintf(out + used, cap - static_cast<std::size_t>(used), "%s %lld\n", TERMINALS[k].cardTaps,
                                  state.removedCardTaps[k]);
    return static_cast<std::size_t>(used);
}

// Accepts just the layout formatNetworkState writes. *state is reset first and filled on the way,
// so after false it may hold part of a file and must not be used.
bool parseNetworkState(const char *text, std::size_t len, networkState *state) {
    *state = networkState{};
    std::size_t heading = std::strlen(STATE_HEADING);
    if (len < heading || std::memcmp(text, STATE_HEADING, heading) != 0) return false;
    const char *nl = static_cast<const char *>(std::memchr(text + heading, '\n', len - heading));
    if (nl == nullptr) return false;
    std::size_t idLen = static_cast<std::size_t>(nl - (text + heading));
    if (idLen == 1 && text[heading] == '-') {
        state->id[0] = '\0';
    } else if (isNetworkId(text + heading, idLen)) {
        std::memcpy(state->id, text + heading, idLen);
        state->id[idLen] = '\0';
    } else {
        return false;
    }
    std::size_t pos = static_cast<std::size_t>(nl - text) + 1;
    for (int k = 0; k < NUM_LEDGERS; ++k) {
        std::size_t nameLen = std::strlen(LEDGERS[k]);
        // pos never passes len here, which keeps len - pos from wrapping; each ++pos follows a
        // test that a character is there.
        if (len - pos < nameLen + 1 || std::memcmp(text + pos, LEDGERS[k], nameLen) != 0 || text[pos + nameLen] != ' ')
            return false;
        pos += nameLen + 1;
        if (!scanCount(text, len, &pos, &state->ledgers[k].resets) || pos >= len || text[pos] != ' ') return false;
        ++pos;
        if (!scanCount(text, len, &pos, &state->ledgers[k].removed) || pos >= len || text[pos] != '\n') return false;
        ++pos;
    }
    const std::size_t mark = std::strlen(BOOKS_OPENED_LINE);
    // When an optional line is absent, pos stays where it is and the next test looks at the same
    // text. Hence these lines are found only in the writer's order.
    if (len - pos >= mark && std::memcmp(text + pos, BOOKS_OPENED_LINE, mark) == 0) {
        state->booksOpened = 1;
        pos += mark;
    }
    const std::size_t archived = std::strlen(ARCHIVED_LINE);
    // Once the word matches, the line must be complete: a fault in it makes the file damaged
    // instead of passing the line over as absent.
    if (len - pos > archived && std::memcmp(text + pos, ARCHIVED_LINE, archived) == 0) {
        pos += archived;
        booksArchived &a = state->archived;
        if (!scanCount(text, len, &pos, &a.lastChange) || !scanDigest(text, len, &pos, &a.lastChangeDigest) ||
            pos >= len || text[pos] != ' ')
            return false;
        ++pos;
        if (!scanCount(text, len, &pos, &a.retirements) || !scanDigest(text, len, &pos, &a.retirementsDigest) ||
            pos >= len || text[pos] != '\n')
            return false;
        ++pos;
        a.recorded = 1;
    }
    const std::size_t named = std::strlen(NAME_LINE);
    if (len - pos > named && std::memcmp(text + pos, NAME_LINE, named) == 0) {
        pos += named;
        const char *end = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
        if (end == nullptr) return false;
        const std::size_t nameLen = static_cast<std::size_t>(end - (text + pos));
        // The check also limits the length, so it has to come before the copy.
        if (networkNameProblem(text + pos, nameLen) != nullptr) return false;
        std::memcpy(state->name, text + pos, nameLen);
        state->name[nameLen] = '\0';
        pos += nameLen + 1;
    }
    if (pos == len) return true;  // no record of the card taps has lost a line
    bool anyCardTaps = false;
    // Whatever is left must be the full block of counts, so an optional line that is repeated or
    // out of order fails at the first comparison.
    for (int k = 0; k < NUM_TERMINALS; ++k) {
        std::size_t nameLen = std::strlen(TERMINALS[k].cardTaps);
        if (len - pos < nameLen + 1 || std::memcmp(text + pos, TERMINALS[k].cardTaps, nameLen) != 0 ||
            text[pos + nameLen] != ' ')
            return false;
        pos += nameLen + 1;
        if (!scanCount(text, len, &pos, &state->removedCardTaps[k]) || pos >= len || text[pos] != '\n') return false;
        ++pos;
        anyCardTaps = anyCardTaps || state->removedCardTaps[k] != 0;
    }
    // The writer leaves the counts out while every one is 0.
    return anyCardTaps && pos == len;
}

// Null means success, and a missing file is one: the state is then the empty one. With any message
// the state must not be relied on, as a damaged file may have filled part of it.
const char *readNetworkState(networkState *state) {
    char text[NETWORK_STATE_TEXT_CAP];
    std::size_t len = 0;
    *state = networkState{};
    switch (readWholeFile(NETWORK_STATE_FILE, text, sizeof text, &len)) {
        case readStatus::missing: return nullptr;
        case readStatus::ok: break;
        case readStatus::notRegular: return "the network's state file is not a regular file";
        case readStatus::tooLarge: return "the network's state file is damaged";
        case readStatus::failed: return "the network's state file cannot be read";
    }
    return parseNetworkState(text, len, state) ? nullptr : "the network's state file is damaged";
}

// Takes a length because parseNetworkState passes a piece of the file, which has no closing null.
const char *networkNameProblem(const char *text, std::size_t len) {
    if (len == 0) return "a network's name is not empty";
    if (len > NETWORK_NAME_LENGTH) return "a network's name has at most 64 characters";
    for (std::size_t i = 0; i < len; ++i)
        if (text[i] < ' ' || text[i] > '~')
            return "a network's name holds only printable ASCII characters, a space to a tilde: no control character, "
                   "tab or line end, and none beyond ASCII";
    if (text[0] == ' ' || text[len - 1] == ' ') return "a network's name neither begins nor ends with a space";
    return nullptr;
}

// A name that is no ledger returns true and counts nothing; false means that the count cannot be
// made.
bool countReset(networkState *state, const char *ledger, long long removed) {
    int k = ledgerIndex(ledger);
    if (k < 0) return true;
    ledgerResets &counts = state->ledgers[k];
    // Both limits are tested before either number changes, so a refusal leaves the pair as it was.
    if (counts.resets == LLONG_MAX || removed < 0 || counts.removed > LLONG_MAX - removed) return false;
    ++counts.resets;
    counts.removed += removed;
    return true;
}

// Each step mixes in one byte and multiplies, wrapping modulo 2^64, so the order of the bytes
// matters. Changing either constant changes the digests, and those already stored would no longer
// match.
unsigned long long textDigest(const char *text, std::size_t len) {
    unsigned long long h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < len; ++i) {
        // The cast stops bytes above 0x7f from being sign-extended, so the digest is the same
        // whether char is signed or not.
        h ^= static_cast<unsigned char>(text[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Adds to the count at the terminal's place in TERMINALS. An unknown terminal changes nothing and
// returns true; a negative or overflowing amount returns false with the count unchanged.
bool countRemovedCardTaps(networkState *state, int terminal, long long removed) {
    for (int k = 0; k < NUM_TERMINALS; ++k) {
        if (TERMINALS[k].number != terminal) continue;
        if (removed < 0 || state->removedCardTaps[k] > LLONG_MAX - removed) return false;
        state->removedCardTaps[k] += removed;
    }
    return true;
}

bool makeNetworkId(networkState *state) {
    unsigned char bytes[NETWORK_ID_LENGTH / 2];
    std::size_t got = 0;
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until all
    // are there. state->id is written only after that, and a failure leaves the old id in place.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    // Each byte gives two lower-case digits, 0x0a giving "0a", and a null that the next pair
    // overwrites. The last null lands at NETWORK_ID_LENGTH, so id needs one character more than
    // that.
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(state->id + 2 * i, 3, "%02x", static_cast<unsigned>(bytes[i]));
    return true;
}
