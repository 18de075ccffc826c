// The installed bash completion of fare-network, driven in a non-interactive bash as
// readline would drive it: COMP_WORDS, COMP_CWORD and COMP_LINE set, the completion
// function called, COMPREPLY read back. Its folders hold names that a shell would run
// or split if it expanded them, and a FIFO that would block a reader.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

// A word as bash reads it back unchanged: in single quotes.
std::string singleQuoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

using candidates = std::multiset<std::string>;

// Names that a shell runs when it expands them. Each one that ran would leave its file
// (p1 to p3) in the folder of the completion.
const char *const RUNNING_NAMES[] = {"$(touch${IFS}p1)", "`touch${IFS}p2`", "$(sh${IFS}.x)"};

class Completion : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        runResult installed = runShell(folder, std::string(CMAKE_BIN) + " --install " + FARE_BUILD_DIR + " --prefix " +
                                                   folder + "/tree >/dev/null");
        ASSERT_EQ(installed.status, 0) << installed.err;
    }

    // Lays out the network folder net with card 0012 and every hostile name.
    void layOutHostileNetwork() {
        ASSERT_EQ(mkdir("net", 0755), 0);
        ASSERT_EQ(network(folder, "-C net init").status, 0);
        ASSERT_EQ(network(folder, "-C net card 0012 5000").status, 0);
        writeFile("net/.x", "touch p3\n");
        // Each of these holds a card record: whether it is offered depends on its name alone.
        for (const char *name : RUNNING_NAMES) writeFile(std::string("net/") + name, "0,0,0,5,0");
        for (const char *name : {"a b", "c\nd", "*", "-5", ".hidden", "$HOME", "e\x01"})
            writeFile(std::string("net/") + name, "0,0,0,5,0");
        writeFile("net/archive.sql", "CREATE TABLE t (x);\n");  // no card record
        ASSERT_EQ(mkfifo("net/fifo", 0644), 0);
        ASSERT_EQ(mkdir("net/sub", 0755), 0);
        std::filesystem::create_symlink("0012", "net/link");
    }

    // What the completion offers for the words typed so far, the last one at the cursor.
    // The words stand as they were typed, quotes included.
    candidates complete(const std::vector<std::string> &words) {
        std::string list, line;
        for (const std::string &w : words) {
            list += " " + singleQuoted(w);
            line += (line.empty() ? "" : " ") + w;
        }
        writeFile("complete.sh",
                  "PATH=$PWD/tree/bin:$PATH\n"
                  "source tree/share/bash-completion/completions/fare-network\n"
                  "COMP_WORDS=(" +
                      list +
                      ")\n"
                      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                      "COMP_LINE=" +
                      singleQuoted(line) +
                      "\n"
                      "COMP_POINT=${#COMP_LINE}\n"
                      "_fare_network fare-network \"${COMP_WORDS[COMP_CWORD]}\" "
                      "\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                      "printf '%s\\n' \"${#COMPREPLY[@]}\"\n"
                      "printf '%s\\0' \"${COMPREPLY[@]}\"\n");
        runResult r = runShell(folder, "bash --norc --noprofile complete.sh </dev/null");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        candidates offered;
        std::size_t end = r.out.find('\n');
        if (end == std::string::npos) return offered;
        std::size_t count = std::stoul(r.out.substr(0, end));
        for (std::size_t at = end + 1; count > 0 && at < r.out.size(); --count) {
            std::size_t next = r.out.find('\0', at);
            offered.insert(r.out.substr(at, next - at));
            at = next + 1;
        }
        return offered;
    }

    void expectNothingRan() {
        for (const char *file : {"p1", "p2", "p3", "net/p1", "net/p2", "net/p3"})
            EXPECT_FALSE(fileExists(file)) << file;
    }
};

}  // namespace

TEST_F(Completion, OffersEachCardAsOneQuotedWordAndRunsNothing) {
    layOutHostileNetwork();
    const auto before = folderSnapshot("net");
    // The cards the terminal can tap, each quoted as one word; never a name with white
    // space or a control character, an option-like or hidden name, a FIFO, a folder, a
    // link or a file that holds no card.
    const candidates cards = {
        "0012", R"(\$\(touch\$\{IFS\}p1\))", R"(\`touch\$\{IFS\}p2\`)", R"(\$\(sh\$\{IFS\}.x\))", R"(\*)", R"(\$HOME)"};
    EXPECT_EQ(complete({"fare-network", "-C", "net", "show", ""}), cards);
    EXPECT_EQ(complete({"fare-network", "show", "-C", "net", ""}), cards);
    EXPECT_EQ(complete({"fare-network", "-C", "net", "topup", ""}), cards);
    EXPECT_EQ(complete({"fare-network", "-C", "'net'", "card", "--force", ""}), cards);

    struct row {
        std::vector<std::string> words;
        candidates offered;
    };
    const row rows[] = {
        // The typed prefix is matched as text: neither '$' nor '*' is a pattern.
        {{"fare-network", "-C", "net", "show", "\\$"},
         {R"(\$\(touch\$\{IFS\}p1\))", R"(\$\(sh\$\{IFS\}.x\))", R"(\$HOME)"}},
        {{"fare-network", "-C", "net", "show", "\\$\\(s"}, {R"(\$\(sh\$\{IFS\}.x\))"}},
        {{"fare-network", "-C", "net", "show", "\\*"}, {R"(\*)"}},
        {{"fare-network", "-C", "net", "show", "0"}, {"0012"}},
        // In an open quote, each name is written as that quote wants it.
        {{"fare-network", "-C", "net", "show", "'$("}, {"$(touch${IFS}p1)", "$(sh${IFS}.x)"}},
        {{"fare-network", "-C", "net", "show", "\"$H"}, {R"(\$HOME)"}},
        {{"fare-network", "-C", "net", "show", "\"`"}, {R"(\`touch\${IFS}p2\`)"}},
        // An option-like or hidden name is never offered, not even to its own prefix.
        {{"fare-network", "-C", "net", "show", "-"}, {"--aboard", "--csv", "--help", "--json", "--numbers"}},
        {{"fare-network", "-C", "net", "show", "--", ""}, cards},
        {{"fare-network", "-C", "net", "show", "."}, {}},
        {{"fare-network", "-C", "net", "show", "a"}, {}},
        {{"fare-network", "-C", "net", "show", "e"}, {}},
        {{"fare-network", "-C", "net", "show", "f"}, {}},
        {{"fare-network", "-C", "net", "show", "0012", ""}, {"--aboard", "--csv", "--help", "--json", "--numbers"}},
    };
    for (const row &r : rows) {
        std::string typed;
        for (const std::string &w : r.words) typed += " [" + w + "]";
        EXPECT_EQ(complete(r.words), r.offered) << typed;
    }
    expectNothingRan();
    EXPECT_EQ(folderSnapshot("net"), before);
}

TEST_F(Completion, OffersFoldersArchiveAndPagePathsAsData) {
    layOutHostileNetwork();
    ASSERT_EQ(mkdir("n e t", 0755), 0);
    ASSERT_EQ(mkdir("$(touch${IFS}p1)", 0755), 0);
    writeFile("net/.fare-archive.sqlite", "");
    writeFile("net/.week.html", "");
    writeFile("net/week.html", "");  // a card's name: never offered as a page
    writeFile("net/sub/day.html", "");
    writeFile("net/sub/day.txt", "");
    struct row {
        std::vector<std::string> words;
        candidates offered;
    };
    const row rows[] = {
        // Folders only, each a whole quoted word.
        {{"fare-network", "-C", ""}, {R"(\$\(touch\$\{IFS\}p1\)/)", R"(n\ e\ t/)", "net/", "tree/"}},
        {{"fare-network", "-C", "n"}, {R"(n\ e\ t/)", "net/"}},
        {{"fare-network", "-C", "'n "}, {"n e t/"}},
        {{"fare-network", "-C", "net/"}, {"net/sub/"}},
        // An archive in the network folder has a hidden name or lies in a sub-folder.
        {{"fare-network", "-C", "net", "--archive", ""},
         {"sub/", ".fare-archive.sqlite", ".hidden", ".week.html", ".x"}},
        {{"fare-network", "-C", "net", "--archive", ".f"}, {".fare-archive.sqlite"}},
        {{"fare-network", "-C", "net", "--archive", "sub/"}, {"sub/day.html", "sub/day.txt"}},
        // Where move-archive moves the books to: the same paths.
        {{"fare-network", "-C", "net", "move-archive", ".f"}, {".fare-archive.sqlite"}},
        {{"fare-network", "-C", "net", "move-archive", "s"}, {"sub/"}},
        {{"fare-network", "-C", "net", "move-archive", "sub/", ""}, {"--help"}},
        // A page ends in .html, and in the network folder it has a hidden name.
        {{"fare-network", "-C", "net", "report", "--html", ""}, {"sub/", ".week.html"}},
        {{"fare-network", "-C", "net", "report", "--html", "sub/"}, {"sub/day.html"}},
    };
    for (const row &r : rows) {
        std::string typed;
        for (const std::string &w : r.words) typed += " [" + w + "]";
        EXPECT_EQ(complete(r.words), r.offered) << typed;
    }
    expectNothingRan();
}

TEST_F(Completion, OffersCommandsOptionsAndWordsOnce) {
    ASSERT_EQ(mkdir("net", 0755), 0);
    ASSERT_EQ(network(folder, "-C net init").status, 0);
    writeFile("net/cards.csv", "C1,100\n");
    writeFile("net/.list", "C1,100\n");
    writeFile("net/0012", "0,0,0,5,0");
    ASSERT_EQ(mkdir("net/lists", 0755), 0);
    writeFile("net/lists/cards.csv", "C1,100\n");
    writeFile("outside.csv", "C1,100\n");
    struct row {
        std::vector<std::string> words;
        candidates offered;
    };
    const row rows[] = {
        {{"fare-network", ""},
         {"init",   "name",       "card",   "topup",        "correct",   "maintenance", "reset",  "show",
          "settle", "archive",    "report", "move-archive", "rejoin",    "history",     "check",  "retire",
          "adjust", "open-books", "help",   "-C",           "--archive", "-h",          "--help", "--version"}},
        {{"fare-network", "-C", "net", ""},
         {"init",   "name",       "card",   "topup",        "correct", "maintenance", "reset",    "show",
          "settle", "archive",    "report", "move-archive", "rejoin",  "history",     "check",    "retire",
          "adjust", "open-books", "help",   "--archive",    "-h",      "--help",      "--version"}},
        {{"fare-network", "-C", "net", "rejoin", ""}, {"--copy", "--help"}},
        {{"fare-network", "ma"}, {"maintenance"}},
        {{"fare-network", "help", "to"}, {"topup"}},
        {{"fare-network", "help", "topup", ""}, {}},
        {{"fare-network", "-C", "net", "maintenance", ""}, {"on", "off"}},
        {{"fare-network", "-C", "net", "maintenance", "on", ""}, {"--help"}},
        {{"fare-network", "settle", "--d"}, {"--discard"}},
        // The terminals, each until it is named.
        {{"fare-network", "-C", "net", "reset", ""}, {"5001", "7001", "7002", "7003", "7004", "7005"}},
        {{"fare-network", "reset", "7003", "5001", "7"}, {"7001", "7002", "7004", "7005"}},
        {{"fare-network", "reset", "7003", "-"}, {"--help"}},
        {{"fare-network", "card", "0012", "5", "-"}, {"--help", "--force", "--from"}},
        {{"fare-network", "card", "--force", "0012", "5", "-"}, {"--help", "--from"}},
        // card --from takes a list, a file taken from the network folder: in the folder
        // itself a hidden one only, as card --from refuses any other there.
        {{"fare-network", "-C", "net", "card", "--from", "ca"}, {}},
        {{"fare-network", "-C", "net", "card", "--from", ".l"}, {".list"}},
        {{"fare-network", "-C", "net", "card", "--from", "lists/"}, {"lists/cards.csv"}},
        {{"fare-network", "-C", "net", "card", "--from", "../ou"}, {"../outside.csv"}},
        // init FOLDER: a folder, taken from the network folder.
        {{"fare-network", "-C", "net", "init", "li"}, {"lists/"}},
        {{"fare-network", "init", "-"}, {"--help", "--force", "--name"}},
        {{"fare-network", "init", "--name", ""}, {}},
        {{"fare-network", "retire", "0012", "-"}, {"--help", "--lost", "--to"}},
        {{"fare-network", "retire", "0012", "--to", ""}, {}},
        // history takes one of the network's cards, then its options.
        {{"fare-network", "-C", "net", "history", ""}, {"0012"}},
        {{"fare-network", "history", "0012", "-"}, {"--help", "--from", "--to", "--csv", "--json"}},
        {{"fare-network", "history", "0012", "--from", ""}, {}},
        // adjust --card takes one of the network's cards, and its amount and reason are
        // the operator's to write.
        {{"fare-network", "adjust", "5", "why", "-"}, {"--help", "--card"}},
        {{"fare-network", "-C", "net", "adjust", "--card", "0"}, {"0012"}},
        {{"fare-network", "-C", "net", "adjust", "--card", "0012", ""}, {}},
        // An option is offered until it is given, and nothing is offered for a value that
        // the operator writes; one of a few words is.
        {{"fare-network", "report", "-"}, {"--help", "--from", "--to", "--by", "--csv", "--html", "--networks"}},
        {{"fare-network", "report", "--from", ""}, {}},
        // "[--csv | --html FILE]": --csv takes no value.
        {{"fare-network", "report", "--csv", "-"}, {"--help", "--from", "--to", "--by", "--html", "--networks"}},
        {{"fare-network", "report", "--csv", "--html", "r"}, {}},
        {{"fare-network", "report", "--from", "2026-03-05", "-"},
         {"--help", "--to", "--by", "--csv", "--html", "--networks"}},
        {{"fare-network", "report", "--from", "2026-03-05", "--to", "2026-03-06", "--"},
         {"--help", "--by", "--csv", "--html", "--networks"}},
        {{"fare-network", "report", "--by", ""}, {"day"}},
        {{"fare-network", "report", "--by", "day", "--networks", ""}, {"all", "each"}},
        {{"fare-network", "report", "--by", "day", "--networks", "e"}, {"each"}},
        {{"fare-network", "report", "--by", "day", "-"}, {"--help", "--from", "--to", "--csv", "--html", "--networks"}},
    };
    for (const row &r : rows) {
        std::string typed;
        for (const std::string &w : r.words) typed += " [" + w + "]";
        EXPECT_EQ(complete(r.words), r.offered) << typed;
    }
}
