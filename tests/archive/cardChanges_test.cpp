// The record of card changes: its line format for every card number the terminal
// accepts, what it refuses as damage, and a change committed together with its card.
#include <string>

#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "testSupport.h"

namespace {

cardChange change(long long sequence, const std::string &card, bool hasBefore = true) {
    return cardChange{sequence, "2026-03-05 14:07:10", "topup", hasBefore, -250, 2147483647, card};
}

bool sameChange(const cardChange &a, const cardChange &b) {
    return a.sequence == b.sequence && a.changedAt == b.changedAt && a.kind == b.kind && a.hasBefore == b.hasBefore &&
           (!a.hasBefore || a.balanceBefore == b.balanceBefore) && a.balanceAfter == b.balanceAfter && a.card == b.card;
}

}  // namespace

TEST(CardChangeLines, HoldEveryCardNumberTheTerminalAccepts) {
    struct row {
        std::string card;
        std::string written;
    };
    const row rows[] = {
        {"0012", "0012"},
        {"a,b", "a,b"},
        {"back\\slash", "back\\x5cslash"},
        {std::string("\x01\x1b\x7f", 3), "\\x01\\x1b\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"1234567890123456789", "1234567890123456789"},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
         "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff"},
    };
    cardChangeFile file;
    file.next = 1;
    for (const row &r : rows) {
        EXPECT_EQ(escapeCardName(r.card), r.written);
        // Every other change had no balance before.
        file.changes.push_back(change(file.next, r.card, file.next % 2 == 0));
        ++file.next;
    }
    std::string text = formatCardChanges(file);
    EXPECT_EQ(text.rfind("fare-card-changes next 8\n1 2026-03-05 14:07:10 topup - 2147483647 0012\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n2 2026-03-05 14:07:10 topup -250 2147483647 a,b\n"), std::string::npos) << text;
    cardChangeFile read;
    int line = 0;
    ASSERT_EQ(parseCardChanges(text.data(), text.size(), &read, &line), nullptr) << line;
    EXPECT_EQ(read.next, 8);
    ASSERT_EQ(read.changes.size(), file.changes.size());
    for (std::size_t i = 0; i < read.changes.size(); ++i)
        EXPECT_TRUE(sameChange(read.changes[i], file.changes[i])) << rows[i].written;
    EXPECT_EQ(cardChangeAmount(read.changes[0]), 2147483647LL);
    EXPECT_EQ(cardChangeAmount(read.changes[1]), 2147483647LL + 250);
}

TEST(CardChangeLines, AnythingThatNoRunWritesIsDamage) {
    const std::string heading = "fare-card-changes next 9\n";
    const std::string good = "3 2026-03-05 14:07:10 issue - 5000 0012\n";
    struct row {
        const char *name;
        std::string text;
        int line;
    };
    const row rows[] = {
        {"no heading", good, 1},
        {"a heading with no number", "fare-card-changes next \n", 1},
        {"a torn last line", heading + "3 2026-03-05 14:07:10 issue - 50", 2},
        {"a kind of no change", heading + "3 2026-03-05 14:07:10 gift - 5000 0012\n", 2},
        {"a byte escaped that stands for itself", heading + "3 2026-03-05 14:07:10 issue - 5000 0\\x30\n", 2},
        {"a NUL byte", heading + "3 2026-03-05 14:07:10 issue - 5000 a\\x00\n", 2},
        {"a bare backslash", heading + "3 2026-03-05 14:07:10 issue - 5000 a\\b\n", 2},
        {"a card number of 20 bytes", heading + "3 2026-03-05 14:07:10 issue - 5000 12345678901234567890\n", 2},
        {"two blanks", heading + "3 2026-03-05 14:07:10  issue - 5000 0012\n", 2},
        {"a balance past an int", heading + "3 2026-03-05 14:07:10 issue - 2147483648 0012\n", 2},
        {"a sequence that goes back", heading + good + "2 2026-03-05 14:07:10 issue - 5000 0013\n", 3},
        {"a sequence repeated", heading + good + good, 3},
        {"a sequence not before the next", "fare-card-changes next 3\n" + good, 2},
        {"a next number with a sign", "fare-card-changes next -5\n", 1},
        {"a sequence with a sign", heading + "-3 2026-03-05 14:07:10 issue - 5000 0012\n", 2},
        {"a time that is no time", heading + "3 2026-03-05 14.07.10 issue - 5000 0012\n", 2},
    };
    for (const row &r : rows) {
        cardChangeFile file;
        int line = 0;
        EXPECT_NE(parseCardChanges(r.text.data(), r.text.size(), &file, &line), nullptr) << r.name;
        EXPECT_EQ(line, r.line) << r.name;
    }
    cardChangeFile file;
    int line = 0;
    EXPECT_EQ(parseCardChanges("", 0, &file, &line), nullptr);
    EXPECT_EQ(file.next, 1);
    std::string text = heading + good;
    EXPECT_EQ(parseCardChanges(text.data(), text.size(), &file, &line), nullptr);
    EXPECT_EQ(file.next, 9);
}

class CardChangeCommit : public FolderTest {};

TEST_F(CardChangeCommit, WritesTheCardAndItsLineTogetherUntilTheRecordIsFull) {
    std::string where;
    const int before = 5000;
    ASSERT_TRUE(stageFile("0012", "0,0,0,6000,0", 12));
    ASSERT_EQ(commitCardChange("0012", "topup", &before, 6000, &where), nullptr) << where;
    ASSERT_TRUE(stageFile("0013", "0,0,0,700,0", 11));
    ASSERT_EQ(commitCardChange("0013", "issue", nullptr, 700, &where), nullptr) << where;
    EXPECT_EQ(readFile("0012"), "0,0,0,6000,0");
    cardChangeFile file;
    ASSERT_EQ(readCardChanges(&file, &where), nullptr) << where;
    ASSERT_EQ(file.changes.size(), 2u);
    EXPECT_EQ(file.next, 3);
    EXPECT_EQ(file.changes[0].kind, "topup");
    EXPECT_EQ(file.changes[0].balanceBefore, 5000);
    EXPECT_EQ(file.changes[1].sequence, 2);
    EXPECT_FALSE(file.changes[1].hasBefore);

    // An emptied record keeps counting where it stood.
    writeFile(CARD_CHANGES_FILE, "fare-card-changes next 41\n");
    for (long long sequence = 41;; ++sequence) {
        const std::string card = "card" + std::to_string(sequence);
        ASSERT_TRUE(stageFile(card.c_str(), "0,0,0,1,0", 9));
        if (const char *problem = commitCardChange(card, "issue", nullptr, 1, &where)) {
            // The record grows only as far as one commit may write it; then nothing changes.
            EXPECT_STREQ(problem, "the record of card changes is full; 'fare-network archive' empties it");
            EXPECT_EQ(where, CARD_CHANGES_FILE);
            EXPECT_FALSE(fileExists(card));
            dropStagedFiles();
            break;
        }
        ASSERT_LT(sequence, 1000);
    }
    EXPECT_LE(readFile(CARD_CHANGES_FILE).size(), STAGED_TEXT_CAP);
    ASSERT_EQ(readCardChanges(&file, &where), nullptr) << where;
    EXPECT_EQ(file.changes.front().sequence, 41);
    EXPECT_EQ(file.changes.back().sequence, file.next - 1);
    EXPECT_GT(file.changes.size(), 100u);

    writeFile(CARD_CHANGES_FILE, "fare-card-changes next 1\n1 torn");
    ASSERT_TRUE(stageFile("0012", "0,0,0,1,0", 9));
    EXPECT_STREQ(commitCardChange("0012", "topup", &before, 1, &where),
                 "the record of card changes ends in the middle of a line");
    EXPECT_EQ(where, ".card-changes line 2");
    EXPECT_EQ(readFile("0012"), "0,0,0,6000,0");
    dropStagedFiles();
}

// The text a card number is stored as, in the file and in a database of any encoding.
TEST(CardChangeLines, CardNameKeepsPrintableAsciiAndEscapesEveryOtherByte) {
    EXPECT_EQ(escapeCardName("0012"), "0012");
    EXPECT_EQ(escapeCardName("a\"b,c{}"), "a\"b,c{}");
    EXPECT_EQ(escapeCardName("caf\xc3\xa9"), "caf\\xc3\\xa9");
    EXPECT_EQ(escapeCardName("back\\slash"), "back\\x5cslash");
    EXPECT_EQ(escapeCardName(std::string("a\x7f\x01", 3)), "a\\x7f\\x01");
}
