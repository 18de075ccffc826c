/*
 * Turns the text of an strace run into a list of calls, replays them on an in-memory folder, and
 * works out which folders a power cut could leave. Files are entries of one vector, and names map
 * to indexes into it, in one map for the running folder and one for the flushed folder. Calls must
 * be applied in trace order, because descriptors, write offsets and the list of unflushed entry
 * changes build on the calls before. The crash states come from pairing choices of surviving entry
 * changes with choices of surviving file data, collected in a set so that equal folders count
 * once.
 */
#include "diskModel.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "shared/fileAccess.h"
#include "testSupport.h"

namespace {

// Decodes one argument as strace prints it with -xx: a quoted string of \xNN escapes,
// or anything else verbatim.
std::string decodeArgument(const std::string &text) {
    if (text.empty() || text[0] != '"') return text;
    std::string out;
    for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
        // An escape is four characters, so both hex digits, at i + 2 and i + 3, must lie inside
        // the text. Adding 3 here and 1 in the loop header steps over it: \x41 becomes one byte,
        // A.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Each readable line becomes one call, in the order of the log. A line without the expected shape
// fails the test and is skipped, so the rest is still parsed.
std::vector<systemCall> parseTrace(const std::string &log) {
    std::vector<systemCall> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // A process killed by a signal: its last call never returned.
        if (line.find("+++ ") != std::string::npos || line.find("--- ") != std::string::npos) continue;
        // [process id] name(arguments) = result, the result column padded with blanks
        int process = 0;
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            std::size_t end = line.find(' ');
            process = std::stoi(line.substr(0, end));
            line = line.substr(line.find_first_not_of(' ', end));
        }
        std::size_t open = line.find('(');
        // The last " = " is taken, so that one inside the arguments is not mistaken for the start
        // of the result.
        std::size_t equals = line.rfind(" = ");
        // Searching backwards from the blank before the equals sign skips the padding, so in
        // "close(3)     = 0" this finds the parenthesis after the 3.
        std::size_t close = equals == std::string::npos ? equals : line.find_last_not_of(' ', equals);
        if (open == std::string::npos || close == std::string::npos || line[close] != ')') {
            ADD_FAILURE() << "unreadable trace line: " << line;
            continue;
        }
        std::string resultText = line.substr(equals + 3);
        // "= ?": the process was killed in the call, which did nothing.
        long long result = resultText.rfind('?', 0) == 0 ? -1 : std::stoll(resultText);
        // "= -1 EIO (Input/output error)", with " (INJECTED)" when strace made it fail.
        std::string error;
        // For "-1 EIO (Input/output error)" the name starts at 3 and the next blank is at 6, which
        // gives the three letters EIO. A result of "?" also became -1 but leaves error empty, so
        // apply does not take it for a failed flush.
        if (result == -1 && resultText.rfind("-1 ", 0) == 0) {
            std::size_t space = resultText.find(' ', 3);
            error = resultText.substr(3, space == std::string::npos ? space : space - 3);
        }
        systemCall call{process, line.substr(0, open), {}, result, error, {}};
        std::string argText = line.substr(open + 1, close - open - 1);
        // With part of a written string missing, the replayed file content would differ from the
        // real one.
        if (argText.find("\"...") != std::string::npos) ADD_FAILURE() << "string cut short in the trace: " << line;
        std::string current;
        bool quoted = false;
        for (char c : argText) {
            if (c == '"') quoted = !quoted;
            // Only a comma outside quotes ends an argument. Whether it was a string must be noted
            // before decoding, which removes the quotes.
            if (c == ',' && !quoted) {
                if (current[0] == '"') call.names.push_back(decodeArgument(current));
                call.args.push_back(decodeArgument(current));
                current.clear();
                continue;
            }
            if (c == ' ' && !quoted && current.empty()) continue;
            current += c;
        }
        // No comma follows the last argument, so it is stored here. A call without arguments, such
        // as sync(), leaves args empty.
        if (!current.empty()) {
            if (current[0] == '"') call.names.push_back(decodeArgument(current));
            call.args.push_back(decodeArgument(current));
        }
        calls.push_back(call);
    }
    return calls;
}

// The starting folder counts as fully flushed: content and entries are the same in both views. No
// file is ever removed from the vector, so an index stays valid after its name is gone.
fileSystemModel::fileSystemModel(const snapshot &before) {
    for (const auto &[name, text] : before) {
        files.push_back({text, text, false, {}});
        durableEntries[name] = currentEntries[name] = static_cast<int>(files.size()) - 1;
    }
}

// True means that the possible crash folders may differ from before, so a flush counts too,
// although the running folder looks the same after it.
bool fileSystemModel::apply(const systemCall &call) {
    const std::string &n = call.name;
    if (call.result < 0 && (n == "fsync" || n == "fdatasync") && call.error == "EIO") {
        // A failed flush of a file may have made its data durable, whole or torn; one of
        // the folder leaves its entry changes as they were, each kept or lost.
        auto it = descriptors.find(fd(call));
        if (it == descriptors.end() || it->second.file < 0) return false;
        inode &f = files[it->second.file];
        if (!f.unflushed) return false;
        // With "ab" durable and "abcdef" current, the candidates are "abcdef" and "abcd". Content
        // that is already durable or already listed adds no new state. The file stays unflushed,
        // so its data can still be lost as well.
        for (int variant : {0, 2}) {
            std::string data = survivingData(f, variant);
            if (data != f.durable &&
                std::find(f.mayBeDurable.begin(), f.mayBeDurable.end(), data) == f.mayBeDurable.end())
                f.mayBeDurable.push_back(data);
        }
        return true;
    }
    if (call.result < 0) return false;
    // The result of a successful openat is the new descriptor number. Paired with the process id
    // it is the key under which later calls find the file.
    if (n == "openat") return openFile(call.args.at(1), call.args.at(2), {call.process, static_cast<int>(call.result)});
    if (n == "close") {
        // Closing flushes nothing: the file keeps its unflushed mark and its content.
        descriptors.erase(fd(call));
        return false;
    }
    if (n == "write" || n == "pwrite64") {
        auto it = descriptors.find(fd(call));
        if (it == descriptors.end()) return false;  // the console, or a file outside the folder
        if (it->second.file < 0) {
            ADD_FAILURE() << "a write to the folder itself";
            return false;
        }
        files[it->second.file].unflushed = true;
        std::string &data = files[it->second.file].current;
        // A short write stores fewer bytes than it was given, so only as many as the result says
        // are taken.
        std::string written = call.args.at(1).substr(0, static_cast<std::size_t>(call.result));
        // write goes where the descriptor stands and moves it on; pwrite64 says where.
        const bool positioned = n == "pwrite64";
        const std::size_t offset = positioned ? std::stoull(call.args.at(3)) : it->second.offset;
        // A write that starts past the end leaves a gap of zeros: length 3 and offset 5 give two.
        // The replace below then overwrites and extends in one step: "XYZ" at 4 in "abcdef" gives
        // "abcdXYZ".
        if (data.size() < offset) data.resize(offset, '\0');
        data.replace(offset, written.size(), written);
        if (!positioned) it->second.offset += written.size();
        return true;
    }
    if (n == "fallocate") {
        // Space reserved past the end of a file changes none of its content.
        EXPECT_NE(call.args.at(1).find("FALLOC_FL_KEEP_SIZE"), std::string::npos) << "the model knows only "
                                                                                     "FALLOC_FL_KEEP_SIZE";
        return false;
    }
    if (n == "ftruncate") {
        auto it = descriptors.find(fd(call));
        if (it == descriptors.end()) return false;
        // Resizing cuts the tail or adds zeros. The durable content stays as it was, so a power
        // cut can bring the old length back.
        files[it->second.file].current.resize(std::stoull(call.args.at(1)), '\0');
        files[it->second.file].unflushed = true;
        return true;
    }
    if (n == "rename" || n == "renameat" || n == "renameat2") {
        // The variants with "at" put a folder descriptor before each name, which moves the names
        // from arguments 0 and 1 to 1 and 3.
        bool at = n != "rename";
        return renameFile(call.args.at(at ? 1 : 0), call.args.at(at ? 3 : 1));
    }
    if (n == "unlink" || n == "unlinkat") {
        const std::string &name = call.args.at(n == "unlink" ? 0 : 1);
        if (!inFolder(name)) return false;
        // The index is read before the entry goes, because the change must record which file lost
        // its name. The file itself stays in the vector, since the durable entries may still lead
        // to it.
        int file = currentEntries.at(name);
        currentEntries.erase(name);
        changes.push_back({"", name, file});
        return true;
    }
    if (n == "fsync" || n == "fdatasync") {
        auto it = descriptors.find(fd(call));
        if (it == descriptors.end()) return false;
        // The changes are now part of the durable entries and must not be replayed on them again.
        // File data is untouched: a new file flushed only through its folder can still come back
        // empty.
        if (it->second.file < 0) {
            durableEntries = currentEntries;
            changes.clear();
        } else {
            // Current content becomes the durable content, and whatever earlier failed flushes may
            // have left no longer matters.
            files[it->second.file] = {files[it->second.file].current, files[it->second.file].current, false, {}};
        }
        return true;
    }
    if (n == "syncfs" || n == "sync") {
        for (inode &f : files) f = {f.current, f.current, false, {}};
        durableEntries = currentEntries;
        changes.clear();
        return true;
    }
    // Starting a file's writeback makes none of it durable: only its flush does.
    if (n == "sync_file_range") return false;
    // These are accepted only on descriptors that the model does not track. A duplicate, for one,
    // shares its offset with the original, while here each key has its own.
    if (n == "dup" || n == "dup2" || n == "dup3" || n == "writev" || n == "pwritev" || n == "pwritev2") {
        EXPECT_EQ(descriptors.count(fd(call)), 0u) << "the model does not know " << n;
        return false;
    }
    // open, creat, link, symlink, mkdir, rmdir, truncate and the like are not made by
    // these programs; a relative name would be a change that the model cannot follow.
    for (const std::string &name : call.names) EXPECT_FALSE(inFolder(name)) << "the model does not know " << n;
    return false;
}

snapshot fileSystemModel::currentFolder() const {
    snapshot s;
    for (const auto &[name, file] : currentEntries) s[name] = files[file].current;
    return s;
}

// The first pass takes the durable contents as known. The later passes work on copies in which a
// candidate from a failed flush replaces the durable content, so the model itself does not change.
void fileSystemModel::crashStates(std::set<snapshot> *states) const {
    statesWith(files, states);
    // What failed flushes may have made durable: each file on its own, then all at once.
    std::size_t most = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        most = std::max(most, files[f].mayBeDurable.size());
        for (const std::string &content : files[f].mayBeDurable) {
            std::vector<inode> data = files;
            data[f].durable = content;
            statesWith(data, states);
        }
    }
    // A file with fewer candidates than the longest list repeats its last one: with lists of two
    // and one, the second round pairs the second candidate with the only one. Files without
    // candidates keep their durable content.
    for (std::size_t v = 0; v < most; ++v) {
        std::vector<inode> data = files;
        for (inode &f : data)
            if (!f.mayBeDurable.empty()) f.durable = f.mayBeDurable[std::min(v, f.mayBeDurable.size() - 1)];
        statesWith(data, states);
    }
}

// A data choice holds one survivingData variant for each dirty file, in the order of dirty. Six
// dirty files give 4 + 6 * 4 = 28 choices, seven give 4 + 7 = 11.
void fileSystemModel::statesWith(const std::vector<inode> &data, std::set<snapshot> *states) const {
    std::vector<int> dirty;
    for (std::size_t f = 0; f < data.size(); ++f)
        if (data[f].unflushed) dirty.push_back(static_cast<int>(f));
    std::vector<std::vector<int>> dataChoices;
    // The uniform choices must come first, all kept at index 0 and all lost at index 1, because
    // the pairing test below picks them by index.
    for (int v = 0; v < 4; ++v) dataChoices.push_back(std::vector<int>(dirty.size(), v));
    for (std::size_t j = 0; j < dirty.size(); ++j) {
        for (int v = 1; v < (dirty.size() <= 6 ? 4 : 2); ++v) {
            std::vector<int> c(dirty.size(), 0);
            c[j] = v;
            dataChoices.push_back(c);
        }
        if (dirty.size() > 6) continue;
        std::vector<int> c(dirty.size(), 1);
        c[j] = 0;
        dataChoices.push_back(c);
    }
    std::vector<std::vector<bool>> entryChoices = changeChoices();
    // Few changes are tried in every pairing; many are paired only with the uniform
    // choices of the other kind.
    bool everyPairing = changes.size() <= 6 && dirty.size() <= 6;
    // Different choices of changes can lead to the same entries, and the set keeps each result
    // once.
    std::set<std::map<std::string, int>> folders;
    for (const std::vector<bool> &kept : entryChoices) folders.insert(entriesKeeping(kept));
    std::set<std::map<std::string, int>> uniform = {entriesKeeping(std::vector<bool>(changes.size(), false)),
                                                    entriesKeeping(std::vector<bool>(changes.size(), true))};
    for (const auto &entries : folders)
        for (std::size_t d = 0; d < dataChoices.size(); ++d) {
            // With many changes or files, a folder that keeps only some of its changes meets just
            // the first two data choices. The two uniform folders still meet them all.
            if (!everyPairing && d >= 2 && uniform.count(entries) == 0) continue;
            const std::vector<int> &choice = dataChoices[d];
            snapshot state;
            for (const auto &[name, file] : entries) {
                // A file that is not dirty has equal current and durable content, so variant 0 is
                // right for it.
                int variant = 0;
                for (std::size_t j = 0; j < dirty.size(); ++j)
                    if (dirty[j] == file) variant = choice[j];
                state[name] = survivingData(data[file], variant);
            }
            states->insert(state);
        }
}

// The durable length counts as kept only when the current content still begins with it. From "ab"
// to "abcdef", the variants are "abcdef", "ab", "abcd" and "ab" with four zeros. From "ab" to
// "xbcd" nothing is kept, so variant 2 gives "xb" and variant 3 four zeros.
std::string fileSystemModel::survivingData(const inode &f, int variant) {
    std::size_t kept = f.current.compare(0, f.durable.size(), f.durable) == 0 ? f.durable.size() : 0;
    std::size_t added = f.current.size() - kept;
    switch (variant) {
        case 0: return f.current;
        case 1: return f.durable;
        case 2: return f.current.substr(0, kept + added / 2);
        default: return f.current.substr(0, kept) + std::string(added, '\0');
    }
}

bool fileSystemModel::openFile(const std::string &name, const std::string &flags, descriptorKey result) {
    if (name == ".") {
        descriptors[result] = {-1, 0};
        return false;
    }
    // A file outside the folder gets no descriptor entry, which is how later writes and flushes on
    // it are recognised and ignored.
    if (!inFolder(name)) return false;
    // Appending writes go to the end of the file, not to the offset that the model keeps.
    EXPECT_EQ(flags.find("O_APPEND"), std::string::npos) << "the model does not know O_APPEND";
    auto it = currentEntries.find(name);
    bool changed = false;
    if (it == currentEntries.end()) {
        // The open succeeded, so a name unknown to the model must have been created by it;
        // otherwise model and run have drifted apart.
        EXPECT_NE(flags.find("O_CREAT"), std::string::npos) << name;
        // An empty new file has no data to lose. Only its entry is at risk, and that is recorded
        // as a change.
        files.push_back({"", "", false, {}});
        int file = static_cast<int>(files.size()) - 1;
        it = currentEntries.emplace(name, file).first;
        changes.push_back({name, "", file});
        changed = true;
    } else if (flags.find("O_TRUNC") != std::string::npos) {
        // Only the current content is emptied, so the old content can still return after a power
        // cut.
        files[it->second].current.clear();
        files[it->second].unflushed = true;
        changed = true;
    }
    // Each open starts at offset 0, and a descriptor number used again replaces what it stood for.
    descriptors[result] = {it->second, 0};
    return changed;
}

// A file already under the new name loses that entry but stays in the vector, so it reappears in
// the states where this rename is lost. A name the model does not hold makes at() throw.
bool fileSystemModel::renameFile(const std::string &from, const std::string &to) {
    if (!inFolder(from) || !inFolder(to)) return false;
    int file = currentEntries.at(from);
    currentEntries.erase(from);
    currentEntries[to] = file;
    changes.push_back({to, from, file});
    return true;
}

// Replays the kept changes in order on the durable entries. A rename binds its new name even when
// the creation of the old one was lost: with a.tmp's creation dropped and its rename to a kept,
// only a appears.
std::map<std::string, int> fileSystemModel::entriesKeeping(const std::vector<bool> &kept) const {
    std::map<std::string, int> entries = durableEntries;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!kept[i]) continue;
        const entryChange &c = changes[i];
        auto old = entries.find(c.unbound);
        // The name is removed only while it leads to the same file. If a rename of file 1 over a
        // was lost and the later unlink of a is kept, a still leads to the older file and stays.
        if (!c.unbound.empty() && old != entries.end() && old->second == c.file) entries.erase(old);
        if (!c.bound.empty()) entries[c.bound] = c.file;
    }
    return entries;
}

// With two changes the masks run from 0 to 3, and mask 2 keeps only the second. With none there is
// one empty choice, so the durable folder is still tried. Seven changes give 8 prefixes and 7
// choices with one left out, 15 instead of 128.
std::vector<std::vector<bool>> fileSystemModel::changeChoices() const {
    std::size_t k = changes.size();
    std::vector<std::vector<bool>> choices;
    if (k <= 6) {
        for (unsigned mask = 0; mask < (1u << k); ++mask) {
            std::vector<bool> kept(k);
            for (std::size_t i = 0; i < k; ++i) kept[i] = (mask >> i & 1u) != 0;
            choices.push_back(kept);
        }
        return choices;
    }
    for (std::size_t i = 0; i <= k; ++i) {
        std::vector<bool> prefix(k, false);
        for (std::size_t j = 0; j < i; ++j) prefix[j] = true;
        choices.push_back(prefix);
    }
    for (std::size_t i = 0; i < k; ++i) {
        std::vector<bool> allButOne(k, true);
        allButOne[i] = false;
        choices.push_back(allButOne);
    }
    return choices;
}

std::string describe(const snapshot &s) {
    std::string text;
    for (const auto &[name, content] : s) {
        text += "  " + name + ": \"";
        // A slot of the log is long: its record is at its start.
        std::string shown = content.size() > 400 ? content.substr(0, 400) + "..." : content;
        // Zeros and line breaks are spelled out, so zeroed data is visible and each file stays on
        // one line.
        for (char c : shown)
            text += (c == '\0') ? std::string("\\0") : (c == '\n' ? std::string("\\n") : std::string(1, c));
        text += "\"\n";
    }
    return text;
}

// The snapshot is taken by value, so the caller's own copy keeps its hidden files.
snapshot withoutHiddenFiles(snapshot s) {
    std::erase_if(s, [](const auto &file) { return file.first[0] == '.' && !file.first.starts_with(".card-taps-"); });
    return s;
}

snapshot withoutLog(snapshot s) {
    std::erase_if(s, [](const auto &file) { return isCommitLogFileName(file.first.c_str()); });
    return s;
}
