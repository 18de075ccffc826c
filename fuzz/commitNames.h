// What the fuzz targets of the commit's files check of every name a record gives.
#pragma once

#include <cstdlib>
#include <cstring>

#include "shared/fileAccess.h"
#include "shared/record.h"

// A name that the terminal's rule lets a commit write must be a file of the network, none
// of the commit's own and none outside the folder.
inline void checkCommitName(const char *name) {
    if (!isNetworkFileName(name)) return;
    if (isCommitFileName(name) || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        std::abort();
}
