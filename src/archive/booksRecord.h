// What the folder records of its archive runs: the network's state file's record of the
// last card change archived and of the retirements archived (booksArchived,
// shared/record.h), and the file of the retired numbers archived. Each command that
// writes the books compares the record of card changes with it, so that a folder set
// back behind what it archived (a record of card changes removed or restored from an
// older copy) is refused before it gives a number again.
#pragma once

#include <string>
#include <vector>

#include "archive/archiveRecords.h"
#include "archive/cardChanges.h"
#include "shared/record.h"

// A card change as its line in the record of card changes reads, without the line end,
// and the digest by which the folder records it.
[[nodiscard]] std::string changeLineText(const storedChange &c);
[[nodiscard]] unsigned long long changeDigest(const std::string &lineText);

// The text of the file of retired numbers: each number as the record of card changes
// writes a card number, one a line.
[[nodiscard]] std::string formatRetiredNumbers(const std::vector<std::string> &numbers);
// Reads the file of retired numbers that a record names: it must hold as many numbers
// as the record says, with its digest (a missing file holds none). nullptr, or what is
// wrong.
[[nodiscard]] const char *readRetiredNumbers(const booksArchived &record, std::vector<std::string> *numbers);

// What the folder records of its archive runs, read whole: the network's state, and the
// retired numbers archived, which agree with it.
struct booksRecord {
    networkState state{};
    std::vector<std::string> retired;
};
// Reads it; nullptr, or what is wrong and *where the file.
[[nodiscard]] const char *readBooksRecord(booksRecord *record, std::string *where);

// Whether the record of card changes stands behind what the folder records as archived:
// the record shows a change archived, and the file's next number is at or below it (a
// missing file's next number is 1). The words of the problem, naming both numbers, or
// empty.
[[nodiscard]] std::string behindTheBooks(const networkState &state, const cardChangeFile &changes);
