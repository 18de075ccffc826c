// Card input: reads the card file and derives the flags that classify the tap.
#pragma once

#include "terminal/sub.h"

// Reads the card file of cardName, refusing the run when it holds no card record (the
// record then returned means nothing).
tempData cardReaderInterface();
void cardReaderManager();
