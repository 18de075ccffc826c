// Card input: reads the card file and derives the flags that classify the tap.
#pragma once

#include <cstddef>

#include "sub.h"

tempData cardReaderInterface();
void cardReaderManager();

// Parses a card file's text: five numbers in the record format, anything after them
// ignored. Returns false when the text does not start with such a record.
[[nodiscard]] bool parseCardRecord(const char *text, std::size_t len, tempData *card);
