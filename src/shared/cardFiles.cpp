// The card files of the folder, listed and read as the terminal reads a card.
#include "shared/cardFiles.h"

#include <algorithm>
#include <utility>

#include "shared/fileAccessFolder.h"

bool readCardFile(const std::string &name, bool lookForOtherNames, cardFile *entry) {
    // The name may be the entry's own.
    std::string kept = name;
    *entry = cardFile{};
    entry->name = std::move(kept);
    char text[4096];
    std::size_t len = 0;
    // readFilePrefix looks at a file before it opens it, and opens regular files only.
    switch (readFilePrefix(name.c_str(), text, sizeof text, &len)) {
        case readStatus::ok:
            if (lookForOtherNames && fileHasOtherNames(name.c_str()))
                entry->what = cardFile::state::otherNames;
            else if (!parseCardRecord(text, len, &entry->card))
                entry->what = cardFile::state::noRecord;
            return true;
        case readStatus::missing: return false;
        case readStatus::notRegular: {
            // A folder that took the name since the listing is skipped as a sub-folder.
            fileFacts now{};
            if (lookAt(name.c_str(), false, &now) && now.kind == fileKind::folder) return false;
            entry->what = cardFile::state::notRegular;
            return true;
        }
        case readStatus::failed:
        case readStatus::tooLarge: break;
    }
    entry->what = cardFile::state::unreadable;
    entry->error = lastFault.error;
    return true;
}

bool listCardFiles(const std::string &prefix, bool lookForOtherNames, std::vector<cardFile> *cards) {
    cards->clear();
    std::vector<std::string> names;
    if (!listFolder(".", &names)) return false;
    // Sub-folders, links and other special files are told apart as they are read.
    std::erase_if(names, [&](const std::string &name) {
        return name.compare(0, prefix.size(), prefix) != 0 || cardNameProblem(name.c_str()) != nullptr;
    });
    std::sort(names.begin(), names.end());
    cards->reserve(names.size());
    cardFile entry;
    for (const std::string &name : names)
        if (readCardFile(name, lookForOtherNames, &entry)) cards->push_back(std::move(entry));
    return true;
}
