// fare-network's closing commands as whole processes: a card retired for good, its balance
// moved to a new card by retire --to, and a correction of a balance that keeps the card's
// trip.
#include <filesystem>
#include <string>

#include "testSupport.h"

class ClosingCommands : public FolderTest {};

// A retired card is closed: refused by the terminal as a card without its file, and its
// number by every command that would put money on it or issue it again; a card aboard is
// not retired, so that its alighting is not lost.
TEST_F(ClosingCommands, RetiredCardIsClosedForGood) {
    const std::string moment = "FARE_TEST_NOW='2026-03-05 14:08:00' ";
    auto at = [&](const std::string &args) { return runShell(folder, moment + FARE_NETWORK_BIN + " " + args); };
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0013 300").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    auto aboard = folderSnapshot();
    runResult refused = at("retire 0012 --to 0014");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "fare-network: the card is aboard; retire it once it has alighted, so that its trip ends, or with "
              "--lost when it is lost (0012)\n");
    EXPECT_EQ(folderSnapshot(), aboard);
    ASSERT_EQ(runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:50").status, 0);
    runResult retired = at("retire 0012");
    ASSERT_EQ(retired.status, 0) << retired.err;
    EXPECT_EQ(retired.out, "retired card 0012, recording -3750\n");
    EXPECT_EQ(readFile(".fare-retired-0012"), "2026-03-05 14:08:00\n");
    EXPECT_EQ(readFile("0012"), "305140750,0,0,0,70050000");

    const std::string closed =
        "fare-network: the card was retired on 2026-03-05 14:08:00; a retired card number is never used again (0012)\n";
    auto before = folderSnapshot();
    for (const char *args : {"topup 0012 100", "card 0012 100", "card 0012 100 --force", "retire 0012",
                             "retire 0012 --to 0014", "correct 0012 5 why", "retire 0013 --to 0012"}) {
        runResult r = network(folder, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, closed) << args;
        EXPECT_EQ(folderSnapshot(), before) << args;
    }
    // A list of cards to issue is refused at the retired number's line, as a whole.
    writeFile(".list", "0077,5\n0012,100\n");
    before = folderSnapshot();
    runResult listed = network(folder, "card --from .list");
    EXPECT_EQ(listed.status, 2);
    EXPECT_EQ(listed.err,
              "fare-network: the card was retired on 2026-03-05 14:08:00; a retired card number is never "
              "used again (.list line 2)\n");
    EXPECT_EQ(folderSnapshot(), before);
    std::filesystem::remove(folder + "/.list");
    // The terminal refuses it as a card without its file: the dialogue alone, one line on
    // standard error, nothing changed; also once its file is gone.
    runResult missing = runTerminal(folder, "nosuch 7001\n", "2026-03-05 14:09:00");
    for (bool withFile : {true, false}) {
        if (!withFile) std::filesystem::remove(folder + "/0012");
        auto held = folderSnapshot();
        runResult tap = runTerminal(folder, "0012 7001\n", "2026-03-05 14:09:00");
        EXPECT_EQ(tap.status, missing.status);
        EXPECT_EQ(tap.out, missing.out);
        EXPECT_EQ(tap.err, "fare-terminal: the card was retired (0012)\n");
        EXPECT_EQ(folderSnapshot(), held);
    }
    writeFile("0012", "305140750,0,0,0,70050000");
    // show lists it as retired; an archive run keeps its marker, and check finds nothing.
    runResult shown = network(folder, "show 0012");
    EXPECT_NE(shown.out.find("  0012  retired        0  03-05 14:07:50  7005\n"), std::string::npos) << shown.out;
    ASSERT_EQ(network(folder, "archive").status, 0);
    EXPECT_EQ(readFile(".fare-retired-0012"), "2026-03-05 14:08:00\n");
    runResult checked = network(folder, "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// A lost card aboard is retired at once with --lost: its card file shows it not aboard
// with a balance of 0, the new card gets the balance as it stands after the boarding, no
// fare is charged for the open trip, check counts the trip ended, and the terminal
// refuses the old card's next tap, an alighting too.
TEST_F(ClosingCommands, ALostCardAboardIsRetiredAtOnce) {
    const std::string moment = "FARE_TEST_NOW='2026-03-05 14:08:00' ";
    auto at = [&](const std::string &args) { return runShell(folder, moment + FARE_NETWORK_BIN + " " + args); };
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0013 3000").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    ASSERT_EQ(runTerminal(folder, "0013 5001\n", "2026-03-05 14:07:20").status, 0);
    auto before = folderSnapshot();
    for (const refusal &r :
         {refusal{"retire 0012 --lost --lost", "--lost"},
          refusal{"retire 0012 3950 --lost", "the card file stands; its balance is what it holds"}}) {
        runResult refused = at(r.args);
        EXPECT_EQ(refused.status, 2) << r.args;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    runResult lost = at("retire 0012 --lost --to 0014");
    ASSERT_EQ(lost.status, 0) << lost.err;
    EXPECT_EQ(lost.out, "retired card 0012, recording -3950\nissued card 0014 with balance 3950\n");
    EXPECT_EQ(readFile("0012"), "305140710,0,0,0,70030000");
    EXPECT_EQ(readFile("0014"), "0,0,0,3950,0");
    // A card aboard on the bus, with no new card.
    runResult bus = at("retire --lost 0013");
    ASSERT_EQ(bus.status, 0) << bus.err;
    EXPECT_EQ(readFile("0013"), "305140720,1,0,0,50010000");
    for (const char *tap : {"0012 7005\n", "0012 7003\n", "0013 5001\n"}) {
        auto held = folderSnapshot();
        runResult refused = runTerminal(folder, tap, "2026-03-05 14:09:00");
        EXPECT_NE(refused.status, 0) << tap;
        EXPECT_NE(refused.err.find("the card was retired"), std::string::npos) << tap << refused.err;
        EXPECT_EQ(folderSnapshot(), held) << tap;
    }
    ASSERT_EQ(runTerminal(folder, "0014 7005\n", "2026-03-05 14:10:00").status, 0);
    runResult checked = network(folder, "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out.find("fault:"), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("aboard"), std::string::npos) << checked.out;
}

// A retirement is a record of the books, and its marker stands for it: a marker removed
// leaves the number refused by every command that would use it again while the record of
// card changes holds the retirement, and check reports it, also once it is archived; a
// marker planted for a card that was never retired is reported too.
TEST_F(ClosingCommands, ARetirementIsARecordOfTheBooksNotItsMarkerAlone) {
    const std::string moment = "FARE_TEST_NOW='2026-03-05 14:08:00' ";
    auto at = [&](const std::string &args) { return runShell(folder, moment + FARE_NETWORK_BIN + " " + args); };
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0013 300").status, 0);
    ASSERT_EQ(at("retire 0013").status, 0);
    std::filesystem::remove(folder + "/.fare-retired-0013");
    const std::string closed =
        "fare-network: the card was retired on 2026-03-05 14:08:00 as .card-changes records, though its marker is "
        "gone; a retired card number is never used again (0013)\n";
    auto before = folderSnapshot();
    for (const char *args :
         {"topup 0013 100", "card 0013 100", "card 0013 100 --force", "correct 0013 5 why", "retire 0012 --to 0013"}) {
        runResult r = network(folder, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, closed) << args;
        EXPECT_EQ(folderSnapshot(), before) << args;
    }
    const std::string unmarked =
        "fault: 0013: the card is recorded as retired, but its marker .fare-retired-0013 is gone: the terminal takes "
        "the card again\n";
    for (bool archived : {false, true}) {
        if (archived) {
            ASSERT_EQ(network(folder, "archive").status, 0);
        }
        runResult checked = network(folder, "check");
        EXPECT_EQ(checked.status, 1) << checked.out;
        EXPECT_NE(checked.out.find(unmarked), std::string::npos) << checked.out;
    }
    writeFile(".fare-retired-0013", "2026-03-05 14:08:00\n");
    // A marker planted for a card in use, or for a number never issued.
    writeFile(".fare-retired-0012", "2026-03-05 14:08:00\n");
    writeFile(".fare-retired-0099", "2026-03-05 14:08:00\n");
    runResult checked = network(folder, "check");
    EXPECT_EQ(checked.status, 1) << checked.out;
    for (const char *card : {"0012", "0099"})
        EXPECT_NE(checked.out.find(std::string("fault: .fare-retired-") + card +
                                   ": the marker of a retired card stands for no recorded retirement of card " + card +
                                   ": the terminal refuses the card, and no change of the books says why\n"),
                  std::string::npos)
            << checked.out;
    EXPECT_EQ(checked.out.find("fault: 0013"), std::string::npos) << checked.out;
    std::filesystem::remove(folder + "/.fare-retired-0012");
    std::filesystem::remove(folder + "/.fare-retired-0099");
    checked = network(folder, "check");
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// retire --to moves the balance to a new card in the retirement's commit; both changes
// are recorded. A new card that stands already, or a number no new card may have, is
// refused before anything is written.
// A number without its file is retired only when the books hold its issue: one never
// issued is said so at once, with or without the balance it is given, not first asked
// for a balance that is then refused.
TEST_F(ClosingCommands, RetireOfANumberNeverIssuedSaysSoAtOnce) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "archive").status, 0);
    std::filesystem::remove("0012");
    const snapshot before = folderSnapshot(".", true);
    for (const char *args : {"retire 0999", "retire 0999 0", "retire 0999 100"}) {
        runResult r = network(folder, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, "fare-network: the books hold no issue of this card that was not retired since (0999)\n")
            << args;
        EXPECT_EQ(folderSnapshot(".", true), before) << args;
    }
    // An issued card whose file is gone is asked for its balance.
    EXPECT_EQ(network(folder, "retire 0012").err,
              "fare-network: no card file for this card number; give the balance it held to retire it (0012)\n");
    EXPECT_EQ(network(folder, "retire 0012 5000").status, 0);
}

TEST_F(ClosingCommands, RetireToMovesTheBalanceToANewCard) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0013 300").status, 0);
    auto before = folderSnapshot();
    for (const refusal &r :
         {refusal{"retire 0012 --to 0013", "card already exists; a balance moves only to a new card (0013)"},
          refusal{"retire 0012 --to 0012", "the balance moves to another card than the one retired (0012)"},
          refusal{"retire 0012 --to -x", "a new card number may not begin with - (-x)"},
          refusal{"retire 0012 --to", "--to takes the number of the new card; see"}}) {
        runResult refused = network(folder, r.args);
        EXPECT_EQ(refused.status, 2) << r.args;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    runResult moved = network(folder, "retire 0012 --to 0014");
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out, "retired card 0012, recording -5000\nissued card 0014 with balance 5000\n");
    EXPECT_EQ(readFile("0014"), "0,0,0,5000,0");
    const std::string changes = readFile(".card-changes");
    EXPECT_NE(changes.find(" retire 5000 0 0012 tap=0:0\n"), std::string::npos) << changes;
    EXPECT_NE(changes.find(" issue - 5000 0014 tap=0:0\n"), std::string::npos) << changes;
    EXPECT_EQ(runTerminal(folder, "0014 7003\n").status, 0);
    EXPECT_EQ(network(folder, "check").status, 0);
}

// correct changes the balance alone: a card aboard stays aboard, and its alighting ends
// the trip; a correction that takes money off never leaves a balance below 0.
TEST_F(ClosingCommands, CorrectKeepsTheTripAndTheBalanceAtOrAboveZero) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0013 300").status, 0);
    ASSERT_EQ(network(folder, "card 0015 -100").status, 0);
    ASSERT_EQ(runTerminal(folder, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
    auto before = folderSnapshot();
    for (const refusal &r : {
             refusal{"correct 0013 -301 why",
                     "the balance would be -1; a correction that takes money off may not leave "
                     "the card below 0 (0013)"},
             refusal{"correct 0015 -1 why", "the balance would be -101; a correction that takes money off"},
             refusal{"correct 0013 2147483647 why", "a balance must be between -2147483648 and 2147483647 (0013)"},
             refusal{"correct 0013 0 why", "amount must be a whole number other than 0"},
             refusal{"correct 0013 05 why", "an amount of two or more digits may not begin with 0 (05)"},
             refusal{"correct 0013 5 ''", "reason must have 1 to 120 characters"},
             refusal{"correct 0013 5", "correct takes a card number, an amount and a reason"},
             refusal{"correct nosuch 5 why", "no such card (nosuch)"},
         }) {
        runResult refused = network(folder, r.args);
        EXPECT_EQ(refused.status, 2) << r.args;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    runResult corrected = network(folder, "correct 0012 -1000 'a top-up typed twice'");
    ASSERT_EQ(corrected.status, 0) << corrected.err;
    EXPECT_EQ(corrected.out, "corrected card 0012 by -1000: balance 2950, was 3950: a top-up typed twice\n");
    EXPECT_EQ(readFile("0012"), "305140710,0,1,2950,70030000");
    EXPECT_NE(readFile(".card-changes")
                  .find(" correct 3950 2950 0012 a\\x20top-up\\x20typed\\x20twice "
                        "tap=305140710:70030000\n"),
              std::string::npos);
    ASSERT_EQ(network(folder, "correct 0015 50 'the card was charged twice'").status, 0);
    runResult alighted = runTerminal(folder, "0012 7005\n", "2026-03-05 14:07:50");
    EXPECT_NE(alighted.out.find("REMAIN: 2750"), std::string::npos) << alighted.out;
    // The correction is a notice of check until it is archived.
    for (bool archived : {false, true}) {
        if (archived) {
            ASSERT_EQ(network(folder, "archive").status, 0);
        }
        runResult checked = network(folder, "check");
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_EQ(checked.out.find("notice: 0012: a correction of -1000 was recorded on the card: a top-up typed "
                                   "twice\n") != std::string::npos,
                  !archived)
            << checked.out;
    }
}

// adjust --card records an adjustment of one card's books and leaves its card file as it
// is: check then holds the card to its last change and the adjustment, and names the
// card. A card that the books do not hold, issued and not retired, is refused with
// nothing changed.
TEST_F(ClosingCommands, AnAdjustmentOfACardsBooksLeavesItsFileAndNamesTheCard) {
    ASSERT_EQ(network(folder, "init").status, 0);
    ASSERT_EQ(network(folder, "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "card 0013 300").status, 0);
    ASSERT_EQ(network(folder, "retire 0013").status, 0);
    // A card file that no change issued, and one raised by hand by 25.
    writeFile("0077", "0,0,0,100,0");
    writeFile("0012", "0,0,0,5025,0");
    runResult open = network(folder, "check");
    EXPECT_NE(open.out.find("fault: 0012: the card holds 5025 but its last recorded change left 5000, and it was "
                            "not tapped since ("),
              std::string::npos)
        << open.out;
    auto before = folderSnapshot();
    for (const refusal &r : {
             refusal{"adjust 25 why --card 0077",
                     "the books hold no issue of this card that was not retired since (0077)"},
             refusal{"adjust 25 why --card 0099",
                     "the books hold no issue of this card that was not retired since (0099)"},
             refusal{"adjust 25 why --card 0013", "the card was retired on "},
             refusal{"adjust 25 why --card", "--card takes a card number"},
             refusal{"adjust 25 why --card 0012 --card 0012", "--card is given twice"},
             refusal{"adjust 25 --card 0012", "adjust takes an amount and a reason"},
             refusal{"adjust 0 why --card 0012", "amount must be a whole number other than 0"},
             refusal{"adjust 25 why --card ../0012", "(../0012)"},
         }) {
        runResult refused = network(folder, r.args);
        EXPECT_EQ(refused.status, 2) << r.args;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    runResult adjusted = network(folder, "adjust --card=0012 25 'raised by hand; paid in cash'");
    ASSERT_EQ(adjusted.status, 0) << adjusted.err;
    EXPECT_EQ(adjusted.out, "recorded an adjustment of 25 on the books of card 0012: raised by hand; paid in cash\n");
    EXPECT_EQ(readFile("0012"), "0,0,0,5025,0");
    const std::string changes = readFile(".card-changes");
    EXPECT_NE(changes.find(" adjust - 25 0012 raised\\x20by\\x20hand;\\x20paid\\x20in\\x20cash\n"), std::string::npos)
        << changes;
    std::filesystem::remove("0077");
    runResult closed = network(folder, "check");
    EXPECT_EQ(closed.status, 0) << closed.out;
    EXPECT_NE(closed.out.find("notice: 0012: an adjustment of 25 was recorded for the card's books: raised by hand; "
                              "paid in cash\n"),
              std::string::npos)
        << closed.out;
    // The card's balance is held to the adjustment too: another 5 by hand is a fault of 5.
    writeFile("0012", "0,0,0,5030,0");
    runResult again = network(folder, "check");
    EXPECT_NE(again.out.find("fault: 0012: the card holds 5030 but its last recorded change left 5000, adjusted by 25 "
                             "on its books since, and it was not tapped since ("),
              std::string::npos)
        << again.out;

    // Archived, the line is the archive's under its number with its card: the same line
    // set back without the card is another change, which no archive run passes over.
    writeFile("0012", "0,0,0,5025,0");
    ASSERT_EQ(network(folder, "archive").status, 0);
    std::string withoutTheCard = changes;
    withoutTheCard.replace(withoutTheCard.find(" 0012 raised"), 5, "");
    writeFile(".card-changes", withoutTheCard);
    before = folderSnapshot();
    runResult setBack = network(folder, "archive");
    EXPECT_EQ(setBack.status, 2);
    EXPECT_NE(setBack.err.find("is not the change that the archive holds under that number"), std::string::npos)
        << setBack.err;
    EXPECT_EQ(folderSnapshot(), before);
}
