// The archive in a PostgreSQL database, for operators who keep every network's records in
// one back-office database. It holds the records that the SQLite archive holds, each
// with the identity of its network, in the schema `fare`:
//
//   fare.archive_schema  one row: the version of the schema
//   fare.network         one row per network that archives here
//   fare.ledger_record   every ledger record, keyed by network, ledger, generation, record_no
//   fare.card_change     every card change that fare-network made, keyed by network and seq
//   fare.ledger_state    per network and ledger, what its last archive run found
//   fare.lost_record     records that resets removed before any archive run saw them
//
// One run is one transaction. Records are keyed by what tells them apart, and a key that
// is stored already is skipped, so running again stores nothing new. Each network's run
// takes a lock of its own (an advisory lock on its identity), so runs of several
// networks neither wait for nor duplicate each other. Failures are thrown as
// archiveFailure in one line that never shows a password.
//
// This is the whole of what the library fare_archive_postgres offers the archive: the
// function that makes its store, and the URI as messages show it (postgresLocation.h).
// Only its units call libpq.
#pragma once

#include <memory>
#include <string>

#include "archive/archiveStore.h"
#include "archive/postgresLocation.h"

// The store of PostgreSQL databases: the locations that isPostgresUri takes.
extern const storeKind POSTGRES_STORE;

// The store of the database that uri names (a libpq connection URI, which libpq's PG*
// variables complete). Nothing is connected before the first operation; a URI that holds
// a password is refused when it is opened.
[[nodiscard]] std::unique_ptr<archiveStore> makePostgresStore(const std::string &uri);
