// Fixtures shared by the tests: a fresh folder per test, the process-wide state reset,
// small file helpers, and running the built terminal as a whole process.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

// Runs each test in an empty temporary folder with all process-wide state at zero.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string folder;

private:
    std::string previous;
};

void resetProcessState();
void writeFile(const std::string &name, const std::string &content);
[[nodiscard]] std::string readFile(const std::string &name);
[[nodiscard]] bool fileExists(const std::string &name);
// Every file of a folder with its content, hidden ones included.
[[nodiscard]] std::map<std::string, std::string> folderSnapshot(const std::string &dir = ".");

// Lays out a network in the current folder: the six terminal info files at counter 0
// and the enable file holding 0.
void layOutNetwork();

struct runResult {
    int status;
    std::string out;
    std::string err;
};

// Runs the fare-terminal binary in dir with the given console input. moment, when not
// empty, is the frozen local time "YYYY-MM-DD hh:mm:ss" the run sees.
runResult runTerminal(const std::string &dir, const std::string &input, const std::string &moment = "",
                      const std::string &wrapper = "");
// Runs the terminal as it is shipped, with no test clock, at a moment set by libfaketime.
runResult runShippedTerminal(const std::string &dir, const std::string &input, const std::string &moment,
                             const std::string &environment);
// Runs any command line through /bin/sh in dir.
runResult runShell(const std::string &dir, const std::string &command, const std::string &input = "");

// The console text of a run up to and including both prompts.
inline const char *DIALOGUE =
    "***Please,Input CardNumber And TerminalNumber For Execution***\nCardNumber: TerminalNumber: ";
