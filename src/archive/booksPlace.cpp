// Where the books are: a books location as a value, the record of where the books are
// kept (.fare-books), and the place one command keeps its books in.
#include "archive/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "archive/archivePlan.h"
#include "archive/archiveSteps.h"
#include "archive/archiveStore.h"
#include "archive/cardChanges.h"
#include "shared/fileAccess.h"
#include "shared/record.h"

// The record of where the books are kept, .fare-books: "fare-books sqlite LOCATION" or
// "fare-books postgresql LOCATION" (the store's word), the location escaped as the record
// of card changes escapes its texts.
constexpr const char *BOOKS_HEADING = "fare-books ";
constexpr std::size_t BOOKS_LOCATION_CAP = 4096;

std::string booksRecordOf(const archiveLocation &location) {
    std::string text = BOOKS_HEADING;
    text += location.kind().recordedAs;
    text += ' ';
    text += escapeCardName(location.text());
    text += '\n';
    return text;
}

namespace {

// The location a record's text names, read once: none for a text that no run writes.
std::optional<archiveLocation> booksRecordLocation(const char *text, std::size_t len) {
    const std::string line(text, len);
    const std::string heading = BOOKS_HEADING;
    std::size_t kindEnd = line.find(' ', heading.size());
    std::string location;
    if (!(line.size() > heading.size() && line.back() == '\n' && line.compare(0, heading.size(), heading) == 0 &&
          kindEnd != std::string::npos && line.find('\n') == line.size() - 1))
        return std::nullopt;
    const storeKind *kind = storeKindRecordedAs(line.substr(heading.size(), kindEnd - heading.size()));
    if (!unescapeText(line.substr(kindEnd + 1, line.size() - kindEnd - 2), &location, BOOKS_LOCATION_CAP) ||
        kind == nullptr)
        return std::nullopt;
    archiveLocation read(std::move(location));
    if (&read.kind() != kind) return std::nullopt;
    return read;
}

}  // namespace

std::string formatBooksLocation(const std::string &location) { return booksRecordOf(archiveLocation(location)); }

bool parseBooksLocation(const char *text, std::size_t len, std::string *location) {
    const std::optional<archiveLocation> read = booksRecordLocation(text, len);
    if (read) *location = read->text();
    return read.has_value();
}

archiveLocation::archiveLocation() : archiveLocation(DEFAULT_ARCHIVE) {}
archiveLocation::archiveLocation(std::string text) : text_(std::move(text)), kind_(&storeKindOf(text_)) {}
std::string archiveLocation::shown() const { return kind_->shown(text_); }
bool archiveLocation::holdsManyNetworks() const { return kind_->manyNetworks; }
std::string archiveLocation::folderOfFile() const {
    if (kind_->manyNetworks) return "";
    // As SQLite opens the path: "." and a name followed by ".." taken out by their text.
    const bool absolute = !text_.empty() && text_[0] == '/';
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= text_.size();) {
        const std::size_t stop = std::min(text_.find('/', at), text_.size());
        const std::string name = text_.substr(at, stop - at);
        at = stop + 1;
        if (name.empty() || name == ".") continue;
        if (name == ".." && !names.empty() && names.back() != "..")
            names.pop_back();
        else if (name != ".." || !absolute)
            names.push_back(name);
    }
    if (!names.empty()) names.pop_back();  // the file's own name
    std::string folder = absolute ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) folder += (i > 0 ? "/" : "") + names[i];
    return folder;
}
bool archiveLocation::isPresent() const { return kind_->exists(text_); }
std::unique_ptr<archiveStore> archiveLocation::store() const { return kind_->make(text_); }
// The recorded form is a text of its own, read as any location is.
archiveLocation archiveLocation::recorded() const { return archiveLocation(kind_->place(text_).recorded); }
bool archiveLocation::samePlace(const archiveLocation &other) const {
    // The other's place first: when both cannot be told, its failure is the one said.
    const archivePlace there = other.kind_->place(other.text_);
    return ::samePlace(kind_->place(text_), there);
}

archivePlace placeOf(const archiveLocation &location) { return location.kind().place(location.text()); }

std::optional<archiveLocation> readBooksLocation() {
    char text[2 * BOOKS_LOCATION_CAP];
    std::size_t len = 0;
    switch (readWholeFile(BOOKS_LOCATION_FILE, text, sizeof text, &len)) {
        case readStatus::missing: return std::nullopt;
        case readStatus::ok: break;
        case readStatus::notRegular:
            throw archiveFailure{"the record of where the books are kept is not a regular file", BOOKS_LOCATION_FILE};
        default: throw archiveFailure{"the record of where the books are kept cannot be read", BOOKS_LOCATION_FILE};
    }
    std::optional<archiveLocation> location = booksRecordLocation(text, len);
    if (!location) throw archiveFailure{"the record of where the books are kept is damaged", BOOKS_LOCATION_FILE};
    return location;
}

void booksPlace::refuseAnotherPlace(const archiveLocation &recorded) const {
    if (chosen_.samePlace(recorded)) return;
    std::string what = "the books of this network are kept in ";
    what += recorded.shown();
    what += ", not in this archive";
    throw archiveFailure{what, chosen_.shown(), failureHint::moveBooks};
}

void booksPlace::settle(bool compare) {
    if (settled_) return;
    std::optional<archiveLocation> recorded = readBooksLocation();
    if (recorded && !given_) chosen_ = *recorded;
    if (recorded && given_ && compare) refuseAnotherPlace(*recorded);
    held_ = recorded.has_value();
    recorded_ = std::move(recorded);
    settled_ = true;
}

const archiveLocation &booksPlace::location() {
    settle();
    return chosen_;
}

void booksPlace::confirmStayed() const {
    const std::optional<archiveLocation> recorded = readBooksLocation();
    if (!recorded) return;
    if (held_ ? recorded_ && recorded->text() == recorded_->text() : recorded->samePlace(chosen_)) return;
    std::string what = "the books of this network were moved to ";
    what += recorded->shown();
    what += " while this run went on; run it again";
    throw archiveFailure{what, recorded->shown()};
}

archiveLocation booksPlace::recordedArchiveOfOneNetwork() const {
    std::optional<archiveLocation> recorded = readBooksLocation();
    return recorded && !recorded->holdsManyNetworks() ? *recorded : archiveLocation();
}

void booksPlace::refuseElsewhere() const {
    if (!given_) return;
    if (const std::optional<archiveLocation> recorded = readBooksLocation()) refuseAnotherPlace(*recorded);
}

void booksPlace::chooseForInit() {
    settle();
    if (!held_ && given_) toRecord_ = chosen_.recorded();
}

bool booksPlace::stage() {
    if (held_ || !toRecord_) return false;
    const std::string text = booksRecordOf(*toRecord_);
    if (!stageFile(BOOKS_LOCATION_FILE, text.data(), text.size()))
        throw archiveFailure{"too much to write at once", BOOKS_LOCATION_FILE};
    recordedNow_ = toRecord_->shown();
    // From the commit on, the folder records it: a later run of the same command (card
    // --from archives as often as its list fills the record of card changes) finds its
    // books where this one put them.
    held_ = true;
    recorded_ = toRecord_;
    return true;
}
