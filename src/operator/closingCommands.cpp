// fare-network retire, adjust and correct: closing a card or a difference of the books,
// and correcting a card's balance, once the operator has looked into it. The sums that
// check compares are cumulative, so a difference never clears by itself; each of these
// records its card changes through the commit, archiving first when the record of card
// changes is full, and check lists such a change as a notice until it is archived.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/cardChanges.h"
#include "audit/audit.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

namespace {

constexpr const char *RETIRE_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] retire NUMBER [BALANCE] [--to NEW] [--lost]\n"
    "\n"
    "Retires card NUMBER: records a change of minus its balance, leaves its card file\n"
    "holding a balance of 0 and marks the number retired, all through the commit, as when a\n"
    "card is handed back and its money paid out, or a card is lost. From then on the\n"
    "terminal refuses the card as one without its file, and topup, correct, card, card\n"
    "--force and retire refuse its number, saying when it was retired: a retired number is\n"
    "never used again. A card that is aboard is not retired, so that its alighting is not\n"
    "lost, unless --lost says that it is lost: then the retirement ends its trip at once,\n"
    "its card file shows it not aboard, no fare is charged for the trip, and the terminal\n"
    "refuses its next tap, an alighting too. For an issued card whose file is gone, BALANCE\n"
    "is what it held, as the operator found out; then only the change and the mark are\n"
    "written. --to NEW moves the balance: it issues the new card NEW with the retired\n"
    "card's balance (of a card retired aboard, as it stands after the boarding) in the same\n"
    "commit, not aboard, and records both changes (a retire of NUMBER and an issue of NEW).\n"
    "check lists each retirement as a notice until it is archived. When .card-changes is\n"
    "full, retire archives first as card does (see 'fare-network card --help').\n";

constexpr const char *ADJUST_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] adjust AMOUNT REASON [--card NUMBER]\n"
    "\n"
    "Records an adjustment of the books, through the commit: AMOUNT, a whole number other\n"
    "than 0 (negative to take money off), counts as money put on the cards, so that a\n"
    "difference that check shows, and that has been looked into, closes. REASON (1 to 120\n"
    "characters) says why. With --card NUMBER it is an adjustment of that card's books:\n"
    "the card file stays as it is (correct changes it), and the card's balance counts as\n"
    "differing by AMOUNT from what its changes and taps explain; the card must be issued\n"
    "and not retired. check lists each adjustment as a notice until it is archived, one\n"
    "of a card's books under its card. When .card-changes is full, adjust archives first\n"
    "as card does.\n";

constexpr const char *CORRECT_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] correct NUMBER AMOUNT REASON\n"
    "\n"
    "Corrects the balance of card NUMBER by AMOUNT, a whole number other than 0: a\n"
    "mistaken top-up is taken back with a negative AMOUNT. The card's last tap and its\n"
    "aboard flag stay as they are. A negative AMOUNT is refused when it would leave the\n"
    "balance below 0 (or lower, when it is below 0 already), and any AMOUNT when the\n"
    "balance would pass what a card holds. REASON (1 to 120 characters) says why. The card\n"
    "and a line of its own kind, with the reason, are written together through the\n"
    "commit; check lists each correction as a notice until it is archived. When\n"
    ".card-changes is full, correct archives first as card does.\n";

// The folder's files and the books of the archive as of them; call under the lock.
const networkSnapshot &readBooksOrFail() {
    static networkSnapshot snapshot;
    readNetworkSnapshot(&snapshot);
    readSnapshotArchive(networkBooks, &snapshot, true, false);
    return snapshot;
}

// Takes "--to NEW" out of the arguments (before any "--"); empty when it is not given (the
// command line refuses an empty NEW, which would read so).
std::string takeMoveTo(std::vector<std::string> &args) {
    std::string to;
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] != "--to") continue;
        if (i + 1 >= args.size() || args[i + 1] == "--") usageError("--to takes the number of the new card", "--to");
        if (!to.empty()) usageError("--to is given twice", "--to");
        to = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        --i;
    }
    return to;
}

std::string nowOrFail() {
    std::tm now{};
    if (!localTimeNow(&now)) fail("the clock cannot be read", "local time");
    return formatDateTime(now);
}

int runRetire(std::vector<std::string> args) {
    const std::string to = takeMoveTo(args);
    const bool lost = takeFlag(args, "--lost");
    if (args.empty() || args.size() > 2)
        usageError("retire takes a card number and, for a card without its file, its balance",
                   args.empty() ? "retire" : args[2]);
    const std::string &number = args[0];
    checkCardNumber(number);
    int balance = 0;
    if (args.size() == 2 && !parseWholeNumber(args[1], &balance))
        fail("balance must be a whole number between -2147483648 and 2147483647", args[1]);
    if (!to.empty()) {
        if (const char *problem = newCardNameProblem(to.c_str())) fail(problem, to);
        if (to == number) fail("the balance moves to another card than the one retired", to);
    }
    lockNetworkOrFail();
    // A full record of card changes is archived first, and the cards looked at again: a
    // tap may have changed them meanwhile.
    for (;;) {
        refuseRetired(number);
        const bool present = cardFileIsPresent(number);
        if (present && args.size() == 2)
            fail("the card file stands; its balance is what it holds, so retire takes no balance for it", number);
        if (!present) {
            // Without its file only the books tell that the card was issued and is not retired
            // yet; they are read from the archive, as open-books reads them. A number never
            // issued is said so before its balance is asked for.
            if (!cardIsOnTheBooks(readBooksOrFail(), number))
                fail("the books hold no issue of this card that was not retired since", number);
            if (args.size() == 1)
                fail("no card file for this card number; give the balance it held to retire it", number);
        }
        if (!to.empty()) {
            refuseRetired(to);
            if (cardFileIsPresent(to)) fail("card already exists; a balance moves only to a new card", to);
        }
        const std::string at = nowOrFail();
        if (present) {
            tempData card = readCardOrFail(number);
            // Its alighting would charge a card that the terminal no longer taps. A card
            // declared lost is retired aboard: the retirement ends its trip, no fare is
            // charged for it, and the terminal refuses the card's next tap, an alighting too.
            if (card.inOut_t == 1 && !lost)
                fail(
                    "the card is aboard; retire it once it has alighted, so that its trip ends, or with --lost when it "
                    "is lost",
                    number);
            balance = card.balance_t;
            char text[RECORD_TEXT_CAP];
            std::size_t n = formatRecord(card.lastTimeInfo_t, card.mot_t, 0, 0, card.terminalInfoFromCard_t, text);
            stage(number, std::string(text, n));
        }
        stageRetiredMarker(number, at);
        // The retirement takes the balance off the books: from balance to 0; the new card
        // puts it back on under its own number.
        std::vector<newCardChange> changes = {{number, "retire", true, balance, 0}};
        if (!to.empty()) {
            char text[RECORD_TEXT_CAP];
            stage(to, std::string(text, formatRecord(0, 0, 0, balance, 0, text)));
            changes.push_back({to, "issue", false, 0, balance});
        }
        if (commitCardChangesOrMakeRoom(changes, at)) break;
    }
    std::printf("retired card %s, recording %lld\n", printable(number).c_str(), -static_cast<long long>(balance));
    if (!to.empty()) std::printf("issued card %s with balance %d\n", printable(to).c_str(), balance);
    return 0;
}

int runCorrect(std::vector<std::string> args) {
    rejectOptions(args);
    if (args.size() != 3)
        usageError("correct takes a card number, an amount and a reason", args.empty() ? "correct" : args[0]);
    const std::string &number = args[0];
    checkCardNumber(number);
    int amount = 0;
    if (!parseWholeNumber(args[1], &amount) || amount == 0)
        fail("amount must be a whole number other than 0, between -2147483648 and 2147483647", args[1]);
    if (hasLeadingZero(args[1])) fail("an amount of two or more digits may not begin with 0", args[1]);
    const std::string &reason = args[2];
    if (reason.empty() || reason.size() > ADJUSTMENT_REASON_LENGTH)
        fail("reason must have 1 to " + std::to_string(ADJUSTMENT_REASON_LENGTH) + " characters", reason);
    lockNetworkOrFail();
    tempData card{};
    long long balance = 0;
    // A full record of card changes is archived first, and the card read again.
    for (;;) {
        refuseRetired(number);
        card = readCardOrFail(number);
        balance = static_cast<long long>(card.balance_t) + amount;
        if (amount < 0 && balance < 0)
            fail("the balance would be " + std::to_string(balance) +
                     "; a correction that takes money off may not leave the card below 0",
                 number);
        if (balance > INT_MAX)
            fail("the balance would be " + std::to_string(balance) +
                     "; a balance must be between -2147483648 and 2147483647",
                 number);
        // Only the balance changes: the last tap and the aboard flag stay, so that a trip
        // under way ends as it began.
        char text[RECORD_TEXT_CAP];
        std::size_t n = formatRecord(card.lastTimeInfo_t, card.mot_t, card.inOut_t, static_cast<int>(balance),
                                     card.terminalInfoFromCard_t, text);
        stage(number, std::string(text, n));
        if (commitCardChangesOrMakeRoom({{number, "correct", true, card.balance_t, static_cast<int>(balance), reason}},
                                        nowOrFail()))
            break;
    }
    std::printf("corrected card %s by %d: balance %lld, was %d: %s\n", printable(number).c_str(), amount, balance,
                card.balance_t, printable(reason).c_str());
    return 0;
}

// Takes "--card NUMBER" out of the arguments (before any "--"); empty when it is not given.
std::string takeAdjustedCard(std::vector<std::string> &args) {
    std::string card;
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] != "--card") continue;
        if (i + 1 >= args.size() || args[i + 1] == "--") usageError("--card takes a card number", "--card");
        if (!card.empty()) usageError("--card is given twice", "--card");
        card = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        --i;
    }
    return card;
}

int runAdjust(std::vector<std::string> args) {
    const std::string card = takeAdjustedCard(args);
    // A "--" may stand before the amount or the reason, so that either may begin with '-';
    // without it a reason that begins with '-' is taken as it is, as it always was.
    if (auto end = std::find(args.begin(), args.end(), "--"); end != args.end() && end - args.begin() < 2)
        args.erase(end);
    if (args.size() != 2) usageError("adjust takes an amount and a reason", args.empty() ? "adjust" : args[0]);
    if (!card.empty()) checkCardNumber(card);
    int amount = 0;
    if (!parseWholeNumber(args[0], &amount) || amount == 0)
        fail("amount must be a whole number other than 0, between -2147483648 and 2147483647", args[0]);
    const std::string &reason = args[1];
    if (reason.empty() || reason.size() > ADJUSTMENT_REASON_LENGTH)
        fail("reason must have 1 to " + std::to_string(ADJUSTMENT_REASON_LENGTH) + " characters", reason);
    lockNetworkOrFail();
    if (card.empty()) {
        // An adjustment has no balance before: its amount is its balance after.
        // A full record of card changes is archived first.
        while (!commitCardChangeOrMakeRoom(reason, "adjust", nullptr, amount)) {
        }
        std::printf("recorded an adjustment of %d: %s\n", amount, printable(reason).c_str());
        return 0;
    }
    // Only a card that the books hold adjusts: issued (or opened) and not retired since,
    // whether or not its file stands.
    refuseRetired(card);
    if (!cardIsOnTheBooks(readBooksOrFail(), card))
        fail("the books hold no issue of this card that was not retired since", card);
    newCardChange change{reason, "adjust", false, 0, amount};
    change.adjustedCard = card;
    while (!commitCardChangesOrMakeRoom({change}, nowOrFail())) {
    }
    std::printf("recorded an adjustment of %d on the books of card %s: %s\n", amount, printable(card).c_str(),
                printable(reason).c_str());
    return 0;
}

constexpr const char *OPEN_BOOKS_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] open-books\n"
    "\n"
    "Opens the books of a network laid out before the record of card changes existed, whose\n"
    "cards have no recorded issue: it records, through the commit, an opening balance for\n"
    "each card file that has none (what it holds now), and one amount that closes what the\n"
    "cards, the card changes and the payments held before this point. check then says from\n"
    "when the books run; until then it refuses such a network. When the lines do not fit in\n"
    "one commit, the archive takes them in between, as 'fare-network archive' does; a run\n"
    "that is stopped is finished by running it again. The books open once: a network\n"
    "whose .network marks them as opened (init sets the mark, and the first card change\n"
    "sets it in a .network from before it) or that recorded a card change is refused.\n"
    "Without --archive, it uses the archive recorded in .fare-books (see 'fare-network\n"
    "archive --help').\n";

// One line of the opening: a card's opening balance, or the amount before the opening.
struct openingLine {
    const char *kind;
    int amount;
    std::string name;
};

void commitOpeningLines(const std::vector<openingLine> &lines) {
    std::tm now{};
    if (!localTimeNow(&now)) fail("the clock cannot be read", "local time");
    const std::string changedAt = formatDateTime(now);
    std::size_t done = 0;
    while (done < lines.size()) {
        cardChangeFile file;
        std::string where;
        if (const char *problem = readCardChanges(&file, &where)) fail(problem, where);
        // As many lines as one commit may write; the archive takes them before the next.
        std::size_t fitted = 0;
        std::string text = formatCardChanges(file);
        while (done + fitted < lines.size()) {
            const openingLine &l = lines[done + fitted];
            cardChange line{file.next, changedAt, l.kind, false, 0, l.amount, l.name};
            noteCardTap(&line);  // an opening balance notes the card's last tap, as it stands
            file.changes.push_back(line);
            ++file.next;
            std::string longer = formatCardChanges(file);
            if (longer.size() > STAGED_TEXT_CAP) {
                file.changes.pop_back();
                --file.next;
                break;
            }
            text = longer;
            ++fitted;
        }
        if (fitted > 0) {
            stage(CARD_CHANGES_FILE, text);
            commitOrFail();
            noteWorkDone();
            done += fitted;
        } else if (file.changes.empty()) {
            fail("a line of the opening does not fit in the record of card changes", CARD_CHANGES_FILE);
        }
        if (done < lines.size()) {
            archiveLedgers(networkBooks, noteWorkDone).stageFolderFiles(true);
            commitOrFail();
        }
    }
}

int runOpenBooks(std::vector<std::string> args) {
    rejectOptions(args);
    if (!args.empty()) usageError("open-books takes no arguments", args[0]);
    // The opening is planned from the books of the archive, as check compares them.
    lockNetworkOrFail();
    const networkSnapshot &snapshot = readBooksOrFail();
    booksOpening plan;
    if (const char *problem = planOpening(snapshot, &plan))
        fail(problem + std::string("; 'fare-network check' tells more"), folderShown);
    if (plan.opened) fail("the books were opened on " + plan.openedAt + " already", CARD_CHANGES_FILE);
    // The books open once, before any card change was recorded, or to finish an opening
    // that was stopped. A network that recorded its changes has books already: a
    // difference there is closed with adjust, once it has been looked into.
    if (snapshot.stateProblem == nullptr && snapshot.state.booksOpened != 0 && !plan.anySequenced)
        fail(
            "the books run already: .network marks them as opened, though neither the record of card changes nor "
            "the archive holds a change of them; 'fare-network check' tells more",
            NETWORK_STATE_FILE);
    if (plan.anySequenced && !plan.unfinished)
        fail(
            "the books run already: card changes have been recorded (or are in another archive than this one); "
            "'fare-network adjust' closes a difference that check shows",
            CARD_CHANGES_FILE);
    std::vector<openingLine> lines;
    long long opened = 0;
    for (const auto &[name, balance] : plan.cards) {
        lines.push_back({"open", balance, name});
        opened += balance;
    }
    const std::string text = "the books open with " + std::to_string(plan.cards.size()) + " cards holding " +
                             std::to_string(opened) + "; before, card changes of " + std::to_string(plan.changed) +
                             " and payments of " + std::to_string(plan.paid);
    // The amount before the opening, in as many lines as a balance holds; the last line
    // marks the opening.
    long long rest = plan.before;
    while (rest > INT_MAX || rest < -INT_MAX) {
        int part = rest > 0 ? INT_MAX : -INT_MAX;
        lines.push_back({"adjust", part, OPENING_PART});
        rest -= part;
    }
    lines.push_back({"opening", static_cast<int>(rest), text.substr(0, ADJUSTMENT_REASON_LENGTH)});
    commitOpeningLines(lines);
    std::printf("opened the books: %zu card%s holding %lld, and %lld for what stood before\n", plan.cards.size(),
                plan.cards.size() == 1 ? "" : "s", opened, plan.before);
    return 0;
}

}  // namespace

extern const networkCommand OPEN_BOOKS_COMMAND = {"open-books", OPEN_BOOKS_HELP, runOpenBooks};
extern const networkCommand RETIRE_COMMAND = {"retire", RETIRE_HELP, runRetire, "--to", "--lost"};
extern const networkCommand ADJUST_COMMAND = {"adjust", ADJUST_HELP, runAdjust, "--card"};
extern const networkCommand CORRECT_COMMAND = {"correct", CORRECT_HELP, runCorrect};
