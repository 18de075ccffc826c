// fare-network's part of the file seam: its looks at the folder (a file's kind and facts,
// listing, removing, making and entering a folder), the read of a file named from outside
// the network, the replacing of a file that is none of the network's, the look at the
// slots of the commit's log and their repair, and what the log tells a reader that takes
// no lock.
//
// They use std::string and std::vector, and stand in units of their own
// (fileAccessFolder.cpp, fileAccessLogSlots.cpp) that the terminal never takes from the
// library: a program takes a whole unit, and one of these in a unit of the tap would have
// the loader map and link the C++ runtime before every tap. No unit of the terminal
// includes this header (scripts/checkLayers); what both programs call is in
// shared/fileAccess.h.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "shared/fileAccess.h"

// Reads the whole of a file that the operator names from outside the network (a list of
// cards to issue): the path as given, through links, or standard input for nullptr. A
// pipe or FIFO is read to its end; a folder is notRegular. tooLarge when it holds more
// than cap bytes; lastFault names "standard input" for nullptr.
[[nodiscard]] readStatus readNamedInput(const char *path, std::size_t cap, std::string *text);

// What a name is, looked at without following a link (or through it, see lookAt).
enum class fileKind { missing, regular, folder, link, other };
// What the operator's tool looks at in a file: its kind, which file it is (device and
// inode), its size, names and times.
struct fileFacts {
    fileKind kind;
    unsigned long long device, inode;
    long long size;
    unsigned long long links;
    timespec modified, changed;
};
// Looks at a file, through a link when followLink says so. A missing file is no failure
// (kind missing); false, with lastFault, when the file cannot be looked at.
[[nodiscard]] bool lookAt(const char *name, bool followLink, fileFacts *facts);
// The names that a folder holds, without "." and "..", in no particular order; false,
// with lastFault, when it cannot be listed.
[[nodiscard]] bool listFolder(const char *folder, std::vector<std::string> *names);
// Removes a file that is no file of the network (the archive's own); false, with
// lastFault, when it is there and cannot be removed.
bool removeFile(const char *name);
// Whether the system lets this user write to a file.
[[nodiscard]] bool mayWrite(const char *name);
// Makes a new folder (the last level of path; the one above it must stand) and flushes the
// folder above it, so that the new one stays over a power loss; false, with lastFault
// (EEXIST when anything stands there).
[[nodiscard]] bool makeFolder(const std::string &path);
// Makes a folder the one that every relative name is taken from; false, with lastFault.
[[nodiscard]] bool enterFolder(const char *path);
// The absolute path of that folder; false, with lastFault, when it cannot be read.
[[nodiscard]] bool workingFolder(std::string *path);
// Replaces a file that is no file of the network (a page that fare-network writes) with
// the whole of content, outside the commit: writes it to a new hidden file beside it
// (".NAME.new-PID"), flushes that, renames it over path and flushes the folder, so that
// a run stopped at any moment leaves the old file or the new one, never a part. A path
// that names a folder is refused, nothing written. False, with lastFault (the new file
// taken away again), when it cannot be done.
[[nodiscard]] bool replaceWholeFile(const std::string &path, const std::string &content);

// The slots of the commit's log that a commit could not write, in a folder whose log is
// laid out (its state file stands; without it the next commit lays out the whole log):
// each slot's name, and whether it is missing (else it is not a regular file). False,
// with lastFault, when they cannot be looked at.
[[nodiscard]] bool findLogSlotsAmiss(std::vector<std::pair<std::string, bool>> *amiss);
// Lays out again, as the commit lays out its log, the slots that are missing in a folder
// whose log is laid out, and flushes the folder; call it under the lock. *laidOut says how
// many. False, with lastFault, when that cannot be done (a slot that is not a regular
// file among them).
[[nodiscard]] bool layOutMissingLogSlots(int *laidOut);

// Where the folder's commits stand, for a reader that reads the folder without its lock:
// taken under the lock, where no commit is under way. Every commit takes the next number
// and names in its record of the log every file that it writes (a commit never removes a
// file), so that two marks tell which files the commits between them wrote, as long as
// the log still holds their records.
struct commitMark {
    bool laidOut;                      // the folder has a log (its state file stands)
    unsigned long long device, inode;  // the state file's
    unsigned long long last;           // the number of the last commit, 0 before the first
};
// The mark of the folder as it stands; call it under the lock. False, with lastFault,
// when the state file cannot be read or holds no whole state.
[[nodiscard]] bool readCommitMark(commitMark *mark);
// What the log tells of the commits between two marks: listed, their files named;
// beyondLog, when the log no longer holds each of their records (more commits than its
// slots, a log laid out anew, a mark that went back), and the reader reads everything
// again; failed, with lastFault, when a slot cannot be read.
enum class commitsBetween { listed, beyondLog, failed };
// The names of the files that the commits after since, up to now, wrote, each once, in
// no particular order, into *names; call it under the lock, with now just read.
[[nodiscard]] commitsBetween filesCommittedBetween(const commitMark &since, const commitMark &now,
                                                   std::vector<std::string> *names);
