// Output devices: the console lines, the card writer and the server send.
#include <climits>
#include <cstring>
#include <string>

#include "shared/fileAccess.h"
#include "terminal/outputPart.h"
#include "terminal/sub.h"
#include "testSupport.h"

namespace {

// Runs one device function and returns the text it printed. The parameter is a plain function
// pointer, so a device gets its input only from the shared state set beforehand.
std::string consoleOf(void (*device)()) {
    ::testing::internal::CaptureStdout();
    device();
    // Text may still sit in the stdio buffer, so it is pushed out before the capture is read back.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

// Puts the shared globals in the state of card 0012 at terminal 7003, ready to tap. The tests then
// change only what differs in their case.
class OutputDevices : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        std::strcpy(cardName, "0012");
        option = 7003;
        // The counter value is held twice, as a number here and as text in temptifcurrent. A test
        // that moves to another value has to set both.
        terminalInfoFromCurrent = 70030007;
        std::strcpy(temptifcurrent, "70030007");
    }
};

TEST_F(OutputDevices, SoundAndMonitorShowTheirLinesForKnownCommandsOnly) {
    struct row {
        int command;
        int balance;
        const char *sound;
        const char *monitor;
    };
    // The balance is printed as a signed number right down to INT_MIN. The last three commands
    // expect no output at all from either device.
    const row rows[] = {
        {PASS, 3950, "SOUND: PASS!!\n", "MONITOR: PASS BRO.\nREMAIN: 3950 \n"},
        {TRANS, 0, "SOUND: TRANS!!\n", "MONITOR: TRANS BRO.\nREMAIN: 0 \n"},
        {OFF, -150, "SOUND: OFF!!\n", "MONITOR: BYE BRO.\nREMAIN: -150 \n"},
        {DENY, INT_MIN, "SOUND: DENY!!\n", "MONITOR: GET OUT RIGHT NOW!!!.\nREMAIN: -2147483648 \n"},
        {DISABLE, 100, "", ""},
        {0, 100, "", ""},
        {5, 100, "", ""},
    };
    for (const row &r : rows) {
        saveCommandData(r.command, r.command, 0, 0, 0, 0, 0, r.balance, 0);
        EXPECT_EQ(consoleOf(soundInterface), r.sound);
        EXPECT_EQ(consoleOf(displayInterface), r.monitor);
    }
    // Giving the two devices different commands shows that each reads its own: the first argument
    // drives the sound and the second the monitor.
    saveCommandData(PASS, DISABLE, 0, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(consoleOf(soundInterface) + consoleOf(displayInterface), "SOUND: PASS!!\n");
    saveCommandData(DISABLE, PASS, 0, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(consoleOf(soundInterface) + consoleOf(displayInterface), "MONITOR: PASS BRO.\nREMAIN: 1 \n");
}

TEST_F(OutputDevices, AcceptedTapRewritesCardCounterAndBothLedgers) {
    // The old content is longer than the new record, so a write that did not cut the file would
    // leave part of the tail behind.
    writeFile("0012", "305140000,1,0,5000,50010003 and an old tail");
    writeFile("terminalInfo_7003.txt", "70030007");
    writeFile("paymentData_UM.txt", "305140000,0,1,1050,70010000\n");
    paymentData_U[0] = paymentData{305140000, 0, 1, 1050, 70010000};
    numOfpaymentData_U = 1;
    // The ledgers record the amount taken, not the new balance: 5000 before the tap less 3950
    // after it gives 1050.
    cids.balance = 5000;
    saveCommandData(PASS, PASS, ENABLE, ENABLE, 305140710, 0, 1, 3950, 70030007);
    cardWriteInterface();
    EXPECT_EQ(readFile("0012"), "305140000,1,0,5000,50010003 and an old tail");  // staged, not yet written
    serverSendInterface();
    EXPECT_EQ(readFile("0012"), "305140710,0,1,3950,70030007");
    // The tap is recorded under 70030007, and the file then holds the next value, 70030008.
    EXPECT_EQ(readFile("terminalInfo_7003.txt"), "70030008");
    EXPECT_EQ(readFile("paymentData_UM.txt"), "305140000,0,1,1050,70010000\n305140710,0,1,1050,70030007\n");
    EXPECT_EQ(readFile("paymentData_7003.txt"), "305140710,0,1,1050,70030007\n");
    EXPECT_EQ(numOfpaymentData_U, 2);
    EXPECT_EQ(numOfpaymentData_P, 1);
}

TEST_F(OutputDevices, BusTapGoesToTheBusLedgers) {
    option = 5001;
    terminalInfoFromCurrent = 50010000;
    std::strcpy(temptifcurrent, "50010000");
    // Equal balances before and after the tap give a recorded amount of 0.
    cids.balance = 1000;
    // The recorded value comes from the command, here 70050002, while the counter that advances is
    // the terminal's own, from 50010000 to 50010001.
    saveCommandData(TRANS, TRANS, ENABLE, ENABLE, 305140710, 1, 1, 1000, 70050002);
    cardWriteInterface();
    serverSendInterface();
    EXPECT_EQ(readFile("paymentData_UB.txt"), "305140710,1,1,0,70050002\n");
    EXPECT_EQ(readFile("paymentData_5001.txt"), "305140710,1,1,0,70050002\n");
    EXPECT_EQ(readFile("terminalInfo_5001.txt"), "50010001");
    EXPECT_FALSE(fileExists("paymentData_UM.txt"));
}

TEST_F(OutputDevices, RefusedOrUnhandledTapWritesNothing) {
    writeFile("0012", "1,0,0,10,0");
    for (int command : {DISABLE, 0}) {
        saveCommandData(DENY, DENY, command, command, 1, 0, 0, 10, 0);
        numOfpaymentData_U = MAX_LENGTH;  // a full ledger does not matter to a tap that adds nothing
        cardWriteInterface();
        serverSendInterface();
        // Comparing the whole folder catches a stray new file as well as a changed card.
        EXPECT_EQ(folderSnapshot(), (std::map<std::string, std::string>{{"0012", "1,0,0,10,0"}}));
    }
}

TEST_F(OutputDevices, AcceptedTapThatCannotBeRecordedIsRefusedBeforeAnyDevice) {
    saveCommandData(PASS, PASS, ENABLE, ENABLE, 305140710, 0, 1, 3950, 70030007);
    auto refusal = [](const char *line) {
        runFailure = failureData{};
        cardWriteInterface();
        EXPECT_EQ(failureOfRun(), line);
        EXPECT_EQ(stagedFileCount(), 0);
    };
    numOfpaymentData_U = MAX_LENGTH;
    refusal("2 fare-terminal: mode ledger is full; a maintenance reset is needed (paymentData_UM.txt)");
    numOfpaymentData_U = 0;
    numOfpaymentData_P = MAX_LENGTH;
    refusal("2 fare-terminal: terminal ledger is full; a maintenance reset is needed (paymentData_7003.txt)");
    numOfpaymentData_P = MAX_LENGTH - 1;
    terminalInfoFromCurrent = 70039999;
    std::strcpy(temptifcurrent, "70039999");
    refusal("2 fare-terminal: tap counter is exhausted; a maintenance reset is needed (terminalInfo_7003.txt)");
    runFailure = failureData{};
    terminalInfoFromCurrent = 70039998;
    std::strcpy(temptifcurrent, "70039998");
    cardWriteInterface();
    std::size_t len = 0;
    const char *staged = stagedContent("terminalInfo_7003.txt", &len);
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(std::string(staged, len), "70039999");
}
