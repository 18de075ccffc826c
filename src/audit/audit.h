// The audit of a network folder behind `fare-network check`: what it reads of the
// folder, and the rules that say whether the files still agree with each other and with
// the fare rules, and where and by how much they do not.
//
// This is the one header of the audit's four units: folderSnapshot.cpp reads the folder
// (readNetworkSnapshot under the lock, readLiveSnapshot and folderView while taps go on), tapRules.cpp holds the rules
// on ledgers and cards (checkNetwork, metroLedgerIsTails), books.cpp the books (cardIsOnTheBooks, and the books'
// findings of checkNetwork), booksOpening.cpp the opening of the books (planOpening). What the units share among
// themselves stands in auditShared.h.
//
// The audit only reads and reports: the command decides how the folder is read (without
// the lock, as of one commit: folderView) and what the findings mean for its exit status.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/cardChanges.h"
#include "shared/cardFiles.h"
#include "shared/fileAccessFolder.h"
#include "shared/record.h"

// What the operator can do about a finding, which names a command: the audit hands up
// only which it is (and the terminal it concerns), and the check's command words it.
enum class findingRemedy {
    none,
    settle,             // settle lays the folder's files out again
    reset,              // a reset of the finding's terminal
    resetOfAnyStation,  // a reset of any metro station
    retire,             // retire closes a card
    maintenanceOn,      // maintenance on archives before it sets the flag
    archive,            // an archive run
    correct,            // correct puts a card's balance right and the card is proven from it on, or
                        // adjust --card records the difference on the card's books
};

// One finding of the check. A fault means the books cannot be trusted as they stand; a
// notice tells the operator something that ordinary use leaves behind.
struct checkFinding {
    bool notice = false;
    std::string kind;  // the rule: file, counter, mode-ledger, fare, card; notices begin with notice-
    std::string file;  // the file the finding is in, empty when the folder cannot tell
    int line = 0;      // the line in that file, 0 for the whole file
    bool hasAmount = false;
    long long amount = 0;  // the money the finding is about
    std::string cause;     // what is wrong and what it means for money, up to the remedy
    // The remedy that the cause names, as a command the check words, with the terminal
    // it resets, and the rest of the cause after it.
    findingRemedy remedy = findingRemedy::none;
    int remedyTerminal = 0;
    std::string afterRemedy;
};

// A card-named entry of the folder, as the terminal would read it, another name looked
// for; a snapshot holds none that could not be read (unreadable), for it is not taken then.
using cardEntry = cardFile;

// A ledger as the terminal reads it, or what stops it from being read.
struct ledgerEntry {
    const char *name = nullptr;
    const char *problem = nullptr;  // nullptr when the records below are the whole ledger
    int badLine = 0;
    int count = 0;
    paymentData table[MAX_LENGTH]{};
};

// A terminal's record of the card taps as read beside its ledger, or what stops it from
// being read.
struct cardTapsEntry {
    const char *problem = nullptr;
    int badLine = 0;
    int count = 0;
    cardTapData table[MAX_LENGTH]{};
};

// A terminal info file: its value, or what stops a run at its terminal from using it.
struct terminalInfoEntry {
    const char *problem = nullptr;
    int line = 0;  // 1 when the problem is the file's content
    int value = 0;
};

// What the check reads of the folder.
struct networkSnapshot {
    std::vector<cardEntry> cards;
    ledgerEntry busMode;
    ledgerEntry metroMode;
    ledgerEntry terminal[NUM_TERMINALS];  // in the order of TERMINALS
    terminalInfoEntry info[NUM_TERMINALS];
    cardTapsEntry cardTaps[NUM_TERMINALS];  // in the order of TERMINALS
    const char *enableProblem = nullptr;
    // The network's state file: its identity and the resets of each ledger.
    networkState state{};
    const char *stateProblem = nullptr;
    // The record of card changes, or what is wrong with it and where.
    cardChangeFile changes;
    const char *changesProblem = nullptr;
    std::string changesWhere;
    bool changesMissing = false;  // the folder has no .card-changes at all
    // The retired numbers that archive runs stored (.fare-retirements), or what is wrong
    // with the file against the state file's record.
    std::vector<std::string> retiredArchived;
    const char *retiredArchivedProblem = nullptr;
    // The card numbers of the folder's markers of retired cards, in order.
    std::vector<std::string> retiredMarkers;
    // The slots of the commit's log that a commit could not write, in a folder whose log
    // is laid out: each with whether it is missing (or else not a regular file).
    std::vector<std::pair<std::string, bool>> slotsAmiss;
    // Set by readSnapshotArchive, as of this folder.
    bool archivePresent = false;
    std::string archiveName;
    // Set before the read: the archive's totals are compared with every record it holds
    // (check --recount), rather than read for the books.
    bool recountArchive = false;
    archiveBooks books;
    // The highest sequence number of a card change that the archive holds of the network
    // (0 when none), and what the changes from the folder's next number on put on cards:
    // the archive holds them only when the record of card changes was set back.
    long long archiveHighest = 0;
    long long archiveBeyond = 0;
};

// Reads the folder's files into *snapshot. Throws networkFailure when a file cannot be
// read at all (a system error), naming it. The caller holds the folder lock throughout.
void readNetworkSnapshot(networkSnapshot *snapshot);

// ---- the folder read while taps go on (folderSnapshot.cpp) ----

// How a read of the live folder takes its short steps: the command's lock and its release
// (lockOrFail and unlockFolder, which refuse the command as it words them), and the pause
// of the tests (pauseForTest), called at the point named "check" or "show" of a read,
// where a test makes runs in between.
struct liveSteps {
    void (*lock)();
    void (*unlock)();
    void (*pause)(const char *point);
};

// The card files and the markers of retired cards, read without the folder lock as of one
// commit: check's snapshot and show's listing read them so. The lock is held only for a
// step, now and then among the card files and once at the end, which reads the mark of
// the last commit (shared/fileAccessFolder.h), takes from the log the names of the files
// that the commits since the step before wrote, and reads those of them again that the
// view has read already: the card files and markers itself, the others through reread.
// A card file that a commit creates is read at the step that names it. Every file that
// no commit named then holds what it held at the step before, and so the view holds the
// folder as it stood at the last step, whatever taps were made meanwhile. When the log no
// longer holds every commit since the step before (more commits than its slots), the view
// is lost, and the reader starts again.
class folderView {
public:
    // lookForOtherNames as readCardFile takes it; reread is called under the lock with
    // the name of each file other than a card file or a marker that a commit wrote since
    // the step before.
    folderView(liveSteps steps, bool lookForOtherNames, std::function<void(const std::string &)> reread);
    // Takes the mark that the view starts from, under the lock that the caller holds and
    // keeps; what is read after it is read as of that commit or a later one.
    void start();
    // Lists the folder and reads its card files and markers, taking a step every
    // CARDS_PER_STEP files. False when the folder cannot be listed (lastFault says why);
    // *lost says that a step found the view lost.
    [[nodiscard]] bool readCards(bool *lost);
    // A step: takes the lock and keeps it for the caller, who reads under it what it
    // needs as of the same commit and releases it. False, with the lock released, when
    // the view is lost. Throws networkFailure when the log cannot be read.
    [[nodiscard]] bool step();
    // What the view holds as of its last step: the card files in the byte order of their
    // names, and the numbers of the markers, in order.
    [[nodiscard]] std::vector<cardEntry> cards() const;
    [[nodiscard]] const std::vector<std::string> &retiredMarkers() const { return markers_; }

    static constexpr std::size_t CARDS_PER_STEP = 2048;

private:
    void readAgain(const std::string &name);
    liveSteps steps_;
    bool lookForOtherNames_;
    std::function<void(const std::string &)> reread_;
    commitMark mark_{};
    std::vector<std::string> listed_;  // the card names of the listing, in order
    std::vector<cardEntry> entries_;   // their files, the first read_ of them read
    std::vector<char> present_;        // whether the file of each stood when it was last read
    std::size_t read_ = 0;
    std::map<std::string, cardEntry> created_;  // card files that commits created since the listing
    std::vector<std::string> markers_;
};

// Reads the folder's files and the archive into *snapshot as of one commit while taps go
// on, through a folderView: the other files of the folder too are read without the lock
// and read again at a step that finds them written, and the archive is read after the
// folder and read again when a commit since wrote what an archive run, a move of the
// books or a reset writes (.network, .card-changes, .fare-retirements, .fare-books), so
// that the folder never stands after an archive commit that the archive read did not
// see. False when each of maxReads reads was lost. Throws networkFailure when a file
// cannot be read at all (a system error), naming it, and as readSnapshotArchive throws.
[[nodiscard]] bool readLiveSnapshot(networkSnapshot *snapshot, booksPlace &books, liveSteps steps, int maxReads);
// Reads the books of the archive where books says, into a snapshot of the folder just
// read (readArchiveBooks), every card change it holds of the network included, and notes
// the highest number among them. Throws networkFailure as readArchiveBooks does;
// underFolderLock and keepingAsFinding are readArchiveBooks'.
void readSnapshotArchive(booksPlace &books, networkSnapshot *snapshot, bool underFolderLock, bool keepingAsFinding);

// What opening the books records for a network laid out before the record of card
// changes existed: an opening balance for each card file with no recorded issue, and
// one amount that makes the books balance at that point, for what the cards, the card
// changes and the payments held before it.
// The reason of the adjustments that carry an opening's amount beyond what one balance holds.
constexpr const char *OPENING_PART = "part of the opening of the books";
struct booksOpening {
    bool opened = false;  // the books were opened already, at openedAt
    std::string openedAt;
    bool anySequenced = false;  // a change was recorded in the record of card changes or the archive
    bool unfinished = false;    // every change recorded so far is a line of an opening that was stopped
    std::vector<std::pair<std::string, int>> cards;  // the card files to open, with their balances
    long long before = 0;                            // the amount that closes what stood before the opening
    long long changed = 0;                           // the card changes and payments counted before it
    long long paid = 0;
};
// Plans the opening of the books for a snapshot; nullptr, or why it cannot be made.
[[nodiscard]] const char *planOpening(const networkSnapshot &snapshot, booksOpening *plan);
// Whether the books hold a card as issued and not retired since: its last recorded issue,
// replacement or opening balance comes after its last retirement.
[[nodiscard]] bool cardIsOnTheBooks(const networkSnapshot &snapshot, const std::string &card);

// Every finding that the rules of the check give for a snapshot, faults first.
[[nodiscard]] std::vector<checkFinding> checkNetwork(const networkSnapshot &snapshot);
// The moment, "YYYY-MM-DD hh:mm:ss", of the oldest ledger record or card change of the
// snapshot that the archive does not hold yet, a ledger record placed in its year as of
// today; empty when there is none.
[[nodiscard]] std::string oldestUnarchived(const networkSnapshot &snapshot, const std::tm &today);

// Whether the metro mode ledger holds, in its order, exactly the latest records of each
// station ledger (a tail of each, possibly empty), interleaved: the ledger of every
// station but the one reset last keeps records that a reset emptied from the mode ledger.
[[nodiscard]] bool metroLedgerIsTails(const ledgerEntry &metroMode, const ledgerEntry *const stations[5]);
