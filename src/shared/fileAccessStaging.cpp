// The staging of new contents: what a run is to commit, held in memory until its commit.
#include "shared/fileAccess.h"
#include "shared/fileAccessInternal.h"

#include <cstdio>
#include <cstring>

using namespace fileAccessInternal;

namespace fileAccessInternal {

// Keeps the pending contents of each file in a fixed table, one entry per name, so staging a name
// again replaces its contents; only the first numStaged entries are in use.
stagedFile staged[MAX_STAGED];
int numStaged = 0;

}  // namespace fileAccessInternal

bool stageFile(const char *name, const char *data, std::size_t len) {
    int slot = 0;
    while (slot < numStaged && std::strcmp(staged[slot].name, name) != 0) ++slot;
    // A full table still takes new contents for a name it holds. Refusal comes before any write.
    if (len > STAGED_TEXT_CAP || (slot == numStaged && (numStaged == MAX_STAGED || std::strlen(name) >= NAME_CAP))) {
        noteFault(0, name);
        return false;
    }
    if (slot == numStaged) ++numStaged;
    std::snprintf(staged[slot].name, NAME_CAP, "%s", name);
    std::memcpy(staged[slot].data, data, len);
    staged[slot].len = len;
    return true;
}

int stagedFileCount() { return numStaged; }

// The pointer leads into the table, so staging this name again changes the text behind it.
const char *stagedContent(const char *name, std::size_t *len) {
    for (int k = 0; k < numStaged; ++k) {
        if (std::strcmp(staged[k].name, name) == 0) {
            *len = staged[k].len;
            return staged[k].data;
        }
    }
    return nullptr;
}
