// Loads the PostgreSQL client library for the PostgreSQL store (postgresLibrary.h).
#include "archive/postgresLibrary.h"

#include <dlfcn.h>

#include <string>

#include "archive/archiveRecords.h"

namespace {

// libpq by its fixed name, with no path in it. The dynamic loader then looks for it as it
// looks for the libraries that a program is linked with: in its cache of the system's
// library folders and in those folders, and first in LD_LIBRARY_PATH, which it ignores
// for a program that runs with more rights than its user. So nothing that the folder,
// the archive, a location or this program's settings name chooses the code that is
// loaded, and whoever sets the environment can do no more than they can already do to
// the C library or SQLite. 5 is the major version of libpq's interface, the one whose
// functions libpq-dev's headers declare.
constexpr const char *LIBPQ = "libpq.so.5";

struct loadedLibrary {
    postgresLibrary functions;
    std::string problem;  // why it cannot be used; empty when every function is there
};

// The loader's reason on one line.
std::string reason(const char *text) {
    std::string line = text != nullptr ? text : "";
    for (char &c : line)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return line;
}

template <class function>
bool resolve(void *handle, const char *name, function *into, std::string *problem) {
    dlerror();
    void *found = dlsym(handle, name);
    if (found == nullptr) {
        const char *why = dlerror();
        *problem = why != nullptr ? reason(why) : std::string("it has no ") + name;
        return false;
    }
    *into = reinterpret_cast<function>(found);
    return true;
}

loadedLibrary load() {
    loadedLibrary loaded;
    // RTLD_NOW: a library whose own needs cannot all be met fails here, before the store
    // has done anything, rather than in the middle of a run. RTLD_LOCAL: its names stand
    // in for nothing that is loaded later.
    void *handle = dlopen(LIBPQ, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        loaded.problem = reason(dlerror());
        return loaded;
    }
    postgresLibrary &f = loaded.functions;
    bool complete = true;
#define FARE_LIBPQ_RESOLVE(name) complete = complete && resolve(handle, #name, &f.name, &loaded.problem);
    FARE_LIBPQ_FUNCTIONS(FARE_LIBPQ_RESOLVE)
#undef FARE_LIBPQ_RESOLVE
    if (!complete) {
        dlclose(handle);
        f = {};
    }
    // Otherwise the library stays loaded until the program ends.
    return loaded;
}

}  // namespace

const postgresLibrary &loadedPostgresLibrary() {
    static const loadedLibrary loaded = load();
    if (!loaded.problem.empty())
        throw archiveFailure{"the PostgreSQL client library cannot be loaded: " + loaded.problem, LIBPQ};
    return loaded.functions;
}
