// The network folder as fare-network's commands work on it: the folder lock, the laid-out
// network, the commit, and the card files. Each refuses the command with fail when the
// folder cannot serve it.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/cardChanges.h"
#include "shared/cardFiles.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

// Where this run keeps its books: the archive that --archive names, or the one the folder
// records (archive.h). Every command's archive operations take it.
extern booksPlace networkBooks;

// Refuses an archive file whose folder does not stand (or is no folder), naming that
// folder: SQLite could not lay the archive out there, and every run that writes it would
// fail. A relative path is taken from the network folder, which is networkFolder from the
// working folder (empty: the working folder is the network folder).
void refuseArchiveWithoutFolder(const archiveLocation &location, const std::string &networkFolder = "");

// The file that names a damaged commit for the operator: the file of the log at fault, or
// the record of an earlier release's commit.
[[nodiscard]] std::string damagedRecordName(const fileFault &cause);
// Refuses a command that did not get the folder lock, or found the last commit unsettled.
[[noreturn]] void refuseLock(lockStatus status);
// Takes the folder lock, settling an unfinished commit first.
void lockOrFail();
// Every command but init works only on a laid-out network, so that it never writes into,
// or reports an empty network for, a folder that holds none.
void requireNetwork();
// requireNetwork, then lockOrFail.
void lockNetworkOrFail();
// Stages a file's whole new content for the commit.
void stage(const std::string &name, const std::string &text);
// Writes every staged file through the all-or-nothing commit.
void commitOrFail();
// Refuses the command for a record of card changes that has no room for another line.
[[noreturn]] void refuseFullCardChanges();
// Test builds only: with FARE_TEST_PAUSE naming this point of a command (move-archive
// once its unlocked copy is made, archive once it has stored its records and before its
// archive commits, check once it has read the folder and the archive, show once it has
// read the card files, each without the lock), the command says so on standard error
// and waits for a line on standard input, so that a test can run other commands in
// between. Does nothing otherwise.
void pauseForTest(const char *point);
// The archive run of `fare-network archive`, in the archive's lock order (archive.h):
// called and left with the folder lock held, it reads the folder under it, releases it
// while it waits on and writes the archive, takes it again and commits the record of card
// changes without the lines that the archive now holds. Refuses the command
// (archiveFailure) when the archive cannot be written; the folder is as it was then.
[[nodiscard]] archiveCounts archiveAndRelock();
// Makes room in a full record of card changes: drops the staged files, runs
// archiveAndRelock and says so in one line. The caller reads the folder again under the
// lock, since a run may have changed it meanwhile.
void makeRoomForCardChanges();
// Writes the staged card together with the line of its change in the record of card
// changes (kind and balances as commitCardChange takes them), making room in a full
// record first: returns false when it did, nothing of the caller's written, so that the
// caller reads the card again and stages it anew; a record that is full again each time
// is refused.
[[nodiscard]] bool commitCardChangeOrMakeRoom(const std::string &card, const char *kind, const int *balanceBefore,
                                              int balanceAfter);

// The same for several changes in one commit, all at changedAt (commitCardChangesAt).
[[nodiscard]] bool commitCardChangesOrMakeRoom(const std::vector<newCardChange> &changes, const std::string &changedAt);

// The moment a card number was retired, as its marker holds it (RETIRED_MARKER_PREFIX,
// shared/record.h); empty when the number was never retired. Refuses the command when a
// marker stands that cannot be read.
[[nodiscard]] std::string retiredAt(const std::string &number);
// Why a card number may not be used: it was retired, and when, by its marker or, where the
// marker is gone, by a retirement that the record of card changes holds; empty when it was not. A
// retired number is never issued, topped up, corrected or retired again: every command
// that issues a card (cardIssueProblem) or changes a card's money asks under the folder
// lock. refuseRetired refuses the command with it.
[[nodiscard]] std::string retiredProblem(const std::string &number);
void refuseRetired(const std::string &number);
// Stages the marker of a card number retired at that moment, for the retirement's commit.
void stageRetiredMarker(const std::string &number, const std::string &at);
// The card numbers of the folder's markers, in no particular order.
[[nodiscard]] std::vector<std::string> retiredNumbers();

// Refuses a card number that cannot name a card file: one the terminal could not tap.
void checkCardNumber(const std::string &number);
// Refuses a card name under which something other than a regular file stands; says
// whether a card file stands there.
[[nodiscard]] bool cardFileIsPresent(const std::string &number);
// Reads a card file under the folder lock, refusing anything that is not a card.
[[nodiscard]] tempData readCardOrFail(const std::string &number);

// A card of the folder: its number and the card record its file holds.
struct folderCard {
    std::string number;
    tempData card;
};
// Every entry of the folder under a card number that begins with prefix, in the order of
// their numbers, each read as a card file (no other name is looked for). Refuses the
// command when the folder cannot be listed.
[[nodiscard]] std::vector<cardFile> listCardFilesOrFail(const std::string &prefix);
// Every card of the folder whose number begins with prefix, in the order of their
// numbers: the regular files under a card number that hold a card record. A link, FIFO,
// folder or other special file is never opened, and any other file is no card. Refuses
// the command when the folder cannot be listed.
[[nodiscard]] std::vector<folderCard> readCards(const std::string &prefix = "");
