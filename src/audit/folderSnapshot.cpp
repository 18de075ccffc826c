// fare-network check: what it reads of the folder, as the terminal reads it: the terminal
// info files, the enable file, the ledgers, the record of card changes, the network's
// state file and the card files.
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

// The folder's files into *s: nullptr, or what kept a file from being read at all (a
// system error), *where naming it.
const char *readFolderFiles(networkSnapshot *s, std::string *where) {
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (const char *problem = readTerminalInfo(TERMINALS[k], &s->info[k], where)) return problem;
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
    if (const char *problem = readLedgerEntry(BUS_MODE_LEDGER, &s->busMode, where)) return problem;
    if (const char *problem = readLedgerEntry(METRO_MODE_LEDGER, &s->metroMode, where)) return problem;
    for (int k = 0; k < NUM_TERMINALS; ++k)
        if (const char *problem = readLedgerEntry(TERMINALS[k].terminalLedger, &s->terminal[k], where)) return problem;
    s->changesProblem = readCardChanges(&s->changes, &s->changesWhere);
    fileFacts facts{};
    if (!lookAt(CARD_CHANGES_FILE, false, &facts)) {
        *where = CARD_CHANGES_FILE;
        return std::strerror(lastFault.error);
    }
    s->changesMissing = facts.kind == fileKind::missing;
    s->stateProblem = readNetworkState(&s->state);
    if (s->stateProblem == nullptr)
        s->retiredArchivedProblem = readRetiredNumbers(s->state.archived, &s->retiredArchived);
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
    if (!findLogSlotsAmiss(&s->slotsAmiss)) {
        *where = lastFault.file;
        return std::strerror(lastFault.error);
    }
    return readCards(&s->cards, where);
}

}  // namespace

void readNetworkSnapshot(networkSnapshot *snapshot) {
    std::string where;
    if (const char *problem = readFolderFiles(snapshot, &where))
        throw networkFailure(std::string("cannot read the folder's files: ") + problem, where);
}

void readSnapshotArchive(booksPlace &books, networkSnapshot *s, bool underFolderLock, bool keepingAsFinding) {
    // Every change the archive holds: one numbered at or past the folder's next number
    // shows that the record of card changes was set back. The caller reads the folder
    // and the archive again when a run changed the folder meanwhile, so that a change
    // made since the folder was read is never taken for one.
    s->archivePresent = readArchiveBooks(books, s->stateProblem == nullptr ? &s->state : nullptr, LLONG_MAX,
                                         &s->archiveName, &s->books, underFolderLock, keepingAsFinding);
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
