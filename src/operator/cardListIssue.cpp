// fare-network card --from: the cards of a list issued in batches, each batch one commit
// of its card files and their lines in the record of card changes.
//
// The whole list is read and checked before anything is written: a line that is no
// card, a number or balance that card refuses, a number listed twice, or a card that
// stands with another recorded issue refuses the list, naming the line. A card that
// stands with the recorded issue of the list's balance is skipped, whatever it holds
// now: a list that a stopped run issued in part is finished by running it again.
//
// A tap that finds the folder locked tries again every 10 ms: the run holds the lock for
// the batches of LOCK_SLICE at most, then leaves it free for a little longer than that,
// so that a waiting tap gets it (a lock released and taken again at once would let none
// in). When the record of card changes has no room for the next batch, an archive run
// empties it (archiveAndRelock), which leaves the lock free while it writes the archive.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/cardChanges.h"
#include "operator/cardIssue.h"
#include "operator/cardList.h"
#include "operator/console.h"
#include "operator/folder.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

namespace {

// The cards of one commit: each card file and its line of the record of card changes
// fill the commit's files but one, which is the record itself.
constexpr std::size_t BATCH_CARDS = MAX_STAGED - 1;
// How long the run holds the folder lock for its batches, and how long it then leaves it
// free: longer than a waiting tap's 10 ms between tries.
constexpr auto LOCK_SLICE = std::chrono::milliseconds(200);
constexpr auto LOCK_PAUSE = std::chrono::milliseconds(12);
// The largest list read: some 30 bytes a card, a million cards.
constexpr std::size_t LIST_CAP = std::size_t{32} << 20;

// A card of the list, checked.
struct cardToIssue {
    int line;
    std::string number;
    int balance;
};

// The balance of each card's latest recorded issue or replacement, in the archive and in
// the record of card changes; read under the folder lock.
std::map<std::string, int> recordedIssues() {
    std::map<std::string, int> issued;
    cardChangeFile file;
    std::string where;
    if (const char *problem = readCardChanges(&file, &where)) fail(problem, where);
    networkState state{};
    const bool stateRead = readNetworkState(&state) == nullptr;
    // A network with no identity has archived nothing into a store of many networks.
    if (!(stateRead && state.id[0] == '\0' && networkBooks.holdsManyNetworks())) {
        archiveBooks books;
        std::string shown;
        if (readArchiveBooks(networkBooks, stateRead ? &state : nullptr, file.next, &shown, &books, true))
            for (const archivedChange &c : books.changes)
                if (c.kind == "issue" || c.kind == "replace") issued[c.card] = c.balanceAfter;
    }
    // The folder's lines are the latest; a line that a stopped archive run left in both
    // places says the same in each.
    for (const cardChange &c : file.changes)
        if (c.kind == "issue" || c.kind == "replace") issued[c.card] = c.balanceAfter;
    return issued;
}

std::string lineShown(const std::string &list, int line) { return list + " line " + std::to_string(line); }

// Reads and checks the whole list; refuses it, naming the line, or returns the cards to
// issue and how many stand issued already. Takes the folder lock.
std::vector<cardToIssue> checkList(const std::string &path, const std::string &shown, std::size_t *skipped) {
    std::string text;
    switch (readNamedInput(path == "-" ? nullptr : path.c_str(), LIST_CAP, &text)) {
        case readStatus::ok: break;
        case readStatus::missing: fail("no such card list", shown);
        case readStatus::tooLarge: fail("the card list is larger than 32 MiB", shown);
        case readStatus::notRegular: fail("the card list is a folder", shown);
        case readStatus::failed: fail("the card list cannot be read: " + causeOf(lastFault.error), shown);
    }
    // A list kept in the network folder under a name that a card may have is a card file
    // to check and the terminal: it stands outside, in a sub-folder or under a hidden name.
    if (path != "-") {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        fileFacts listFolder{}, networkFolder{};
        if (cardNameProblem(name.c_str()) == nullptr && lookAt(folder.c_str(), true, &listFolder) &&
            lookAt(".", true, &networkFolder) && listFolder.kind == fileKind::folder &&
            listFolder.device == networkFolder.device && listFolder.inode == networkFolder.inode)
            fail(
                "the card list stands in the network folder, where check and the terminal read it as a card's file; "
                "keep it outside the folder, or under a hidden name or in a sub-folder",
                shown);
    }
    std::vector<listedCard> listed;
    int badLine = 0;
    if (const char *problem = parseCardList(text.data(), text.size(), &listed, &badLine))
        fail(problem, badLine > 0 ? lineShown(shown, badLine) : shown);
    std::vector<cardToIssue> cards;
    std::map<std::string, int> lineOf;
    for (const listedCard &l : listed) {
        int balance = 0;
        if (cardRefusal refused = cardArgumentsProblem(l.number, l.balance, true, false, &balance);
            !refused.what.empty())
            fail(refused.what, lineShown(shown, l.line));
        if (auto [at, added] = lineOf.emplace(l.number, l.line); !added)
            fail("card number listed on line " + std::to_string(at->second) + " too", lineShown(shown, l.line));
        cards.push_back({l.line, l.number, balance});
    }
    lockNetworkOrFail();
    std::vector<cardToIssue> toIssue, standing;
    for (const cardToIssue &c : cards) {
        bool present = false;
        cardRefusal refused = cardIssueProblem(c.number, false, &present);
        if (!refused.what.empty() && !present) fail(refused.what, lineShown(shown, c.line));
        (present ? standing : toIssue).push_back(c);
    }
    *skipped = standing.size();
    if (standing.empty()) return toIssue;
    const std::map<std::string, int> issued = recordedIssues();
    for (const cardToIssue &c : standing) {
        auto at = issued.find(c.number);
        if (at == issued.end()) fail("card already exists with no recorded issue", lineShown(shown, c.line));
        if (at->second != c.balance)
            fail("card already exists, issued with balance " + std::to_string(at->second), lineShown(shown, c.line));
    }
    return toIssue;
}

// Takes the folder lock again between batches.
// What a line that stops the list says of the cards issued before it: nothing when there
// are none.
std::string issuedBefore(std::size_t issued) {
    if (issued == 0) return "";
    return "; " + std::to_string(issued) +
           " cards of the list were issued before it, and running the list again issues the rest";
}

void relock(std::size_t issued) {
    const lockStatus status = lockFolder(isNetworkFileName);
    if (status == lockStatus::ok) return;
    if (status == lockStatus::busy)
        fail(std::to_string(issued) +
                 " cards of the list issued, then the folder stayed busy; running the list again "
                 "issues the rest",
             folderShown);
    refuseLock(status);
}

}  // namespace

int issueCardList(const std::string &path) {
    const std::string shown = path == "-" ? "standard input" : path;
    requireNetwork();
    std::size_t skipped = 0;
    const std::vector<cardToIssue> cards = checkList(path, shown, &skipped);
    const bool showProgress = isatty(STDERR_FILENO) == 1;
    std::size_t issued = 0;
    int archiveRuns = 0, archivedChanges = 0;
    bool roomJustMade = false;
    auto locked = std::chrono::steady_clock::now();
    while (issued < cards.size()) {
        // The lock is held here. A card that another run issued since the list was
        // checked is not replaced.
        std::vector<newCardChange> changes;
        for (std::size_t i = issued; i < cards.size() && changes.size() < BATCH_CARDS; ++i) {
            const cardToIssue &c = cards[i];
            bool present = false;
            if (cardRefusal refused = cardIssueProblem(c.number, false, &present); !refused.what.empty())
                fail(refused.what + issuedBefore(issued), lineShown(shown, c.line));
            char text[RECORD_TEXT_CAP];
            stage(c.number, std::string(text, formatRecord(0, 0, 0, c.balance, 0, text)));
            changes.push_back({c.number, "issue", false, 0, c.balance});
        }
        const cardChangeCommit made = commitCardChanges(changes);
        if (made == cardChangeCommit::recordFull && !roomJustMade) {
            // Archived, and the lock taken again; the batch is staged anew.
            dropStagedFiles();
            archiveCounts added;
            try {
                added = archiveAndRelock();
            } catch (const networkFailure &f) {
                // The line says that the cards before stand issued, which status 3 alone
                // does not tell.
                if (issued == 0) throw;
                throw networkFailure(f.what() + issuedBefore(issued), f.where(), f.hint(), f.kind(), f.why());
            }
            ++archiveRuns;
            archivedChanges += added.cardChanges;
            roomJustMade = true;
            locked = std::chrono::steady_clock::now();
            continue;
        }
        if (made == cardChangeCommit::recordFull) refuseFullCardChanges();
        noteWorkDone();
        roomJustMade = false;
        issued += changes.size();
        if (showProgress) std::fprintf(stderr, "\rissued %zu of %zu cards", issued, cards.size());
        if (issued == cards.size() || std::chrono::steady_clock::now() - locked < LOCK_SLICE) continue;
        unlockFolder();
        std::this_thread::sleep_for(LOCK_PAUSE);
        relock(issued);
        locked = std::chrono::steady_clock::now();
    }
    if (showProgress && !cards.empty()) std::fputs("\n", stderr);
    std::printf("issued %zu card%s from %s\n", issued, issued == 1 ? "" : "s", printable(shown).c_str());
    if (skipped > 0)
        std::printf("skipped %zu card%s issued before with the balance the list gives\n", skipped,
                    skipped == 1 ? "" : "s");
    if (archiveRuns > 0)
        std::printf("archived %d card change%s into %s in %d run%s to make room in %s\n", archivedChanges,
                    archivedChanges == 1 ? "" : "s", printable(networkBooks.shown()).c_str(), archiveRuns,
                    archiveRuns == 1 ? "" : "s", CARD_CHANGES_FILE);
    return 0;
}
