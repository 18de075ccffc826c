// The records and names shared by the terminal and fare-network: number reading, the
// record text, card names, the ledger reader, and the packed-time decoder beside what each
// reader of packed times makes of odd ones.
#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "shared/record.h"
#include "terminal/sub.h"
#include "testSupport.h"

TEST(NumberReading, ReadsLikePercentD) {
    struct row {
        std::string text;
        bool ok;
        int value;
    };
    const row rows[] = {
        {"70030012", true, 70030012},
        {"  \n\t70030012\n", true, 70030012},
        {"+7001", true, 7001},
        {"-15", true, -15},
        {"0007", true, 7},
        {"12abc", true, 12},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
        {"- 5", false, 0},
        {"+-5", false, 0},
    };
    for (const row &r : rows) {
        int value = 0;
        EXPECT_EQ(parseLeadingInt(r.text.data(), r.text.size(), &value), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
}

TEST(NumberReading, RecordNeedsACommaDirectlyAfterEachOfTheFirstFourNumbers) {
    struct row {
        std::string text;
        bool ok;
    };
    const row rows[] = {
        {"1,2,3,4,5", true}, {" 1, 2,\n3,+4,-5 tail", true}, {"1 ,2,3,4,5", false}, {"1,2,3,4", false},
        {"1,2,3,4,", false}, {"1;2;3;4;5", false},
    };
    for (const row &r : rows) {
        int v[5];
        std::size_t pos = 0;
        EXPECT_EQ(scanRecord(r.text.data(), r.text.size(), &pos, v), r.ok) << r.text;
    }
}

TEST(NumberWriting, RecordIsWrittenLikePercentD) {
    const int values[] = {0, 7, -1, 10, -10, 305140710, 70039999, 2147483647, -2147483647 - 1};
    for (int v : values) {
        char expected[64];
        char out[RECORD_TEXT_CAP];
        std::snprintf(expected, sizeof expected, "%d,%d,%d,%d,%d", v, 0, v, -7, v);
        EXPECT_EQ(std::string(out, formatRecord(v, 0, v, -7, v, out)), expected);
    }
}

TEST(TerminalNumberOfValue, UsesAtMostTheFirstFourCharacters) {
    EXPECT_EQ(terminalNumberOf("70030012"), 7003);
    EXPECT_EQ(terminalNumberOf("50010000"), 5001);
    EXPECT_EQ(terminalNumberOf("0"), 0);
    EXPECT_EQ(terminalNumberOf("123"), 123);
    EXPECT_EQ(terminalNumberOf("-2147483648"), -214);
}

TEST(TerminalInfoValues, HoldTheTerminalNumberAndATapCounter) {
    struct row {
        int terminal, value, counter;
    };
    const row rows[] = {
        {7003, 70030000, 0},  {7003, 70039999, 9999}, {7003, 70040000, -1},        {7003, 70029999, -1},
        {5001, 50010012, 12}, {5001, 70030012, -1},   {7001, -2147483647 - 1, -1}, {7005, 2147483647, -1},
    };
    for (const row &r : rows) EXPECT_EQ(tapCounterOf(r.terminal, r.value), r.counter) << r.terminal << " " << r.value;
    EXPECT_EQ(firstTerminalInfoValue(7005), 70050000);
    for (long long v : {0LL, 50010000LL, 70039999LL + 1, -2147483648LL, -9223372036854775807LL - 1}) {
        char out[VALUE_TEXT_CAP];
        char expected[32];
        std::snprintf(expected, sizeof expected, "%lld", v);
        std::size_t n = formatTerminalInfoValue(v, out);
        EXPECT_EQ(std::string(out, n), expected);
    }
}

TEST(CardNames, RefusesNamesOutsideTheFolderAndTheTerminalsOwnFiles) {
    for (const char *ok : {"0012", "card-1", "12.txt"}) EXPECT_EQ(cardNameProblem(ok), nullptr) << ok;
    for (const char *bad : {"../0012", "a/b", ".commit", ".pending-0", "enable.txt", "terminalInfo_7003.txt",
                            "paymentData_UM.txt", "paymentData_x"})
        EXPECT_NE(cardNameProblem(bad), nullptr) << bad;
}

// The terminal taps, the commit replaces and fare-network reaches a card under every name
// of the one rule; fare-network issues new cards under plain names only.
TEST(CardNames, OneRuleForTheTerminalTheCommitAndTheOperatorsTool) {
    struct row {
        std::string name;
        bool card;         // the one rule: a card the terminal can tap
        bool newCard;      // a number fare-network issues a new card under
        bool networkFile;  // a file the commit may replace
    };
    const row rows[] = {
        {"0012", true, true, true},
        {"Card-1_a", true, true, true},
        {"1234567890123456789", true, true, true},
        {"12345678901234567890", false, false, false},
        {"", false, false, false},
        {"-5", true, false, true},
        {"12.txt", true, false, true},
        {"$(id>x)", true, false, true},
        {"`id`", true, false, true},
        {"*", true, false, true},
        {"\xc3\xa9"
         "1",
         true, false, true},
        {"a b", false, false, false},
        {"a\tb", false, false, false},
        {"a\nb", false, false, false},
        {"a\x01"
         "b",
         false, false, false},
        {"\x1b[2J", false, false, false},
        {"a\x7f", false, false, false},
        {"a/b", false, false, false},
        {".fare-archive.sqlite", false, false, false},
        {".pending-0", false, false, false},
        {"enable.txt", false, false, true},
        {"terminalInfo_7003.txt", false, false, true},
        {"paymentData_UM.txt", false, false, true},
        {"paymentData_7005.txt", false, false, true},
        {"paymentData_x", false, false, false},
        {"terminalInfo_x", false, false, false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(cardNameProblem(r.name.c_str()) == nullptr, r.card) << r.name;
        EXPECT_EQ(newCardNameProblem(r.name.c_str()) == nullptr, r.newCard) << r.name;
        EXPECT_EQ(isNetworkFileName(r.name.c_str()), r.networkFile) << r.name;
    }
}

TEST(CardNames, AreShownWithEveryOtherByteEscaped) {
    struct row {
        std::string name;
        const char *shown;
    };
    const row rows[] = {
        {"0012", "0012"},
        {"\xc3\xa9"
         "1",
         "\\xc3\\xa91"},
        {"\xc3\xa8"
         "1",
         "\\xc3\\xa81"},
        {"a\x01"
         "b\x7f",
         "a\\x01b\\x7f"},
        {"\x1b[2J", "\\x1b[2J"},
        // A backslash is doubled, so that no name can pass for the escape of another.
        {"\\xc3", "\\\\xc3"},
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const row &r : rows) {
        char out[ESCAPED_CARD_NAME_CAP];
        std::size_t n = escapeName(r.name.data(), r.name.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), r.shown) << r.shown;
        EXPECT_EQ(out[n], '\0');
    }
    // Cut short to fit, and still terminated.
    char small[4];
    EXPECT_EQ(escapeName("\x01"
                         "abc",
                         4, small, sizeof small),
              3u);
    EXPECT_STREQ(small, "\\x0");
}

class LedgerReader : public FolderTest {};

TEST_F(LedgerReader, LoadsLenientlyButRefusesAnythingThatIsNotARecord) {
    struct row {
        std::string text;
        const char *problem;
        int count;
        int line;
    };
    const row rows[] = {
        {"", nullptr, 0, 0},
        {"1,0,1,1050,70030000\n2,0,0,200,70050000\n", nullptr, 2, 0},
        {"1,0,1,1050,70030000\n\n\n2,0,0,200,70050000", nullptr, 2, 0},
        {"  1,0,1,1050,70030000  \r\n", nullptr, 1, 0},
        {"1,0,1,1050,70030000\nstray\n", "ledger holds a line that is not a record", 1, 2},
        {"1,0,1,1050,70030000,6\n", "ledger has text after a record", 1, 1},
        {"1,0,1,1050,70030000\n1 ,0,1,1050,70030000\n", "ledger holds a line that is not a record", 1, 2},
        {"1,0,1,1050,70030000 2,0,0,200,70050000\n", "ledger has text after a record", 1, 1},
        {"1,0,1,99999999999,70030000\n", "ledger holds a line that is not a record", 0, 1},
    };
    for (const row &r : rows) {
        paymentData table[MAX_LENGTH];
        int count = -1, line = -1;
        const char *problem = ledgerProblemText(parseLedger(r.text.data(), r.text.size(), table, &count, &line));
        EXPECT_STREQ(problem, r.problem) << r.text;
        EXPECT_EQ(count, r.count) << r.text;
        if (r.problem) {
            EXPECT_EQ(line, r.line) << r.text;
        }
    }
}

TEST_F(LedgerReader, HoldsAtMostOneHundredRecordsAndWritesThemBack) {
    std::string text;
    for (int i = 0; i < MAX_LENGTH; ++i)
        text += std::to_string(305140700 + i) + ",0,1,1050,7003" + std::to_string(1000 + i) + "\n";
    writeFile("paymentData_UM.txt", text);
    paymentData table[MAX_LENGTH];
    int count = 0, line = 0;
    EXPECT_EQ(readLedger("paymentData_UM.txt", table, &count, &line), ledgerProblem::none);
    EXPECT_EQ(count, MAX_LENGTH);
    char out[LEDGER_TEXT_CAP];
    EXPECT_EQ(std::string(out, formatLedger(table, count, out, sizeof out)), text);

    writeFile("paymentData_UM.txt", text + "1,0,1,1050,70031100\n");
    EXPECT_STREQ(ledgerProblemText(readLedger("paymentData_UM.txt", table, &count, &line)),
                 "ledger holds more than 100 records");
    EXPECT_EQ(line, 101);
    EXPECT_EQ(readLedger("missing.txt", table, &count, &line), ledgerProblem::none);
    EXPECT_EQ(count, 0);
}

// The record of the card taps is read strictly, as its one writer writes it, and written
// back byte for byte.
TEST(CardTapsReader, TakesOnlyWhatTheTapWritesAndWritesItBack) {
    const std::string notATap = "record of the card taps holds a line that is not a card tap";
    struct row {
        std::string text;
        const char *problem;  // nullptr: read, and written back the same
        int line;
    };
    std::string full;
    for (int i = 1; i <= MAX_LENGTH; ++i) full += std::to_string(i) + ",1050,3950,c" + std::to_string(i) + "\n";
    const row rows[] = {
        {"", nullptr, 0},
        {"1,1050,3950,0012\n3,0,-20,a,b\n100,-2147483648,2147483647,caf\xc3\xa9\n", nullptr, 0},
        {full, nullptr, 0},
        {full + "100,0,0,x\n", "record of the card taps holds more than 100 lines", 101},
        {"1,1050,3950,0012", notATap.c_str(), 1},                    // no line end
        {"1,1050,3950,0012\n\n", notATap.c_str(), 2},                // a blank line
        {"1,1050,3950,\n", notATap.c_str(), 1},                      // no card
        {"1,1050,3950,0012 \n", notATap.c_str(), 1},                 // white space in the card number
        {"1,1050,3950,.network\n", notATap.c_str(), 1},              // a hidden name
        {"1,1050,3950,01234567890123456789\n", notATap.c_str(), 1},  // 20 characters
        {"0,1050,3950,0012\n", notATap.c_str(), 1},                  // no line 0
        {"101,1050,3950,0012\n", notATap.c_str(), 1},                // past the ledger's capacity
        {"2,0,0,x\n2,0,0,x\n", notATap.c_str(), 2},                  // a line twice
        {"2,0,0,x\n1,0,0,x\n", notATap.c_str(), 2},                  // lines out of order
        {"01,0,0,x\n", notATap.c_str(), 1},                          // a leading zero
        {"1,-0,0,x\n", notATap.c_str(), 1},                          // minus zero
        {"1,+5,0,x\n", notATap.c_str(), 1},
        {" 1,5,0,x\n", notATap.c_str(), 1},
        {"1,2147483648,0,x\n", notATap.c_str(), 1},  // past an int
        {"1,5,x\n", notATap.c_str(), 1},             // a field missing
        {std::string("1,5,0,a\0b\n", 10), notATap.c_str(), 1},
    };
    for (const row &r : rows) {
        static cardTapData table[MAX_LENGTH];
        int count = -1, line = -1;
        EXPECT_STREQ(cardTapsProblemText(parseCardTaps(r.text.data(), r.text.size(), table, &count, &line)), r.problem)
            << r.text;
        EXPECT_EQ(line, r.line) << r.text;
        if (r.problem != nullptr) continue;
        char out[CARD_TAPS_TEXT_CAP];
        EXPECT_EQ(std::string(out, formatCardTaps(table, count, out, sizeof out)), r.text);
    }
}

// ---- Packed time ----

namespace {

// Odd packed times, with what each reader of packed times makes of each: fare-network's
// listings (show's "last tap"), check's rule of a moment (the times of its notices are
// shown as the listings show them), and the archive's tapped_at for a run on 2026-03-05.
struct packedCase {
    int packed;
    bool moment;           // a moment for the listings and check: every part in its widest range
    bool calendarMoment;   // a moment for the archive: the day exists in its month, the second is at most 59
    const char *listed;    // show's "last tap"
    const char *tappedAt;  // the archive's tapped_at; empty for none
};
const packedCase PACKED_CASES[] = {
    {0, false, false, "-", ""},
    {-305140710, false, false, "-305140710", ""},
    {5140710, false, false, "5140710", ""},          // month 0
    {1305140710, false, false, "1305140710", ""},    // month 13
    {231120000, true, false, "02-31 12:00:00", ""},  // 31 February
    {230120000, true, false, "02-30 12:00:00", ""},  // 30 February
    {229120000, true, true, "02-29 12:00:00", "2024-02-29 12:00:00"},
    {305240000, false, false, "305240000", ""},      // hour 24
    {305146000, false, false, "305146000", ""},      // minute 60
    {305140760, true, false, "03-05 14:07:60", ""},  // second 60
    {305140759, true, true, "03-05 14:07:59", "2026-03-05 14:07:59"},
    {1231235959, true, true, "12-31 23:59:59", "2025-12-31 23:59:59"},
    {101000000, true, true, "01-01 00:00:00", "2026-01-01 00:00:00"},
    {305140710, true, true, "03-05 14:07:10", "2026-03-05 14:07:10"},
};

// fare-network at the moment of the archive run of the table.
runResult networkOnTheDayOfTheTable(const std::string &args) { return networkAt(".", "2026-03-05 18:00:00", args); }

}  // namespace

// The one decoder gives each reader's verdict by its rule, and its parts pack back to the
// same number through the terminal's encoder, whatever the number.
TEST(PackedTime, UnpacksIntoPartsAndJudgesThemByTheRule) {
    for (const packedCase &c : PACKED_CASES) {
        SCOPED_TRACE(c.packed);
        packedParts t{};
        EXPECT_EQ(unpackTime(c.packed, &t, packedRule::ranges), c.moment);
        EXPECT_EQ(packTime(t.month, t.day, t.hour, t.minute, t.second), c.packed);
        EXPECT_EQ(unpackTime(c.packed, &t, packedRule::calendar), c.calendarMoment);
        EXPECT_EQ(packTime(t.month, t.day, t.hour, t.minute, t.second), c.packed);
    }
    packedParts t{};
    ASSERT_TRUE(unpackTime(1231235959, &t, packedRule::calendar));
    EXPECT_EQ((std::vector<int>{t.month, t.day, t.hour, t.minute, t.second}), (std::vector<int>{12, 31, 23, 59, 59}));
}

class PackedTimeReaders : public FolderTest {};

// Each packed time of the table stands as the last tap of a card aboard at 7001 and as a
// boarding of the metro mode ledger at 7003, which show lists, check judges and archive
// places in a year.
TEST_F(PackedTimeReaders, ShowCheckAndArchiveReadEachOddTimeByTheirOwnRule) {
    ASSERT_EQ(networkOnTheDayOfTheTable("init").status, 0);
    forgetBooksOpened();
    std::string ledger;
    for (std::size_t i = 0; i < std::size(PACKED_CASES); ++i) {
        const std::string time = std::to_string(PACKED_CASES[i].packed);
        writeFile("c" + std::to_string(10 + i), time + ",0,1,5000,70010000");
        ledger += time + ",0,1,1050,70030000\n";
    }
    writeFile("paymentData_UM.txt", ledger);
    ASSERT_EQ(networkOnTheDayOfTheTable("open-books").status, 0);
    const runResult shown = networkOnTheDayOfTheTable("show");
    const runResult checked = networkOnTheDayOfTheTable("check");
    ASSERT_EQ(networkOnTheDayOfTheTable("archive").status, 0);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(".fare-archive.sqlite", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *placed = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT coalesce(tapped_at, '') FROM ledger_record WHERE packed_time = ?1", -1,
                                 &placed, nullptr),
              SQLITE_OK);
    for (std::size_t i = 0; i < std::size(PACKED_CASES); ++i) {
        const packedCase &c = PACKED_CASES[i];
        const std::string time = std::to_string(c.packed), card = "c" + std::to_string(10 + i);
        SCOPED_TRACE(time);
        EXPECT_NE(shown.out.find("\n  " + card + "   yes        5000  " + c.listed + " "), std::string::npos)
            << shown.out;
        EXPECT_EQ(checked.out.find("the record's time " + time + " is no moment") == std::string::npos, c.moment);
        EXPECT_EQ(checked.out.find("fault: " + card + " line 1: the card's last tap (time " + time + ",") ==
                      std::string::npos,
                  c.moment);
        if (c.moment) {
            EXPECT_NE(checked.out.find("notice: " + card + ": the rider is aboard since " + c.listed + ","),
                      std::string::npos);
        }
        sqlite3_reset(placed);
        sqlite3_bind_int(placed, 1, c.packed);
        ASSERT_EQ(sqlite3_step(placed), SQLITE_ROW);
        EXPECT_EQ(reinterpret_cast<const char *>(sqlite3_column_text(placed, 0)), std::string(c.tappedAt));
    }
    sqlite3_finalize(placed);
    sqlite3_close(db);
}

// The state file's record of what the archive runs stored: written and read back whole,
// within the size the terminal reads at its largest; a file from before the record, with
// or without the mark, still reads; and a record that is not exactly that line is damage.
TEST(NetworkStateRecord, ReadsBackWholeAndAFileFromBeforeStaysValid) {
    networkState state{};
    std::snprintf(state.id, sizeof state.id, "%s", "0123456789abcdef0123456789abcdef");
    for (auto &l : state.ledgers) l = ledgerResets{LLONG_MAX, LLONG_MAX};
    state.booksOpened = 1;
    state.archived = booksArchived{1, LLONG_MAX, 0xffffffffffffffffULL, LLONG_MAX, 0x0123456789abcdefULL};
    for (long long &removed : state.removedCardTaps) removed = LLONG_MAX;
    char text[NETWORK_STATE_TEXT_CAP];
    const std::size_t len = formatNetworkState(state, text, sizeof text);
    ASSERT_LT(len, sizeof text);
    // The counts of the card taps come last, after the line archived.
    EXPECT_NE(std::string(text, len).find("0123456789abcdef\n.card-taps-5001 9223372036854775807\n"),
              std::string::npos);
    EXPECT_NE(std::string(text, len).find("\narchived 9223372036854775807 ffffffffffffffff 9223372036854775807 "
                                          "0123456789abcdef\n"),
              std::string::npos);
    networkState back{};
    ASSERT_TRUE(parseNetworkState(text, len, &back));
    EXPECT_EQ(back.archived.recorded, 1);
    EXPECT_EQ(back.archived.lastChange, LLONG_MAX);
    EXPECT_EQ(back.archived.lastChangeDigest, 0xffffffffffffffffULL);
    EXPECT_EQ(back.archived.retirementsDigest, 0x0123456789abcdefULL);
    EXPECT_EQ(back.booksOpened, 1);
    EXPECT_EQ(back.removedCardTaps[NUM_TERMINALS - 1], LLONG_MAX);

    std::string before = "fare-network -\n";
    for (const char *ledger : LEDGERS) before += std::string(ledger) + " 0 0\n";
    for (const std::string &old : {before, before + "books opened\n"}) {
        ASSERT_TRUE(parseNetworkState(old.data(), old.size(), &back)) << old;
        EXPECT_EQ(back.archived.recorded, 0);
    }
    const std::string line = "archived 7 00000000000000aa 1 00000000000000bb\n";
    ASSERT_TRUE(parseNetworkState((before + line).data(), before.size() + line.size(), &back));
    EXPECT_EQ(back.archived.lastChange, 7);
    EXPECT_EQ(back.booksOpened, 0);
    for (const std::string bad :
         {"archived 7 00000000000000AA 1 00000000000000bb\n", "archived 7 aa 1 00000000000000bb\n",
          "archived 07 00000000000000aa 1 00000000000000bb\n", "archived 7 00000000000000aa 1 00000000000000bb",
          "archived 7 00000000000000aa 1 00000000000000bb\nbooks opened\n", "archived -1 00000000000000aa 1 0\n"}) {
        const std::string damaged = before + "books opened\n" + bad;
        EXPECT_FALSE(parseNetworkState(damaged.data(), damaged.size(), &back)) << bad;
    }
}

// The network's name: 1 to 64 printable ASCII characters, no space at either end, its
// line after the record of the archive runs and before the counts of the card taps; at
// its longest in a file of every field at its largest, within what the terminal reads.
TEST(NetworkStateRecord, KeepsTheNetworksNameAndRefusesWhatCannotBeOne) {
    networkState state{};
    std::snprintf(state.id, sizeof state.id, "%s", "0123456789abcdef0123456789abcdef");
    for (auto &l : state.ledgers) l = ledgerResets{LLONG_MAX, LLONG_MAX};
    state.booksOpened = 1;
    state.archived = booksArchived{1, LLONG_MAX, 0xffffffffffffffffULL, LLONG_MAX, 0x0123456789abcdefULL};
    for (long long &removed : state.removedCardTaps) removed = LLONG_MAX;
    const std::string longest(NETWORK_NAME_LENGTH, '\\');
    std::snprintf(state.name, sizeof state.name, "%s", longest.c_str());
    char text[NETWORK_STATE_TEXT_CAP];
    const std::size_t len = formatNetworkState(state, text, sizeof text);
    EXPECT_EQ(len, 912u);  // docs/formats.md gives it
    EXPECT_NE(std::string(text, len).find("0123456789abcdef\nname " + longest + "\n.card-taps-5001 "),
              std::string::npos);
    networkState back{};
    ASSERT_TRUE(parseNetworkState(text, len, &back));
    EXPECT_EQ(std::string(back.name), longest);
    EXPECT_EQ(back.archived.lastChange, LLONG_MAX);
    EXPECT_EQ(back.removedCardTaps[0], LLONG_MAX);

    std::string before = "fare-network -\n";
    for (const char *ledger : LEDGERS) before += std::string(ledger) + " 0 0\n";
    const std::pair<std::string, bool> names[] = {
        {"N", true},
        {"North line, depot 2 (\"old\") \\ ~", true},
        {std::string(64, 'x'), true},
        {"", false},
        {std::string(65, 'x'), false},
        {" North", false},
        {"North ", false},
        {"North\tline", false},
        {"North\rline", false},
        {std::string("North\0line", 10), false},
        {"North\x7f", false},
        {"Z\xc3\xbcrich", false},
        {"\x1b[2J", false},
    };
    for (const auto &[name, fine] : names) {
        EXPECT_EQ(networkNameProblem(name.data(), name.size()) == nullptr, fine) << name;
        const std::string file = before + "name " + name + "\n";
        EXPECT_EQ(parseNetworkState(file.data(), file.size(), &back), fine) << name;
        if (fine) {
            EXPECT_EQ(std::string(back.name), name);
        }
    }
    // After the mark and the record of the archive runs, before the counts of the card
    // taps, once, with its line end.
    const std::string archived = "archived 7 00000000000000aa 1 00000000000000bb\n";
    std::string taps, zeros;
    for (const terminalFiles &t : TERMINALS) taps += std::string(t.cardTaps) + " 1\n";
    for (const terminalFiles &t : TERMINALS) zeros += std::string(t.cardTaps) + " 0\n";
    for (const auto &[file, fine] : std::vector<std::pair<std::string, bool>>{
             {before + "books opened\n" + archived + "name North\n", true},
             {before + "books opened\n" + archived + "name North\n" + taps, true},
             {before + "name North\n" + taps, true},
             {before + taps + "name North\n", false},
             // Six counts of 0 are what the writer leaves out.
             {before + "name North\n" + zeros, false},
             {before + "name North\nbooks opened\n", false},
             {before + "name North\n" + archived, false},
             {before + "name North\nname South\n", false},
             {before + "name North", false},
             {before + "name \n", false},
         }) {
        EXPECT_EQ(parseNetworkState(file.data(), file.size(), &back), fine) << file;
        if (fine) {
            EXPECT_EQ(std::string(back.name), "North");
        }
    }
    ASSERT_TRUE(parseNetworkState(before.data(), before.size(), &back));
    EXPECT_EQ(back.name[0], '\0');
}

// FNV-1a of 64 bits, as its published test values give it.
TEST(NetworkStateRecord, DigestIsFnv1a64) {
    EXPECT_EQ(textDigest("", 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(textDigest("a", 1), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(textDigest("foobar", 6), 0x85944171f73967e8ULL);
}
