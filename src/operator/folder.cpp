// The network folder as fare-network's commands work on it.
#include "operator/folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "archive/booksRecord.h"
#include "archive/cardChanges.h"
#include "operator/console.h"
#include "shared/fileAccessFolder.h"

booksPlace networkBooks;

// A name beginning with ".pending-", or one without a leading dot such as a card file "1234",
// comes back as ".commit", and so does an empty name. Any other dot file is returned under its own
// name.
std::string damagedRecordName(const fileFault &cause) {
    // An earlier release's commit is named by its record, whichever of its files is damaged.
    if (std::string_view(cause.file).rfind(".pending-", 0) == 0 || cause.file[0] != '.') return ".commit";
    return cause.file;
}

// Every case either ends in fail, which does not return, or breaks to the general message below,
// so no case falls through into the next. Apart from busy, the messages are built from lastFault,
// so nothing that could replace it may run between the failed lockFolder and this call.
[[noreturn]] void refuseLock(lockStatus status) {
    switch (status) {
        case lockStatus::busy: {
            // Named where the system tells who holds the lock; fail escapes the name.
            lockHolder holder{};
            std::string what = "the folder is busy: ";
            if (findLockHolder(&holder)) {
                what += holder.program;
                what += " (pid ";
                what += std::to_string(holder.pid);
                what += ")";
            } else {
                what += "another program";
            }
            what += " holds it; try again when it ends";
            fail(what, folderShown);
        }
        case lockStatus::damagedCommit:
            fail("the last commit record is damaged; 'fare-network settle' shows it", damagedRecordName(lastFault));
        case lockStatus::unfinishedCommit:
            fail("cannot complete the last commit: " + causeOf(lastFault.error) + "; 'fare-network settle' shows it",
                 lastFault.file);
        case lockStatus::ok:
        case lockStatus::failed: break;
    }
    fail("the network folder cannot be locked: " + causeOf(lastFault.error), folderShown);
}

void refuseArchiveWithoutFolder(const archiveLocation &location, const std::string &networkFolder) {
    const std::string folder = location.folderOfFile();
    if (folder.empty()) return;
    const bool relative = folder[0] != '/';
    const std::string path = relative && !networkFolder.empty() ? networkFolder + "/" + folder : folder;
    // Named as the operator finds it: from the folder that the messages name.
    const std::string shown = path[0] != '/' ? folderShown + "/" + path : path;
    fileFacts facts{};
    if (!lookAt(path.c_str(), true, &facts))
        fail("the archive's folder cannot be looked at: " + causeOf(lastFault.error), shown);
    if (facts.kind == fileKind::missing)
        fail("the archive's folder does not exist; make it first, or name an archive in a folder that does", shown);
    if (facts.kind != fileKind::folder) fail("the archive's folder is not a folder", shown);
}

// Returning means that lockFolder reported ok. archiveAndRelock also hands this function to
// archiveBacklog, so a lock that cannot be taken there ends the run in the same way.
void lockOrFail() {
    if (lockStatus status = lockFolder(isNetworkFileName); status != lockStatus::ok) refuseLock(status);
}

void requireNetwork() {
    if (!networkIsLaidOut()) fail("no network is laid out here; 'fare-network init' lays one out", folderShown);
}

void lockNetworkOrFail() {
    // Checked before the lock, so that a folder without a network is refused before lockFolder is
    // called on it.
    requireNetwork();
    lockOrFail();
}

void commitOrFail() {
    if (const char *failed = commitStagedFiles()) fail("cannot write the network's files", failed);
    // Reached only when commitStagedFiles named no failed file, since fail does not return; a
    // refused commit is therefore not counted as work done.
    noteWorkDone();
}

void checkCardNumber(const std::string &number) {
    if (const char *problem = cardNameProblem(number.c_str())) fail(problem, number);
}

bool cardFileIsPresent(const std::string &number) {
    fileFacts card{};
    if (!lookAt(number.c_str(), false, &card))
        fail("card file cannot be looked at: " + causeOf(lastFault.error), number);
    // A missing file is the one case that answers false; whatever else is not a regular file is
    // refused below, so true means a regular file.
    if (card.kind == fileKind::missing) return false;
    if (card.kind == fileKind::folder) fail("card number names a folder, not a card file", number);
    if (card.kind != fileKind::regular)
        fail("card number names a link, FIFO, device or socket, not a card file", number);
    return true;
}

tempData readCardOrFail(const std::string &number) {
    // The kind is settled before the file is opened, because opening a FIFO for reading can block
    // until a writer appears.
    if (!cardFileIsPresent(number)) fail("no such card", number);
    char text[4096];
    std::size_t len = 0;
    tempData card{};
    if (readFilePrefix(number.c_str(), text, sizeof text, &len) != readStatus::ok)
        fail("card file cannot be read: " + causeOf(lastFault.error), number);
    // Asked before the text is parsed, so a file with a second name is refused even if it holds a
    // valid card record.
    if (fileHasOtherNames(number.c_str())) fail("card file has another name too (a hard link)", number);
    if (!parseCardRecord(text, len, &card)) fail("card file does not hold a card record", number);
    return card;
}

[[noreturn]] void refuseFullCardChanges() {
    fail("the record of card changes is full; 'fare-network archive' empties it", CARD_CHANGES_FILE);
}

void pauseForTest(const char *point) {
#ifdef FARE_TEST_HOOKS
    const char *chosen = std::getenv("FARE_TEST_PAUSE");
    if (chosen == nullptr || std::strcmp(chosen, point) != 0) return;
    std::fprintf(stderr, "%s: paused\n", point);
    std::fflush(stderr);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
#else
    (void)point;
#endif
}

archiveCounts archiveAndRelock() {
    // The archive first, then the folder: no wait on the archive under the folder lock.
    // The folder is read under it, the archive written and committed without it, and the
    // lock is taken again only to remove the lines that the archive now holds.
    archiveRun run(networkBooks, noteWorkDone);
    unlockFolder();
    archiveRunStored stored = std::move(run).storeBacklog(lockOrFail, unlockFolder);
    pauseForTest("archive");
    archiveRunCommitted committed = std::move(stored).commit();
    const archiveCounts added = committed.counts();
    lockOrFail();
    std::move(committed).stageFolderFiles(true);
    commitOrFail();
    return added;
}

void makeRoomForCardChanges() {
    dropStagedFiles();
    const archiveCounts added = archiveAndRelock();
    std::printf("archived %d card change%s into %s to make room in %s\n", added.cardChanges,
                added.cardChanges == 1 ? "" : "s", printable(networkBooks.shown()).c_str(), CARD_CHANGES_FILE);
}

namespace {

// What a commit of card changes that may make room did: written, or the record archived
// to make room. Other runs may fill the record again while the lock is released; after a
// few tries the command gives up rather than wait on them.
bool writtenOrRoomMade(cardChangeCommit made) {
    static int roomsMade = 0;
    if (made == cardChangeCommit::written) {
        noteWorkDone();
        return true;
    }
    if (roomsMade == 3) refuseFullCardChanges();
    ++roomsMade;
    makeRoomForCardChanges();
    return false;
}

}  // namespace

bool commitCardChangeOrMakeRoom(const std::string &card, const char *kind, const int *balanceBefore, int balanceAfter) {
    return writtenOrRoomMade(commitCardChange(card, kind, balanceBefore, balanceAfter));
}

bool commitCardChangesOrMakeRoom(const std::vector<newCardChange> &changes, const std::string &changedAt) {
    return writtenOrRoomMade(commitCardChangesAt(changes, changedAt));
}

namespace {

std::string markerOf(const std::string &number) {
    char name[RETIRED_MARKER_NAME_CAP];
    if (!retiredMarkerName(number.c_str(), name, sizeof name)) fail("card number is too long", number);
    return name;
}

}  // namespace

std::string retiredAt(const std::string &number) {
    const std::string marker = markerOf(number);
    char text[64];
    std::size_t len = 0;
    switch (readWholeFile(marker.c_str(), text, sizeof text, &len)) {
        // Only a missing marker means never retired. One that cannot be read or parsed refuses the
        // command, so a damaged marker never lets a retired number pass as usable.
        case readStatus::missing: return "";
        case readStatus::ok: break;
        default: fail("the card was retired, and its marker cannot be read: " + causeOf(lastFault.error), marker);
    }
    std::string at;
    if (!parseRetiredMarker(text, len, &at)) fail("the card was retired, and its marker does not say when", marker);
    return at;
}

namespace {

// The card numbers that the record of card changes holds as retired (a retirement after
// the card's last issue), each with when. Read once, under the folder lock: a retirement
// stays one, and one made by another run since has its marker, which is looked at each time.
const std::map<std::string, std::string> &retiredInRecord() {
    static std::optional<std::map<std::string, std::string>> retired;
    if (retired) return *retired;
    cardChangeFile file;
    std::string where;
    if (const char *problem = readCardChanges(&file, &where)) fail(problem, where);
    std::map<std::string, std::string> found;
    for (const cardChange &c : file.changes) {
        if (c.kind == "retire") found[c.card] = c.changedAt;
        if (c.kind == "issue" || c.kind == "replace" || c.kind == "open") found.erase(c.card);
    }
    retired = std::move(found);
    return *retired;
}

// The card numbers whose retirements archive runs stored, as the folder records them
// (.fare-retirements, against .network). Read once, under the folder lock.
const std::set<std::string> &retiredArchived() {
    static std::optional<std::set<std::string>> retired;
    if (retired) return *retired;
    booksRecord record;
    std::string where;
    if (const char *problem = readBooksRecord(&record, &where)) fail(problem, where);
    retired = std::set<std::string>(record.retired.begin(), record.retired.end());
    return *retired;
}

}  // namespace

std::string retiredProblem(const std::string &number) {
    const std::string at = retiredAt(number);
    if (!at.empty()) return "the card was retired on " + at + "; a retired card number is never used again";
    const auto &recorded = retiredInRecord();
    if (auto r = recorded.find(number); r != recorded.end())
        return "the card was retired on " + r->second + " as " + CARD_CHANGES_FILE +
               " records, though its marker is gone; a retired card number is never used again";
    if (retiredArchived().count(number) > 0)
        return std::string("the card was retired as the archived retirements (") + RETIRED_NUMBERS_FILE +
               ") record, though its marker is gone; a retired card number is never used again";
    return "";
}

void refuseRetired(const std::string &number) {
    if (std::string problem = retiredProblem(number); !problem.empty()) fail(problem, number);
}

// The name comes from markerOf, as in retiredAt, so a later lookup finds this marker. Nothing is
// written until the caller commits.
void stageRetiredMarker(const std::string &number, const std::string &at) {
    stage(markerOf(number), formatRetiredMarker(at));
}

// Goes by file names alone and opens no marker, so a number whose marker is damaged is still
// listed, although retiredAt would refuse it.
std::vector<std::string> retiredNumbers() {
    std::vector<std::string> names, numbers;
    if (!listFolder(".", &names)) fail("the folder cannot be listed: " + causeOf(lastFault.error), folderShown);
    const std::size_t prefix = std::string(RETIRED_MARKER_PREFIX).size();
    for (const std::string &name : names)
        if (isRetiredMarkerName(name.c_str())) numbers.push_back(name.substr(prefix));
    return numbers;
}

void stage(const std::string &name, const std::string &text) {
    if (!stageFile(name.c_str(), text.data(), text.size())) fail("too much to write at once", name);
}

std::vector<cardFile> listCardFilesOrFail(const std::string &prefix) {
    std::vector<cardFile> files;
    if (!listCardFiles(prefix, false, &files))
        fail("the folder cannot be listed: " + causeOf(lastFault.error), folderShown);
    return files;
}

std::vector<folderCard> readCards(const std::string &prefix) {
    std::vector<folderCard> cards;
    // The list returned by the call lives until the loop ends, so each name can be moved out of
    // it. Entries in another state are passed over silently, where readCardOrFail would refuse the
    // command.
    for (cardFile &f : listCardFilesOrFail(prefix))
        if (f.what == cardFile::state::card) cards.push_back({std::move(f.name), f.card});
    return cards;
}
