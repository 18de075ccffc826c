// What the folder records of its archive runs, against the real programs: a folder set
// back behind its books is refused by every command that writes them, check reports it,
// and rejoin brings it back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "injection.h"
#include "testSupport.h"

namespace {

class BooksRecord : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        net = folder + "/net";
        ASSERT_EQ(mkdir(net.c_str(), 0755), 0);
    }
    runResult run(const std::string &args, const char *moment = "2026-03-06 10:00:00") {
        return networkAt(net, moment, "-C " + net + " " + args);
    }
    std::string net;
};

// Every command that writes the books, each refused alike.
const char *const WRITERS[] = {"card 0020 10",  "card --from ../list.csv", "topup 0012 5", "correct 0012 5 mistaken",
                               "retire 0012",   "adjust 5 counted",        "reset 7003",   "archive",
                               "maintenance on"};

// With .card-changes removed after an archive run, every command that writes the books
// refuses, naming both numbers and rejoin, and changes nothing; check reports the fault.
// rejoin takes the archive's record, and then every command works and check is clean.
// A retired number stays retired when its marker goes too, by the retirements archived.
TEST_F(BooksRecord, ARemovedRecordOfCardChangesStopsEveryWriterUntilRejoin) {
    ASSERT_EQ(run("init", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("card 0013 300", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("retire 0013", "2026-03-05 08:00:00").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 20:00:00").status, 0);
    EXPECT_NE(readFile(net + "/.network").find("\narchived 3 "), std::string::npos) << readFile(net + "/.network");
    EXPECT_EQ(readFile(net + "/.fare-retirements"), "0013\n");
    writeFile(folder + "/list.csv", "0021,100\n");

    ASSERT_EQ(unlink((net + "/.card-changes").c_str()), 0);
    const snapshot before = folderSnapshot(net);
    for (const char *args : WRITERS) {
        const runResult refused = run(args);
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_EQ(refused.out, "") << args;
        EXPECT_NE(refused.err.find("goes on from change 1, but the network archived changes up to 3"),
                  std::string::npos)
            << args << ": " << refused.err;
        EXPECT_NE(refused.err.find("'fare-network rejoin'"), std::string::npos) << args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(net), before) << args;
    }
    runResult checked = run("check");
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("fault: .card-changes: the record of card changes is missing"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("'fare-network rejoin'"), std::string::npos) << checked.out;
    // Without the archive, the folder's own record still tells.
    ASSERT_EQ(rename((net + "/.fare-archive.sqlite").c_str(), (folder + "/aside.sqlite").c_str()), 0);
    checked = run("check");
    EXPECT_NE(checked.out.find("fault: .card-changes: the record of card changes goes on from change 1, but the "
                               "network archived changes up to 3"),
              std::string::npos)
        << checked.out;
    ASSERT_EQ(rename((folder + "/aside.sqlite").c_str(), (net + "/.fare-archive.sqlite").c_str()), 0);

    // Under a new identity no archive would hold the folder's books.
    const snapshot behind = folderSnapshot(net);
    const runResult copied = run("rejoin --copy");
    EXPECT_EQ(copied.status, 2);
    EXPECT_EQ(copied.err,
              "fare-network: the folder cannot become a network of its own: under a new identity no archive would "
              "hold the books it records, and it could archive no more; nothing changed (.fare-archive.sqlite)\n");
    EXPECT_EQ(folderSnapshot(net), behind);
    const runResult rejoined = run("rejoin");
    EXPECT_EQ(rejoined.status, 0) << rejoined.err;
    EXPECT_EQ(readFile(net + "/.card-changes"), "fare-card-changes next 4\n");
    checked = run("check");
    EXPECT_EQ(checked.status, 0) << checked.out;
    for (const char *args : WRITERS) {
        // The card is needed below, and an adjustment with no difference to close makes one.
        if (std::string(args) == "retire 0012" || std::string(args) == "adjust 5 counted") continue;
        EXPECT_EQ(run(args).status, 0) << args;
        if (std::string(args) == "maintenance on") {
            EXPECT_EQ(run("maintenance off").status, 0);
        }
    }
    EXPECT_EQ(run("check").status, 0) << run("check").out;

    // The marker of the retired card goes: the retirements archived still refuse it.
    ASSERT_EQ(unlink((net + "/.fare-retired-0013").c_str()), 0);
    for (const char *args : {"topup 0013 5", "card 0013 100 --force"}) {
        const runResult refused = run(args);
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_NE(refused.err.find("the card was retired as the archived retirements (.fare-retirements) record"),
                  std::string::npos)
            << args << ": " << refused.err;
    }
    // A file of retired numbers that is not the recorded one is refused, and reported.
    writeFile(net + "/.fare-retirements", "");
    EXPECT_EQ(run("topup 0012 5").status, 2);
    checked = run("check");
    EXPECT_NE(checked.out.find("fault: .fare-retirements: the file of retired numbers archived is not the one"),
              std::string::npos)
        << checked.out;
}

// rejoin, and rejoin --copy, refuse a folder that is not behind its books, nothing changed,
// and every command goes on working: one whose books have just run, with a change and a
// tap since, moved into another archive, and one that a rejoin just brought back.
TEST_F(BooksRecord, RejoinRefusesAFolderNotBehindItsBooks) {
    ASSERT_EQ(run("init", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(runTerminal(net, "0012 7003\n", "2026-03-05 08:00:00").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 20:00:00").status, 0);
    ASSERT_EQ(mkdir((net + "/backoffice").c_str(), 0755), 0);
    const auto refusedAlike = [&](const std::string &stage, const std::string &archive) {
        const snapshot before = folderSnapshot(net);
        for (const char *args : {"rejoin", "rejoin --copy"}) {
            const runResult refused = run(args);
            EXPECT_EQ(refused.status, 2) << stage << ": " << args;
            EXPECT_EQ(refused.out, "") << stage << ": " << args;
            EXPECT_EQ(refused.err,
                      "fare-network: the folder is not behind its books; nothing to rejoin (" + archive + ")\n")
                << stage << ": " << args;
            EXPECT_EQ(folderSnapshot(net), before) << stage << ": " << args;
        }
        const runResult checked = run("check");
        EXPECT_EQ(checked.status, 0) << stage << ": " << checked.out;
    };
    refusedAlike("archived", ".fare-archive.sqlite");
    ASSERT_EQ(run("topup 0012 100", "2026-03-06 07:00:00").status, 0);
    ASSERT_EQ(runTerminal(net, "0012 7003\n", "2026-03-06 08:00:00").status, 0);
    refusedAlike("a change and a tap since", ".fare-archive.sqlite");
    ASSERT_EQ(run("move-archive backoffice/north.sqlite").status, 0);
    refusedAlike("moved", "backoffice/north.sqlite");
    for (const char *args : {"archive", "report", "reset 7003", "archive"})
        EXPECT_EQ(run(args, "2026-03-06 20:00:00").status, 0) << args << ": " << run("check").out;
    refusedAlike("archived after the move", "backoffice/north.sqlite");
    ASSERT_EQ(unlink((net + "/.card-changes").c_str()), 0);
    ASSERT_EQ(run("rejoin").status, 0);
    refusedAlike("rejoined", "backoffice/north.sqlite");
    EXPECT_EQ(run("archive", "2026-03-07 20:00:00").status, 0);
}

// A folder restored from an older copy, whose archive is kept apart and went on: the
// archive run refuses it, naming both numbers and rejoin, nothing changed. The restored
// folder's own change gave a number again; rejoin keeps both, numbering the folder's
// after the archive's, and check then reports only money.
TEST_F(BooksRecord, AFolderRestoredFromAnOlderCopyIsRefusedUntilRejoin) {
    const std::string books = folder + "/books.sqlite";
    ASSERT_EQ(run("--archive " + books + " init", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 08:00:00").status, 0);
    ASSERT_EQ(runShell(folder, "cp -a net copy").status, 0);
    ASSERT_EQ(run("topup 0012 100", "2026-03-05 09:00:00").status, 0);
    ASSERT_EQ(runTerminal(net, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(run("reset 7003", "2026-03-05 20:00:00").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 21:00:00").status, 0);
    ASSERT_EQ(runShell(folder, "rm -r net && mv copy net").status, 0);

    ASSERT_EQ(run("topup 0012 7", "2026-03-06 09:00:00").status, 0);
    const snapshot before = folderSnapshot(net);
    const std::string heldBefore = sqliteRows(books, "SELECT * FROM card_change");
    for (const char *args : {"archive", "reset 7003", "maintenance on"}) {
        const runResult refused = run(args);
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_NE(refused.err.find("'fare-network rejoin'"), std::string::npos) << args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(net), before) << args;
        EXPECT_EQ(sqliteRows(books, "SELECT * FROM card_change"), heldBefore) << args;
    }
    runResult checked = run("check");
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("'fare-network rejoin'"), std::string::npos) << checked.out;

    const runResult rejoined = run("rejoin");
    ASSERT_EQ(rejoined.status, 0) << rejoined.err;
    EXPECT_NE(rejoined.out.find("up to number 2"), std::string::npos) << rejoined.out;
    EXPECT_EQ(readFile(net + "/.card-changes"),
              "fare-card-changes next 4\n3 2026-03-06 09:00:00 topup 5000 5007 0012 tap=0:0\n");
    EXPECT_NE(readFile(net + "/.network").find("paymentData_7003.txt 1 1\n"), std::string::npos)
        << readFile(net + "/.network");
    ASSERT_EQ(run("archive").status, 0);
    EXPECT_EQ(sqliteRows(books, "SELECT sequence FROM card_change_line ORDER BY 1"), "1\n2\n3\n");
    checked = run("check");
    for (std::size_t at = checked.out.find("fault: "); at != std::string::npos;
         at = checked.out.find("fault: ", at + 1)) {
        const std::string line = checked.out.substr(at, checked.out.find('\n', at) - at);
        EXPECT_TRUE(line.rfind("fault: 0012:", 0) == 0 || line.rfind("fault: amount ", 0) == 0) << line;
    }
    EXPECT_EQ(run("topup 0012 1").status, 0);
    EXPECT_EQ(run("archive").status, 0);
}

// A run stopped after its archive commit and before its folder commit: the folder still
// holds the changes the archive holds, as they are. The next run is not refused; it
// completes them.
TEST_F(BooksRecord, ARunStoppedBeforeItsFolderCommitIsCompleted) {
    ASSERT_EQ(run("init", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 08:00:00").status, 0);
    ASSERT_EQ(run("card 0013 300", "2026-03-05 09:00:00").status, 0);
    const snapshot stopped = folderSnapshot(net);
    ASSERT_EQ(run("archive", "2026-03-05 10:00:00").status, 0);
    for (const char *name : {".card-changes", ".network"}) writeFile(net + "/" + name, stopped.at(name));
    const runResult completed = run("archive");
    EXPECT_EQ(completed.status, 0) << completed.err;
    EXPECT_EQ(readFile(net + "/.card-changes"), "fare-card-changes next 3\n");
    EXPECT_NE(readFile(net + "/.network").find("\narchived 2 "), std::string::npos);
    EXPECT_EQ(run("check").status, 0) << run("check").out;
}

// rejoin killed at any call leaves the folder as it was or as rejoin leaves it: run again,
// it ends as one uninterrupted run does, or finds the folder back with its books.
TEST_F(BooksRecord, RejoinKilledAtAnyCallIsRunAgain) {
    ASSERT_EQ(run("init", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("card 0012 5000", "2026-03-05 07:00:00").status, 0);
    ASSERT_EQ(run("archive", "2026-03-05 08:00:00").status, 0);
    // Set back by hand: a line under a number the archive holds.
    writeFile(net + "/.card-changes", "fare-card-changes next 2\n1 2026-03-06 09:00:00 topup 5000 5007 0012 tap=0:0\n");
    writeFile(net + "/0012", "0,0,0,5007,0");
    const snapshot behind = folderSnapshot(net);
    const std::string clock = frozenClock("2026-03-06 10:00:00");
    const std::string whole = freshFolder(behind);
    const countedRun traced = countCalls("openat,write,pwrite64,fdatasync,rename,unlink", [&](const std::string &o) {
        return runNetworkUnderStrace(whole, o, "rejoin", clock);
    });
    ASSERT_EQ(traced.result.status, 0) << traced.result.err;
    const snapshot rejoined = folderSnapshot(whole);
    EXPECT_EQ(rejoined.at(".card-changes"),
              "fare-card-changes next 3\n2 2026-03-06 09:00:00 topup 5000 5007 0012 tap=0:0\n");
    for (const injectionPoint &at : everyCall(traced.calls, "signal=KILL")) {
        const std::string dir = freshFolder(behind);
        const runResult killed = runNetworkUnderStrace(dir, at.options, "rejoin", clock);
        SCOPED_TRACE(at.where + ": " + killed.err);
        // Killed once its commit stood, the folder is back with its books, and a run again
        // finds nothing to rejoin.
        const runResult again = runNetworkUnderStrace(dir, "", "rejoin", clock);
        if (again.status != 0) {
            EXPECT_EQ(again.status, 2);
            EXPECT_NE(again.err.find("fare-network: the folder is not behind its books; nothing to rejoin "
                                     "(.fare-archive.sqlite)\n"),
                      std::string::npos);
        }
        EXPECT_EQ(folderSnapshot(dir), rejoined);
        runShell(folder, "rm -rf '" + dir + "'");
    }
    runShell(folder, "rm -rf '" + whole + "'");
}

}  // namespace
