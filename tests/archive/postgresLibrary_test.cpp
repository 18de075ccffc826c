// fare-network where libpq cannot be used: every command that leaves PostgreSQL alone runs
// as it runs with libpq at hand, and one that needs PostgreSQL ends in one line. The
// loader finds a stand-in libpq.so.5 first through LD_LIBRARY_PATH: a file that is no
// library, or a library that lacks one of the store's functions (partialLibpq.c).
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

// A run of fare-network in dir at a frozen moment, with the loader looking in
// libraryDir first when it is not empty.
runResult network(const std::string &dir, const std::string &libraryDir, const std::string &args) {
    std::string environment = "FARE_TEST_NOW='2026-03-05 14:08:00' ";
    if (!libraryDir.empty()) environment += "LD_LIBRARY_PATH='" + libraryDir + "' ";
    return runShell(dir, environment + FARE_NETWORK_BIN + " " + args);
}

}  // namespace

class PostgresLibrary : public FolderTest {};

TEST_F(PostgresLibrary, CommandsWithoutPostgresRunAsWithLibpq) {
    // The same network twice, one run with libpq at hand and one without, command by
    // command: a card, a trip, show, the SQLite archive, check and the report.
    const std::string with = folder + "/with", without = folder + "/without";
    const std::vector<std::string> commands = {
        "--version", "init",   "card 0012 5000", "topup 0012 1000", "",    "show", "archive", "check",
        "report",    "--help", "maintenance on", "maintenance off", "show"};
    ASSERT_EQ(runShell(folder, "mkdir with without").status, 0);
    for (const std::string &command : commands) {
        if (command.empty()) {  // a trip at the terminal in both folders
            for (const std::string &dir : {with, without}) {
                ASSERT_EQ(runTerminal(dir, "0012 7003\n", "2026-03-05 14:07:10").status, 0);
                ASSERT_EQ(runTerminal(dir, "0012 7005\n", "2026-03-05 14:07:50").status, 0);
            }
            continue;
        }
        runResult expected = network(with, "", command);
        runResult got = network(without, FARE_UNLOADABLE_LIBPQ_DIR, command);
        EXPECT_EQ(expected.status, 0) << command << "\n" << expected.err;
        EXPECT_EQ(got.status, expected.status) << command;
        // Each names its own folder where it names one (init says where it laid out).
        for (std::size_t at = expected.out.find(with); at != std::string::npos;
             at = expected.out.find(with, at + without.size()))
            expected.out.replace(at, with.size(), without);
        EXPECT_EQ(got.out, expected.out) << command;
        EXPECT_EQ(got.err, expected.err) << command;
    }
    EXPECT_NE(readFile("without/.fare-archive.sqlite"), "");
}

TEST_F(PostgresLibrary, PostgresCommandsEndInOneLineAndChangeNothing) {
    ASSERT_EQ(network(folder, "", "init").status, 0);
    ASSERT_EQ(network(folder, "", "card 0012 5000").status, 0);
    ASSERT_EQ(network(folder, "", "archive").status, 0);  // an SQLite archive for copy-archive and move-archive
    const auto before = folderSnapshot(".", true);
    struct library {
        const char *dir;
        const char *why;  // the end of the loader's reason
    };
    for (const library &lib : {library{FARE_UNLOADABLE_LIBPQ_DIR, "/libpq.so.5: file too short"},
                               library{FARE_PARTIAL_LIBPQ_DIR, "/libpq.so.5: undefined symbol: PQtransactionStatus"}}) {
        for (const char *command : {"archive", "report", "report --networks each", "maintenance on", "init --force",
                                    "copy-archive", "move-archive .moved.sqlite"}) {
            runResult r = network(folder, lib.dir, std::string("--archive postgresql:///backoffice ") + command);
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(r.err, std::string("fare-network: the PostgreSQL client library cannot be loaded: ") + lib.dir +
                                 lib.why + " (libpq.so.5)\n")
                << command;
            EXPECT_EQ(folderSnapshot(".", true), before) << command;
        }
    }
}
