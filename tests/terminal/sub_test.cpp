// Shared state and stores: the packed clock, terminal info files, the payment ledgers'
// searches and the maintenance check.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "shared/fileAccess.h"
#include "terminal/sub.h"
#include "testSupport.h"

// Pins down how moments, counters and ledgers look once the shared code has read or built them,
// and when a run refuses to go on. The clock tests need no folder, while the fixtures derived from
// FolderTest work on bare file names in a fresh current directory with the globals at zero. Order
// matters there: option or temptifcurrent picks which files are read, so it is set before a loader
// is called. Results then come back through return values, through globals such as
// numOfpaymentData_U and, for damaged files, through failureOfRun.
TEST(PackedClock, PacksMonthWithoutLeadingZeroAndTwoDigitsForTheRest) {
    struct moment {
        int mo, d, h, mi, s, packed;
    };
    const moment moments[] = {
        {1, 1, 0, 0, 0, 101000000},       {1, 9, 8, 5, 3, 109080503},       {3, 5, 14, 7, 10, 305140710},
        {10, 10, 10, 10, 10, 1010101010}, {12, 31, 23, 59, 59, 1231235959},
    };
    // Each field after the month takes two decimal digits, so 5 March 14:07:10 is 3*100000000 +
    // 5*1000000 + 14*10000 + 7*100 + 10 = 305140710. The largest value, 1231235959, still fits a
    // 32-bit int.
    for (const moment &m : moments) EXPECT_EQ(packTime(m.mo, m.d, m.h, m.mi, m.s), m.packed);
    // Differences jump at an hour boundary and go negative over the year's end.
    EXPECT_EQ(packTime(3, 5, 15, 0, 0) - packTime(3, 5, 14, 59, 59), 4041);
    // One real second over a minute boundary gives 5900 - 5859 = 41, as the seconds use only 60 of
    // their 100 values. A difference is a true number of seconds only within one minute.
    EXPECT_EQ(packTime(3, 5, 14, 59, 0) - packTime(3, 5, 14, 58, 59), 41);
    // No year is packed, so 101000010 - 1231235950 is negative although only 20 seconds have
    // passed.
    EXPECT_LT(packTime(1, 1, 0, 0, 10) - packTime(12, 31, 23, 59, 50), 0);
}

TEST(PackedClock, ReadsTheLocalTimeOfTheCLibrary) {
    std::time_t before = std::time(nullptr);
    int packed = getTime();
    std::time_t after = std::time(nullptr);
    auto pack = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        // tm_mon counts from 0, while packTime takes January as 1.
        return packTime(local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    };
    // The second may turn between the three readings, so either neighbour is accepted.
    EXPECT_TRUE(packed == pack(before) || packed == pack(after));
    clockOverride = 305140710;
    EXPECT_EQ(getTime(), 305140710);
    // This test has no fixture that resets the globals, so a clock left overridden would stay
    // frozen for whatever test runs next.
    clockOverride = 0;
}

class Ledgers : public FolderTest {};

TEST_F(Ledgers, SearchUTakesTheFirstRecordWithTheCardsValueAndTime) {
    // The leading 7 makes getPaymentData_U load the metro ledger paymentData_UM.txt; the 5001
    // value further down makes it load paymentData_UB.txt.
    strcpy(temptifcurrent, "70050003");
    // A record is time, mode, direction (1 boards, 0 alights), payment and card value. The first
    // two share time 1 and value 70030001, so the result for that pair shows which of them is
    // taken.
    writeFile("paymentData_UM.txt",
              "1,0,0,0,70030001\n1,0,1,1050,70030001\n3,0,1,1050,70030002\n4,0,2,0,70030003\n"
              "5,0,-1,0,70030004\n");
    writeFile("paymentData_UB.txt", "1,1,1,1050,50010001\n");
    writeFile("paymentData_7005.txt", "1,0,1,1050,70059999\n");
    getPaymentData_U();
    ASSERT_EQ(numOfpaymentData_U, 5);
    EXPECT_EQ(search_U(70030001, 1), 0);  // an alighting record first
    EXPECT_EQ(search_U(70030002, 3), 1);
    EXPECT_EQ(search_U(70030002, 4), 0);  // the value of another tap: a reused value
    // This record and the next match in value and time, but their directions are 2 and -1: being
    // nonzero is not enough to count as a boarding.
    EXPECT_EQ(search_U(70030003, 4), 0);
    EXPECT_EQ(search_U(70030004, 5), 0);
    EXPECT_EQ(search_U(50010001, 1), 0);  // only in the other mode's ledger
    getPaymentData_P();
    // Shows that the 7005 record really was loaded, so the 0 that follows comes from search_U not
    // looking there.
    EXPECT_EQ(numOfpaymentData_P, 1);
    EXPECT_EQ(search_U(70059999, 1), 0);  // only in the terminal ledger

    strcpy(temptifcurrent, "50010000");
    getPaymentData_U();
    EXPECT_EQ(search_U(50010001, 1), 1);
}

// search_P answers with the station's position, 1 for 7001 up to 5 for 7005, or 0 when no station
// ledger holds both the value and the time.
TEST_F(Ledgers, SearchPTakesStationsInOrderAndFindsAnyRecord) {
    writeFile("paymentData_7001.txt", "2,0,1,0,22\n");  // the value of another tap
    writeFile("paymentData_7002.txt", "1,0,0,0,11\n1,0,1,0,22\n");
    writeFile("paymentData_7003.txt", "1,0,1,0,33\n");
    writeFile("paymentData_7004.txt", "1,0,1,0,22\n");
    writeFile("paymentData_7005.txt", "1,0,1,0,33\n1,0,1,0,55\n");
    writeFile("paymentData_5001.txt", "1,1,1,0,99\n");
    writeFile("paymentData_UM.txt", "1,0,1,0,98\n");
    // 7001 holds value 22 but at time 2, so it is passed over; 7002 then wins over 7004, which
    // holds the same record.
    EXPECT_EQ(search_P(22, 1), 2);
    EXPECT_EQ(search_P(22, 2), 1);
    EXPECT_EQ(search_P(11, 1), 2);  // an alighting record counts too
    EXPECT_EQ(search_P(33, 1), 3);
    EXPECT_EQ(search_P(55, 1), 5);
    EXPECT_EQ(search_P(55, 2), 0);
    // Value 99 lies only in a bus terminal's ledger and 98 only in the metro mode ledger, and
    // neither is among the five searched.
    EXPECT_EQ(search_P(99, 1), 0);
    EXPECT_EQ(search_P(98, 1), 0);
    std::remove("paymentData_7001.txt");  // a missing station ledger is empty
    EXPECT_EQ(search_P(22, 1), 2);
}

TEST_F(Ledgers, SearchPRefusesTheRunOnADamagedStationLedger) {
    writeFile("paymentData_7002.txt", "1,0,1,0,22\n");
    writeFile("paymentData_7003.txt", "1,0,1,0,33\nbroken\n");
    EXPECT_EQ(search_P(22, 1), 2);  // found before the damaged ledger is read
    EXPECT_EQ(failureOfRun(), "");
    // Value 44 is in no ledger, so the search goes on into 7003 and meets the broken line. The 0
    // alone looks like "not found"; only the recorded failure tells the two apart.
    EXPECT_EQ(search_P(44, 1), 0);
    EXPECT_EQ(failureOfRun(),
              "2 fare-terminal: ledger holds a line that is not a record (paymentData_7003.txt line 2)");
}

class TerminalInfo : public FolderTest {};

TEST_F(TerminalInfo, LoadsTheValueWithWhiteSpaceAroundIt) {
    for (const char *text : {"70030012", "  70030012\n", "\n70030012 trailing"}) {
        writeFile("terminalInfo_7003.txt", text);
        option = 7003;
        // Cleared in each pass, so that the value of the pass before cannot stand in for a load
        // that did nothing.
        terminalInfoFromCurrent = 0;
        loadTerminalInfo();
        EXPECT_EQ(terminalInfoFromCurrent, 70030012) << text;
    }
    // Raises the counter from 70030012 to 70030013. The new text is looked up among the staged
    // files, not in the folder, and is compared by its length.
    iclTerminalInfo();
    std::size_t len = 0;
    const char *staged = stagedContent("terminalInfo_7003.txt", &len);
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(std::string(staged, len), "70030013");
}

TEST_F(TerminalInfo, DamagedFileRefusesANormalRunButNotAReset) {
    layOutNetwork();
    struct row {
        const char *content;
        const char *problem;
    };
    // A value belongs to terminal 7003 when it is 7003 followed by a four-digit counter, so
    // 70040000 is the first one past its range. 99999999999 does not fit an int and is reported as
    // no number at all.
    const row rows[] = {
        {nullptr, "terminal info file is missing"},
        {"", "terminal info file does not begin with a number"},
        {"x70030000", "terminal info file does not begin with a number"},
        {"70020005", "terminal info file holds no value of this terminal"},
        {"70040000", "terminal info file holds no value of this terminal"},
        {"-70030000", "terminal info file holds no value of this terminal"},
        {"99999999999", "terminal info file does not begin with a number"},
    };
    for (const row &r : rows) {
        if (r.content)
            writeFile("terminalInfo_7003.txt", r.content);
        else
            std::remove("terminalInfo_7003.txt");
        // Clears the failure of the row before, and option with it, which is why option is set
        // again afterwards.
        resetProcessState();
        option = 7003;
        loadTerminalInfo();
        EXPECT_EQ(failureOfRun(), "");  // only once the run is known to be a tap
        checkEnableFile();
        EXPECT_EQ(failureOfRun(), std::string("2 fare-terminal: ") + r.problem + " (terminalInfo_7003.txt)")
            << (r.content ? r.content : "(missing)");
        EXPECT_EQ(stagedFileCount(), 0);
    }
    // The unreadable 99999999999 of the last row is still on disk here. A reset does not need the
    // old counter, so it succeeds and writes 70030000 over it.
    resetProcessState();
    writeFile("enable.txt", "1");
    option = 7003;
    loadTerminalInfo();
    EXPECT_EQ(checkEnableFile(), 2);
    EXPECT_EQ(failureOfRun(), "");
    EXPECT_EQ(readFile("terminalInfo_7003.txt"), "70030000");
}

class Maintenance : public FolderTest {};

TEST_F(Maintenance, EnableFileDecidesBetweenTapAndReset) {
    layOutNetwork();
    option = 7003;
    std::remove("enable.txt");
    EXPECT_EQ(checkEnableFile(), 1);  // a new network needs no enable file
    // Only the leading number counts: white space before it, text after it and a minus sign on
    // zero still mean a tap.
    for (const char *normal : {"0", " 0\n", "0 and a note", "-0"}) {
        writeFile("enable.txt", normal);
        EXPECT_EQ(checkEnableFile(), 1) << normal;
    }
    for (const char *bad : {"", "on", "99999999999"}) {
        writeFile("enable.txt", bad);
        // Clears the failure alone and leaves staged files in place, so the count after the loop
        // covers every pass.
        runFailure = failureData{};
        checkEnableFile();
        EXPECT_EQ(failureOfRun(), "2 fare-terminal: enable file does not begin with a number (enable.txt)") << bad;
    }
    EXPECT_EQ(stagedFileCount(), 0);
}

TEST_F(Maintenance, ResetEmptiesTheTerminalsLedgersAndPutsItsCounterBack) {
    layOutNetwork();
    // Records of another mode and another station, which a reset of 7003 must leave as they are.
    const std::string bus = "1,1,1,1050,50010000\n";
    const std::string metro = "1,0,1,1050,70030000\n";
    writeFile("paymentData_7001.txt", metro);
    writeFile("paymentData_UB.txt", bus);
    writeFile("terminalInfo_7001.txt", "70010007");
    writeFile("0012", "1,0,1,1000,70030041");
    // Every flag but 0 resets. Each pass but the last lays the terminal's files out again;
    // the last finds them empty already.
    struct pass {
        const char *flag;
        bool filled;
    };
    for (const pass &p : {pass{"1", true}, pass{"-1", true}, pass{"2", true}, pass{"1", false}}) {
        if (p.filled) {
            writeFile("paymentData_UM.txt", metro);
            writeFile("paymentData_7003.txt", metro);
            writeFile("terminalInfo_7003.txt", "70030042");
        }
        writeFile("enable.txt", p.flag);
        resetProcessState();
        option = 7003;
        EXPECT_EQ(checkEnableFile(), 2) << p.flag;
        EXPECT_EQ(failureOfRun(), "") << p.flag;
        EXPECT_EQ(readFile("paymentData_UM.txt"), "") << p.flag;
        EXPECT_EQ(readFile("paymentData_7003.txt"), "") << p.flag;
        EXPECT_EQ(readFile("terminalInfo_7003.txt"), "70030000") << p.flag;
    }
    // Four resets of each of the terminal's ledgers, three of which removed a record.
    const std::string state = readFile(".network");
    // The newline in front ties the match to the start of a line, so a longer name with the same
    // ending cannot satisfy it.
    EXPECT_NE(state.find("\npaymentData_UM.txt 4 3\n"), std::string::npos) << state;
    EXPECT_NE(state.find("\npaymentData_7003.txt 4 3\n"), std::string::npos) << state;
    EXPECT_EQ(readFile("paymentData_UB.txt"), bus);
    EXPECT_EQ(readFile("paymentData_7001.txt"), metro);
    EXPECT_EQ(readFile("terminalInfo_7001.txt"), "70010007");
    EXPECT_EQ(readFile("0012"), "1,0,1,1000,70030041");

    writeFile("enable.txt", "1");
    // The same reset for a bus terminal: it empties the bus mode ledger, which still held its
    // record, and creates the 5001 files, which did not exist.
    option = 5001;
    EXPECT_EQ(checkEnableFile(), 2);
    EXPECT_EQ(readFile("paymentData_UB.txt"), "");  // created or emptied
    EXPECT_EQ(readFile("paymentData_5001.txt"), "");
    EXPECT_EQ(readFile("terminalInfo_5001.txt"), "50010000");
}
