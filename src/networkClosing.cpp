// fare-network retire and adjust: closing a difference of the books once the operator has
// looked into it. The sums that check compares are cumulative, so a difference never
// clears by itself; each of these records one card change through the commit, and
// check lists every such change as a notice.
#include <cstdio>
#include <string>
#include <vector>

#include "cardChanges.h"
#include "networkCommands.h"
#include "networkConsole.h"
#include "networkFolder.h"
#include "record.h"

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

void commitChangeOrFail(const std::string &name, const char *kind, const int *balanceBefore, int balanceAfter) {
    std::string where;
    if (const char *problem = commitCardChange(name, kind, balanceBefore, balanceAfter, &where)) fail(problem, where);
    noteWorkDone();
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
    if (present) {
        tempData card = readCardOrFail(number);
        balance = card.balance_t;
        char text[RECORD_TEXT_CAP];
        std::size_t n =
            formatRecord(card.lastTimeInfo_t, card.mot_t, card.inOut_t, 0, card.terminalInfoFromCard_t, text);
        stage(number, std::string(text, n));
    }
    // The change takes the balance off the books: from balance to 0.
    commitChangeOrFail(number, "retire", &balance, 0);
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
    commitChangeOrFail(reason, "adjust", nullptr, amount);
    std::printf("recorded an adjustment of %d: %s\n", amount, printable(reason).c_str());
    return 0;
}

}  // namespace

extern const networkCommand RETIRE_COMMAND = {"retire", RETIRE_HELP, runRetire};
extern const networkCommand ADJUST_COMMAND = {"adjust", ADJUST_HELP, runAdjust};
