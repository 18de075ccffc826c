// The record of fare-network's changes to cards: the file ".card-changes" of the network
// folder, one line for each card issued, replaced, topped up or retired, for each
// adjustment, and for each line of an opening of the books.
//
// A change to a card and its line are written together through the folder's one
// commit, so that the balance moves exactly when the change is recorded. `archive`
// copies the lines into the archive and then empties the file, again through the
// commit; a line copied twice is stored once, by its sequence number, which goes on
// counting for the network's whole life.
//
// The text of the file:
//   fare-card-changes next <N>
//   <sequence> <YYYY-MM-DD> <hh:mm:ss> <kind> <balance before or -> <balance after> <card> [<reason>]
//   [tap=<time>:<value>]
// where N is the sequence number of the next change, kind is issue, replace, topup,
// correct (with a reason after the card), retire, adjust or opening (whose card field
// is a text of their reason; an adjust of one card's books has the card before it), or open,
// and the card number has every byte that is white space, a control character, outside
// printable ASCII or a backslash written as \xNN. The last field, of a change to a card
// whose card file stood after it, is the card's last tap as the change left it: the
// packed time and the terminal info value of its card record. A card whose last tap is
// still that one was not tapped since, so it must hold the change's balance after. Lines
// written before the field existed have none.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archiveRecords.h"
#include "shared/record.h"

struct cardChange {
    long long sequence;
    std::string changedAt;  // local time, "YYYY-MM-DD hh:mm:ss"
    std::string kind;       // one of CARD_CHANGE_KINDS
    bool hasBefore;         // false when there was no card with a readable balance
    int balanceBefore;
    int balanceAfter;
    std::string card;
    // The card's last tap right after the change (its record's time and terminal info
    // value); hasTap is false for an adjust or opening, a card with no card file after
    // the change, and a line written before the field existed.
    bool hasTap = false;
    int tapTime = 0;
    int tapValue = 0;
    std::string reason{};  // a correction's reason; empty for every other kind
    // The card whose books an adjustment adjusts (its reason is in card, as for any
    // adjustment); empty for an adjustment of the books as a whole and every other kind.
    std::string adjustedCard{};
};

// Every kind of change, as the record and the archive write it.
constexpr const char *CARD_CHANGE_KINDS[] = {"issue",  "replace", "topup", "correct",
                                             "retire", "adjust",  "open",  "opening"};
[[nodiscard]] bool isCardChangeKind(std::string_view kind);

// A correction keeps its card number and its reason in the archive's card column: the
// number, one blank (which no card number holds) and the reason. Every other kind keeps
// its card number, or an adjustment's reason, there alone. splitStoredCard takes a
// correction's text apart again; false when it holds no number and reason.
[[nodiscard]] std::string storedCardText(const std::string &card, const std::string &kind, const std::string &reason);
[[nodiscard]] bool splitStoredCard(const std::string &kind, std::string *card, std::string *reason);
// A change of the record as a store writes it.
[[nodiscard]] storedChange storedChangeOf(const cardChange &c);

struct cardChangeFile {
    long long next = 1;  // the sequence number of the next change
    std::vector<cardChange> changes;
};

// The amount of a change: what it put on the card, the whole balance when there was
// no balance before.
[[nodiscard]] long long cardChangeAmount(const cardChange &change);

// The number of the last card change that archive runs took from the record: the one
// below its first line (each run removes the lines that the archive holds, and the
// lines after them stay), or below its next number when it holds none; 0 when no run
// took any. The place where the books are kept holds it.
[[nodiscard]] long long lastArchivedChange(const cardChangeFile &changes);

// A card number as the file holds it, and back; unescapeCardName returns false for
// text that no card number gives.
[[nodiscard]] std::string escapeCardName(const std::string &card);
[[nodiscard]] bool unescapeCardName(const std::string &text, std::string *card);
// The same escaping for any text of 1 to cap bytes.
[[nodiscard]] bool unescapeText(const std::string &text, std::string *out, std::size_t cap);

// Two kinds of change close a difference of the books that the operator has looked
// into: "retire" records minus a card's balance, and "adjust" records an amount with a
// reason in place of the card number, of at most ADJUSTMENT_REASON_LENGTH bytes. A
// "correct" puts an amount on a card, or takes it off, with a reason of the same length
// after the card number, and leaves the card's last tap as it is. The
// opening of the books records "open", the opening balance of a card, and "opening",
// an amount with a text, for what stood before it.
constexpr std::size_t ADJUSTMENT_REASON_LENGTH = 120;

// The text of the marker of a retired card number (RETIRED_MARKER_PREFIX, shared/record.h):
// the moment of the retirement, "YYYY-MM-DD hh:mm:ss", and a line end; and reading it back,
// false for any other text.
[[nodiscard]] std::string formatRetiredMarker(const std::string &at);
[[nodiscard]] bool parseRetiredMarker(const char *text, std::size_t len, std::string *at);

// The file's text for its changes.
[[nodiscard]] std::string formatCardChanges(const cardChangeFile &file);
// Parses the file's text; nullptr on success, else what is wrong, and *badLine the line.
[[nodiscard]] const char *parseCardChanges(const char *text, std::size_t len, cardChangeFile *file, int *badLine);

// Notes on a change to a card the card's last tap as its card file stands: the content
// staged for it, else the file in the folder. hasTap stays false when there is no card
// record to read.
void noteCardTap(cardChange *change);

// Reads the folder's file; a missing file holds no change and starts at sequence 1.
// Returns nullptr, or what is wrong and *where the file and line.
[[nodiscard]] const char *readCardChanges(cardChangeFile *file, std::string *where);

// Commits the staged files together with the line of one change that fare-network makes
// to a card: kind is "issue", "replace", "topup", "retire", or "adjust" with a reason in
// place of the card number; balanceBefore is nullptr when the card had no readable
// balance. The line notes the card's last tap as the staged card file holds it (noteCardTap).
// Call under the folder lock, in place of the plain commit. Says whether the card and its
// line are written, or the record of card changes has no room for the new line in one
// commit (an archive run empties it); throws archiveFailure, naming the file, for anything
// else that stops it. Nothing has changed unless it is written.
enum class cardChangeCommit { written, recordFull };
[[nodiscard]] cardChangeCommit commitCardChange(const std::string &card, const char *kind, const int *balanceBefore,
                                                int balanceAfter);

// One change to a card for commitCardChanges, as commitCardChange takes it.
struct newCardChange {
    std::string card;
    const char *kind;
    bool hasBefore;
    int balanceBefore;
    int balanceAfter;
    std::string reason{};        // a correction's reason
    std::string adjustedCard{};  // the card of an adjustment of one card's books
};
// commitCardChange for several changes in one commit: the staged files and a line for
// each change, in their order, or nothing.
[[nodiscard]] cardChangeCommit commitCardChanges(const std::vector<newCardChange> &changes);
// The same with every line at changedAt, a moment that the caller writes elsewhere in the
// same commit too (a retired card's marker).
[[nodiscard]] cardChangeCommit commitCardChangesAt(const std::vector<newCardChange> &changes,
                                                   const std::string &changedAt);
