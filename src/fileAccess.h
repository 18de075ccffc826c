// The one place through which the terminal reads and writes the files of its folder.
//
// Reads go straight to the file. Writes are staged in memory during a run and
// committed together at its end, so that the files a tap changes change all together
// or not at all. Runs take the folder lock before they read anything.
#pragma once

#include <cstddef>

enum class readStatus { ok, missing, failed, tooLarge };

// Reads a whole file into buf. tooLarge when it holds more than cap bytes.
[[nodiscard]] readStatus readWholeFile(const char *name, char *buf, std::size_t cap, std::size_t *len);
// Reads at most cap bytes from the start of a file; a longer file is still ok.
[[nodiscard]] readStatus readFilePrefix(const char *name, char *buf, std::size_t cap, std::size_t *len);

// Stages the whole new content of a file. Staging a file again replaces its content.
void stageFile(const char *name, const char *data, std::size_t len);
// Forgets every staged file.
void dropStagedFiles();
// Number of files staged and not yet committed.
[[nodiscard]] int stagedFileCount();
// The content staged for a file, or nullptr; *len receives its length.
[[nodiscard]] const char *stagedContent(const char *name, std::size_t *len);

// Writes every staged file so that all of them change or none does. Returns nullptr on
// success, else the name of the file that could not be written; the folder is then as
// it was before.
[[nodiscard]] const char *commitStagedFiles();

// Takes the folder's exclusive lock, held until the process ends, then completes or
// discards a commit that an earlier run left unfinished. Returns false when the folder
// cannot be locked or that commit cannot be settled.
[[nodiscard]] bool lockFolder();
// Completes or discards an unfinished commit; lockFolder calls it. Returns false when
// it could not, so that nothing is read from a folder in between two states.
[[nodiscard]] bool recoverFolder();
