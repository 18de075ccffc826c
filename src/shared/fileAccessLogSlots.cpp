// The operator's tool's look at the slots of the commit's log, and their repair. They
// stand in a unit of their own, apart from the log that every tap writes: the slots amiss
// are a std::vector of std::string, and a program takes a whole unit from a static
// library, so the terminal, which uses neither, would otherwise need the C++ library's
// runtime, which the loader then maps and links at every tap.
#include "shared/fileAccessFolder.h"
#include "shared/fileAccessInternal.h"

#include <sys/stat.h>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

using namespace fileAccessInternal;

bool findLogSlotsAmiss(std::vector<std::pair<std::string, bool>> *amiss) {
    amiss->clear();
    struct stat st {};
    if (lstat(STATE_FILE, &st) != 0) return errno == ENOENT || (noteFault(errno, STATE_FILE), false);
    char name[NAME_CAP];
    for (int k = 0; k < logSlots(); ++k) {
        slotName(k, name, sizeof name);
        if (lstat(name, &st) == 0) {
            if (!S_ISREG(st.st_mode)) amiss->emplace_back(name, false);
        } else if (errno == ENOENT) {
            amiss->emplace_back(name, true);
        } else {
            return noteFault(errno, name), false;
        }
    }
    return true;
}

bool layOutMissingLogSlots(int *laidOut) {
    std::vector<std::pair<std::string, bool>> amiss;
    *laidOut = 0;
    if (!findLogSlotsAmiss(&amiss)) return false;
    if (amiss.empty()) return true;
    if (!layOutLog(false)) return false;
    for (const auto &slot : amiss) *laidOut += slot.second ? 1 : 0;
    return true;
}
