// Where a PostgreSQL archive is and how messages show it, from what libpq parses of its
// connection URI: the location parsing of the PostgreSQL store.
#pragma once

#include <string>

#include "archive/archiveStore.h"

// Whether an --archive argument is a PostgreSQL connection URI: it begins with
// postgresql:// or postgres://. Anything else is a file path.
[[nodiscard]] bool isPostgresUri(const std::string &archive);

// The URI as messages show it: built from what libpq parses of it (user, hosts, ports and
// database), never from what was typed, so that no spelling of a password shows;
// "postgresql://..." when libpq cannot parse it or cannot be loaded.
[[nodiscard]] std::string uriShown(const std::string &uri);

// Where the database that uri names is (archiveStore.h): every setting that libpq parses
// of it, with the host, port and database that the PG* variables give when it names none,
// as a URI of query parameters; a service is kept only when it is a plain name. Refuses a
// URI that libpq cannot read, that holds a password or that names a file of settings.
[[nodiscard]] archivePlace postgresPlace(const std::string &uri);

// Whether libpq, given this as a database name where it expands one, would read a whole
// connection string from it (and so perhaps a password).
[[nodiscard]] bool readsAsConnectionString(const std::string &name);

// The refusal of a location that names a file libpq would read settings from, a password
// file (passfile) or a service file (servicefile), naming the setting; empty when it names
// neither. Read from the URI's own parameters, so that it holds whether or not this libpq
// knows the setting: a location is refused by it before any connection.
[[nodiscard]] std::string refusedFileSetting(const std::string &uri);
