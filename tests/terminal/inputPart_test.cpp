// Card reader: the card file and the four flags derived from it.
#include <cstring>
#include <filesystem>
#include <string>

#include "terminal/inputPart.h"
#include "terminal/sub.h"
#include "testSupport.h"

// Runs the reader in this process: the card file lies in the test folder under the card number,
// the mode ledger is filled in memory, and the result is read from cids.
class CardReader : public FolderTest {
protected:
    void tapAt(const char *terminalValue, int now) {
        std::strcpy(cardName, "0012");
        std::strcpy(temptifcurrent, terminalValue);
        clockOverride = now;
        cardReaderManager();
    }
};

// existInfo needs a difference from 0 to 99 and a boarding in the mode ledger; trans needs a
// difference from 0 to 100 and a card value whose first digit differs from the terminal's.
TEST_F(CardReader, DerivesTheFlagsFromTheTimeDifferenceAndTheModeDigits) {
    constexpr int NOW = 305140710;
    struct row {
        const char *terminal;
        int cardTime;
        int cardValue;
        int ledgerInOut;  // the first mode ledger record with the card's value; -9: none
        int existInfo, trans, sameId, exId;
    };
    const row rows[] = {
        {"70030000", NOW - 99, 50010004, 1, 1, 1, 0, 1},
        {"70030000", NOW - 100, 50010004, 1, 0, 1, 0, 1},
        {"70030000", NOW - 101, 50010004, 1, 0, 0, 0, 1},
        {"70030000", NOW + 5, 50010004, 1, 0, 0, 0, 1},   // stamped later: last year, no recent tap
        {"70030000", NOW - 10, 70010002, 1, 1, 0, 1, 0},  // same mode: never a transfer
        {"70030000", NOW - 10, 70010002, 0, 0, 0, 1, 0},  // found only as an alighting
        {"70030000", NOW - 10, 0, -9, 0, 1, 0, 0},
        {"70030000", NOW - 10, -5, -9, 0, 1, 0, 0},
        {"50010000", NOW - 10, 50010004, 1, 1, 0, 1, 1},
        {"50010000", NOW - 10, 70030004, -9, 0, 1, 0, 0},
        {"70030000", 0, 0, -9, 0, 0, 0, 0},  // a new card: no recent tap
    };
    for (const row &r : rows) {
        // Comes before the ledger is filled, because the rows marked -9 count on no record being
        // left from the row before.
        resetProcessState();
        writeFile("0012", std::to_string(r.cardTime) + ",0,1,4000," + std::to_string(r.cardValue));
        if (r.ledgerInOut != -9) {
            // A record of another value stands first, so the search has to walk past it.
            paymentData_U[0] = paymentData{1, 0, 1, 0, 123};
            paymentData_U[1] = paymentData{r.cardTime, 0, r.ledgerInOut, 1050, r.cardValue};
            // This later match is a boarding in every row. Where ledgerInOut is 0 the expected
            // existInfo is still 0, which shows that the first match decides.
            paymentData_U[2] = paymentData{r.cardTime, 0, 1, 1050, r.cardValue};
            numOfpaymentData_U = 3;
        }
        tapAt(r.terminal, NOW);
        SCOPED_TRACE(std::string(r.terminal) + " card " + std::to_string(r.cardValue) + " diff " +
                     std::to_string(static_cast<long long>(NOW) - r.cardTime));
        EXPECT_EQ(cids.existInfo, r.existInfo);
        EXPECT_EQ(cids.trans, r.trans);
        EXPECT_EQ(cids.sameId, r.sameId);
        EXPECT_EQ(cids.exId, r.exId);
        EXPECT_EQ(cids.lastTimeInfo, r.cardTime);
        EXPECT_EQ(cids.terminalInfoFromCard, r.cardValue);
    }
}

// Blanks before a number and text after the first line are accepted. The fields are not checked
// for range: mode 5, inOut 2 and a negative balance pass through.
TEST_F(CardReader, CopiesTheCardFieldsAsTheyStand) {
    for (const char *text :
         {"305140700,5,2,-40,70030001", " 305140700, 5,2,-40,70030001\n", "305140700,5,2,-40,70030001\nmore\n"}) {
        resetProcessState();
        writeFile("0012", text);
        tapAt("70030000", 305140710);
        EXPECT_EQ(cids.lastTimeInfo, 305140700);
        EXPECT_EQ(cids.mot, 5);
        EXPECT_EQ(cids.inOut, 2);
        EXPECT_EQ(cids.balance, -40);
        EXPECT_EQ(cids.terminalInfoFromCard, 70030001);
    }
}

// A null content means no file at all. The other rows fail on an empty file, a missing field, a
// blank before a comma, and a number too large for int.
TEST_F(CardReader, RefusesACardThatCannotBeRead) {
    struct row {
        const char *content;
        const char *message;
    };
    const row rows[] = {
        {nullptr, "no card file for this card number"},
        {"", "card file does not hold a card record"},
        {"1,2,3,4", "card file does not hold a card record"},
        {"1,2,3,4 ,5", "card file does not hold a card record"},
        {"1,2,3,99999999999,5", "card file does not hold a card record"},
    };
    for (const row &r : rows) {
        std::filesystem::remove("0012");
        if (r.content) writeFile("0012", r.content);
        resetProcessState();
        tapAt("70030000", 305140710);
        EXPECT_EQ(failureOfRun(), std::string("2 fare-terminal: ") + r.message + " (0012)");
        EXPECT_EQ(cids.terminalInfoFromCard, 0);  // no card handed on to the fare rules
    }
    std::filesystem::remove("0012");
    // The file of the last row had to go first, so that a directory can take the card's name.
    std::filesystem::create_directory("0012");
    resetProcessState();
    tapAt("70030000", 305140710);
    EXPECT_EQ(failureOfRun(), "2 fare-terminal: card file is not a regular file (0012)");
}
