// fare-network check: what it reads of the folder, as the terminal reads it: the terminal
// info files, the enable file, the ledgers, the record of card changes, the network's
// state file and the card files; under the folder lock (readNetworkSnapshot), or as of one
// commit while taps go on (folderView, readLiveSnapshot).
#include <algorithm>
#include <climits>
#include <cstring>

#include "archive/booksRecord.h"
#include "archive/networkFailure.h"
#include "audit/audit.h"
#include "shared/fileAccessFolder.h"

namespace {

// Reads one ledger as the terminal does: a missing ledger is empty.
const char *readLedgerEntry(const char *name, ledgerEntry *l, std::string *where) {
    static char text[65536];
    std::size_t len = 0;
    l->name = name;
    l->problem = nullptr;
    l->count = 0;
    l->badLine = 0;
    switch (readWholeFile(name, text, sizeof text, &len)) {
        case readStatus::missing: return nullptr;
        case readStatus::ok: break;
        case readStatus::tooLarge: l->problem = ledgerProblemText(ledgerProblem::tooLarge); return nullptr;
        case readStatus::notRegular: l->problem = ledgerProblemText(ledgerProblem::notRegular); return nullptr;
        case readStatus::failed: *where = name; return std::strerror(lastFault.error);
    }
    l->problem = ledgerProblemText(parseLedger(text, len, l->table, &l->count, &l->badLine));
    if (l->problem != nullptr) l->count = 0;
    return nullptr;
}

const char *readTerminalInfo(const terminalFiles &t, terminalInfoEntry *e, std::string *where) {
    char text[256];
    std::size_t len = 0;
    e->problem = nullptr;
    e->value = 0;
    e->line = 0;
    switch (readFilePrefix(t.infoFile, text, sizeof text, &len)) {
        case readStatus::missing: e->problem = "the terminal info file is missing"; return nullptr;
        case readStatus::notRegular: e->problem = "the terminal info file is not a regular file"; return nullptr;
        case readStatus::ok: break;
        default: *where = t.infoFile; return std::strerror(lastFault.error);
    }
    e->line = 1;
    if (!parseLeadingInt(text, len, &e->value)) {
        e->problem = "the terminal info file does not begin with a number";
        return nullptr;
    }
    long long counter = static_cast<long long>(e->value) - static_cast<long long>(t.number) * COUNTER_LIMIT;
    if (counter < 0 || counter >= COUNTER_LIMIT)
        e->problem = "the terminal info file holds no terminal info value of its terminal";
    else
        e->line = 0;
    return nullptr;
}

// The card files, each told apart as it is read (shared/cardFiles.h). A card removed
// since the listing is left out: the stamp of the folder tells that it changed.
const char *readCards(std::vector<cardEntry> *cards, std::string *where) {
    if (!listCardFiles("", true, cards)) {
        where->assign(1, '.');  // (not = ".": g++ 12 warns falsely of overlapping copies at -O3)
        return "the folder cannot be listed";
    }
    for (const cardEntry &c : *cards)
        if (c.what == cardEntry::state::unreadable) {
            *where = c.name;
            return std::strerror(c.error);
        }
    return nullptr;
}

// The network's state file and what depends on it: the retired numbers archived.
void readStateEntry(networkSnapshot *s) {
    s->stateProblem = readNetworkState(&s->state);
    s->retiredArchived.clear();
    s->retiredArchivedProblem = nullptr;
    if (s->stateProblem == nullptr)
        s->retiredArchivedProblem = readRetiredNumbers(s->state.archived, &s->retiredArchived);
}

// Reads the record of the card taps of terminal k as the terminal does.
const char *readCardTapsEntry(int k, networkSnapshot *s, std::string *where) {
    cardTapsEntry &e = s->cardTaps[k];
    e.count = 0;
    e.badLine = 0;
    const ledgerProblem problem = readCardTaps(TERMINALS[k].cardTaps, e.table, &e.count, &e.badLine);
    if (problem == ledgerProblem::unreadable) {
        *where = TERMINALS[k].cardTaps;
        return std::strerror(lastFault.error);
    }
    e.problem = cardTapsProblemText(problem);
    if (e.problem != nullptr) e.count = 0;
    return nullptr;
}

const char *readCardChangesEntry(networkSnapshot *s, std::string *where) {
    s->changesProblem = readCardChanges(&s->changes, &s->changesWhere);
    fileFacts facts{};
    if (!lookAt(CARD_CHANGES_FILE, false, &facts)) {
        *where = CARD_CHANGES_FILE;
        return std::strerror(lastFault.error);
    }
    s->changesMissing = facts.kind == fileKind::missing;
    return nullptr;
}

const char *readEnableEntry(networkSnapshot *s, std::string *where) {
    char text[256];
    std::size_t len = 0;
    int flag = 0;
    s->enableProblem = nullptr;
    switch (readFilePrefix(ENABLE_FILE, text, sizeof text, &len)) {
        case readStatus::missing: break;
        case readStatus::ok:
            if (!parseLeadingInt(text, len, &flag)) s->enableProblem = "the enable file does not begin with a number";
            break;
        case readStatus::notRegular: s->enableProblem = "the enable file is not a regular file"; break;
        default: *where = ENABLE_FILE; return std::strerror(lastFault.error);
    }
    return nullptr;
}

// The folder's files but the card files and the markers into *s: nullptr, or what kept a
// file from being read at all (a system error), *where naming it.
const char *readOtherFiles(networkSnapshot *s, std::string *where) {
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (const char *problem = readTerminalInfo(TERMINALS[k], &s->info[k], where)) return problem;
    if (const char *problem = readEnableEntry(s, where)) return problem;
    if (const char *problem = readLedgerEntry(BUS_MODE_LEDGER, &s->busMode, where)) return problem;
    if (const char *problem = readLedgerEntry(METRO_MODE_LEDGER, &s->metroMode, where)) return problem;
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (const char *problem = readLedgerEntry(TERMINALS[k].terminalLedger, &s->terminal[k], where)) return problem;
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (const char *problem = readCardTapsEntry(k, s, where)) return problem;
    if (const char *problem = readCardChangesEntry(s, where)) return problem;
    readStateEntry(s);
    return nullptr;
}

// Reads again the one file of *s under that name, when it is one of them: nullptr, or what
// kept it from being read.
const char *readOtherFileAgain(networkSnapshot *s, const std::string &name, std::string *where) {
    for (int k = 0; k < NUM_TERMINALS; ++k) {
        if (name == TERMINALS[k].infoFile) return readTerminalInfo(TERMINALS[k], &s->info[k], where);
        if (name == TERMINALS[k].terminalLedger)
            return readLedgerEntry(TERMINALS[k].terminalLedger, &s->terminal[k], where);
        if (name == TERMINALS[k].cardTaps) return readCardTapsEntry(k, s, where);
    }
    if (name == BUS_MODE_LEDGER) return readLedgerEntry(BUS_MODE_LEDGER, &s->busMode, where);
    if (name == METRO_MODE_LEDGER) return readLedgerEntry(METRO_MODE_LEDGER, &s->metroMode, where);
    if (name == ENABLE_FILE) return readEnableEntry(s, where);
    if (name == CARD_CHANGES_FILE) return readCardChangesEntry(s, where);
    if (name == NETWORK_STATE_FILE || name == RETIRED_NUMBERS_FILE) readStateEntry(s);
    return nullptr;
}

// What an archive run, a move of the books or a reset writes in the folder, beside the
// archive: a commit of one of them makes the archive be read again.
bool bearsOnTheArchive(const std::string &name) {
    return name == NETWORK_STATE_FILE || name == CARD_CHANGES_FILE || name == RETIRED_NUMBERS_FILE ||
           name == BOOKS_LOCATION_FILE;
}

// The slots of the log amiss, into *s: nullptr, or what kept them from being looked at.
const char *readSlotsAmiss(networkSnapshot *s, std::string *where) {
    if (findLogSlotsAmiss(&s->slotsAmiss)) return nullptr;
    *where = lastFault.file;
    return std::strerror(lastFault.error);
}

const char *readFolderFiles(networkSnapshot *s, std::string *where) {
    if (const char *problem = readOtherFiles(s, where)) return problem;
    std::vector<std::string> names;
    if (!listFolder(".", &names)) {
        where->assign(1, '.');
        return "the folder cannot be listed";
    }
    s->retiredMarkers.clear();
    const std::size_t prefix = std::strlen(RETIRED_MARKER_PREFIX);
    for (const std::string &name : names)
        if (isRetiredMarkerName(name.c_str())) s->retiredMarkers.push_back(name.substr(prefix));
    std::sort(s->retiredMarkers.begin(), s->retiredMarkers.end());
    if (const char *problem = readSlotsAmiss(s, where)) return problem;
    return readCards(&s->cards, where);
}

[[noreturn]] void failToRead(const char *problem, const std::string &where) {
    throw networkFailure(std::string("cannot read the folder's files: ") + problem, where);
}

}  // namespace

void readNetworkSnapshot(networkSnapshot *snapshot) {
    std::string where;
    if (const char *problem = readFolderFiles(snapshot, &where)) failToRead(problem, where);
}

// ---- the folder read while taps go on ----

folderView::folderView(liveSteps steps, bool lookForOtherNames, std::function<void(const std::string &)> reread)
    : steps_(steps), lookForOtherNames_(lookForOtherNames), reread_(std::move(reread)) {}

namespace {

// The log's state or a slot of it could not be read (lastFault says why and which).
[[noreturn]] void failToReadLog(const char *what) {
    throw networkFailure(std::string(what) + " cannot be read: " +
                             (lastFault.error != 0 ? std::strerror(lastFault.error) : "it holds no whole state"),
                         lastFault.file);
}

}  // namespace

void folderView::start() {
    if (!readCommitMark(&mark_)) failToReadLog("the commit's state");
    listed_.clear();
    entries_.clear();
    present_.clear();
    read_ = 0;
    created_.clear();
    markers_.clear();
}

bool folderView::readCards(bool *lost) {
    *lost = false;
    std::vector<std::string> names;
    if (!listFolder(".", &names)) return false;
    const std::size_t prefix = std::strlen(RETIRED_MARKER_PREFIX);
    for (std::string &name : names) {
        if (isRetiredMarkerName(name.c_str()))
            markers_.push_back(name.substr(prefix));
        else if (cardNameProblem(name.c_str()) == nullptr)
            listed_.push_back(std::move(name));
    }
    std::sort(markers_.begin(), markers_.end());
    std::sort(listed_.begin(), listed_.end());
    entries_.resize(listed_.size());
    present_.assign(listed_.size(), 0);
    for (read_ = 0; read_ < listed_.size();) {
        present_[read_] = readCardFile(listed_[read_], lookForOtherNames_, &entries_[read_]) ? 1 : 0;
        ++read_;
        if (read_ % CARDS_PER_STEP != 0 || read_ == listed_.size()) continue;
        if (!step()) {
            *lost = true;
            return true;
        }
        steps_.unlock();
    }
    return true;
}

void folderView::readAgain(const std::string &name) {
    if (isRetiredMarkerName(name.c_str())) {
        // A marker is only ever created.
        const std::string number = name.substr(std::strlen(RETIRED_MARKER_PREFIX));
        auto at = std::lower_bound(markers_.begin(), markers_.end(), number);
        if (at == markers_.end() || *at != number) markers_.insert(at, number);
        return;
    }
    if (cardNameProblem(name.c_str()) != nullptr) {
        reread_(name);
        return;
    }
    auto at = std::lower_bound(listed_.begin(), listed_.end(), name);
    if (at != listed_.end() && *at == name) {
        // One that the reading has not come to yet is read then.
        const auto k = static_cast<std::size_t>(at - listed_.begin());
        if (k < read_) present_[k] = readCardFile(name, lookForOtherNames_, &entries_[k]) ? 1 : 0;
        return;
    }
    cardEntry entry;
    if (readCardFile(name, lookForOtherNames_, &entry))
        created_[name] = std::move(entry);
    else
        created_.erase(name);
}

bool folderView::step() {
    steps_.lock();
    commitMark now{};
    std::vector<std::string> written;
    if (!readCommitMark(&now)) failToReadLog("the commit's state");
    const commitsBetween found = filesCommittedBetween(mark_, now, &written);
    if (found == commitsBetween::failed) failToReadLog("the commit's log");
    if (found == commitsBetween::beyondLog) {
        steps_.unlock();
        return false;
    }
    for (const std::string &name : written) readAgain(name);
    mark_ = now;
    return true;
}

std::vector<cardEntry> folderView::cards() const {
    std::vector<cardEntry> all;
    all.reserve(read_ + created_.size());
    auto created = created_.begin();
    for (std::size_t k = 0; k < read_; ++k) {
        if (present_[k] == 0) continue;
        for (; created != created_.end() && created->first < listed_[k]; ++created) all.push_back(created->second);
        all.push_back(entries_[k]);
    }
    for (; created != created_.end(); ++created) all.push_back(created->second);
    return all;
}

bool readLiveSnapshot(networkSnapshot *s, booksPlace &books, liveSteps steps, int maxReads) {
    bool archiveWritten = false;
    std::string where;
    auto reread = [&](const std::string &name) {
        archiveWritten = archiveWritten || bearsOnTheArchive(name);
        if (const char *problem = readOtherFileAgain(s, name, &where)) failToRead(problem, where);
    };
    for (int reads = 0; reads < maxReads; ++reads) {
        folderView view(steps, true, reread);
        steps.lock();
        view.start();
        steps.unlock();
        if (const char *problem = readOtherFiles(s, &where)) failToRead(problem, where);
        bool lost = false;
        if (!view.readCards(&lost)) failToRead("the folder cannot be listed", ".");
        if (lost) continue;
        // The archive is read as of the folder at a step, and again when a commit since
        // wrote what bears on it.
        for (bool archiveRead = false; view.step();) {
            if (archiveRead && !archiveWritten) {
                if (const char *problem = readSlotsAmiss(s, &where)) failToRead(problem, where);
                steps.unlock();
                // The view stands as of that step.
                s->cards = view.cards();
                s->retiredMarkers = view.retiredMarkers();
                for (const cardEntry &c : s->cards)
                    if (c.what == cardEntry::state::unreadable) failToRead(std::strerror(c.error), c.name);
                return true;
            }
            steps.unlock();
            if (archiveRead && ++reads >= maxReads) return false;
            archiveWritten = false;
            readSnapshotArchive(books, s, false, true);
            archiveRead = true;
            steps.pause("check");
        }
    }
    return false;
}

void readSnapshotArchive(booksPlace &books, networkSnapshot *s, bool underFolderLock, bool keepingAsFinding) {
    // Every change the archive holds: one numbered at or past the folder's next number
    // shows that the record of card changes was set back. The caller reads the folder
    // and the archive again when a run changed the folder meanwhile, so that a change
    // made since the folder was read is never taken for one.
    // The cards that the folder's lines correct, replace or open are proven from the last
    // of those on, which takes their taps one by one (so do the archive's).
    std::vector<std::string> corrected;
    for (const cardChange &c : s->changes.changes)
        if (c.kind == "correct" || c.kind == "replace" || c.kind == "open") corrected.push_back(c.card);
    s->archivePresent =
        readArchiveBooks(books, s->stateProblem == nullptr ? &s->state : nullptr, LLONG_MAX, &s->archiveName, &s->books,
                         underFolderLock, keepingAsFinding, s->recountArchive, corrected);
    s->archiveHighest = 0;
    s->archiveBeyond = 0;
    for (const archivedChange &c : s->books.changes) {
        s->archiveHighest = std::max(s->archiveHighest, c.sequence);
        if (c.sequence >= s->changes.next) s->archiveBeyond += c.amount;
    }
    // The commands that write after these books (retire, correct) take only the place
    // that holds what the folder archived; check reports one that does not.
    if (!keepingAsFinding && s->changesProblem == nullptr && !s->changesMissing)
        refuseBooksLackingLastArchived(s->stateProblem == nullptr ? &s->state : nullptr, s->books.recordedLast,
                                       s->archivePresent ? s->archiveHighest : 0, s->changes, s->archiveName);
}
