// The card files of the folder, listed and read as the terminal reads a card: the one
// listing behind fare-network's card listings (show, maintenance on) and the check.
//
// It only reads and reports through fileAccess: each caller decides what an entry that
// holds no card means for its run.
#pragma once

#include <string>
#include <vector>

#include "shared/record.h"

// A card-named entry of the folder, as the terminal would read it.
struct cardFile {
    // card: a regular file holding a card record. noRecord: a regular file that does not
    // begin with one. notRegular: a link, FIFO, device or socket (never opened).
    // otherNames: a regular file with another name too (a hard link), asked for only.
    // unreadable: a file that could not be read (error says why).
    enum class state { card, noRecord, notRegular, otherNames, unreadable };
    std::string name;
    state what = state::card;
    tempData card{};  // the record, when what is card
    int error = 0;    // the system error, when what is unreadable
};

// Reads the entry under one card name. lookForOtherNames asks whether a regular file has
// another name, before its record is parsed. False when nothing that a listing shows
// stands there: the name is missing (removed since it was listed) or names a folder.
[[nodiscard]] bool readCardFile(const std::string &name, bool lookForOtherNames, cardFile *entry);

// Every entry of the folder under a card number that begins with prefix, read by
// readCardFile, in the byte order of their names; a sub-folder is left out. False, with
// lastFault, when the folder cannot be listed.
[[nodiscard]] bool listCardFiles(const std::string &prefix, bool lookForOtherNames, std::vector<cardFile> *cards);
