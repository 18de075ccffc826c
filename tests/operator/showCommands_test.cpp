// fare-network show: --numbers, which lists the cards without the folder lock, against
// taps that write the card files in place (a card half written is read again under the
// lock, so that the listing leaves no card out); the listings, which read the card files
// without the lock as of one commit, against runs made while they read; and the listings
// for scripts, --csv and --json, read back by real readers.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/record.h"
#include "testSupport.h"

class ShowNumbers : public FolderTest {};

TEST_F(ShowNumbers, ListsEveryCardWhileTapsRewriteThem) {
    const std::string network = FARE_NETWORK_BIN, terminal = FARE_TERMINAL_BIN;
    ASSERT_EQ(runShell(folder, network + " init").status, 0);
    // A card whose text is longer than the one its tap writes: the commit writes the new
    // text over it, then cuts the file to length. Until then the last number runs on into
    // the old zeros and overflows, so the file holds no card record.
    const std::string padded = "0,0,0,100000," + std::string(30, '0');
    const std::string cards[] = {"0012", "0013", "0014", "0015", "0016", "0017"};
    std::string all, names;
    for (const std::string &c : cards) {
        writeFile(c, padded);
        all += c + "\n";
        names += c + " ";
    }

    // A tap stopped between the two leaves its card half written, and the commit unfinished.
    runResult stopped = runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10",
                                    "strace -qq -o /dev/null -e inject=ftruncate:signal=KILL");
    ASSERT_EQ(stopped.status, 128 + 9) << stopped.err;
    const std::string whole = "305140710,0,1,98950,70030000";
    ASSERT_EQ(readFile("0012"), whole + padded.substr(whole.size()));
    runResult listed = runShell(folder, network + " show --numbers");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, all);
    // The listing read it again under the lock, which completed the commit.
    EXPECT_EQ(readFile("0012"), whole);

    // Taps on every card, one after another, while listings run back to back until the
    // taps are done: each listing names every card, whatever it met of the taps. The taps
    // are counted, not timed, and at least one listing runs after each has begun.
    const std::string script = "network='" + network + "' terminal='" + terminal + "' cards='" + names +
                               "' expected='" + all.substr(0, all.size() - 1) + "'\n" + R"(
tap() { echo "$1 $2" | FARE_TEST_NOW='2026-03-05 14:08:00' "$terminal" >/dev/null || echo "tap $1 $2 failed"; }
( for round in 1 2 3; do
    for c in $cards; do tap $c 7003; done
    for c in $cards; do tap $c 7005; done
  done ) >taps.out 2>&1 &
taps=$!
while :; do
  got=$("$network" show --numbers) || echo 'a listing failed'
  [ "$got" = "$expected" ] || printf 'listed:\n%s\n' "$got"
  kill -0 $taps 2>/dev/null || break
done
wait $taps
cat taps.out
)";
    runResult raced = runShell(folder, script);
    EXPECT_EQ(raced.status, 0) << raced.err;
    EXPECT_EQ(raced.out, "");
    // Every tap was made: each card's last tap was at 7005.
    for (const std::string &c : cards) {
        const std::string text = readFile(c);
        tempData card{};
        ASSERT_TRUE(parseCardRecord(text.data(), text.size(), &card)) << c << ": " << text;
        EXPECT_EQ(card.terminalInfoFromCard_t / COUNTER_LIMIT, 7005) << c << ": " << text;
    }
}

namespace {

runResult network(const std::string &args) { return runShell(".", std::string(FARE_NETWORK_BIN) + " " + args); }

// Reads show's CSV with python's csv module and its JSON with python's json module,
// each record as one line of the same form, so that the two are read back alike.
constexpr const char *READ_BACK = R"(import csv, json, sys
def value(v):
    return '' if v is None else {True: 'yes', False: 'no'}.get(v, str(v)) if isinstance(v, bool) else str(v)
kind = sys.argv[1]
out = []
if kind == 'csv':
    with open('listing.csv', newline='') as f:
        for r in csv.DictReader(f, strict=True):
            if r['table'] == 'card':
                out.append(['card', r['name'], r['balance'], r['aboard'], r['retired'], r['mode'], r['last_tap'],
                            r['terminal']])
            elif r['table'] == 'total':
                out.append(['total', r['balance']])
            else:
                out.append(['ledger', r['name'], r['mode'], r['terminal'], r['records'], r['capacity'], r['charged'],
                            r['problem']])
else:
    with open('listing.json') as f:
        d = json.load(f)
    assert sorted(d) == ['cards', 'ledgers', 'total_balance'], sorted(d)
    for c in d['cards']:
        out.append(['card'] + [value(c[k]) for k in ('number', 'balance', 'aboard', 'retired', 'mode', 'last_tap',
                                                     'terminal')])
    out.append(['total', value(d['total_balance'])])
    for l in d['ledgers']:
        out.append(['ledger'] + [value(l[k]) for k in ('file', 'mode', 'terminal', 'records', 'capacity', 'charged',
                                                       'problem')])
for r in out:
    print('|'.join(r))
)";

}  // namespace

class ShowListings : public FolderTest {};

// The listings for scripts, read back by a real CSV reader and a real JSON reader: every
// card once, numbers of digits alone in the order of their values, a retired card, a number with a
// comma, a quote, a backslash or bytes beyond ASCII as the text listing shows it, the
// balance added up, and each ledger's fill or what keeps it from being read.
TEST_F(ShowListings, CsvAndJsonReadBackAsTheSameRecords) {
    if (std::string(FARE_PYTHON3).empty()) GTEST_SKIP() << "python3 was not found at configure";
    layOutNetwork();
    const std::string accented =
        "\xc3\xa9"
        "1";
    for (const std::string &name : {std::string("100"), std::string("9"), std::string("012"), std::string("12"),
                                    std::string("A7"), std::string("a,b\"c"), std::string("a\\b"), accented})
        writeFile(name, "0,0,0,5000,0");
    writeFile("0012", "0,0,0,5000,0");
    ASSERT_EQ(network("card R1 300").status, 0);
    ASSERT_EQ(network("retire R1").status, 0);
    writeFile("x1", "305140710,3,2,-7,70030000");  // fields no tap writes
    ASSERT_EQ(runTerminal(".", "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    writeFile("paymentData_7002.txt", "garbage\n");
    writeFile("readBack.py", READ_BACK);

    const std::string ledgers =
        "ledger|paymentData_UB.txt|bus||0|100|0|\n"
        "ledger|paymentData_UM.txt|metro||1|100|1050|\n"
        "ledger|paymentData_5001.txt|bus|5001|0|100|0|\n"
        "ledger|paymentData_7001.txt|metro|7001|0|100|0|\n"
        "ledger|paymentData_7002.txt|metro|7002||100||ledger holds a line that is not a record at line 1\n"
        "ledger|paymentData_7003.txt|metro|7003|1|100|1050|\n"
        "ledger|paymentData_7004.txt|metro|7004|0|100|0|\n"
        "ledger|paymentData_7005.txt|metro|7005|0|100|0|\n";
    const std::string every =
        "card|9|5000|no|no|||\n"
        "card|0012|3950|yes|no|metro|03-05 14:07:10|7003\n"
        "card|012|5000|no|no|||\n"
        "card|12|5000|no|no|||\n"
        "card|100|5000|no|no|||\n"
        "card|A7|5000|no|no|||\n"
        "card|R1|0|no|yes|||\n"
        "card|a,b\"c|5000|no|no|||\n"
        "card|a\\\\b|5000|no|no|||\n"
        "card|x1|-7|2|no|3|03-05 14:07:10|7003\n"
        "card|\\xc3\\xa91|5000|no|no|||\n"
        "total|43943\n";
    const std::string aboard =
        "card|0012|3950|yes|no|metro|03-05 14:07:10|7003\n"
        "total|3950\n";
    struct row {
        const char *args;
        std::string records;
    };
    const row rows[] = {{" --aboard", aboard + ledgers}, {"", every + ledgers}};
    for (const row &r : rows) {
        for (const char *kind : {"csv", "json"}) {
            SCOPED_TRACE(std::string(kind) + r.args);
            runResult listed = network(std::string("show --") + kind + r.args + " >listing." + kind);
            ASSERT_EQ(listed.status, 0) << listed.err;
            runResult read = runShell(".", std::string(FARE_PYTHON3) + " readBack.py " + kind);
            EXPECT_EQ(read.status, 0) << read.err;
            EXPECT_EQ(read.out, r.records);
        }
    }
    // A number's text in JSON is the listing's, its backslashes written as JSON requires.
    EXPECT_NE(readFile("listing.json").find("{\"number\": \"\\\\xc3\\\\xa91\", \"balance\": 5000,"), std::string::npos)
        << readFile("listing.json");

    // The text listing lists the cards in the same order, with their balance added up.
    runResult shown = network("show");
    EXPECT_NE(shown.out.find("cards: 11\n"
                             "  card       aboard   balance  last tap        terminal\n"
                             "  9          no          5000  -               -\n"
                             "  0012       yes         3950  03-05 14:07:10  7003\n"
                             "  012        no          5000  -               -\n"
                             "  12         no          5000  -               -\n"
                             "  100        no          5000  -               -\n"
                             "  A7         no          5000  -               -\n"
                             "  R1         retired        0  -               -\n"
                             "  a,b\"c      no          5000  -               -\n"
                             "  a\\\\b       no          5000  -               -\n"
                             "  x1         2             -7  03-05 14:07:10  7003\n"
                             "  \\xc3\\xa91  no          5000  -               -\n"
                             "balance of all cards: 43943\n\n"),
              std::string::npos)
        << shown.out;
    shown = network("show --aboard");
    EXPECT_NE(shown.out.find("\ncards aboard: 1 of 11\n"
                             "  card  aboard  balance  last tap        terminal\n"
                             "  0012  yes        3950  03-05 14:07:10  7003\n"
                             "balance of the cards aboard: 3950\n\n"
                             "bus mode ledger"),
              std::string::npos)
        << shown.out;

    const auto before = folderSnapshot();
    const std::pair<const char *, const char *> refusals[] = {
        {"show --csv --json", "show prints either --csv or --json; see 'fare-network show --help' (--json)"},
        {"show --csv --csv", "--csv may be given only once; see 'fare-network show --help' (--csv)"},
        {"show --aboard 0012",
         "--csv, --json and --aboard list the cards of the folder; show NUMBER prints one card alone; see "
         "'fare-network show --help' (0012)"},
        {"show --json --all", "unknown option; see 'fare-network show --help' (--all)"},
    };
    for (const auto &[args, message] : refusals) {
        runResult refused = network(args);
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_EQ(refused.out, "") << args;
        EXPECT_EQ(refused.err, std::string("fare-network: ") + message + "\n") << args;
    }
    EXPECT_EQ(folderSnapshot(), before);
}

// The listings read the card files without the folder lock and list them as of one
// commit, with the ledgers and the markers read at the last step: what is made while a
// listing stands after its read of the card files (a tap, which may not wait for the lock
// at all, a card issued, a card retired; more commits than a log of two slots holds, after
// which the listing reads the card files again) is listed as the commits left the folder,
// as a listing made afterwards lists it.
TEST_F(ShowListings, ListTheFolderAsOfOneCommitWhileRunsGoOn) {
    const std::string network = std::string(FARE_NETWORK_BIN) + " ";
    auto tap = [](const char *input, const char *moment) {
        return std::string("echo ") + input + " | FARE_TEST_LOCK_WAIT=0 FARE_TEST_NOW='2026-03-05 " + moment + "' " +
               FARE_TERMINAL_BIN + " >/dev/null";
    };
    struct listingCase {
        const char *args;
        bool shortLog;  // every run with a log of two slots
    };
    int networks = 0;
    for (const listingCase &c :
         {listingCase{"show", false}, listingCase{"show --csv", false}, listingCase{"show --json --aboard", true}}) {
        SCOPED_TRACE(c.args);
        const std::string dir = folder + "/network" + std::to_string(++networks);
        std::filesystem::create_directory(dir);
        if (c.shortLog) setenv("FARE_TEST_LOG_SLOTS", "2", 1);
        for (const char *setUp : {"init", "card 0012 5000", "card 1001 2000", "card 2002 300"})
            ASSERT_EQ(runShell(dir, network + setUp).status, 0) << setUp;
        ASSERT_EQ(runShell(dir, tap("2002 7001", "08:00:00")).status, 0);
        const runResult before = runShell(dir, network + c.args);
        pausedRun listing = startPaused(dir, "", c.args);
        EXPECT_EQ(untilPaused(listing), "show: paused\n");
        for (const std::string &r : std::vector<std::string>{tap("0012 7003", "08:10:00"), network + "card 0099 700",
                                                             network + "retire 1001 >/dev/null"})
            EXPECT_EQ(runShell(dir, r).status, 0) << r;
        const runResult listed = letGo(listing);
        const runResult after = runShell(dir, network + c.args);
        unsetenv("FARE_TEST_LOG_SLOTS");
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, after.out);
        EXPECT_NE(listed.out, before.out);
        // A listing whose view a log of two slots lost reads the card files again.
        EXPECT_EQ(listed.err.find("show: paused") != std::string::npos, c.shortLog) << listed.err;
    }
}
