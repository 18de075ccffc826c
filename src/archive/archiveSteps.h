// What the archive's operations (booksPlace, archiveRun, reportRead and booksMove, all
// of archive.h) share, for them alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archiveStore.h"
#include "archive/cardChanges.h"
#include "shared/record.h"

// Where a location is, as the folder records it and as two are told apart.
[[nodiscard]] archivePlace placeOf(const archiveLocation &location);
// The text of the record of where the books are kept for a location, with the word of
// its store.
[[nodiscard]] std::string booksRecordOf(const archiveLocation &location);
// Reads the record of where the books are kept: none when there is none.
[[nodiscard]] std::optional<archiveLocation> readBooksLocation();

// Whether the folder shows that archive runs copied from it: card changes that left
// the record of card changes, which only an archive run removes. (Resets alone show
// none: a flag set by hand resets a ledger that no run archived.)
[[nodiscard]] bool archivedBefore(const cardChangeFile &changes);
// Refuses a place that does not hold this network's last archived card change, as the
// network's state records it (refuseBooksLackingLastArchived): the folder did not move
// its books there (.fare-books edited, restored from an older copy or removed), and
// nothing is laid out or written there. present: whether there is an archive at the
// place; the store is read only when there is, inside the caller's transaction.
void refuseWithoutArchivedBooks(archiveStore &store, bool present, const std::string &network,
                                const networkState &state, const cardChangeFile &changes);
// Whether the store holds everything the folder says was archived: every card change
// numbered below the record's next number that the record no longer holds, and a state
// or records of every ledger that the network's state counts resets of.
[[nodiscard]] bool holdsEverythingArchived(archiveStore &store, const std::string &network, const networkState &state,
                                           const cardChangeFile &changes);
// Reads the network's state file; one that no run wrote cannot be trusted to count
// resets (archiveFailure: what, so doing).
[[nodiscard]] networkState readStateOrFail(const char *doing);

// Whether two card changes are the same change, whatever their numbers.
[[nodiscard]] bool sameChangeContent(const storedChange &a, const storedChange &b);
// How the store holds a line of the folder, among the changes it holds under the lines'
// numbers (changesNumbered): as it is (*same; a run stopped before it could empty the
// record of card changes), or its number under another change, which is returned; or
// not at all (nullptr).
[[nodiscard]] const storedChange *heldUnderItsNumber(const storedChange &line,
                                                     const std::vector<storedChange> &numbered, bool *same);
