// Fixtures shared by the tests: a fresh folder per test, the process-wide state reset,
// small file helpers, and running the built terminal as a whole process.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Runs each test in an empty temporary folder with all process-wide state at zero.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string folder;

private:
    std::string previous;
};

// A folder's files by name, each with its content, as folderSnapshot reads them.
using snapshot = std::map<std::string, std::string>;

void resetProcessState();
// How the terminal's main would end the run after what the test ran: its status and the
// line it writes on standard error, "<status> fare-terminal: <what> (<where>)"; "" while
// the run goes on.
[[nodiscard]] std::string failureOfRun();
void writeFile(const std::string &name, const std::string &content);
[[nodiscard]] std::string readFile(const std::string &name);
[[nodiscard]] bool fileExists(const std::string &name);
// Every file of a folder with its content, hidden ones included. Only regular files are
// read; a link, FIFO or other special file is shown by what it is, and a folder by its
// files. Files that nobody may write are marked read-only. The commit's log (its slots
// and its state) changes with every commit whatever was committed, so it is left out
// unless withLog.
[[nodiscard]] snapshot folderSnapshot(const std::string &dir = ".", bool withLog = false);

// The files of a network as layOutNetwork writes them: the six terminal info files at
// counter 0 and the enable file holding 0.
[[nodiscard]] snapshot laidOutNetwork();
// Lays out a network in the current folder: the six terminal info files at counter 0
// and the enable file holding 0.
void layOutNetwork();
// The laid-out network after one boarding: card 0012 boarded at 7003 on 03-05 14:07:10,
// charged 1050 of its 5000 in the metro mode ledger and 7003's, whose counter is at 1.
[[nodiscard]] snapshot networkWithACardAboard();
// Takes the mark of books opened out of dir's .network, as a network laid out before the
// mark existed holds it: open-books then opens its books.
void forgetBooksOpened(const std::string &dir = ".");
// Takes the record of what the archive runs stored (the line archived) out of dir's
// .network, as a network from before the record holds it: nothing then stops its record
// of card changes from giving numbers again that the archive holds.
void forgetArchivedRecord(const std::string &dir = ".");
// The state file .network of the network of this identity (32 hex digits) whose ledgers
// no reset has emptied yet, its books opened as init opens them.
[[nodiscard]] std::string networkStateText(const std::string &identity);
// Lays out a new temporary folder holding content: in memory where the machine has a file
// system there, as the thousands of folders of the power-cut tests need.
[[nodiscard]] std::string freshFolder(const snapshot &content);

// The rows of one SQL statement on an SQLite archive, a line each with its columns joined
// by '|' and NULL for a NULL; "" when there is no such file, and "error: " and SQLite's
// message when it cannot be opened or the statement fails. It opens the archive for
// writing, which rolls back what a killed run left, as the next run would.
[[nodiscard]] std::string sqliteRows(const std::string &path, const std::string &sql);
// Runs SQL on an SQLite database as another program would.
void changeSqlite(const std::string &path, const std::string &sql);

// The SQL that sets an SQLite archive of this version back to version 7, as an earlier
// fare-network wrote it: no totals of its ledger records.
#define SQLITE_TO_VERSION_7 "DROP TABLE tap_total; DROP TABLE tap_total_kept; PRAGMA user_version = 7; "
constexpr const char *SQLITE_ARCHIVE_TO_VERSION_7 = SQLITE_TO_VERSION_7;
// The same back to version 6: no name of its network either.
#define SQLITE_TO_VERSION_6 SQLITE_TO_VERSION_7 "ALTER TABLE network DROP COLUMN name; PRAGMA user_version = 6; "
constexpr const char *SQLITE_ARCHIVE_TO_VERSION_6 = SQLITE_TO_VERSION_6;
// The same back to version 5: no card taps, and no card of an adjustment of one card's
// books either.
constexpr const char *SQLITE_ARCHIVE_TO_VERSION_5 = SQLITE_TO_VERSION_6
    "DROP TABLE card_tap; ALTER TABLE card_change DROP COLUMN adjusted_card; PRAGMA user_version = 5; ";
// The same back to version 4: no place to mark a move of the books out of it either.
constexpr const char *SQLITE_ARCHIVE_TO_VERSION_4 = SQLITE_TO_VERSION_6
    "DROP TABLE card_tap; ALTER TABLE card_change DROP COLUMN adjusted_card; DROP TABLE books_moved; PRAGMA "
    "user_version = 4; ";
// The same back to version 3: its card changes not yet numbered apart by their reuse either.
constexpr const char *SQLITE_ARCHIVE_TO_VERSION_3 = SQLITE_TO_VERSION_6
    "DROP TABLE card_tap; ALTER TABLE card_change DROP COLUMN adjusted_card; DROP TABLE books_moved; DROP INDEX "
    "card_change_line_sequence; ALTER TABLE card_change_line "
    "DROP COLUMN reuse; "
    "CREATE INDEX card_change_line_sequence ON card_change_line (sequence); PRAGMA user_version = 3; ";

// The SQL that sets a PostgreSQL archive of this version back to version 6, as an earlier
// fare-network laid it out: no totals of its ledger records.
#define POSTGRES_TO_VERSION_6 \
    "DROP TABLE fare.tap_total, fare.tap_total_kept; UPDATE fare.archive_schema SET version = 6; "
constexpr const char *POSTGRES_ARCHIVE_TO_VERSION_6 = POSTGRES_TO_VERSION_6;

// The SQL that lays an SQLite archive's totals out again from its records, as the archive
// runs would have kept them for records planted by hand.
constexpr const char *SQLITE_TOTALS_FROM_RECORDS =
    "DELETE FROM tap_total; INSERT INTO tap_total SELECT r.tapped_at IS NOT NULL, coalesce(substr(r.tapped_at, 1, "
    "10), ''), coalesce(CAST(substr(r.tapped_at, 12, 2) AS INTEGER), 0), ledger, generation, count(*), "
    "sum(r.payment), min(record_no), max(record_no), count(t.terminal) FROM ledger_record r LEFT JOIN card_tap t "
    "USING (ledger, generation, record_no) GROUP BY 1, 2, 3, 4, 5; ";
// The same for a PostgreSQL archive: its totals laid out again from its records.
constexpr const char *POSTGRES_TOTALS_FROM_RECORDS =
    "DELETE FROM fare.tap_total; INSERT INTO fare.tap_total SELECT network, r.tapped_at IS NOT NULL, "
    "coalesce(r.tapped_at::date, 'epoch'::date), coalesce(extract(hour FROM r.tapped_at)::integer, 0), ledger, "
    "generation, count(*), sum(r.payment), min(record_no), max(record_no), count(t.terminal) FROM "
    "fare.ledger_record r LEFT JOIN fare.card_tap t USING (network, ledger, generation, record_no) GROUP BY 1, 2, "
    "3, 4, 5, 6; ";

struct runResult {
    int status;
    std::string out;
    std::string err;
};

// A command line and the message that refuses it.
struct refusal {
    const char *args;
    const char *message;
};

// Runs the fare-terminal binary in dir with the given console input. moment, when not
// empty, is the frozen local time "YYYY-MM-DD hh:mm:ss" the run sees. wrapper, when not
// empty, is a tracer's command line (strace and its options) that the terminal runs under,
// with the sanitizer's settings for a traced run (injection.h).
runResult runTerminal(const std::string &dir, const std::string &input, const std::string &moment = "",
                      const std::string &wrapper = "");
// Runs the terminal as it is shipped, with no test hooks, at a moment set by libfaketime.
runResult runShippedTerminal(const std::string &dir, const std::string &input, const std::string &moment,
                             const std::string &environment);
// Runs any command line through /bin/sh in dir.
runResult runShell(const std::string &dir, const std::string &command, const std::string &input = "");
// The settings that freeze a run's local time at moment ("YYYY-MM-DD hh:mm:ss"), each
// followed by a space: the test clock's (the programs that the tests run have the test hooks).
[[nodiscard]] std::string frozenClock(const std::string &moment);
// fare-network in dir with these arguments, at the time it is.
runResult network(const std::string &dir, const std::string &args);
// fare-network in dir with these arguments at a frozen local time, as runTerminal freezes
// the terminal's ("YYYY-MM-DD hh:mm:ss").
runResult networkAt(const std::string &dir, const std::string &moment, const std::string &args);

// Every run of a child is killed after this long: a run that hangs fails its test.
constexpr int CHILD_TIME_LIMIT_SECONDS = 20;

// fare-network in dir with these arguments, its standard output a pipe whose reader has
// gone before the run begins. The status is the shell's (128 + the signal for a run that
// a signal ended); *signal receives that signal, or 0 when the run exited.
runResult networkIntoClosedPipe(const std::string &dir, const std::vector<std::string> &args, int *signal);

// A process that holds the folder lock of dir, taken through fileAccess as every run
// takes it, under the program name given (as the system shows it to others, at most 15
// bytes). With handedOn, the process that took it hands its lock to a child and ends, so
// that the system no longer knows a holder by the pid it records.
struct heldLock {
    pid_t pid;    // the process that holds the lock now
    pid_t taker;  // the process that took it
    int release;  // closing it lets the holder go
    int gone;     // ends once the holder has let the lock go
};
heldLock holdFolderLock(const std::string &dir, const char *program, bool handedOn = false);
void releaseFolderLock(heldLock &held);

// A run of the terminal whose console the test drives through pipes: it gives the input
// piece by piece and may close the console while the run goes on.
struct liveRun {
    pid_t pid;
    int in;   // write end of the terminal's standard input
    int out;  // read end of its standard output
    std::string errFile;
};
liveRun startTerminal(const std::string &dir, const std::string &moment = "");
void sendInput(liveRun &run, const std::string &text);
// Reads count bytes of the terminal's output, or less when it ends first.
[[nodiscard]] std::string readOutput(liveRun &run, std::size_t count);
// Closes the console's reading end: the terminal's later writes fail.
void closeOutput(liveRun &run);
// Closes what is still open, waits for the run and returns its status, the output not
// read yet and standard error.
runResult finishRun(liveRun &run);

// A fare-network run that stops at a point of its own (FARE_TEST_PAUSE: the point is the
// command's name, the first of args: move-archive once its unlocked copy is made, archive
// before its archive commits, check once it has read the folder and the archive, show once
// it has read the card files) until it is let go: what runs meanwhile runs between those
// steps. Its output goes to a file beside dir.
struct pausedRun {
    pid_t pid = -1;
    int in = -1, err = -1;
    std::string outFile;
};
// moment, when not empty, freezes the run's clock as networkAt does; environment, when not
// empty, is put before the command (settings, each followed by a space).
pausedRun startPaused(const std::string &dir, const std::string &moment, const std::string &args,
                      const std::string &environment = "");
// Reads the paused run's standard error up to its line that says it waits.
std::string untilPaused(pausedRun &run);
// Lets the run go on (it passes any later pause without waiting) and waits for it.
runResult letGo(pausedRun &run);

// The console text of a run up to and including both prompts.
inline const char *DIALOGUE =
    "***Please,Input CardNumber And TerminalNumber For Execution***\nCardNumber: TerminalNumber: ";
