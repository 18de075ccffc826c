// One run of the terminal: one card tap, or a maintenance reset of the terminal.
#include <cstdio>

#include "controlPart.h"
#include "inputPart.h"
#include "outputPart.h"
#include "sub.h"

int main() {
    set_init();
    if (checkEnableFile() == 2) {
        std::puts("***Server is Calculating Please, Wait Just Seconds***");
        return 0;
    }
    cardReaderManager();
    controller();
    cardWriteInterface();
    soundInterface();
    displayInterface();
    serverSendInterface();
    return 0;
}
