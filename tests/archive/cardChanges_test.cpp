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
           (!a.hasBefore || a.balanceBefore == b.balanceBefore) && a.balanceAfter == b.balanceAfter &&
           a.card == b.card && a.hasTap == b.hasTap &&
           (!a.hasTap || (a.tapTime == b.tapTime && a.tapValue == b.tapValue));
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

// A line of a change to a card notes the card's last tap; a line written before that
// field existed, and every adjust or opening, has none.
TEST(CardChangeLines, ReadAndWriteTheLastTapOfACardWithOrWithoutIt) {
    const std::string text =
        "fare-card-changes next 10\n"
        "1 2026-03-05 14:07:10 issue - 5000 0012\n"
        "2 2026-03-05 14:07:10 issue - 5000 0013 tap=0:0\n"
        "3 2026-03-05 14:08:00 topup 3750 4750 0012 tap=3051407:700100003\n"
        "4 2026-03-05 14:08:00 retire 12 0 ab tap=-2147483648:2147483647\n"
        "5 2026-03-05 14:08:00 adjust - -20 hand\\x20edit\n"
        "6 2026-03-05 14:08:00 open - 80 caf\\xc3\\xa9 tap=3051200:500100001\n"
        "7 2026-03-05 14:09:00 correct 80 -20 caf\\xc3\\xa9 typed\\x20twice tap=3051200:500100001\n"
        "8 2026-03-05 14:09:00 correct 0 5 ab x\n"
        "9 2026-03-05 14:10:00 adjust - 25 caf\\xc3\\xa9 counted\\x20short\n";
    cardChangeFile file;
    int line = 0;
    ASSERT_EQ(parseCardChanges(text.data(), text.size(), &file, &line), nullptr) << line;
    ASSERT_EQ(file.changes.size(), 9u);
    const bool hasTap[] = {false, true, true, true, false, true, true, false, false};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(file.changes[i].hasTap, hasTap[i]) << i;
    // An adjustment of one card's books names its card before its reason; one of the
    // books as a whole holds its reason alone, in the card field.
    EXPECT_EQ(file.changes[4].card, "hand edit");
    EXPECT_EQ(file.changes[4].adjustedCard, "");
    EXPECT_EQ(file.changes[8].adjustedCard, "caf\xc3\xa9");
    EXPECT_EQ(file.changes[8].card, "counted short");
    EXPECT_EQ(cardChangeAmount(file.changes[8]), 25);
    // A correction carries its reason after the card number.
    EXPECT_EQ(file.changes[6].card, "caf\xc3\xa9");
    EXPECT_EQ(file.changes[6].reason, "typed twice");
    EXPECT_EQ(cardChangeAmount(file.changes[6]), -100);
    EXPECT_EQ(file.changes[7].reason, "x");
    EXPECT_EQ(file.changes[2].tapTime, 3051407);
    EXPECT_EQ(file.changes[2].tapValue, 700100003);
    EXPECT_EQ(file.changes[3].tapTime, -2147483648);
    EXPECT_EQ(file.changes[3].tapValue, 2147483647);
    EXPECT_EQ(formatCardChanges(file), text);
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
        {"a tap of an adjustment", heading + "3 2026-03-05 14:07:10 adjust - 5 0012 why tap=0:0\n", 2},
        {"an adjusted card of 20 bytes", heading + "3 2026-03-05 14:07:10 adjust - 5 12345678901234567890 why\n", 2},
        {"an adjusted card's reason past 120 bytes",
         heading + "3 2026-03-05 14:07:10 adjust - 5 0012 " + std::string(121, 'r') + "\n", 2},
        {"a card of a books opening", heading + "3 2026-03-05 14:07:10 opening - 5 0012 why\n", 2},
        {"a tap with no value", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 tap=0\n", 2},
        {"a tap of another name", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 last=0:0\n", 2},
        {"a tap with a leading zero", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 tap=01:0\n", 2},
        {"a tap with a plus", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 tap=0:+5\n", 2},
        {"a tap of two colons", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 tap=0:5:5\n", 2},
        {"a tap past an int", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 tap=2147483648:0\n", 2},
        {"a field after the tap", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 tap=0:0 x\n", 2},
        {"a trailing blank", heading + "3 2026-03-05 14:07:10 issue - 5000 0012 \n", 2},
        {"a correction with no reason", heading + "3 2026-03-05 14:07:10 correct 5 4 0012\n", 2},
        {"a reason of another kind", heading + "3 2026-03-05 14:07:10 topup 5 6 0012 why\n", 2},
        {"a correction's reason past 120 bytes",
         heading + "3 2026-03-05 14:07:10 correct 5 4 0012 " + std::string(121, 'r') + "\n", 2},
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
    ASSERT_EQ(commitCardChange("0012", "topup", &before, 6000), cardChangeCommit::written);
    ASSERT_TRUE(stageFile("0013", "0,0,0,700,0", 11));
    ASSERT_EQ(commitCardChange("0013", "issue", nullptr, 700), cardChangeCommit::written);
    EXPECT_EQ(readFile("0012"), "0,0,0,6000,0");
    cardChangeFile file;
    ASSERT_EQ(readCardChanges(&file, &where), nullptr) << where;
    ASSERT_EQ(file.changes.size(), 2u);
    EXPECT_EQ(file.next, 3);
    EXPECT_EQ(file.changes[0].kind, "topup");
    EXPECT_EQ(file.changes[0].balanceBefore, 5000);
    EXPECT_EQ(file.changes[1].sequence, 2);
    EXPECT_FALSE(file.changes[1].hasBefore);
    // Each line notes the card's last tap as the staged card holds it; an adjustment none,
    // and an opening balance the card's as its file stands.
    ASSERT_TRUE(stageFile("0012", "3051407,1,1,5800,700100003", 26));
    ASSERT_EQ(commitCardChange("0012", "topup", &before, 5800), cardChangeCommit::written);
    ASSERT_EQ(commitCardChange("counted twice", "adjust", nullptr, 5), cardChangeCommit::written);
    ASSERT_EQ(readCardChanges(&file, &where), nullptr) << where;
    ASSERT_EQ(file.changes.size(), 4u);
    EXPECT_NE(readFile(CARD_CHANGES_FILE).find(" 0013 tap=0:0\n"), std::string::npos);
    EXPECT_NE(readFile(CARD_CHANGES_FILE).find(" 5800 0012 tap=3051407:700100003\n"), std::string::npos);
    EXPECT_FALSE(file.changes[3].hasTap);
    cardChange opened{5, "2026-03-05 14:07:10", "open", false, 0, 5800, "0012"};
    noteCardTap(&opened);
    EXPECT_TRUE(opened.hasTap && opened.tapTime == 3051407 && opened.tapValue == 700100003);
    opened.card = "0099";  // no card file
    noteCardTap(&opened);
    EXPECT_FALSE(opened.hasTap);
    writeFile(CARD_CHANGES_FILE, "fare-card-changes next 3\n");
    EXPECT_EQ(readFile("0012"), "3051407,1,1,5800,700100003");

    // An emptied record keeps counting where it stood.
    writeFile(CARD_CHANGES_FILE, "fare-card-changes next 41\n");
    for (long long sequence = 41;; ++sequence) {
        const std::string card = "card" + std::to_string(sequence);
        ASSERT_TRUE(stageFile(card.c_str(), "0,0,0,1,0", 9));
        if (commitCardChange(card, "issue", nullptr, 1) == cardChangeCommit::recordFull) {
            // The record grows only as far as one commit may write it; then nothing changes.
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
    try {
        (void)commitCardChange("0012", "topup", &before, 1);
        ADD_FAILURE() << "a torn record of card changes was written to";
    } catch (const archiveFailure &refused) {
        EXPECT_STREQ(refused.what(), "the record of card changes ends in the middle of a line");
        EXPECT_EQ(refused.where(), ".card-changes line 2");
    }
    EXPECT_EQ(readFile("0012"), "3051407,1,1,5800,700100003");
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
