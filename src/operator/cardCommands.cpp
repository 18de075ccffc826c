// fare-network card and topup: issuing a card file and adding to its balance. Both write
// the card through the commit together with its line in the record of card changes, so
// that the balance moves exactly when the change is recorded; neither needs the archive.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/cardChanges.h"
#include "operator/cardIssue.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

namespace {

constexpr const char *BALANCE_RANGE = "between -2147483648 and 2147483647";

constexpr const char *CARD_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] card NUMBER BALANCE [--force]\n"
    "       fare-network [-C DIR] [--archive PATH] card --from FILE\n"
    "\n"
    "Writes the card file NUMBER holding 0,0,0,BALANCE,0: a card whose holder is not\n"
    "aboard and which has no recent tap. A new card's NUMBER has 1 to 19 of the letters\n"
    "A-Z and a-z, digits, - and _, and does not begin with -. BALANCE is a whole number\n"
    "between -2147483648 and 2147483647; 0 is one, but a BALANCE of two or more digits\n"
    "that begins with 0 (0012) is refused as a card number typed in its place. An\n"
    "existing card is replaced only with --force, whatever its number (any that the\n"
    "terminal can tap); a folder or any other file that is not a regular file never is.\n"
    "'--' before NUMBER lets it begin with -. The card and a line that records the change\n"
    "in .card-changes are written together, or neither is; 'fare-network archive' copies\n"
    "the line into the archive. When .card-changes is full, card releases the folder\n"
    "lock, archives as 'fare-network archive' does, says so, takes the lock again and goes\n"
    "on; only when the archive cannot be written is it refused, nothing changed.\n"
    "\n"
    "--from FILE issues the cards of a list: one NUMBER,BALANCE a line (FILE - is\n"
    "standard input; a relative FILE is taken from the network folder). A FILE in the\n"
    "network folder itself under a name that a card may have is refused, as check and the\n"
    "terminal would read it as a card: keep it outside the folder, or under a hidden name\n"
    "or in a sub-folder. Lines may end in CRLF, blank lines are passed over, a byte-order\n"
    "mark at the list's start (a spreadsheet's CSV UTF-8) too, and a first line\n"
    "number,balance is a heading. The whole list is checked first, and any of these\n"
    "refuses all of it, naming the line, nothing changed: a line that is not\n"
    "NUMBER,BALANCE, a number or balance that card NUMBER BALANCE refuses, a number\n"
    "listed twice, a card that stands with another recorded issue (or with none: a card\n"
    "file that no change recorded), and a list of no card. A card that stands with the\n"
    "list's balance as its last recorded issue or replacement (in .card-changes or the\n"
    "archive) is skipped, whatever it holds now, so that running a stopped list again\n"
    "finishes it. The cards are issued in the list's order, 15 to a commit, each commit\n"
    "all or nothing, with an archive run whenever .card-changes has no room for the next;\n"
    "the folder lock is left free between slices of 200 ms, so that taps go on. Progress\n"
    "goes to standard error when it is a terminal; standard output says how many cards\n"
    "were issued, skipped and archived.\n";

// Why a sum of money whose digits begin with 0 is refused: most likely it is the card
// number, typed in its place. When the two look swapped (the card number is a sum that
// the command takes, at least least), the refusal gives them the other way round, as
// swapped writes them.
std::string leadingZeroProblem(const char *sum, const std::string &number, const std::string &money, int least,
                               const std::string &swapped) {
    std::string message = std::string(sum) + " of two or more digits may not begin with 0";
    int value = 0;
    if (parseWholeNumber(number, &value) && value >= least && !hasLeadingZero(number) &&
        newCardNameProblem(money.c_str()) == nullptr)
        message += "; did you mean '" + swapped + "'?";
    return message;
}

// The refusal of card's or topup's arguments whose sum begins with 0.
void refuseLeadingZero(const char *sum, const char *command, const std::vector<std::string> &args, int least,
                       const char *more) {
    const std::string &number = args[0], &money = args[1];
    if (!hasLeadingZero(money)) return;
    fail(leadingZeroProblem(sum, number, money, least, std::string(command) + " " + money + " " + number + more),
         money);
}

}  // namespace

cardRefusal cardArgumentsProblem(const std::string &number, const std::string &balanceText, bool listed, bool force,
                                 int *balance) {
    if (const char *problem = cardNameProblem(number.c_str())) return {problem, number};
    if (!parseWholeNumber(balanceText, balance))
        return {std::string("balance must be a whole number ") + BALANCE_RANGE, balanceText};
    if (hasLeadingZero(balanceText))
        return {leadingZeroProblem("a balance", number, balanceText, INT_MIN,
                                   listed ? balanceText + "," + number
                                          : "card " + balanceText + " " + number + (force ? " --force" : "")),
                balanceText};
    return {};
}

cardRefusal cardIssueProblem(const std::string &number, bool force, bool *present) {
    fileFacts card{};
    *present = false;
    // A retired number is never issued again, with or without force.
    if (std::string retired = retiredProblem(number); !retired.empty()) return {retired, number};
    if (!lookAt(number.c_str(), false, &card))
        return {"card file cannot be looked at: " + causeOf(lastFault.error), number};
    if (card.kind == fileKind::folder) return {"card number names a folder, not a card file", number};
    if (card.kind != fileKind::missing && card.kind != fileKind::regular)
        return {"card number names a link, FIFO, device or socket, not a card file", number};
    *present = card.kind == fileKind::regular;
    if (*present && !force) return {"card already exists; --force replaces it", number};
    // A card the terminal can tap is reached whatever its number; a new one gets a
    // number that no shell, console or option parser reads as anything else.
    if (!*present)
        if (const char *problem = newCardNameProblem(number.c_str())) return {problem, number};
    return {};
}

namespace {

// Takes --from FILE out of the arguments (before any "--"); false when it is not there.
// An empty FILE the command line refused already.
bool takeFrom(std::vector<std::string> &args, std::string *path) {
    auto end = std::find(args.begin(), args.end(), "--");
    auto it = std::find(args.begin(), end, "--from");
    if (it == end) return false;
    if (it + 1 == args.end()) usageError("--from needs a card list, or - for standard input", "--from");
    *path = *(it + 1);
    args.erase(it, it + 2);
    if (std::find(args.begin(), args.end(), "--from") != args.end())
        usageError("--from may be given only once", "--from");
    return true;
}

int runCard(std::vector<std::string> args) {
    if (std::string path; takeFrom(args, &path)) {
        rejectOptions(args);
        if (!args.empty()) usageError("card --from takes no card number, balance or --force", args[0]);
        return issueCardList(path);
    }
    const bool force = takeFlag(args, "--force");
    if (args.size() != 2) usageError("card takes a card number and a balance", args.empty() ? "card" : args[0]);
    const std::string &number = args[0];
    int balance = 0;
    if (cardRefusal refused = cardArgumentsProblem(number, args[1], false, force, &balance); !refused.what.empty())
        fail(refused.what, refused.where);
    lockNetworkOrFail();
    bool replaced = false;
    for (;;) {
        if (cardRefusal refused = cardIssueProblem(number, force, &replaced); !refused.what.empty())
            fail(refused.what, refused.where);
        // A replaced card's change is recorded with the balance it held, when it held one; a
        // card that cannot be read now is not replaced unrecorded.
        tempData old{};
        bool readable = false;
        if (replaced) {
            char oldText[4096];
            std::size_t len = 0;
            if (readFilePrefix(number.c_str(), oldText, sizeof oldText, &len) != readStatus::ok)
                fail("card file cannot be read: " + causeOf(lastFault.error), number);
            readable = parseCardRecord(oldText, len, &old);
        }
        // A new card: no last tap, not aboard, no terminal info value.
        char text[RECORD_TEXT_CAP];
        stage(number, std::string(text, formatRecord(0, 0, 0, balance, 0, text)));
        // A full record of card changes is archived first, and the card looked at again.
        if (commitCardChangeOrMakeRoom(number, replaced ? "replace" : "issue", readable ? &old.balance_t : nullptr,
                                       balance))
            break;
    }
    std::printf("%s card %s with balance %d\n", replaced ? "replaced" : "issued", printable(number).c_str(), balance);
    return 0;
}

constexpr const char *TOPUP_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] topup NUMBER AMOUNT\n"
    "\n"
    "Adds AMOUNT, a whole number from 1 to 2147483647, to the balance of card NUMBER and\n"
    "leaves the card's other fields as they are. It is refused when the balance would\n"
    "pass 2147483647, the most a card can hold, and when AMOUNT has two or more digits\n"
    "and begins with 0 (0012), as a card number typed in its place. NUMBER is any card\n"
    "that the terminal can tap; '--' before it lets it begin with -. The card and a line\n"
    "that records the top-up in .card-changes are written together, or neither is;\n"
    "'fare-network archive' copies the line into the archive. When .card-changes is\n"
    "full, topup archives first as card does (see 'fare-network card --help').\n";

// Writes a topped-up card through the commit: the card as it was, with amount added to
// its balance. The caller has checked that the new balance is one a card can hold. False
// when nothing was written, the record of card changes having been full and archived.
bool commitTopUp(const std::string &number, const tempData &card, int amount) {
    char text[RECORD_TEXT_CAP];
    std::size_t n = formatRecord(card.lastTimeInfo_t, card.mot_t, card.inOut_t, card.balance_t + amount,
                                 card.terminalInfoFromCard_t, text);
    stage(number, std::string(text, n));
    return commitCardChangeOrMakeRoom(number, "topup", &card.balance_t, card.balance_t + amount);
}

int runTopUp(std::vector<std::string> args) {
    rejectOptions(args);
    if (args.size() != 2) usageError("topup takes a card number and an amount", args.empty() ? "topup" : args[0]);
    const std::string &number = args[0];
    checkCardNumber(number);
    int amount = 0;
    if (!parseWholeNumber(args[1], &amount) || amount < 1)
        fail("amount must be a whole number from 1 to 2147483647", args[1]);
    refuseLeadingZero("an amount", "topup", args, 1, "");
    lockNetworkOrFail();
    tempData card{};
    long long balance = 0;
    // A full record of card changes is archived first, and the card read again: a tap
    // may have changed it meanwhile.
    do {
        refuseRetired(number);
        card = readCardOrFail(number);
        balance = static_cast<long long>(card.balance_t) + amount;
        if (balance > INT_MAX)
            fail("the balance would be " + std::to_string(balance) + "; a balance must be " + BALANCE_RANGE, number);
    } while (!commitTopUp(number, card, amount));
    std::printf("topped up card %s by %d: balance %lld, was %d\n", printable(number).c_str(), amount, balance,
                card.balance_t);
    return 0;
}

}  // namespace

extern const networkCommand CARD_COMMAND = {"card", CARD_HELP, runCard, "--from", "--force"};
extern const networkCommand TOPUP_COMMAND = {"topup", TOPUP_HELP, runTopUp};
