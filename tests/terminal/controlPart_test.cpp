// Fare control: every row of the tap classifier with its balance edges, and the fares
// of the alighting handlers.
#include <climits>
#include <cstring>
#include <string>

#include "terminal/controlPart.h"
#include "terminal/sub.h"
#include "testSupport.h"

namespace {

// Times are packed as month, day, hour, minute and second with no year: 305140710 is 5 March,
// 14:07:10. CARD_TIME is 14:06:50, twenty seconds earlier, yet the packed numbers differ by 60,
// and that difference is what the bus leg is charged by.
constexpr int NOW = 305140710;
constexpr int CARD_TIME = 305140650;

// Sets the number and its text together, so that the two globals name the same terminal whichever
// one a handler reads.
void atTerminal(int value) {
    terminalInfoFromCurrent = value;
    std::snprintf(temptifcurrent, sizeof temptifcurrent, "%d", value);
}

// Takes its arguments in the column order of the table below and passes them on in the different
// order of save_cardInfoData. All of them are int, so the compiler would not notice two that were
// swapped.
void card(int existInfo, int sameId, int inOut, int trans, int mot, int exId, int balance, int value) {
    save_cardInfoData(CARD_TIME, mot, inOut, balance, value, existInfo, trans, sameId, exId);
}

// Holds what a handler leaves for the devices and the card, in one value that a table row can
// spell out. The display command is left out because taken() checks it against the sound command.
struct image {
    int sound, write, send, time, mot, inOut, balance, value;
};

image taken() {
    const commandData &c = commandAllInfo;
    EXPECT_EQ(c.soundCommand, c.displayCommand);
    return image{c.soundCommand,   c.writeCommand,     c.serverSendCommand,  c.tempInfo.lastTimeInfo_t,
                 c.tempInfo.mot_t, c.tempInfo.inOut_t, c.tempInfo.balance_t, c.tempInfo.terminalInfoFromCard_t};
}

// Comparing bytes works because the struct is eight ints with no padding between them. A member of
// another size could bring in padding, whose bytes need not match in equal images.
bool operator==(const image &a, const image &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::ostream &operator<<(std::ostream &os, const image &i) {
    return os << "{sound " << i.sound << " write " << i.write << " send " << i.send << " time " << i.time << " mot "
              << i.mot << " inOut " << i.inOut << " balance " << i.balance << " value " << i.value << "}";
}

}  // namespace

class Classifier : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        // The time that a successful tap stamps comes from here, so the expected images can name
        // NOW.
        clockOverride = NOW;
        std::strcpy(cardName, "0012");
    }
};

TEST_F(Classifier, EveryRowRunsItsHandler) {
    // The first four digits of a value are the terminal number and the last four its tap counter:
    // 70030005 is terminal 7003 at count 5.
    constexpr int BUS = 50010005, METRO = 70030005, CARD_BUS = 50010002, CARD_METRO = 70010002;
    // Boardings of a direct metro trip and of a transfer leg for the alighting rows.
    paymentData_U[0] = paymentData{CARD_TIME, 0, 1, 1050, CARD_METRO};
    numOfpaymentData_U = 1;
    // The transfer boarding is filed under the bus value, since a transfer leaves the card's old
    // value in place. Row 4 therefore runs from 7002 to the next station, 7003, and pays 300: 3950
    // becomes 3650.
    writeFile("paymentData_7002.txt", std::to_string(CARD_TIME) + ",0,1,0," + std::to_string(CARD_BUS) + "\n");

    // With existInfo 1 this tap would match row 1 and alight. The value 2 sends it on to the
    // boarding rows, where a balance of 0 is refused and the card's fields come back as they were.
    const image deniedBus{DENY, DISABLE, DISABLE, CARD_TIME, 1, 1, 0, CARD_BUS};
    struct row {
        const char *name;
        int terminal;
        int existInfo, sameId, inOut, trans, mot, exId, balance, value;
        image expected;
    };
    // clang-format off
    const row rows[] = {
        // name                          terminal ex sa io tr mo ei balance value       expected
        {"1 Bus_GetOff",                 BUS,   1, 1, 1, 0, 1, 1, 3950, CARD_BUS,   {OFF, ENABLE, ENABLE, NOW, 1, 0, 3950, BUS}},
        {"2 Metro_GetOff",               METRO, 1, 1, 1, 0, 0, 0, 3950, CARD_METRO, {OFF, ENABLE, ENABLE, NOW, 0, 0, 3750, METRO}},
        {"3 Bus_T_GetOff",               BUS,   1, 0, 1, 1, 1, 0, 3950, CARD_METRO, {OFF, ENABLE, ENABLE, NOW, 1, 0, 3750, BUS}},
        {"4 Metro_T_GetOff",             METRO, 1, 0, 1, 1, 0, 1, 3950, CARD_BUS,   {OFF, ENABLE, ENABLE, NOW, 0, 0, 3650, METRO}},
        {"alighting is never refused",   METRO, 1, 1, 0, 1, 0, 0, -500, CARD_METRO, {OFF, ENABLE, ENABLE, NOW, 0, 0, -700, METRO}},
        {"5 GetOn_Pass",                 METRO, 0, 0, 0, 0, 1, 1, 1050, CARD_BUS,   {PASS, ENABLE, ENABLE, NOW, 0, 1, 0, METRO}},
        {"6 GetOn_Deny",                 METRO, 0, 0, 0, 0, 1, 1, 1049, CARD_BUS,   {DENY, DISABLE, DISABLE, CARD_TIME, 1, 0, 1049, CARD_BUS}},
        {"7 Transfer_Pass bus",          BUS,   0, 0, 0, 1, 0, 0, 700,  CARD_METRO, {TRANS, ENABLE, ENABLE, NOW, 1, 1, 700, CARD_METRO}},
        {"8 Transfer_Deny bus",          BUS,   0, 0, 0, 1, 0, 0, 699,  CARD_METRO, {DENY, DISABLE, DISABLE, CARD_TIME, 0, 0, 699, CARD_METRO}},
        {"9 Transfer_Pass metro",        METRO, 0, 0, 0, 1, 1, 1, 600,  CARD_BUS,   {TRANS, ENABLE, ENABLE, NOW, 0, 1, 600, CARD_BUS}},
        {"10 Transfer_Deny metro",       METRO, 0, 0, 0, 1, 1, 1, 599,  CARD_BUS,   {DENY, DISABLE, DISABLE, CARD_TIME, 1, 0, 599, CARD_BUS}},
        {"11 no handler",                0,     0, 0, 0, 1, 1, 1, 5000, CARD_BUS,   {0, 0, 0, 0, 0, 0, 0, 0}},
        {"12 M2B_Pass",                  METRO, 0, 0, 1, 0, 1, 1, 1650, CARD_BUS,   {PASS, ENABLE, ENABLE, NOW, 0, 1, -100, METRO}},
        {"12 M2B_Pass 1700",             METRO, 0, 0, 1, 0, 1, 0, 1700, CARD_BUS,   {PASS, ENABLE, ENABLE, NOW, 0, 1, -50, METRO}},
        {"13 M2B_Deny",                  METRO, 0, 0, 1, 0, 1, 1, 1649, CARD_BUS,   {DENY, DISABLE, DISABLE, CARD_TIME, 1, 1, 1649, CARD_BUS}},
        {"14 B2M_Pass",                  BUS,   0, 0, 1, 0, 0, 1, 1750, CARD_BUS,   {PASS, ENABLE, ENABLE, NOW, 1, 1, 100, BUS}},
        {"15 B2M_Deny",                  BUS,   0, 0, 1, 0, 0, 1, 1749, CARD_BUS,   {DENY, DISABLE, DISABLE, CARD_TIME, 0, 1, 1749, CARD_BUS}},
        {"15 B2M_Deny 1700",             BUS,   0, 0, 1, 0, 0, 1, 1700, CARD_BUS,   {DENY, DISABLE, DISABLE, CARD_TIME, 0, 1, 1700, CARD_BUS}},
        {"16 M2M_Pass",                  METRO, 0, 0, 1, 0, 0, 0, 1250, CARD_METRO, {PASS, ENABLE, ENABLE, NOW, 0, 1, 0, METRO}},
        {"17 M2M_Deny",                  METRO, 0, 0, 1, 0, 0, 0, 1249, CARD_METRO, {DENY, DISABLE, DISABLE, CARD_TIME, 0, 1, 1249, CARD_METRO}},
        // Flags are tested against their exact values.
        {"existInfo 2 is no alighting",  BUS,   2, 1, 1, 0, 1, 1, 0,    CARD_BUS,   deniedBus},
        {"inOut 2 counts as aboard",     METRO, 0, 0, 2, 0, 5, 0, 1250, CARD_METRO, {PASS, ENABLE, ENABLE, NOW, 0, 1, 0, METRO}},
        {"unknown mode, no transfer",    0,     0, 0, 0, 0, 0, 0, 1050, CARD_BUS,   {PASS, ENABLE, ENABLE, NOW, 0, 1, 0, 0}},
    };
    // clang-format on
    for (const row &r : rows) {
        // Row 11 reaches no handler and expects zeros, so the command of the row before must not
        // remain.
        commandAllInfo = commandData{};
        atTerminal(r.terminal);
        card(r.existInfo, r.sameId, r.inOut, r.trans, r.mot, r.exId, r.balance, r.value);
        controller();
        EXPECT_EQ(taken(), r.expected) << r.name;
    }
}

// The leg costs 100 for each whole 30 in the difference of the packed times: 98 holds three and
// costs 300, 209 holds six and costs 600, and 210 reaches 700. A difference of -1 costs nothing.
TEST_F(Classifier, BusLegAfterATransferChargesByTimeBand) {
    const int bands[][2] = {{-1, 0},   {0, 0},    {29, 0},   {30, 100},  {45, 100},  {59, 100},
                            {60, 200}, {70, 200}, {98, 300}, {209, 600}, {210, 700}, {211, 700}};
    atTerminal(50010003);
    for (const auto &band : bands) {
        // The handler is called directly, so the flags that the classifier would look at can stay
        // 0 here.
        save_cardInfoData(NOW - band[0], 0, 1, 1000, 70030001, 1, 0, 0, 0);
        Bus_T_GetOff();
        EXPECT_EQ(commandAllInfo.tempInfo.balance_t, 1000 - band[1]) << "diff " << band[0];
        EXPECT_EQ(commandAllInfo.tempInfo.mot_t, 1);
    }
}

// The same station and a neighbour on either side cost nothing, and a trip of two stations or more
// costs 200 whatever its length. The line does not close into a ring here: 7005 to 7001 pays the
// 200.
TEST_F(Classifier, DirectMetroTripChargesTheSurchargeBeyondTheNextStation) {
    const int trips[][3] = {{7001, 7002, 0},   {7002, 7001, 0},   {7001, 7003, 200},
                            {7002, 7004, 200}, {7005, 7001, 200}, {7003, 7003, 0}};
    for (const auto &trip : trips) {
        // The ledger record and the card share this value and time, which is how the boarding is
        // found. The counters 4 and 9 differ on purpose: the charge depends on the station digits.
        int boarded = trip[0] * 10000 + 4;
        paymentData_U[0] = paymentData{CARD_TIME, 0, 1, 1050, boarded};
        numOfpaymentData_U = 1;
        atTerminal(trip[1] * 10000 + 9);
        save_cardInfoData(CARD_TIME, 0, 1, 3950, boarded, 1, 0, 1, 0);
        Metro_GetOff();
        EXPECT_EQ(commandAllInfo.tempInfo.balance_t, 3950 - trip[2]) << trip[0] << " to " << trip[1];
    }
    numOfpaymentData_U = 0;  // the boarding is not in the ledger: no surcharge
    Metro_GetOff();
    EXPECT_EQ(commandAllInfo.tempInfo.balance_t, 3950);
}

// Here direction matters. The next station up costs 300, with 7001 counted as next after 7005, and
// another metro station costs 600, even the one just boarded at. A terminal that is no metro
// station, 5001, costs 0.
TEST_F(Classifier, MetroLegAfterATransferChargesByStation) {
    constexpr int CARD = 50010002;
    const int trips[][3] = {{7005, 7001, 300}, {7001, 7005, 600}, {7002, 7001, 600}, {7004, 7005, 300},
                            {7002, 7003, 300}, {7002, 7002, 600}, {7005, 7004, 600}, {7001, 5001, 0}};
    for (const auto &trip : trips) {
        // A ledger left from an earlier trip would be found first: 7002 to 7001 would be charged
        // from the 7001 boarding of the trip before it.
        for (int k = 7001; k <= 7005; ++k) std::remove(("paymentData_" + std::to_string(k) + ".txt").c_str());
        writeFile("paymentData_" + std::to_string(trip[0]) + ".txt",
                  std::to_string(CARD_TIME) + ",0,1,0," + std::to_string(CARD) + "\n");
        atTerminal(trip[1] * 10000 + 3);
        save_cardInfoData(CARD_TIME, 0, 1, 3000, CARD, 1, 1, 0, 1);
        Metro_T_GetOff();
        EXPECT_EQ(taken(), (image{OFF, ENABLE, ENABLE, NOW, 0, 0, 3000 - trip[2], trip[1] * 10000 + 3}))
            << trip[0] << " to " << trip[1];
    }
    // Found at two stations: the first in station order is the boarding station.
    std::remove("paymentData_7001.txt");
    writeFile("paymentData_7002.txt", std::to_string(CARD_TIME) + ",0,1,0," + std::to_string(CARD) + "\n");
    writeFile("paymentData_7004.txt", std::to_string(CARD_TIME) + ",0,1,0," + std::to_string(CARD) + "\n");
    // The card of the last trip is still loaded with 3000. From 7002 the leg costs 300 and leaves
    // 2700; from 7004 it would cost 600 and leave 2400, so the balance tells which ledger was
    // used.
    atTerminal(70030003);
    Metro_T_GetOff();
    EXPECT_EQ(commandAllInfo.tempInfo.balance_t, 2700);
}

TEST_F(Classifier, MetroLegWithNoBoardingStationEndsTheRunWithStatusOne) {
    atTerminal(70030003);
    save_cardInfoData(CARD_TIME, 0, 1, 3000, 50010002, 1, 1, 0, 1);
    Metro_T_GetOff();
    EXPECT_EQ(failureOfRun(), "1 fare-terminal: no metro station ledger holds the card's transfer boarding (0012)");
    EXPECT_EQ(commandAllInfo.writeCommand, 0);  // no command for the devices
    // The card number is shown by the one escaping rule, as every refusal shows it.
    runFailure = failureData{};
    // The failure was emptied first, so the text checked next can come from the second call alone.
    // The two bytes are one UTF-8 letter and are shown as two escapes.
    std::strcpy(cardName, "caf\xc3\xa9");
    Metro_T_GetOff();
    EXPECT_EQ(failureOfRun(),
              "1 fare-terminal: no metro station ledger holds the card's transfer boarding (caf\\xc3\\xa9)");
}

// GetOn_Pass is called directly because the classifier would deny such a balance. Taking 1050 from
// INT_MIN + 1000 would end 50 below the range of int.
TEST_F(Classifier, AFarePastTheSmallestBalanceIsRefused) {
    atTerminal(70030003);
    save_cardInfoData(0, 0, 0, INT_MIN + 1000, 0, 0, 0, 0, 0);
    GetOn_Pass();
    EXPECT_EQ(failureOfRun(), "2 fare-terminal: the fare would take the card's balance out of range (0012)");
    EXPECT_EQ(commandAllInfo.writeCommand, 0);  // no command for the devices
    runFailure = failureData{};
    // The fare now lands exactly on INT_MIN, the last balance that still fits.
    save_cardInfoData(0, 0, 0, INT_MIN + 1050, 0, 0, 0, 0, 0);
    GetOn_Pass();
    EXPECT_EQ(commandAllInfo.tempInfo.balance_t, INT_MIN);
}
