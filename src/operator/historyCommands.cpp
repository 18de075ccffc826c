// fare-network history: a card's statement, its issue, every tap that charged it and every
// change of it, each with the balance after it, from the archive and the folder together.
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archiveDates.h"
#include "operator/commands.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

namespace {

// Builds one card's statement and prints it as text, CSV or JSON. runHistory reads the arguments,
// takes the folder lock, gathers the card's recorded lines and the balance in its file, and
// releases the lock before anything is formatted. shownOf turns a recorded tap or change into a
// shownLine; statementOf then checks the balances against a running one, adds lines for the
// differences and cuts the list to the period. The three printers only format that list, so a
// change to the sums belongs in statementOf.
constexpr const char *HISTORY_HELP =
    "usage: fare-network [-C DIR] [--archive PATH] history NUMBER [--from DATE] [--to DATE] [--csv | --json]\n"
    "\n"
    "Prints the statement of card NUMBER: its issue, every tap that charged it (the\n"
    "boarding, alighting or transfer, its terminal and the amount charged) and every\n"
    "change of it (a top-up, a correction, a retirement with the card its balance moved\n"
    "to, a replacement, an adjustment of its books by 'adjust --card'), in the order they\n"
    "were made, each with the card's balance after it, from the archive and the folder\n"
    "together; after an adjustment, the balance that the books count, as it leaves the\n"
    "card file as it is. The amounts are signed (a tap takes its charge off) and add up\n"
    "to the balance: money that reached the card or left it outside the books shows as a\n"
    "line 'unrecorded' until an adjustment records it. A card from before the record of\n"
    "the card taps began, or from before the books, opens with a line 'before' whose\n"
    "amount is what its changes and its first named tap leave unexplained. --from and\n"
    "--to (YYYY-MM-DD, both included) show a period, which opens with a line 'before'\n"
    "holding the balance it began with. --csv prints one header,\n"
    "time,kind,terminal,amount,balance,note, and a line for each; --json one object. A\n"
    "number that no change, tap or card file names is refused (status 2). Without\n"
    "--archive, it uses the archive recorded in .fare-books (see 'fare-network archive\n"
    "--help').\n";

// One line as the statement shows it.
struct shownLine {
    std::string at;  // 'YYYY-MM-DD hh:mm:ss', or empty
    std::string kind;
    // 0 stands for no terminal: the printers write it as null, an empty field or "-".
    int terminal = 0;
    long long amount = 0;
    long long balance = 0;
    std::string note;
};

// Matches by the ledger's file name. A ledger that is in none of the entries gives 0, which is
// shown as no terminal rather than refused.
int terminalOf(const std::string &ledger) {
    for (const terminalFiles &t : TERMINALS)
        if (ledger == t.terminalLedger) return t.number;
    return 0;
}

shownLine shownOf(const statementLine &line) {
    shownLine s;
    if (line.tap) {
        const archivedRecord &r = line.record;
        s.at = r.tappedAt;
        // The charge is looked at only when inOut_P is 1: a boarding that cost 0 is a transfer,
        // while an alighting that cost 0 stays an alighting.
        s.kind = r.fields.inOut_P != 1 ? "alighting" : r.charged == 0 ? "transfer" : "boarding";
        s.terminal = terminalOf(r.ledger);
        // Widened before the sign is turned, so that the negation is done in long long whatever
        // the type of the charge.
        s.amount = -static_cast<long long>(r.charged);
        s.balance = r.balanceAfter;
        return s;
    }
    const archivedChange &c = line.change;
    s.at = c.changedAt;
    s.kind = c.kind;
    s.amount = c.amount;
    s.balance = c.balanceAfter;
    if (!c.reason.empty()) s.note = c.reason;
    // An adjustment of the card's books keeps its reason where a card change keeps its card.
    if (c.kind == "adjust") s.note = c.card;
    // Comes last because it wins over a reason set above: a retirement whose balance moved to card
    // 1002 reads "to 1002", and the new card's line reads "from" and the old number.
    if (!line.other.empty()) s.note = (c.kind == "retire" ? "to " : "from ") + line.other;
    return s;
}

// The statement's lines, each line's amount taking the balance of the line before to its
// own. Where money reached the card or left it outside the books, a line 'unrecorded' of
// that amount stands where it shows; before the card's first named tap, what its changes
// and that tap leave unexplained opens the statement as one line 'before' (a card from
// before the record of the card taps began, or from before the books).
std::vector<shownLine> statementOf(const cardStatement &statement, bool hasFile, int balance, const std::string &from,
                                   const std::string &to) {
    // Holds the whole history, uncut: the balance a period begins with depends on the lines before
    // it, so the dates are applied only once every line has its amount.
    std::vector<shownLine> all;
    long long running = 0, unexplained = 0;
    bool tapped = false;
    for (const statementLine &line : statement.lines) {
        shownLine shown = shownOf(line);
        // An adjustment of the card's books leaves the card file as it is: the balance after
        // it is the one the books count, the balance before it and its amount.
        if (!line.tap && line.change.kind == "adjust") shown.balance = running + shown.amount;
        tapped = tapped || line.tap;
        // What the line's own amount does not explain. With 500 running, a tap that charges 30 and
        // leaves 450 gives 450 - (500 - 30) = -20.
        const long long gap = shown.balance - (running + shown.amount);
        if (gap != 0 && !tapped) {
            unexplained += gap;
        } else if (gap != 0) {
            // Goes in ahead of the line that revealed the gap: in the example above, -20 to 480,
            // then the tap's -30 to 450. It borrows that line's time, so that a dated pair falls
            // on the same side of a period's bounds.
            shownLine unrecorded;
            unrecorded.at = shown.at;
            unrecorded.kind = "unrecorded";
            unrecorded.amount = gap;
            unrecorded.balance = running + gap;
            all.push_back(unrecorded);
        }
        running = shown.balance;
        all.push_back(shown);
    }
    // The card file is compared last, against the balance the lines end on: 650 there and 700 in
    // the file leave 50 to show. Nothing tells when that money moved, so the line has no time.
    // Without a file there is nothing to compare.
    if (hasFile && balance != running) {
        shownLine unrecorded;
        unrecorded.kind = "unrecorded";
        unrecorded.amount = balance - running;
        unrecorded.balance = balance;
        if (!tapped)
            unexplained += unrecorded.amount;
        else
            all.push_back(unrecorded);
    }
    // Only a history that starts with an issue or a replacement explains its balance from zero;
    // any other, an empty one included, gets an opening line, even one of amount 0.
    const bool issued =
        !statement.lines.empty() && !statement.lines.front().tap &&
        (statement.lines.front().change.kind == "issue" || statement.lines.front().change.kind == "replace");
    std::vector<shownLine> shown;
    long long before = unexplained;
    bool cut = false;
    for (const shownLine &line : all) {
        // A tap whose time is no moment belongs to no period; the last line 'unrecorded',
        // of the card as it stands, to every period that reaches today.
        const std::string day = line.at.substr(0, 10);
        // Days compare as text because YYYY-MM-DD puts the year first at a fixed width. The
        // amounts cut here move into the opening line: an issue of 500 and a tap of -30 before the
        // period open it at 470.
        if (!from.empty() && !line.at.empty() && day < from) {
            before += line.amount;
            cut = true;
            continue;
        }
        if (!to.empty() && (line.at.empty() ? line.kind != "unrecorded" : day > to)) continue;
        // The test of from above passes over lines without a time, so a tap without one is dropped
        // here when --from stands alone.
        if (!from.empty() && line.at.empty() && line.kind != "unrecorded") continue;
        shown.push_back(line);
    }
    if (cut || unexplained != 0 || !issued) {
        shownLine opening;
        opening.kind = "before";
        opening.amount = before;
        opening.balance = before;
        if (!from.empty())
            opening.at = from + " 00:00:00";
        else if (!all.empty())
            opening.at = all.front().at;
        shown.insert(shown.begin(), opening);
    }
    return shown;
}

void printJson(const std::string &number, const std::vector<shownLine> &lines) {
    std::printf("{\"card\": %s, \"lines\": [", jsonString(number).c_str());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const shownLine &l = lines[i];
        // The strings made in these arguments live until printf returns; a c_str() kept in a
        // variable beforehand would dangle. jsonString supplies the quotes itself, which lets a
        // bare null take its place.
        std::printf(
            "%s\n  {\"time\": %s, \"kind\": \"%s\", \"terminal\": %s, \"amount\": %lld, \"balance\": %lld, "
            "\"note\": %s}",
            i == 0 ? "" : ",", l.at.empty() ? "null" : jsonString(l.at).c_str(), l.kind.c_str(),
            l.terminal == 0 ? "null" : std::to_string(l.terminal).c_str(), l.amount, l.balance,
            l.note.empty() ? "null" : jsonString(l.note).c_str());
    }
    std::printf("%s]}\n", lines.empty() ? "" : "\n");
}

void printCsv(const std::vector<shownLine> &lines) {
    std::printf("time,kind,terminal,amount,balance,note\n");
    for (const shownLine &l : lines)
        std::printf("%s,%s,%s,%lld,%lld,%s\n", l.at.c_str(), l.kind.c_str(),
                    l.terminal == 0 ? "" : std::to_string(l.terminal).c_str(), l.amount, l.balance,
                    csvField(l.note).c_str());
}

void printText(const std::string &number, const std::vector<shownLine> &lines, bool hasFile, int balance) {
    // The balance in the heading is the card file's own, so under --to it can differ from the last
    // row's.
    std::printf("card %s: %zu line%s", printable(number).c_str(), lines.size(), lines.size() == 1 ? "" : "s");
    if (hasFile) std::printf(", balance %d", balance);
    std::printf("\n");
    std::vector<std::vector<std::string>> rows = {{"time", "kind", "terminal", "amount", "balance", "note"}};
    for (const shownLine &l : lines)
        rows.push_back({l.at.empty() ? "-" : l.at, l.kind, l.terminal == 0 ? "-" : std::to_string(l.terminal),
                        std::to_string(l.amount), std::to_string(l.balance), printable(l.note)});
    // One flag for each column, in the order of the header row, true for the three numeric ones; a
    // new column needs its entry in both.
    for (const std::string &line : tableLines(rows, {false, false, true, true, true, false}))
        std::printf("%s\n", line.c_str());
}

int runHistory(std::vector<std::string> args) {
    requireNetwork();
    std::string number, from, to;
    bool csv = false, json = false, fromGiven = false, toGiven = false, ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Reads args[i] when called, so it has to run before i moves on to the option's value, or
        // the message would name the date.
        auto once = [&](bool *given) {
            if (*given) usageError(args[i] + " may be given only once", args[i]);
            *given = true;
        };
        if (!ended && args[i] == "--") {
            ended = true;
        } else if (!ended && args[i] == "--csv") {
            once(&csv);
        } else if (!ended && args[i] == "--json") {
            once(&json);
        } else if (!ended && (args[i] == "--from" || args[i] == "--to")) {
            once(args[i] == "--from" ? &fromGiven : &toGiven);
            if (i + 1 == args.size()) usageError(args[i] + " needs a date", args[i]);
            (args[i] == "--from" ? from : to) = args[i + 1];
            ++i;
        } else if (!ended && args[i].size() > 1 && args[i][0] == '-') {
            // A lone "-" is not caught here and counts as a card number, as does a word with a
            // leading dash after "--".
            usageError("history takes a card number, --from DATE, --to DATE and --csv or --json", args[i]);
        } else if (number.empty() && !args[i].empty()) {
            number = args[i];
        } else {
            usageError("history takes one card number", args[i]);
        }
    }
    if (number.empty()) usageError("history takes a card number", "history");
    if (csv && json) usageError("--csv and --json are two views of the statement; give one", "--json");
    int y, m, d;
    // An empty string means that the date was not given. parseDay is wanted for its verdict alone;
    // the year, month and day are not used afterwards.
    for (const std::string *date : {&from, &to})
        if (!date->empty() && !parseDay(*date, &y, &m, &d))
            fail("a date is a day of the calendar written YYYY-MM-DD", *date);
    // Equal dates pass and make a period of one day.
    if (!from.empty() && !to.empty() && from > to) fail("the period ends before it begins", from + " to " + to);
    checkCardNumber(number);
    // The statement and the card file are both read before unlockFolder: a tap landing between the
    // two reads would otherwise show as unrecorded money.
    lockNetworkOrFail();
    const cardStatement statement = readCardStatement(networkBooks, number);
    const bool hasFile = cardFileIsPresent(number);
    // The 0 is only a filler; statementOf and printText look at balance only when hasFile is true.
    const int balance = hasFile ? readCardOrFail(number).balance_t : 0;
    unlockFolder();
    // A card file alone is enough: one holding 250 with no recorded line gives a statement of a
    // single line 'before' of 250.
    if (!statement.known && !hasFile)
        fail("no card of this number was ever issued: no card change, tap or card file names it", number);
    const std::vector<shownLine> lines = statementOf(statement, hasFile, balance, from, to);
    if (json)
        printJson(number, lines);
    else if (csv)
        printCsv(lines);
    else
        printText(number, lines, hasFile, balance);
    return 0;
}

}  // namespace

// A const at namespace scope is private to its source file unless declared extern, and the command
// table in main.cpp takes this object's address. The options listed last are those that take a
// value: main.cpp splits --from=DATE into two words by them and refuses an empty date.
extern const networkCommand HISTORY_COMMAND = {"history", HISTORY_HELP, runHistory, "--from --to"};
