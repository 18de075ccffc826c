// Where a PostgreSQL archive is, and how messages show it: the store's location parsed
// by libpq, never the text as typed.
#include "archive/postgresLocation.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "archive/postgresLibrary.h"

namespace {

// A value of a location as a URI writes it: letters, digits and -._~ as they are, every
// other byte percent-encoded, so that the shown form is printable and reads unambiguously.
std::string uriPart(const std::string &value, const char *alsoKept = "") {
    static const char HEX[] = "0123456789ABCDEF";
    std::string part;
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || std::strchr("-._~", c) != nullptr || (c != '\0' && std::strchr(alsoKept, c) != nullptr))
            part += c;
        else
            part += {'%', HEX[b >> 4], HEX[b & 15]};
    }
    return part;
}

std::vector<std::string> commaList(const std::string &text) {
    std::vector<std::string> items;
    for (std::size_t from = 0;;) {
        std::size_t comma = text.find(',', from);
        items.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos) return items;
        from = comma + 1;
    }
}

// A parameter's name as libpq reads it: each %XX as its byte.
std::string percentDecoded(const std::string &text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace

std::string refusedFileSetting(const std::string &uri) {
    const std::size_t mark = uri.find('?');
    if (mark == std::string::npos) return "";
    const std::string query = uri.substr(mark + 1);
    for (std::size_t from = 0; from <= query.size();) {
        std::size_t amp = query.find('&', from);
        if (amp == std::string::npos) amp = query.size();
        const std::string parameter = query.substr(from, amp - from);
        const std::string key = percentDecoded(parameter.substr(0, parameter.find('=')));
        if (key == "passfile")
            return "a books location may not name a password file (passfile): give it in PGPASSFILE or ~/.pgpass";
        if (key == "servicefile")
            return "a books location may not name a service file (servicefile): give it in PGSERVICEFILE";
        from = amp + 1;
    }
    return "";
}

bool isPostgresUri(const std::string &archive) {
    return archive.rfind("postgresql://", 0) == 0 || archive.rfind("postgres://", 0) == 0;
}

bool readsAsConnectionString(const std::string &name) {
    return name.find('=') != std::string::npos || name.rfind("postgresql://", 0) == 0 ||
           name.rfind("postgres://", 0) == 0;
}

// Only what libpq parses out of the location is shown, and of that only the user, the
// hosts with their ports and the database: never the text as typed, which may hold a
// password under any spelling that libpq decodes, and nothing else of the options
// (sslpassword, a service whose entry may hold a password). The store is named as
// postgresql:// whichever of its two prefixes was typed.
std::string uriShown(const std::string &uri) {
    const std::string store = "postgresql://";
    PQconninfoOption *options = nullptr;
    try {
        char *parseError = nullptr;
        options = PQconninfoParse(uri.c_str(), &parseError);
        PQfreemem(parseError);  // it may quote what was typed
    } catch (const archiveFailure &) {
        options = nullptr;  // no libpq to parse it with
    }
    if (options == nullptr) return store + "...";
    std::string user, host, port, database;
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        if (std::strcmp(o->keyword, "user") == 0) user = o->val;
        if (std::strcmp(o->keyword, "host") == 0) host = o->val;
        if (std::strcmp(o->keyword, "port") == 0) port = o->val;
        if (std::strcmp(o->keyword, "dbname") == 0) database = o->val;
    }
    PQconninfoFree(options);
    std::string shown = store;
    if (!user.empty()) shown += uriPart(user) + "@";
    // Each host with its port; one port stands for every host, as libpq takes it.
    const std::vector<std::string> hosts = commaList(host), ports = commaList(port);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string &h = hosts[i];
        const std::string p = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
        if (i > 0) shown += ',';
        // An IPv6 address in brackets; a socket folder's slashes encoded.
        // (Appended piece by piece here and below: g++ 12 warns falsely of overlapping
        // copies at -O3 on a literal added in front of a temporary string.)
        if (h.find(':') != std::string::npos) {
            shown += '[';
            shown += uriPart(h, ":");
            shown += ']';
        } else {
            shown += uriPart(h);
        }
        if (!p.empty()) {
            shown += ':';
            shown += uriPart(p);
        }
    }
    // A database name that a connection string could be read from (as libpq reads one
    // given as dbname elsewhere) may hold a password: it is shown as a mark only.
    if (readsAsConnectionString(database)) {
        shown += "/...";
    } else if (!database.empty()) {
        shown += '/';
        shown += uriPart(database);
    }
    return shown;
}

// The recorded form is built from what libpq parses, never from the text as typed. Refused:
// the passwords, which a record of the folder must never hold, and the files of settings,
// which the environment of each run gives (PGPASSFILE, ~/.pgpass, PGSERVICEFILE). A
// service is the name of an entry of the service file, whose entry may hold a password
// that stays there: it is kept only when it is a plain name, since anything else may be
// a password typed in the wrong place.
archivePlace postgresPlace(const std::string &uri) {
    if (std::string refused = refusedFileSetting(uri); !refused.empty()) throw archiveFailure{refused, uriShown(uri)};
    char *parseError = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri.c_str(), &parseError);
    PQfreemem(parseError);  // it may quote what was typed
    if (options == nullptr)
        throw archiveFailure{"the archive is not a PostgreSQL connection URI that libpq can read", uriShown(uri)};
    std::vector<std::pair<std::string, std::string>> settings;
    archivePlace place;
    place.database = true;
    std::string refused;
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        const std::string keyword = o->keyword, value = o->val;
        if (keyword == "password" || keyword == "sslpassword") {
            refused =
                "a connection URI may not hold a password, which other users could read in the process "
                "list; give it in a password file (PGPASSFILE, ~/.pgpass) or in PGPASSWORD";
            continue;
        }
        if (keyword == "service" &&
            (value.empty() || value.size() > 63 || !std::all_of(value.begin(), value.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
             }))) {
            if (refused.empty())
                refused = "the archive's service is not a plain name, so where it is cannot be recorded";
            continue;
        }
        if (keyword == "dbname" && readsAsConnectionString(value) && refused.empty())
            refused = "a connection URI may not name its database by a connection string; give its parts in the URI";
        if (keyword == "host") place.host = value;
        if (keyword == "port") place.port = value;
        if (keyword == "dbname") place.dbname = value;
        if (keyword != "host" && keyword != "port" && keyword != "dbname") settings.emplace_back(keyword, value);
    }
    PQconninfoFree(options);
    if (!refused.empty()) throw archiveFailure{refused, uriShown(uri)};
    // The place that a run reaches: what the URI leaves out, libpq takes from PG*.
    auto orEnvironment = [](std::string *value, const char *variable) {
        const char *given = std::getenv(variable);
        if (value->empty() && given != nullptr) *value = given;
    };
    orEnvironment(&place.host, "PGHOST");
    orEnvironment(&place.port, "PGPORT");
    orEnvironment(&place.dbname, "PGDATABASE");
    if (readsAsConnectionString(place.dbname))
        throw archiveFailure{
            "a connection URI may not name its database by a connection string; give its parts in the URI",
            uriShown(uri)};
    std::string recorded = "postgresql:///?";
    bool first = true;
    auto add = [&](const std::string &keyword, const std::string &value) {
        if (value.empty()) return;
        if (!first) recorded += '&';
        first = false;
        recorded += keyword;
        recorded += '=';
        recorded += uriPart(value);
    };
    add("host", place.host);
    add("port", place.port);
    add("dbname", place.dbname);
    for (const auto &[keyword, value] : settings) add(keyword, value);
    if (first) recorded.pop_back();  // nothing to give: the URI of libpq's defaults
    place.recorded = recorded;
    if (place.port.empty()) place.port = "5432";  // libpq's own
    return place;
}
