// The archive in a PostgreSQL database, for operators who keep every network's records in
// one back-office database. It stands beside the SQLite archive and holds the same
// records, each with the identity of its network, in the schema `fare`:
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
// networks neither wait for nor duplicate each other.
//
// Functions report: an empty text when they did their work, otherwise what went wrong in
// one line that never shows a password. The caller decides what to do with it.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

// Whether an --archive argument is a PostgreSQL connection URI: it begins with
// postgresql:// or postgres://. Anything else is a file path.
[[nodiscard]] bool isPostgresUri(const std::string &archive);
// The URI as messages show it: a password in it, and any password or sslpassword
// parameter, are left out.
[[nodiscard]] std::string uriShown(const std::string &uri);

// One ledger record as the archive keeps it. tappedAt is empty when the packed time is no
// moment; both times are 'YYYY-MM-DD hh:mm:ss'.
struct pgLedgerRecord {
    std::string ledger;
    long long generation;
    int recordNo;
    int packedTime, mot, inOut, payment, terminalInfo;
    std::string archivedAt, tappedAt;
};

// One change that fare-network made to a card, with the sequence number of its line.
struct pgCardChange {
    long long seq;
    std::string card;  // the card name as the folder has it, any bytes
    std::string kind;  // issue, replace or topup
    bool hasBalanceBefore;
    int balanceBefore, balanceAfter;
    long long amount;
    std::string changedAt;
};

// The last generation that the archive holds of one ledger, with its records in order:
// each the five fields of a ledger record.
struct pgLastGeneration {
    std::string ledger;
    long long generation;
    std::vector<std::array<int, 5>> records;
};

// Connects and checks the schema, laying it out when the database holds none. The
// connection is the process's one; pgClose ends it (and rolls back what is not
// committed). A URI that holds a password is refused here.
[[nodiscard]] std::string pgOpen(const std::string &uri);
void pgClose();

// One run's transaction for one network: pgBegin takes the network's lock, checks the
// schema again under the tables' locks and records the network when it is new;
// pgCommit commits everything stored since. Any failure rolls back.
[[nodiscard]] std::string pgBegin(const std::string &network, const std::string &now);
[[nodiscard]] std::string pgCommit();
void pgRollback();

// The last generation of each ledger of the network that the archive holds, with its
// records when withRecords says so, and the highest card change sequence number (0 when
// none).
[[nodiscard]] std::string pgLastGenerations(const std::string &network, bool withRecords,
                                            std::vector<pgLastGeneration> *last, long long *lastSeq);

// What the last archive run of a network found of one ledger: the folder's count of its
// resets and of the records they removed, the generation its records belong to now and
// how many of that generation are archived.
struct pgLedgerState {
    std::string ledger;
    long long resets, removed, generation, archived;
};
// Records that resets removed before any archive run saw them, per generation.
struct pgLostRecord {
    std::string ledger;
    long long generation, lost;
    std::string noticedAt;
};
[[nodiscard]] std::string pgLedgerStates(const std::string &network, std::vector<pgLedgerState> *states);
// Sets the state of each ledger given; with onlyLater, only where it is later than the
// state stored (a higher generation, or more of the same archived), as a copy needs.
[[nodiscard]] std::string pgStoreLedgerStates(const std::string &network, const std::vector<pgLedgerState> &states,
                                              bool onlyLater);
// Stores each loss once.
[[nodiscard]] std::string pgStoreLostRecords(const std::string &network, const std::vector<pgLostRecord> &lost);

// Stores rows that the archive does not hold yet, each table in one statement; added says
// how many were new.
[[nodiscard]] std::string pgStoreLedgerRecords(const std::string &network, const std::vector<pgLedgerRecord> &records,
                                               long long *added);
[[nodiscard]] std::string pgStoreCardChanges(const std::string &network, const std::vector<pgCardChange> &changes,
                                             long long *added);

// Begins a read transaction that keeps the database as it is now for the queries that
// follow, pgReport's included; pgRollback ends it.
[[nodiscard]] std::string pgBeginRead();
// Which of the given card change sequence numbers the archive holds for the network.
[[nodiscard]] std::string pgHeldSequences(const std::string &network, const std::vector<long long> &sequences,
                                          std::vector<long long> *held);

// The figures of a report for the days from to to (YYYY-MM-DD, both included), for one
// network or, with an empty network, for every network; in the read transaction that is
// open, or in one of its own.
struct pgTapFigure {
    std::string network, ledger;
    int hour;  // of the tap, 0 to 23
    long long taps;
    std::string charged;  // a sum, in decimal: it may pass what 64 bits hold
};
struct pgChangeFigure {
    std::string network, kind;
    long long changes;
    std::string amount;
};
struct pgUndatedFigure {
    std::string network;
    long long records;
    std::string charged;
};
struct pgReportFigures {
    std::vector<pgTapFigure> taps;
    std::vector<pgChangeFigure> changes;
    std::vector<pgUndatedFigure> undated;                 // archived records whose time is no moment
    std::vector<std::string> networks;                    // every network the archive holds
    std::vector<std::pair<std::string, long long>> lost;  // records that resets removed unseen
};
[[nodiscard]] std::string pgReport(const std::string &network, const std::string &from, const std::string &to,
                                   pgReportFigures *figures);

// What fare-network check reads of one network's books, in the read transaction that is
// open: its card changes numbered below nextSequence (card names as the archive stores
// them), each generation of each ledger with its count, sum and first and last place,
// the records of the generation of each ledger that stands now (its state's, or the
// latest), the ledgers' states and losses, and whether the network is recorded at all.
struct pgBooksChange {
    long long seq;
    std::string card, kind;
    int balanceAfter;
    long long amount;
    std::string changedAt;
};
struct pgBooksGeneration {
    std::string ledger;
    long long generation, records, charged, firstRecordNo, lastRecordNo;
};
struct pgBooks {
    bool networkKnown = false;
    std::vector<pgBooksChange> changes;
    std::vector<pgBooksGeneration> generations;
    std::vector<pgLastGeneration> standing;
    std::vector<pgLedgerState> states;
    std::vector<pgLostRecord> lost;
};
[[nodiscard]] std::string pgReadBooks(const std::string &network, long long nextSequence, pgBooks *books);
