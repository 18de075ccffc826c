// The one place through which the terminal and the operator's tool read and write the
// files of the network folder: the part that both programs may call.
//
// Reads go straight to the file. Writes are staged in memory during a run and
// committed together at its end, so that the files a tap changes change all together
// or not at all. Runs take the folder lock before they read anything.
//
// Everything declared here stands in a unit of the seam that uses no std::string,
// std::vector or exception, so that the terminal, which includes only this header, needs
// no C++ runtime (tests/linkedLibraries). fare-network's looks at the folder, which use
// them, stand in shared/fileAccessFolder.h; no unit of the terminal includes it
// (scripts/checkLayers).
//
// This module only reports: every call says what went wrong (a status, and the system
// error and file in lastFault); the stages above decide whether to refuse the run.
#pragma once

#include <cstddef>

// Largest content a staged file can hold: a full ledger of MAX_LENGTH records of at
// most 60 bytes each fits well within it.
constexpr std::size_t STAGED_TEXT_CAP = 8192;
// Longest name of a file that a commit may replace.
constexpr std::size_t FILE_NAME_CAP = 64;
// A tap changes four files; init --force, which lays a network out anew, changes sixteen.
constexpr int MAX_STAGED = 16;
// Most files that an unfinished commit can name for the operator.
constexpr int UNFINISHED_LIST_CAP = 2 * MAX_STAGED;
// How long a run waits for another run's folder lock before it gives up.
constexpr int LOCK_WAIT_MILLISECONDS = 5000;

// What the last failing call of this module met: the system error (errno) and the
// file it was working on. error is 0 when the failure was not a system error (a file
// of the wrong type, a damaged commit record).
struct fileFault {
    int error;
    char file[FILE_NAME_CAP];
};
extern fileFault lastFault;

// notRegular: the name is a FIFO, device, socket, folder or symbolic link. Such a file
// is never opened in a way that could block, and never followed.
enum class readStatus { ok, missing, failed, tooLarge, notRegular };

// Reads a whole file into buf. tooLarge when it holds more than cap bytes.
[[nodiscard]] readStatus readWholeFile(const char *name, char *buf, std::size_t cap, std::size_t *len);
// Reads at most cap bytes from the start of a file; a longer file is still ok.
[[nodiscard]] readStatus readFilePrefix(const char *name, char *buf, std::size_t cap, std::size_t *len);
// From now until this run's next commit, or until the folder lock is released, every file
// that the reads above open is held open (for writing too, where the system lets this run
// write it), with what the read saw of it, and so is the note that a name was missing:
// the commit that replaces such a file then looks neither at it nor into it again, and a
// second read of it reads through the descriptor held. Call it under the folder lock, which
// keeps what was read as it was until the commit; at most MAX_STAGED files are held.
void holdFilesRead();
// Whether a file exists in any form (a dangling link included), without following it.
[[nodiscard]] bool fileIsPresent(const char *name);
// Whether a file is known by more than one name (a hard link); of a held file, as its
// read found it.
[[nodiscard]] bool fileHasOtherNames(const char *name);

// Stages the whole new content of a file. Staging a file again replaces its content.
// Returns false, staging nothing, when the name or the content is too long or too many
// files are staged already.
[[nodiscard]] bool stageFile(const char *name, const char *data, std::size_t len);
// Forgets every staged file.
void dropStagedFiles();
// Number of files staged and not yet committed.
[[nodiscard]] int stagedFileCount();
// The content staged for a file, or nullptr; *len receives its length.
[[nodiscard]] const char *stagedContent(const char *name, std::size_t *len);

// Writes every staged file so that all of them change or none does. Returns nullptr on
// success, else the name of the file that could not be written (lastFault says why);
// the folder's files are then as they were before. The first commit in a folder lays out
// the commit's log there (hidden files, see isCommitFileName). Every file to be replaced must be missing or a
// regular file that this user may write: that is checked before anything is written.
// A file whose permission bits grant writing to nobody is read-only, for the superuser
// too.
[[nodiscard]] const char *commitStagedFiles();

// ok: the lock is held and the folder is settled. busy: another run held the lock for
// LOCK_WAIT_MILLISECONDS. failed: the folder cannot be opened or locked.
// damagedCommit: a file of the commit (a slot of its log, its state, a new file, or an
// earlier release's record or pending file) is not one this system writes: a file that
// is not a regular file, a whole record that is malformed, or a target that fails the
// name rule (torn records are not damage: they are discarded); nothing was written or
// removed, and lastFault names the file. unfinishedCommit: a valid commit could not be
// completed (lastFault names the cause and the file); when one of its files cannot be
// written, none has been.
enum class lockStatus { ok, busy, failed, damagedCommit, unfinishedCommit };

// Says whether a commit may replace the file of that name. The stages give the rule:
// the names of the network's own files and of cards.
using targetNameRule = bool (*)(const char *name);

// Takes the folder's exclusive lock, waiting at most LOCK_WAIT_MILLISECONDS, then
// completes or discards a commit that an earlier run left unfinished. Every target
// that a commit record names must pass rule.
[[nodiscard]] lockStatus lockFolder(targetNameRule rule);
// Takes the lock as lockFolder does but leaves an unfinished commit as it is, so that
// the operator can look at it.
[[nodiscard]] lockStatus lockFolderAsIs();
// Who holds the folder lock, as far as the system can tell: the process and its program
// name as the system keeps it, which that process may have set to any bytes (escape it
// before it is shown).
struct lockHolder {
    int pid;
    char program[32];
};
// After lockFolder found the folder busy: looks for the process that holds its lock
// (Linux's /proc/locks, then /proc/PID/comm). False when the system cannot tell (no
// /proc, a holder in another pid namespace, or one that has ended meanwhile).
[[nodiscard]] bool findLockHolder(lockHolder *holder);
// Releases the folder lock (it is also released when the process ends).
void unlockFolder();
// Completes or discards an unfinished commit; lockFolder calls it under the lock.
[[nodiscard]] lockStatus recoverFolder(targetNameRule rule);

// Whether a name is one of the hidden files of the folder's commit: its log, its state,
// the new files it puts in place, and the record and pending files of earlier releases.
// None of them can be a card number, since they begin with a dot.
[[nodiscard]] bool isCommitFileName(const char *name);
// Whether a name is one of the files of the commit's log, which stay in the folder: its
// slots and its state.
[[nodiscard]] bool isCommitLogFileName(const char *name);

// What an unfinished commit left in the folder, for the operator.
struct unfinishedCommitInfo {
    bool present;  // a commit record or pending files are there
    bool damaged;  // the record is torn or not one this system writes, or a pending file is not a regular file
    int targetCount;
    char targets[UNFINISHED_LIST_CAP][FILE_NAME_CAP];  // the files the record would replace
    int pendingCount;
    char pending[UNFINISHED_LIST_CAP][FILE_NAME_CAP];  // the hidden files holding new content
    // The commit passed its commit point: the tap has happened, and the terminal may
    // have shown it as made.
    bool pastCommitPoint;
    // Some file of the commit already holds its new content, so that discarding the
    // commit would leave the tap half made; writtenFile names the first such file.
    bool partlyWritten;
    char writtenFile[FILE_NAME_CAP];
};
// Describes the folder's unfinished commit; call it under lockFolderAsIs. With a rule,
// a record naming a target that fails it is described as damaged, as lockFolder would
// judge it.
[[nodiscard]] bool describeUnfinishedCommit(unfinishedCommitInfo *info, targetNameRule rule = nullptr);
// Drops an unfinished commit, so that none of its files changes: removes the commit
// record and every pending file; call it under lockFolderAsIs. Refused (false, with
// lastFault.error 0 and the file) when a file of the commit already holds its new
// content (partlyWritten above); false too when something could not be removed or
// flushed (lastFault says which).
[[nodiscard]] bool discardUnfinishedCommit();
