// One run of the terminal: one card tap, or a maintenance reset of the terminal. A run
// that a stage failed ends here, and only here.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "terminal/controlPart.h"
#include "terminal/inputPart.h"
#include "terminal/outputPart.h"
#include "terminal/sub.h"

namespace {

constexpr const char *HELP =
    "usage: fare-terminal [-h | --help | --version]\n"
    "\n"
    "Plays one fare-collection terminal for one card tap. It asks for a card number and a\n"
    "terminal number (5001 for the bus terminal, 7001 to 7005 for the metro stations),\n"
    "then reads and writes the card, terminal info and ledger files of the working folder.\n"
    "While enable.txt holds a value other than 0, a run resets the typed terminal instead.\n"
    "A card number names its card file: 1 to 19 characters, no white space, control\n"
    "character or /, not beginning with a dot, and none of the terminal's own files.\n"
    "\n"
    "exit status: 0 a tap or a reset was made (or refused by the fare rules); 1 a metro\n"
    "leg whose transfer boarding is in no station ledger; 2 the run was refused (bad\n"
    "input, damaged or missing files, a retired card, a full ledger, a busy folder),\n"
    "with the reason on standard error, and no file was changed;\n"
    "3 the tap or reset was made but its result could not be shown on standard output.\n"
    "See fare-network for setting up a network and reading its ledgers.\n";

// Ends a run that a stage failed: its line on standard error and its status. _exit, so
// that what the console buffer still holds never shows: the lines of a tap that was not
// saved, or of one whose result could not be shown.
[[noreturn]] void endFailedRun() {
    std::fprintf(stderr, "fare-terminal: %s (%s)\n", runFailure.what, runFailure.where);
    _exit(runFailure.status);
}

// The stages of a tap, in order; each stops at the run's failure.
void (*const TAP_STAGES[])() = {cardReaderManager, controller,       cardWriteInterface,
                                soundInterface,    displayInterface, serverSendInterface};

}  // namespace

int main(int argc, char **argv) {
    // A console that goes away must not end the run unseen: writes then fail, and the
    // run says so.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1) {
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
            std::fputs(HELP, stdout);
        else if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
            std::printf("fare-terminal %s\n", FARE_VERSION);
        else
            refuseRun("unknown argument; see 'fare-terminal --help'", argv[1]);
        if (runFailed()) endFailedRun();
        // Nothing was changed, but output that did not reach the console is said so.
        showConsoleLines("the output cannot be written", 2);
        if (runFailed()) endFailedRun();
        return 0;
    }
    set_init();
    if (runFailed()) endFailedRun();
    const int run = checkEnableFile();
    if (runFailed()) endFailedRun();
    if (run == 2) {
        std::puts("***Server is Calculating Please, Wait Just Seconds***");
        showConsoleLines("the reset was made but its message could not be shown", 3);
        if (runFailed()) endFailedRun();
        return 0;
    }
    for (void (*stage)() : TAP_STAGES) {
        stage();
        if (runFailed()) endFailedRun();
    }
    return 0;
}
