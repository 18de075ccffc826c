// fare-network show --numbers, which lists the cards without the folder lock, against taps
// that write the card files in place: a card half written is read again under the lock,
// so that the listing leaves no card out.
#include <string>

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
