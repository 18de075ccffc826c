// Fuzzes the --archive location: a path as SQLite would open it (resolveAsSqliteOpens and
// the SQLite store's checks of its location) and a PostgreSQL URI as messages show it
// (uriShown). A resolved path is absolute, with no empty, "." or ".." component; a URI
// is always shown as a PostgreSQL URI (built from what libpq parses of it), and never holds
// a password as ":PASSWORD@" in its authority or as a password or sslpassword parameter; a location
// that names a file of settings (passfile, servicefile) is never given a place. The paths are resolved in a
// scratch folder of the target's own, with a sub-folder, a link to it and a file, and are only looked at; libFuzzer's
// own files stay in the folder it was started in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/archiveStore.h"
#include "archive/postgresStore.h"
#include "archive/sqliteStore.h"

namespace {

std::filesystem::path scratch, started;

// The authority of a URI as uriShown reads it, and where its parameters begin.
std::string authorityOf(const std::string &uri, std::string *query) {
    std::size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return *query = "", "";
    std::size_t start = scheme + 3;
    std::size_t end = uri.find_first_of("/?", start);
    if (end == std::string::npos) end = uri.size();
    std::size_t mark = uri.find('?', end);
    *query = mark == std::string::npos ? "" : uri.substr(mark + 1);
    return uri.substr(start, end - start);
}

// Whether a URI gives a password in one of the ways that uriShown leaves out.
bool givesPassword(const std::string &uri) {
    std::string query;
    std::string authority = authorityOf(uri, &query);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.find(':') < at) return true;
    for (std::size_t from = 0; from <= query.size();) {
        std::size_t amp = query.find('&', from);
        if (amp == std::string::npos) amp = query.size();
        std::string key = query.substr(from, amp - from);
        key = key.substr(0, key.find('='));
        if (key == "password" || key == "sslpassword") return true;
        from = amp + 1;
    }
    return false;
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::current_path(started, ignored);
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/archiveLocation_fuzz.XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    scratch = name;
    std::filesystem::create_directory(scratch / "sub");
    std::filesystem::create_directory_symlink("sub", scratch / "linked");
    std::filesystem::create_directory(scratch / "sub" / "deeper");
    std::FILE *file = std::fopen((scratch / "0012").c_str(), "w");
    if (file == nullptr) std::abort();
    std::fclose(file);
    started = std::filesystem::current_path();
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A location comes from the command line, which holds no NUL byte.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));

    std::filesystem::current_path(scratch);
    std::string resolved;
    if (resolveAsSqliteOpens(text, &resolved) == nullptr) {
        if (resolved.empty() || resolved[0] != '/') std::abort();
        if (resolved != "/") {
            for (std::size_t start = 1; start <= resolved.size();) {
                std::size_t end = resolved.find('/', start);
                if (end == std::string::npos) end = resolved.size();
                std::string part = resolved.substr(start, end - start);
                if (part.empty() || part == "." || part == "..") std::abort();
                start = end + 1;
            }
        }
    }
    if (!isPostgresUri(text)) {
        try {
            makeSqliteStore(text)->checkLocation();
        } catch (const archiveFailure &) {
        }
    }
    std::filesystem::current_path(started);

    const bool postgres = isPostgresUri(text);
    if (postgres != (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0)) std::abort();
    const std::string shown = uriShown(text);
    if (givesPassword(shown)) std::abort();
    // A location is shown only as libpq parses it: always as a PostgreSQL URI.
    if (shown.rfind("postgresql://", 0) != 0) std::abort();
    if (postgres) {
        const bool namesFile = !refusedFileSetting(text).empty();
        try {
            const archivePlace place = postgresPlace(text);
            if (namesFile || place.recorded.find("passfile=") != std::string::npos ||
                place.recorded.find("servicefile=") != std::string::npos)
                std::abort();
        } catch (const archiveFailure &) {
        }
    }
    return 0;
}
