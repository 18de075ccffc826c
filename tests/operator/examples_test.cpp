// The examples of the README and of the pages in docs/, run as written: each "```console"
// block is a session, its "$ " lines the commands and the lines below each what it
// prints (standard output and standard error as they come). A page's blocks run one
// after the other in one folder, at the moment its last clock note set:
//
//   <!-- example: clock 2026-03-05 14:07:10 -->   later commands run at this local time
//   <!-- example: new folder -->                   later commands run in a new empty folder
//   <!-- example: sample network -->               ... in a new folder laid out as scripts/run
//                                                  lays out ./network: four sample cards
//
// The notes are HTML comments, so a reader of the page never sees them. Before the
// comparison a network's identity (32 hex digits) and the path of the example's folder
// are written as "<identity>" and "/srv/transit/north", whatever they were in the run.
//
// With FARE_EXAMPLES_UPDATE=1 in its environment the test writes what each command printed
// into the page instead, as it compares it: after a change of what the programs print,
// run it so, and read the change of the pages before committing it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

namespace fs = std::filesystem;

struct exampleCommand {
    std::string page;
    int line;       // of the "$ " line in the page
    int outputEnd;  // the line after what the page shows it print
    std::string folder;
    std::string moment;
    std::string command;
    std::string expected;
};

std::string normalised(std::string text, const std::string &folder) {
    for (std::size_t at; !folder.empty() && (at = text.find(folder)) != std::string::npos;)
        text.replace(at, folder.size(), "/srv/transit/north");
    static const std::regex identity("[0-9a-f]{32}");
    return std::regex_replace(text, identity, "<identity>");
}

// The commands of a page, each with the folder and the moment it runs in.
std::vector<exampleCommand> commandsOf(const fs::path &page, const fs::path &work) {
    std::ifstream in(page);
    std::vector<exampleCommand> commands;
    std::string line, moment = "2026-03-05 08:00:00";
    int number = 0, folders = 0;
    bool inBlock = false;
    const std::string clockNote = "<!-- example: clock ", newFolderNote = "<!-- example: new folder -->",
                      sampleNote = "<!-- example: sample network -->";
    auto newFolder = [&] {
        fs::path dir = work / (page.stem().string() + "-" + std::to_string(++folders));
        fs::create_directories(dir);
        return dir.string();
    };
    std::string folder = newFolder();
    std::vector<std::string> samples;
    while (std::getline(in, line)) {
        ++number;
        if (!inBlock) {
            if (line == "```console") inBlock = true;
            if (line.rfind(clockNote, 0) == 0) moment = line.substr(clockNote.size(), 19);
            if (line == newFolderNote) folder = newFolder();
            if (line == sampleNote) samples.push_back(folder = newFolder());
            continue;
        }
        if (line == "```") {
            inBlock = false;
        } else if (line.rfind("$ ", 0) == 0) {
            commands.push_back({page.filename().string(), number, number + 1, folder, moment, line.substr(2), ""});
        } else if (!commands.empty()) {
            commands.back().expected += line + "\n";
            commands.back().outputEnd = number + 1;
        }
    }
    // The sample network as scripts/run lays it out, at the moment the page starts from.
    for (const std::string &dir : samples) {
        runResult laid = networkAt(dir, "2026-03-05 08:00:00", "init");
        EXPECT_EQ(laid.status, 0) << laid.err;
        for (const char *card : {"0012 5000", "1001 20000", "2002 1200", "3003 500"})
            EXPECT_EQ(networkAt(dir, "2026-03-05 08:00:00", std::string("card ") + card).status, 0);
    }
    return commands;
}

}  // namespace

class Examples : public FolderTest {};

TEST_F(Examples, EveryExampleOfTheReadmeAndTheGuidePrintsWhatItShows) {
    const fs::path source = FARE_SOURCE_DIR;
    std::vector<fs::path> pages = {source / "README.md"};
    for (const auto &entry : fs::directory_iterator(source / "docs"))
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    // The programs as an operator calls them, by name.
    const fs::path bin = fs::path(folder) / "bin";
    fs::create_directories(bin);
    fs::create_symlink(FARE_NETWORK_BIN, bin / "fare-network");
    fs::create_symlink(FARE_TERMINAL_BIN, bin / "fare-terminal");
    const bool update = std::getenv("FARE_EXAMPLES_UPDATE") != nullptr;
    int run = 0;
    for (const fs::path &page : pages) {
        std::vector<std::string> lines, printed;
        if (update) {
            std::ifstream in(page);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        std::vector<exampleCommand> commands = commandsOf(page, fs::path(folder) / "pages");
        for (const exampleCommand &c : commands) {
            std::string shell = "PATH='" + bin.string() + "':\"$PATH\" FARE_TEST_NOW='" + c.moment + "'; export PATH " +
                                "FARE_TEST_NOW; exec 2>&1; " + c.command;
            runResult r = runShell(c.folder, shell);
            EXPECT_EQ(normalised(r.out, c.folder), normalised(c.expected, c.folder))
                << c.page << " line " << c.line << ": $ " << c.command;
            printed.push_back(normalised(r.out, c.folder));
            ++run;
        }
        if (!update || commands.empty()) continue;
        // From the last command up, so that the line numbers above stay right.
        for (std::size_t i = commands.size(); i-- > 0;) {
            std::vector<std::string> out;
            std::istringstream text(printed[i]);
            for (std::string line; std::getline(text, line);) out.push_back(line);
            lines.erase(lines.begin() + commands[i].line, lines.begin() + commands[i].outputEnd - 1);
            lines.insert(lines.begin() + commands[i].line, out.begin(), out.end());
        }
        std::ofstream write(page);
        for (const std::string &line : lines) write << line << "\n";
    }
    EXPECT_GT(run, 0) << "no example found";
}
