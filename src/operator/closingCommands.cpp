// fare-network retire and adjust: closing a difference of the books once the operator has
// looked into it. The sums that check compares are cumulative, so a difference never
// clears by itself; each of these records one card change through the commit, and
// check lists every such change as a notice.
#include <climits>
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
    "usage: fare-network [-C DIR] retire NUMBER [BALANCE]\n"
    "\n"
    "Retires card NUMBER: records a change of minus its balance and leaves its card file\n"
    "holding a balance of 0, both through the commit, as when a card is handed back and\n"
    "its money paid out. For an issued card whose file is gone, BALANCE is what it held, as\n"
    "the operator found out; then only the change is recorded. check lists each\n"
    "retirement as a notice.\n";

constexpr const char *ADJUST_HELP =
    "usage: fare-network [-C DIR] adjust AMOUNT REASON\n"
    "\n"
    "Records an adjustment of the books, through the commit: AMOUNT, a whole number other\n"
    "than 0 (negative to take money off), counts as money put on the cards, so that a\n"
    "difference that check shows, and that has been looked into, closes. REASON (1 to 120\n"
    "characters) says why. check lists each adjustment as a notice.\n";

// The folder's files and the books of the archive as of them; call under the lock.
const networkSnapshot &readBooksOrFail() {
    static networkSnapshot snapshot;
    std::string where;
    if (const char *problem = readNetworkSnapshot(&snapshot, &where))
        fail(std::string("cannot read the folder's files: ") + problem, where);
    readSnapshotArchive(&snapshot, true, false);
    return snapshot;
}

int runRetire(std::vector<std::string> args) {
    rejectOptions(args);
    if (args.empty() || args.size() > 2)
        usageError("retire takes a card number and, for a card without its file, its balance",
                   args.empty() ? "retire" : args[2]);
    const std::string &number = args[0];
    checkCardNumber(number);
    int balance = 0;
    if (args.size() == 2 && !parseWholeNumber(args[1], &balance))
        fail("balance must be a whole number between -2147483648 and 2147483647", args[1]);
    lockNetworkOrFail();
    const bool present = cardFileIsPresent(number);
    if (present && args.size() == 2)
        fail("the card file stands; its balance is what it holds, so retire takes no balance for it", number);
    if (!present && args.size() == 1)
        fail("no card file for this card number; give the balance it held to retire it", number);
    if (!present) {
        // Without its file only the books tell that the card was issued and is not retired
        // yet; they are read from the archive, as open-books reads them.
        if (!cardIsOnTheBooks(readBooksOrFail(), number))
            fail("the books hold no issue of this card that was not retired since", number);
    }
    if (present) {
        tempData card = readCardOrFail(number);
        balance = card.balance_t;
        char text[RECORD_TEXT_CAP];
        std::size_t n =
            formatRecord(card.lastTimeInfo_t, card.mot_t, card.inOut_t, 0, card.terminalInfoFromCard_t, text);
        stage(number, std::string(text, n));
    }
    // The change takes the balance off the books: from balance to 0.
    commitCardChangeOrFail(number, "retire", &balance, 0);
    std::printf("retired card %s, recording %lld\n", printable(number).c_str(), -static_cast<long long>(balance));
    return 0;
}

int runAdjust(std::vector<std::string> args) {
    if (args.size() != 2) usageError("adjust takes an amount and a reason", args.empty() ? "adjust" : args[0]);
    int amount = 0;
    if (!parseWholeNumber(args[0], &amount) || amount == 0)
        fail("amount must be a whole number other than 0, between -2147483648 and 2147483647", args[0]);
    const std::string &reason = args[1];
    if (reason.empty() || reason.size() > ADJUSTMENT_REASON_LENGTH)
        fail("reason must have 1 to " + std::to_string(ADJUSTMENT_REASON_LENGTH) + " characters", reason);
    lockNetworkOrFail();
    // An adjustment has no balance before: its amount is its balance after.
    commitCardChangeOrFail(reason, "adjust", nullptr, amount);
    std::printf("recorded an adjustment of %d: %s\n", amount, printable(reason).c_str());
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
    "that is stopped is finished by running it again. The books open once. Without\n"
    "--archive, it uses the archive recorded in .fare-books (see 'fare-network archive\n"
    "--help').\n";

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
            archiveLedgers();
            stageArchivedFolderFiles(true);
            commitOrFail();
        }
    }
}

int runOpenBooks(std::vector<std::string> args) {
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
extern const networkCommand RETIRE_COMMAND = {"retire", RETIRE_HELP, runRetire};
extern const networkCommand ADJUST_COMMAND = {"adjust", ADJUST_HELP, runAdjust};
