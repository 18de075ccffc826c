// fare-network card and topup as whole processes: a list of cards issued from a file in
// batches (card --from), refused whole for any line it cannot take, finished by a rerun
// after a stop; and card and topup going on past a full record of card changes by
// archiving it first.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "injection.h"
#include "testSupport.h"

namespace {

const std::string FROZEN_CLOCK = frozenClock("2026-03-05 15:00:00");

runResult networkFrozen(const std::string &dir, const std::string &args, const std::string &input = "") {
    return runShell(dir, FROZEN_CLOCK + FARE_NETWORK_BIN + " " + args, input);
}

runResult networkTraced(const std::string &dir, const std::string &straceOptions, const std::string &args) {
    return runNetworkUnderStrace(dir, straceOptions, args, FROZEN_CLOCK);
}

// A network laid out as init lays it out, whose record of card changes holds the issue of `changes` cards
// K1, K2, ... of balance 1000 each, their card files beside it: 150 changes leave room
// for one batch of a list and not for two, 167 for no change at all.
snapshot recordedNetwork(int changes) {
    snapshot s = laidOutNetwork();
    // The identity that init gives a network.
    s[".network"] = networkStateText("4b0e026fc7f0f85cd8c4e391de3e903c");
    std::string record = "fare-card-changes next " + std::to_string(changes + 1) + "\n";
    for (int i = 1; i <= changes; ++i) {
        const std::string card = "K" + std::to_string(i);
        record += std::to_string(i) + " 2026-03-05 14:00:00 issue - 1000 " + card + " tap=0:0\n";
        s[card] = "0,0,0,1000,0";
    }
    s[".card-changes"] = record;
    return s;
}

// The card changes of a kind that the archive holds, "count,amount", from the report of
// every day, after an archive run.
std::string archivedChanges(const std::string &dir, const std::string &kind) {
    EXPECT_EQ(networkFrozen(dir, "archive").status, 0);
    runResult r = networkFrozen(dir, "report --from 2000-01-01 --to 2099-12-31 --csv");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string row = "2000-01-01,2099-12-31,card," + kind + ",";
    std::size_t at = r.out.find(row);
    if (at == std::string::npos) return "none";
    return r.out.substr(at + row.size(), r.out.find('\n', at) - at - row.size());
}

void expectCheckClean(const std::string &dir) {
    runResult r = networkFrozen(dir, "check");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A list of cards L1 ... Ln, L<i> with balance 100 + i.
std::string listOf(int cards) {
    std::string list;
    for (int i = 1; i <= cards; ++i) list += "L" + std::to_string(i) + "," + std::to_string(100 + i) + "\n";
    return list;
}

}  // namespace

class CardList : public FolderTest {
protected:
    // A network laid out by init with A7 issued at 500 and topped up since, and a folder
    // under a card number.
    void SetUp() override {
        FolderTest::SetUp();
        ASSERT_EQ(networkFrozen(folder, "init").status, 0);
        ASSERT_EQ(networkFrozen(folder, "card A7 500").status, 0);
        ASSERT_EQ(networkFrozen(folder, "topup A7 40").status, 0);
        std::filesystem::create_directory("box");
    }
};

TEST_F(CardList, ALineItCannotTakeRefusesTheWholeListNamingTheLine) {
    struct listCase {
        const char *list;
        const char *error;
    };
    const listCase cases[] = {
        {"C1,100\nC2 200\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\nC2,100,3\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\n,100\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\nC2,\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\nC2,1\rC3,5\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"number,balance\nC1,100\nnumber,balance\n",
         "balance must be a whole number between -2147483648 and "
         "2147483647 (.cards line 3)"},
        {"C1,100\nC2,2147483648\n",
         "balance must be a whole number between -2147483648 and 2147483647 (.cards line 2)"},
        {"C1,100\nC2,\"5\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\n\"C2\" x,5\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\n\"C\"\"2\",5\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\n\"C2,C3\",5\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\nC2,\"\"\n", "the line is not NUMBER,BALANCE (.cards line 2)"},
        {"C1,100\nC2,5 0\n", "balance must be a whole number between -2147483648 and 2147483647 (.cards line 2)"},
        {"C1,100\nC2,0100\n", "a balance of two or more digits may not begin with 0 (.cards line 2)"},
        {"C1,100\n5000,0012\n",
         "a balance of two or more digits may not begin with 0; did you mean '0012,5000'? (.cards line 2)"},
        {"C1,100\n-C2,100\n", "a new card number may not begin with - (.cards line 2)"},
        {"C1,100\nC 2,100\n", "card number may not hold white space (.cards line 2)"},
        {"C1,100\n.C2,100\n", "card number may not begin with a dot (.cards line 2)"},
        {"C1,100\nC2.x,100\n",
         "a new card number may hold only the letters A-Z and a-z, digits, - and _ (.cards line 2)"},
        {"C1,100\nbox,100\n", "card number names a folder, not a card file (.cards line 2)"},
        {"C1,100\r\n\r\nC1,100\r\n", "card number listed on line 1 too (.cards line 3)"},
        {"C1,100\nC1,200\n", "card number listed on line 1 too (.cards line 2)"},
        {"C1,100\nA7,540\n", "card already exists, issued with balance 500 (.cards line 2)"},
        {"C1,100\nH1,50\n", "card already exists with no recorded issue (.cards line 2)"},
        {"", "the card list holds no card (.cards)"},
        {"Number,Balance\r\n\n\r\n", "the card list holds no card (.cards)"},
        {"\xef\xbb\xbf", "the card list holds no card (.cards)"},
        // A byte-order mark is passed over at the very start of the list alone.
        {"C1,100\n\xef\xbb\xbf"
         "C2,5\n",
         "a new card number may hold only the letters A-Z and a-z, digits, - and _ (.cards line 2)"},
    };
    // A card file that no change recorded (check finds it a fault).
    writeFile("H1", "0,0,0,50,0");
    const snapshot before = folderSnapshot(".", true);
    for (const listCase &c : cases) {
        SCOPED_TRACE(c.list);
        writeFile(".cards", c.list);
        runResult r = networkFrozen(folder, "card --from .cards");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("fare-network: ") + c.error + "\n");
        std::filesystem::remove(".cards");
        EXPECT_EQ(folderSnapshot(".", true), before);
    }
    runResult r = networkFrozen(folder, "card --from missing");
    EXPECT_EQ(r.err, "fare-network: no such card list (missing)\n");
    r = networkFrozen(folder, "card --from - C1 100");
    EXPECT_EQ(
        r.err,
        "fare-network: card --from takes no card number, balance or --force; see 'fare-network card --help' (C1)\n");
    EXPECT_EQ(folderSnapshot(".", true), before);
    std::filesystem::remove("H1");
    expectCheckClean(folder);
}

TEST_F(CardList, TakesTheFieldsAsSpreadsheetsWriteThemAndAListOutsideTheFolder) {
    // Quoted fields, blanks after a comma and around a field, a quoted heading after the
    // byte-order mark of a spreadsheet's "CSV UTF-8".
    std::filesystem::create_directory("lists");
    writeFile("lists/cards.csv",
              "\xef\xbb\xbf\"Number\",\"Balance\"\r\n\"C1\",\"100\"\r\nC2, 200\r\n C3 ,\t\"-5\" \r\n");
    runResult r = networkFrozen(folder, "card --from lists/cards.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "issued 3 cards from lists/cards.csv\n");
    EXPECT_EQ(readFile("C1"), "0,0,0,100,0");
    EXPECT_EQ(readFile("C2"), "0,0,0,200,0");
    EXPECT_EQ(readFile("C3"), "0,0,0,-5,0");
    // A list in the network folder under a name that a card may have is a card file to
    // check and the terminal: refused, whichever way its path reaches the folder.
    writeFile("new.csv", "C4,100\n");
    const snapshot before = folderSnapshot(".", true);
    for (const std::string &path :
         std::vector<std::string>{"new.csv", "./new.csv", "lists/../new.csv", folder + "/new.csv"}) {
        r = networkFrozen(folder, "card --from " + path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "fare-network: the card list stands in the network folder, where check and the terminal read it as "
                  "a card's file; keep it outside the folder, or under a hidden name or in a sub-folder (" +
                      path + ")\n");
        EXPECT_EQ(folderSnapshot(".", true), before);
    }
    std::filesystem::remove("new.csv");
    expectCheckClean(folder);
}

TEST_F(CardList, IssuesEveryNewCardAndARerunSkipsThoseIssuedWithTheListsBalance) {
    // A heading, CRLF line ends, blank lines, a last line without its end, and A7, issued
    // at 500 and topped up since: it is skipped, whatever it holds now.
    const std::string list = "number,balance\r\n" + listOf(38) + "\r\nA7,500\n\nL40,-5";
    writeFile(".list", list);
    runResult r = networkFrozen(folder, "card --from .list");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "issued 39 cards from .list\n"
              "skipped 1 card issued before with the balance the list gives\n");
    // Standard error is no terminal here: no progress.
    EXPECT_EQ(r.err, "");
    for (int i = 1; i <= 38; ++i)
        EXPECT_EQ(readFile("L" + std::to_string(i)), "0,0,0," + std::to_string(100 + i) + ",0");
    EXPECT_EQ(readFile("L40"), "0,0,0,-5,0");
    EXPECT_EQ(readFile("A7"), "0,0,0,540,0");
    EXPECT_FALSE(fileExists("L39"));
    expectCheckClean(folder);

    // The same list again, from standard input: every card stands issued.
    const snapshot issued = folderSnapshot();
    r = networkFrozen(folder, "card --from -", list);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "issued 0 cards from standard input\n"
              "skipped 40 cards issued before with the balance the list gives\n");
    EXPECT_EQ(folderSnapshot(), issued);
    // Once archived, the issues are found in the archive.
    EXPECT_EQ(archivedChanges(folder, "issue"), "40,5036");
    r = networkFrozen(folder, "card --from .list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("issued 0 cards from .list\nskipped 40 cards", 0), 0u) << r.out;
    writeFile(".other", "L1,102\n");
    EXPECT_EQ(networkFrozen(folder, "card --from .other").err,
              "fare-network: card already exists, issued with balance 101 (.other line 1)\n");
    expectCheckClean(folder);
}

TEST(CardListStopped, KilledAtAnyMomentEachBatchIsAllOrNothingAndARerunIssuesEveryCardOnce) {
    // 40 cards: batches of 15, 15 and 10, with an archive run before the second, which
    // no longer fits in the record of card changes.
    const snapshot start = recordedNetwork(150);
    const std::string list = listOf(40);
    auto fresh = [&] {
        std::string dir = freshFolder(start);
        writeFile(dir + "/.list", list);
        return dir;
    };
    std::string counted = fresh();
    countedRun traced = countCalls("openat,write,pwrite64,fdatasync,rename,unlink", [&](const std::string &options) {
        return networkTraced(counted, options, "card --from .list");
    });
    ASSERT_EQ(traced.result.status, 0) << traced.result.err;
    EXPECT_NE(traced.result.out.find("archived 165 card changes into .fare-archive.sqlite in 1 run"), std::string::npos)
        << traced.result.out;
    std::filesystem::remove_all(counted);

    // Some moments of each kind of call, spread over the run: the same few in every build,
    // so that each build meets a stop before, between and after the batches.
    std::vector<injectionPoint> points;
    for (const injectionPoint &at : everyCall(traced.calls, "signal=KILL", sweep::whole))
        if (at.n == 1 || at.n % std::max(1, traced.calls[at.call] / 3) == 0) points.push_back(at);
    std::map<int, int> stoppedAt;
    for (const injectionPoint &at : points) {
        std::string dir = fresh();
        runResult r = networkTraced(dir, at.options, "card --from .list");
        SCOPED_TRACE(at.where + ": " + r.err);
        ASSERT_EQ(networkFrozen(dir, "show").status, 0);
        // The cards issued are whole batches of the list, in its order.
        int issued = 0;
        while (issued < 40 && fileExists(dir + "/L" + std::to_string(issued + 1))) ++issued;
        for (int i = issued + 1; i <= 40; ++i) EXPECT_FALSE(fileExists(dir + "/L" + std::to_string(i)));
        EXPECT_TRUE(issued == 0 || issued == 15 || issued == 30 || issued == 40) << issued;
        stoppedAt[issued] += 1;
        runResult again = networkFrozen(dir, "card --from .list");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out.rfind("issued " + std::to_string(40 - issued) + " cards from .list\n", 0), 0u) << again.out;
        for (int i = 1; i <= 40; ++i)
            EXPECT_EQ(readFile(dir + "/L" + std::to_string(i)), "0,0,0," + std::to_string(100 + i) + ",0");
        // Each card issued once: 150 of K at 1000 and the 40 of the list, 4820.
        EXPECT_EQ(archivedChanges(dir, "issue"), "190,154820");
        expectCheckClean(dir);
        std::filesystem::remove_all(dir);
    }
    // Stops before the first batch, between batches and after the last were all met.
    EXPECT_GT(stoppedAt[0], 0);
    EXPECT_GT(stoppedAt[15] + stoppedAt[30], 0);
    EXPECT_GT(stoppedAt[40], 0);
}

// Every command that records a card change archives a full record of card changes
// first and goes on, or changes nothing when the archive cannot be written.
TEST(FullCardChanges, EveryCardChangeArchivesTheRecordAndGoesOnOrChangesNothingWhenTheArchiveCannotBeWritten) {
    struct fullCase {
        const char *args;
        const char *done;
        const char *card;
        const char *holds;
        const char *line;  // the line of the change, as the record holds it after the archive run
    };
    const fullCase cases[] = {
        {"card N1 300", "issued card N1 with balance 300\n", "N1", "0,0,0,300,0",
         "168 2026-03-05 15:00:00 issue - 300 N1 tap=0:0\n"},
        {"topup K9 25", "topped up card K9 by 25: balance 1025, was 1000\n", "K9", "0,0,0,1025,0",
         "168 2026-03-05 15:00:00 topup 1000 1025 K9 tap=0:0\n"},
        {"card K9 5 --force", "replaced card K9 with balance 5\n", "K9", "0,0,0,5,0",
         "168 2026-03-05 15:00:00 replace 1000 5 K9 tap=0:0\n"},
        {"retire K9 --to N1", "retired card K9, recording -1000\nissued card N1 with balance 1000\n", "N1",
         "0,0,0,1000,0",
         "168 2026-03-05 15:00:00 retire 1000 0 K9 tap=0:0\n169 2026-03-05 15:00:00 issue - 1000 N1 tap=0:0\n"},
        {"correct K9 -5 'a top-up typed twice'",
         "corrected card K9 by -5: balance 995, was 1000: a top-up typed twice\n", "K9", "0,0,0,995,0",
         "168 2026-03-05 15:00:00 correct 1000 995 K9 a\\x20top-up\\x20typed\\x20twice tap=0:0\n"},
        {"adjust 5 'a difference looked into'", "recorded an adjustment of 5: a difference looked into\n", "K9",
         "0,0,0,1000,0", "168 2026-03-05 15:00:00 adjust - 5 a\\x20difference\\x20looked\\x20into\n"},
    };
    const snapshot full = recordedNetwork(167);
    for (const fullCase &c : cases) {
        SCOPED_TRACE(c.args);
        std::string dir = freshFolder(full);
        // No room for one more line: the plain commit would be refused.
        ASSERT_GT(full.at(".card-changes").size() + 45, 8192u);
        runResult r = networkFrozen(dir, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("archived 167 card changes into .fare-archive.sqlite to make room in "
                                     ".card-changes\n") +
                             c.done + "the books of this network are now recorded as kept in .fare-archive.sqlite\n");
        EXPECT_EQ(readFile(dir + "/" + c.card), c.holds);
        const int next = 169 + (std::string(c.line).find("\n169 ") != std::string::npos ? 1 : 0);
        EXPECT_EQ(readFile(dir + "/.card-changes"), "fare-card-changes next " + std::to_string(next) + "\n" + c.line);
        if (std::string(c.args).rfind("adjust", 0) == 0) {
            // The adjustment itself is the one difference of the books.
            runResult checked = network(dir, "check");
            EXPECT_EQ(checked.status, 1);
            EXPECT_EQ(checked.out.rfind("fault: amount -5: ", 0), 0u) << checked.out;
            EXPECT_NE(checked.out.find("check: 1 fault and"), std::string::npos) << checked.out;
        } else {
            expectCheckClean(dir);
        }
        std::filesystem::remove_all(dir);

        // A full disk at the archive's first write: refused, nothing changed.
        dir = freshFolder(full);
        r = networkTraced(dir, injectAt("pwrite64", "error=ENOSPC", 1), c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "fare-network: cannot write the archive: database or disk is full (.fare-archive.sqlite)\n");
        EXPECT_EQ(folderSnapshot(dir), full);
        expectCheckClean(dir);
        std::filesystem::remove_all(dir);
    }
}

// A network just laid out records no place for its books: the first archive run that a
// long list needs records it, and the runs after it find the books there and go on. 400
// cards fill the record of card changes twice over (165 lines each time).
// A list stopped by an archive run that it cannot make, after batches of it were issued:
// status 3, and the line says how many cards stand issued.
TEST(CardListNewNetwork, AListStoppedByItsArchiveRunSaysHowManyCardsItIssuedBefore) {
    const std::string dir = freshFolder({});
    ASSERT_EQ(networkFrozen(dir, "init").status, 0);
    ASSERT_EQ(networkFrozen(dir, "card A7 500").status, 0);
    ASSERT_EQ(networkFrozen(dir, "archive").status, 0);
    // The record of card changes begins again at 1, a number the archive holds, in a
    // folder from before it recorded what was archived.
    std::filesystem::remove(dir + "/.card-changes");
    forgetArchivedRecord(dir);
    writeFile(dir + "/.list", listOf(300));
    runResult r = networkFrozen(dir, "card --from .list");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is not the change that the archive holds under that number"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; 165 cards of the list were issued before it, and running the list again issues the rest"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir + "/L165"), "0,0,0,265,0");
    EXPECT_FALSE(std::filesystem::exists(dir + "/L166"));
    std::filesystem::remove_all(dir);
}

TEST(CardListNewNetwork, TheFirstArchiveRunRecordsWhereTheBooksAreAndTheListGoesOn) {
    const std::string dir = freshFolder({});
    ASSERT_EQ(networkFrozen(dir, "init").status, 0);
    writeFile(dir + "/.list", listOf(400));
    runResult r = networkFrozen(dir, "card --from .list");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "issued 400 cards from .list\n"
              "archived 330 card changes into .fare-archive.sqlite in 2 runs to make room in .card-changes\n"
              "the books of this network are now recorded as kept in .fare-archive.sqlite\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir + "/.fare-books"), "fare-books sqlite .fare-archive.sqlite\n");
    for (int i = 1; i <= 400; ++i)
        EXPECT_EQ(readFile(dir + "/L" + std::to_string(i)), "0,0,0," + std::to_string(100 + i) + ",0");
    // Each card issued once, in the archive or in the record of card changes: 400 cards,
    // 100 + i each.
    EXPECT_EQ(archivedChanges(dir, "issue"), "400,120200");
    expectCheckClean(dir);
    runResult again = networkFrozen(dir, "card --from .list");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out,
              "issued 0 cards from .list\nskipped 400 cards issued before with the balance the list gives\n");
    std::filesystem::remove_all(dir);
}
