// The operator's tool's looks at the folder through the seam: the looks at a file, listing,
// removing and entering a folder, the read of a file named from outside the network, and
// the replacing of a file that is none of the network's (a report's page).
// They stand in a unit of their own, apart from the primitives that a tap uses: the folder
// listing, the working folder's path and the file read are std::string and std::vector,
// and a program takes a whole unit from a static library, so the terminal, which uses
// none of them, would otherwise need the C++ library's runtime, which the loader then
// maps and links at every tap.
#include "shared/fileAccessFolder.h"
#include "shared/fileAccessInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace fileAccessInternal;

readStatus readNamedInput(const char *path, std::size_t cap, std::string *text) {
    const char *shown = path != nullptr ? path : "standard input";
    text->clear();
    int fd = path != nullptr ? open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC) : 0;
    if (fd < 0) {
        const int error = errno;
        noteFault(error, shown);
        return error == ENOENT ? readStatus::missing : readStatus::failed;
    }
    readStatus status = readStatus::ok;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        noteFault(errno, shown);
        status = readStatus::failed;
    } else if (S_ISDIR(st.st_mode)) {
        noteFault(0, shown);
        status = readStatus::notRegular;
    }
    static char chunk[65536];
    while (status == readStatus::ok) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            noteFault(errno, shown);
            status = readStatus::failed;
        } else if (got == 0) {
            break;
        } else if (text->size() + static_cast<std::size_t>(got) > cap) {
            noteFault(EFBIG, shown);
            status = readStatus::tooLarge;
        } else {
            text->append(chunk, static_cast<std::size_t>(got));
        }
    }
    if (path != nullptr) close(fd);
    return status;
}

bool lookAt(const char *name, bool followLink, fileFacts *facts) {
    struct stat st {};
    *facts = fileFacts{};
    if ((followLink ? stat(name, &st) : lstat(name, &st)) != 0) {
        if (errno == ENOENT) {
            facts->kind = fileKind::missing;
            return true;
        }
        noteFault(errno, name);
        return false;
    }
    facts->kind = S_ISREG(st.st_mode)   ? fileKind::regular
                  : S_ISDIR(st.st_mode) ? fileKind::folder
                  : S_ISLNK(st.st_mode) ? fileKind::link
                                        : fileKind::other;
    facts->device = st.st_dev;
    facts->inode = st.st_ino;
    facts->size = st.st_size;
    facts->links = st.st_nlink;
    facts->modified = st.st_mtim;
    facts->changed = st.st_ctim;
    return true;
}

bool listFolder(const char *folder, std::vector<std::string> *names) {
    names->clear();
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        noteFault(errno, folder);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    int error = errno;
    closedir(dir);
    if (error != 0) {
        noteFault(error, folder);
        return false;
    }
    return true;
}

bool removeFile(const char *name) {
    if (unlink(name) == 0 || errno == ENOENT) return true;
    noteFault(errno, name);
    return false;
}

bool mayWrite(const char *name) { return access(name, W_OK) == 0; }

bool makeFolder(const std::string &path) {
    if (mkdir(path.c_str(), 0777) != 0) return noteFault(errno, path.c_str()), false;
    std::string above = path;
    while (above.size() > 1 && above.back() == '/') above.pop_back();
    const std::size_t slash = above.rfind('/');
    above = slash == std::string::npos ? "." : (slash == 0 ? "/" : above.substr(0, slash));
    int dir = open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return noteFault(errno, above.c_str()), false;
    const bool ok = fsync(dir) == 0;
    if (!ok) noteFault(errno, above.c_str());
    close(dir);
    return ok;
}

bool enterFolder(const char *path) {
    if (chdir(path) == 0) return true;
    noteFault(errno, path);
    return false;
}

bool workingFolder(std::string *path) {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) {
        noteFault(errno, ".");
        return false;
    }
    *path = here;
    return true;
}

bool replaceWholeFile(const std::string &path, const std::string &content) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return noteFault(EISDIR, path.c_str()), false;
    std::string fresh = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    fresh += '.';
    fresh += name;
    fresh += ".new-";
    fresh += std::to_string(getpid());
    // A new file left by a run that was killed, under this run's number, is its own.
    if (unlink(fresh.c_str()) != 0 && errno != ENOENT) return noteFault(errno, fresh.c_str()), false;
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return noteFault(errno, fresh.c_str()), false;
    bool ok = writeAll(fd, content.data(), content.size()) && fdatasync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    const char *failed = fresh.c_str();
    if (ok && rename(fresh.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
        failed = path.c_str();
    }
    if (!ok) {
        unlink(fresh.c_str());
        noteFault(error, failed);
        return false;
    }
    // The rename is made; flushing the folder keeps it over a power loss.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return noteFault(errno, folder.c_str()), false;
    ok = fsync(dir) == 0;
    if (!ok) noteFault(errno, folder.c_str());
    close(dir);
    return ok;
}
