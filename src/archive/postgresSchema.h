// The schema of the PostgreSQL archive as the store lays it out, checks and upgrades it,
// and the advisory locks of its runs: the text that postgresStore.cpp runs, for it alone.
#pragma once

// The version of the schema below, kept in fare.archive_schema. Version 2 added to
// card_change the card's last tap as each change left it; version 3 its reuse, in the
// key, which tells apart changes that share a sequence number (none of an archive of a
// version before, whose key was the number alone, but a move may bring them from an
// SQLite archive that an earlier fare-network wrote); version 4 the table books_moved,
// the mark of each network whose books were moved out of this database; version 5 the
// table card_tap, the card that each tap of a terminal ledger charged, and to card_change
// adjusted_card, the card of an adjustment of one card's books (whose reason stands in
// card, as for any adjustment), escaped as card is, NULL for every other change; version
// 6 the column name of the table network, the name that each network's folder gave it at
// its last run that wrote, NULL for none. An archive of a version before is read as it is
// (no change noted a tap, every reuse is 0, no network is marked or named, no tap names
// its card, no adjustment its card; the upgrade gives card_tap empty) and upgraded by the
// next run that writes.
// Version 7 keeps the totals of each network's ledger records by day, hour, ledger and
// generation (tap_total), which the report and check read rather than every record,
// once tap_total_kept names the network: from its first run for a network new to the
// database, and for one that has records from before, once a run that does not hold the
// folder lock and did not upgrade the schema has laid them out from its records (in its
// own transaction, under its own network's lock, so that no other network waits). Each
// run adds the totals of the records it stores and proves them against their generations.
constexpr int SCHEMA_VERSION = 7;
constexpr int SIXTH_SCHEMA_VERSION = 6;
constexpr int FIFTH_SCHEMA_VERSION = 5;
constexpr int FOURTH_SCHEMA_VERSION = 4;
constexpr int THIRD_SCHEMA_VERSION = 3;
constexpr int SECOND_SCHEMA_VERSION = 2;
constexpr int FIRST_SCHEMA_VERSION = 1;
constexpr const char *SCHEMA_2_UPGRADE =
    "ALTER TABLE fare.card_change ADD COLUMN tap_time integer, ADD COLUMN tap_value integer; "
    "UPDATE fare.archive_schema SET version = 2";
constexpr const char *SCHEMA_3_UPGRADE =
    "ALTER TABLE fare.card_change ADD COLUMN reuse integer NOT NULL DEFAULT 0, DROP CONSTRAINT card_change_pkey, "
    "ADD PRIMARY KEY (network, seq, reuse); "
    "UPDATE fare.archive_schema SET version = 3";
constexpr const char *SCHEMA_4_UPGRADE =
    "CREATE TABLE fare.books_moved (network text PRIMARY KEY, moved_to text NOT NULL, moved_at timestamp NOT NULL); "
    "UPDATE fare.archive_schema SET version = 4";
// Version 5's table card_tap, as the upgrade lays it out on an archive of version 4 and
// SCHEMA on a new one: one row for each ledger_record of a terminal ledger whose tap the
// terminal's record of the card taps named, under the same network, ledger, generation
// and record_no (the line of the record in its terminal ledger is record_no + 1); a
// record of a mode ledger, or of a tap from before the record began, has none. (No
// foreign key: its triggers would be objects the schema's check does not know; the run
// stores a row only with its record.) A card's taps are
//   SELECT t.*, r.tapped_at FROM fare.card_tap t JOIN fare.ledger_record r
//     USING (network, ledger, generation, record_no) WHERE t.network = $1 AND t.card = $2
constexpr const char *SCHEMA_5_UPGRADE =
    "CREATE TABLE fare.card_tap (network text NOT NULL, ledger text NOT NULL, generation bigint NOT NULL, "
    "record_no integer NOT NULL, terminal integer NOT NULL, card text NOT NULL, charged integer NOT NULL, "
    "balance_after integer NOT NULL, PRIMARY KEY (network, ledger, generation, record_no)); "
    "CREATE INDEX card_tap_card ON fare.card_tap (network, card); "
    "ALTER TABLE fare.card_change ADD COLUMN adjusted_card text; "
    "UPDATE fare.archive_schema SET version = 5";
constexpr const char *SCHEMA_6_UPGRADE =
    "ALTER TABLE fare.network ADD COLUMN name text; "
    "UPDATE fare.archive_schema SET version = 6";
#define FARE_TAP_TOTAL_TABLES                                                                         \
    "CREATE TABLE fare.tap_total (network text NOT NULL, dated boolean NOT NULL, day date NOT NULL, " \
    "hour integer NOT NULL, ledger text NOT NULL, generation bigint NOT NULL, taps bigint NOT NULL, " \
    "charged bigint NOT NULL, first_record integer NOT NULL, last_record integer NOT NULL, "          \
    "card_taps bigint NOT NULL, PRIMARY KEY (network, dated, day, hour, ledger, generation)); "       \
    "CREATE INDEX tap_total_generation ON fare.tap_total (network, ledger, generation); "             \
    "CREATE TABLE fare.tap_total_kept (network text PRIMARY KEY, kept_since timestamp NOT NULL); "
constexpr const char *SCHEMA_7_UPGRADE = FARE_TAP_TOTAL_TABLES "UPDATE fare.archive_schema SET version = 7";
// The groups of tap_total of network $1, as a query over fare.ledger_record r (with its
// card taps t) makes them (GROUP BY 1 to 6), each with its totals: a record whose time is
// no moment is not dated, and stands on the day of the epoch at hour 0.
#define FARE_TOTALS_OF_RECORDS(from)                                                                               \
    "SELECT $1::text AS network, r.tapped_at IS NOT NULL AS dated, coalesce(r.tapped_at::date, 'epoch'::date) "    \
    "AS day, coalesce(extract(hour FROM r.tapped_at)::integer, 0) AS hour, ledger, generation, count(*) AS taps, " \
    "sum(r.payment)::bigint AS charged, min(record_no) AS first_record, max(record_no) AS last_record, "           \
    "count(t.terminal) AS card_taps FROM " from
constexpr const char *TOTALS_OF_RECORDS = FARE_TOTALS_OF_RECORDS(
    "fare.ledger_record r LEFT JOIN fare.card_tap t USING (network, ledger, generation, "
    "record_no) WHERE network = $1");

// The schema, laid out on first use in one transaction. Times are local times without a
// zone, as the folder's clock gives them.
constexpr const char *SCHEMA = R"sql(
CREATE SCHEMA fare;
CREATE TABLE fare.archive_schema (
    version integer NOT NULL
);
CREATE TABLE fare.network (
    network           text      PRIMARY KEY, -- the identity of the network folder
    first_archived_at timestamp NOT NULL,    -- local time of its first run into this database
    name              text                   -- its name, as its folder gave it at its last run; NULL for none
);
CREATE TABLE fare.ledger_record (
    network       text      NOT NULL, -- the identity of the network the record belongs to
    ledger        text      NOT NULL, -- the ledger file: paymentData_UM.txt, paymentData_7003.txt, ...
    generation    bigint    NOT NULL, -- which run of the ledger from one reset to the next
    record_no     integer   NOT NULL, -- line of the record in its generation of the ledger, from 0
    packed_time   integer   NOT NULL, -- the five fields of the ledger record
    mot           integer   NOT NULL, -- 1 bus, 0 metro
    in_out        integer   NOT NULL, -- 1 boarding, 0 alighting
    payment       integer   NOT NULL, -- the amount charged
    terminal_info integer   NOT NULL, -- the terminal info value of the tap
    archived_at   timestamp NOT NULL, -- local time of the archive run
    tapped_at     timestamp,          -- packed_time placed in a year; NULL if it is no moment
    PRIMARY KEY (network, ledger, generation, record_no)
);
CREATE TABLE fare.card_change (
    network        text      NOT NULL, -- the identity of the network the card belongs to
    seq            bigint    NOT NULL, -- the change's number in its network
    card           text      NOT NULL, -- the card number; bytes outside printable ASCII as \xNN
    kind           text      NOT NULL, -- 'issue', 'replace' or 'topup'
    balance_before integer,            -- NULL when there was no card with a balance
    balance_after  integer   NOT NULL,
    amount         bigint    NOT NULL, -- balance_after - balance_before; the whole balance for an issue
    changed_at     timestamp NOT NULL, -- local time of the change
    tap_time       integer,            -- the card's last tap as the change left it: its packed time
    tap_value      integer,            -- and its terminal info value; NULL when the change noted none
    reuse          integer   NOT NULL DEFAULT 0, -- 0; 1, 2, ... for each later change under the same seq
    adjusted_card  text,               -- the card of an adjustment of its books, escaped as card; else NULL
    PRIMARY KEY (network, seq, reuse)
);
CREATE TABLE fare.ledger_state (
    network    text   NOT NULL, -- the identity of the network
    ledger     text   NOT NULL, -- the ledger file
    resets     bigint NOT NULL, -- the folder's count of the ledger's resets at the last archive run
    removed    bigint NOT NULL, -- the folder's count of the records that those resets removed
    generation bigint NOT NULL, -- the generation that the ledger's records belong to now
    archived   bigint NOT NULL, -- how many records of that generation are archived
    PRIMARY KEY (network, ledger)
);
CREATE TABLE fare.lost_record (
    network    text      NOT NULL, -- the identity of the network
    ledger     text      NOT NULL, -- the ledger file
    generation bigint    NOT NULL, -- the generation whose last records resets removed unseen
    lost       bigint    NOT NULL, -- how many records no archive run saw
    noticed_at timestamp NOT NULL, -- local time of the archive run that found it
    PRIMARY KEY (network, ledger, generation)
);
CREATE TABLE fare.books_moved (
    network  text      PRIMARY KEY, -- the identity of a network whose books were moved out of this database
    moved_to text      NOT NULL,    -- where they went, as messages name it: never with a password
    moved_at timestamp NOT NULL     -- local time of the move
);
CREATE TABLE fare.card_tap (
    network       text    NOT NULL, -- the identity of the network
    ledger        text    NOT NULL, -- the terminal ledger: paymentData_5001.txt, paymentData_7003.txt, ...
    generation    bigint  NOT NULL, -- the generation of the ledger record
    record_no     integer NOT NULL, -- the ledger record's line in its generation, from 0
    terminal      integer NOT NULL, -- the terminal: 5001, 7001, ... 7005
    card          text    NOT NULL, -- the card number that the tap charged, escaped as in card_change
    charged       integer NOT NULL, -- the amount it charged, 0 included
    balance_after integer NOT NULL, -- the card's balance after the tap
    PRIMARY KEY (network, ledger, generation, record_no)
);
CREATE INDEX card_tap_card ON fare.card_tap (network, card);
INSERT INTO fare.archive_schema VALUES (6);
)sql" FARE_TAP_TOTAL_TABLES "UPDATE fare.archive_schema SET version = 7;";

// Everything the database holds in schema fare, one line per object, sorted: tables and
// their columns, defaults, constraints and indexes, and any trigger, rule, policy,
// function, type or inheritance, which the archive never makes. The archive is used only
// when this is exactly what SCHEMA lays out.
constexpr const char *SCHEMA_OBJECTS = R"sql(
WITH ns AS (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = 'fare'),
rel AS (SELECT c.oid, c.relname FROM pg_catalog.pg_class c, ns WHERE c.relnamespace = ns.oid)
SELECT coalesce(string_agg(line, E'\n' ORDER BY line), '') FROM (
  SELECT 'class ' || c.relname || ' ' || c.relkind::text
    FROM pg_catalog.pg_class c, ns WHERE c.relnamespace = ns.oid
  UNION ALL
  SELECT 'column ' || r.relname || '.' || a.attname || ' ' || pg_catalog.format_type(a.atttypid, a.atttypmod)
         || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END
         || coalesce(' default ' || pg_catalog.pg_get_expr(d.adbin, d.adrelid), '')
         || CASE WHEN a.attgenerated::text <> '' THEN ' generated' ELSE '' END
    FROM rel r JOIN pg_catalog.pg_attribute a ON a.attrelid = r.oid
    LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
   WHERE a.attnum > 0 AND NOT a.attisdropped
  UNION ALL
  SELECT 'index ' || pg_catalog.pg_get_indexdef(i.indexrelid)
    FROM rel r JOIN pg_catalog.pg_index i ON i.indrelid = r.oid
  UNION ALL
  SELECT 'constraint ' || k.conname || ' ' || pg_catalog.pg_get_constraintdef(k.oid)
    FROM pg_catalog.pg_constraint k, ns WHERE k.connamespace = ns.oid
  UNION ALL
  SELECT 'trigger ' || t.tgname FROM rel r JOIN pg_catalog.pg_trigger t ON t.tgrelid = r.oid
  UNION ALL
  SELECT 'rule ' || w.rulename FROM rel r JOIN pg_catalog.pg_rewrite w ON w.ev_class = r.oid
  UNION ALL
  SELECT 'policy ' || p.polname FROM rel r JOIN pg_catalog.pg_policy p ON p.polrelid = r.oid
  UNION ALL
  SELECT 'inherits ' || h.inhrelid::pg_catalog.regclass::text || ' ' || h.inhparent::pg_catalog.regclass::text
    FROM pg_catalog.pg_inherits h WHERE h.inhrelid IN (SELECT oid FROM rel) OR h.inhparent IN (SELECT oid FROM rel)
  UNION ALL
  SELECT 'function ' || f.proname FROM pg_catalog.pg_proc f, ns WHERE f.pronamespace = ns.oid
  UNION ALL
  SELECT 'type ' || y.typname FROM pg_catalog.pg_type y, ns
   WHERE y.typnamespace = ns.oid AND y.typrelid = 0 AND y.typelem = 0
  UNION ALL
  SELECT 'operator ' || o.oprname FROM pg_catalog.pg_operator o, ns WHERE o.oprnamespace = ns.oid
  UNION ALL
  SELECT 'collation ' || l.collname FROM pg_catalog.pg_collation l, ns WHERE l.collnamespace = ns.oid
) objects (line)
)sql";

// What SCHEMA_OBJECTS gives for the schema that SCHEMA lays out.
constexpr const char *EXPECTED_OBJECTS =
    "class archive_schema r\n"
    "class books_moved r\n"
    "class books_moved_pkey i\n"
    "class card_change r\n"
    "class card_change_pkey i\n"
    "class card_tap r\n"
    "class card_tap_card i\n"
    "class card_tap_pkey i\n"
    "class ledger_record r\n"
    "class ledger_record_pkey i\n"
    "class ledger_state r\n"
    "class ledger_state_pkey i\n"
    "class lost_record r\n"
    "class lost_record_pkey i\n"
    "class network r\n"
    "class network_pkey i\n"
    "class tap_total r\n"
    "class tap_total_generation i\n"
    "class tap_total_kept r\n"
    "class tap_total_kept_pkey i\n"
    "class tap_total_pkey i\n"
    "column archive_schema.version integer not null\n"
    "column books_moved.moved_at timestamp without time zone not null\n"
    "column books_moved.moved_to text not null\n"
    "column books_moved.network text not null\n"
    "column books_moved_pkey.network text\n"
    "column card_change.adjusted_card text\n"
    "column card_change.amount bigint not null\n"
    "column card_change.balance_after integer not null\n"
    "column card_change.balance_before integer\n"
    "column card_change.card text not null\n"
    "column card_change.changed_at timestamp without time zone not null\n"
    "column card_change.kind text not null\n"
    "column card_change.network text not null\n"
    "column card_change.reuse integer not null default 0\n"
    "column card_change.seq bigint not null\n"
    "column card_change.tap_time integer\n"
    "column card_change.tap_value integer\n"
    "column card_change_pkey.network text\n"
    "column card_change_pkey.reuse integer\n"
    "column card_change_pkey.seq bigint\n"
    "column card_tap.balance_after integer not null\n"
    "column card_tap.card text not null\n"
    "column card_tap.charged integer not null\n"
    "column card_tap.generation bigint not null\n"
    "column card_tap.ledger text not null\n"
    "column card_tap.network text not null\n"
    "column card_tap.record_no integer not null\n"
    "column card_tap.terminal integer not null\n"
    "column card_tap_card.card text\n"
    "column card_tap_card.network text\n"
    "column card_tap_pkey.generation bigint\n"
    "column card_tap_pkey.ledger text\n"
    "column card_tap_pkey.network text\n"
    "column card_tap_pkey.record_no integer\n"
    "column ledger_record.archived_at timestamp without time zone not null\n"
    "column ledger_record.generation bigint not null\n"
    "column ledger_record.in_out integer not null\n"
    "column ledger_record.ledger text not null\n"
    "column ledger_record.mot integer not null\n"
    "column ledger_record.network text not null\n"
    "column ledger_record.packed_time integer not null\n"
    "column ledger_record.payment integer not null\n"
    "column ledger_record.record_no integer not null\n"
    "column ledger_record.tapped_at timestamp without time zone\n"
    "column ledger_record.terminal_info integer not null\n"
    "column ledger_record_pkey.generation bigint\n"
    "column ledger_record_pkey.ledger text\n"
    "column ledger_record_pkey.network text\n"
    "column ledger_record_pkey.record_no integer\n"
    "column ledger_state.archived bigint not null\n"
    "column ledger_state.generation bigint not null\n"
    "column ledger_state.ledger text not null\n"
    "column ledger_state.network text not null\n"
    "column ledger_state.removed bigint not null\n"
    "column ledger_state.resets bigint not null\n"
    "column ledger_state_pkey.ledger text\n"
    "column ledger_state_pkey.network text\n"
    "column lost_record.generation bigint not null\n"
    "column lost_record.ledger text not null\n"
    "column lost_record.lost bigint not null\n"
    "column lost_record.network text not null\n"
    "column lost_record.noticed_at timestamp without time zone not null\n"
    "column lost_record_pkey.generation bigint\n"
    "column lost_record_pkey.ledger text\n"
    "column lost_record_pkey.network text\n"
    "column network.first_archived_at timestamp without time zone not null\n"
    "column network.name text\n"
    "column network.network text not null\n"
    "column network_pkey.network text\n"
    "column tap_total.card_taps bigint not null\n"
    "column tap_total.charged bigint not null\n"
    "column tap_total.dated boolean not null\n"
    "column tap_total.day date not null\n"
    "column tap_total.first_record integer not null\n"
    "column tap_total.generation bigint not null\n"
    "column tap_total.hour integer not null\n"
    "column tap_total.last_record integer not null\n"
    "column tap_total.ledger text not null\n"
    "column tap_total.network text not null\n"
    "column tap_total.taps bigint not null\n"
    "column tap_total_generation.generation bigint\n"
    "column tap_total_generation.ledger text\n"
    "column tap_total_generation.network text\n"
    "column tap_total_kept.kept_since timestamp without time zone not null\n"
    "column tap_total_kept.network text not null\n"
    "column tap_total_kept_pkey.network text\n"
    "column tap_total_pkey.dated boolean\n"
    "column tap_total_pkey.day date\n"
    "column tap_total_pkey.generation bigint\n"
    "column tap_total_pkey.hour integer\n"
    "column tap_total_pkey.ledger text\n"
    "column tap_total_pkey.network text\n"
    "constraint books_moved_pkey PRIMARY KEY (network)\n"
    "constraint card_change_pkey PRIMARY KEY (network, seq, reuse)\n"
    "constraint card_tap_pkey PRIMARY KEY (network, ledger, generation, record_no)\n"
    "constraint ledger_record_pkey PRIMARY KEY (network, ledger, generation, record_no)\n"
    "constraint ledger_state_pkey PRIMARY KEY (network, ledger)\n"
    "constraint lost_record_pkey PRIMARY KEY (network, ledger, generation)\n"
    "constraint network_pkey PRIMARY KEY (network)\n"
    "constraint tap_total_kept_pkey PRIMARY KEY (network)\n"
    "constraint tap_total_pkey PRIMARY KEY (network, dated, day, hour, ledger, generation)\n"
    "index CREATE INDEX card_tap_card ON fare.card_tap USING btree (network, card)\n"
    "index CREATE INDEX tap_total_generation ON fare.tap_total USING btree (network, ledger, generation)\n"
    "index CREATE UNIQUE INDEX books_moved_pkey ON fare.books_moved USING btree (network)\n"
    "index CREATE UNIQUE INDEX card_change_pkey ON fare.card_change USING btree (network, seq, reuse)\n"
    "index CREATE UNIQUE INDEX card_tap_pkey ON fare.card_tap USING btree (network, ledger, generation, record_no)\n"
    "index CREATE UNIQUE INDEX ledger_record_pkey ON fare.ledger_record USING btree (network, ledger, generation, "
    "record_no)\n"
    "index CREATE UNIQUE INDEX ledger_state_pkey ON fare.ledger_state USING btree (network, ledger)\n"
    "index CREATE UNIQUE INDEX lost_record_pkey ON fare.lost_record USING btree (network, ledger, generation)\n"
    "index CREATE UNIQUE INDEX network_pkey ON fare.network USING btree (network)\n"
    "index CREATE UNIQUE INDEX tap_total_kept_pkey ON fare.tap_total_kept USING btree (network)\n"
    "index CREATE UNIQUE INDEX tap_total_pkey ON fare.tap_total USING btree (network, dated, day, hour, ledger, "
    "generation)";

// Whether the archive's tables keep their rows, and keep them for their one owner: the
// first table in schema fare that is not permanent (an unlogged table is emptied when
// the server crashes), that is owned by a role other than the schema's owner (who could
// then change it, or empty it, out of the archive's sight), or that has row-level
// security (whose policies hide rows from a run). Each row: the table, what is wrong and
// the role names as SQL quotes them. Functions, triggers and rules in fare are refused
// whoever owns them, by SCHEMA_OBJECTS.
constexpr const char *SCHEMA_KEEPING = R"sql(
SELECT c.relname, CASE WHEN c.relpersistence = 'u' THEN 'unlogged' WHEN c.relpersistence <> 'p' THEN 'temporary'
                       WHEN c.relowner <> n.nspowner THEN 'owner' ELSE 'security' END,
       pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(c.relowner)::text),
       pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(n.nspowner)::text), c.relforcerowsecurity::text
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
 WHERE n.nspname = 'fare' AND c.relkind = 'r'
   AND (c.relpersistence <> 'p' OR c.relowner <> n.nspowner OR c.relrowsecurity OR c.relforcerowsecurity)
 ORDER BY c.relname LIMIT 1
)sql";

// Two keys of the advisory locks: one for laying out the schema, one per network.
constexpr const char *SCHEMA_LOCK = "SELECT pg_catalog.pg_advisory_xact_lock(1178686021, 0)";
constexpr const char *NETWORK_LOCK = "SELECT pg_catalog.pg_advisory_xact_lock(1178686021, pg_catalog.hashtext($1))";
