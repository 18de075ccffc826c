// The records of the network folder and the names of its files, shared by the terminal
// and by fare-network: the text of card records, ledger records and terminal info
// values, the number scanner that reads them, the one rule for card names and the
// folder's own file names, and the clock that stamps them.
//
// Everything here only reads and writes text, or reads through fileAccess; it refuses
// nothing itself. Each caller decides what a problem means for its run.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "shared/fileAccess.h"

// The most records a ledger holds.
constexpr int MAX_LENGTH = 100;
// The fares: a plain boarding, the most a bus leg and a metro leg after a transfer
// charge, the surcharge of a direct metro trip over more than one station, and a metro
// leg after a transfer to the next station. The terminal charges them; fare-network's
// check knows a ledger's payments by them.
constexpr int NORMAL_FEE = 1050;
constexpr int MAX_BUS_FEE = 700;
constexpr int MAX_METRO_FEE = 600;
constexpr int ADDITIONAL_METRO_FEE = 200;
constexpr int NEXT_STATION_FEE = 300;
// The longest card number a card file name may have.
constexpr int CARD_NAME_LENGTH = 19;
// A tap counter runs from 0 to COUNTER_LIMIT - 1 inside a terminal info value.
constexpr int COUNTER_LIMIT = 10000;
// From these on fare-network's show warns and its check gives notice that a reset is due:
// a ledger that holds that many of its MAX_LENGTH records, a tap counter that stands
// that high. At MAX_LENGTH records, or at COUNTER_LIMIT - 1, the taps there are refused.
constexpr int LEDGER_NEARLY_FULL = 90;
constexpr int COUNTER_NEAR_END = 9900;

// A card record: packed time of the last tap, mode, aboard or not, balance and the
// terminal info value of the last tap. The name is the terminal's own ("temporary data",
// the card image a tap works on); each field ends in _t, mot is the mode of transport
// (1 bus, 0 metro) and inOut 1 while the holder is aboard.
struct tempData {
    int lastTimeInfo_t;
    int mot_t;
    int inOut_t;
    int balance_t;
    int terminalInfoFromCard_t;
};

// A ledger record: packed time, mode, boarding or alighting, amount charged and the
// terminal info value that the tap stored on the card. Fields that repeat a card field
// end in _P (payment); inOut_P is 1 for a boarding record, 0 for an alighting.
struct paymentData {
    int lastTimeInfo_P;
    int mot_P;
    int inOut_P;
    int payment;
    int terminalInfo;
};

// Whether two ledger records hold the same five fields.
[[nodiscard]] constexpr bool sameRecord(const paymentData &a, const paymentData &b) {
    return a.lastTimeInfo_P == b.lastTimeInfo_P && a.mot_P == b.mot_P && a.inOut_P == b.inOut_P &&
           a.payment == b.payment && a.terminalInfo == b.terminalInfo;
}

// ---- Numbers and records as text ----

// White space as "%d" skips it in the C locale, and a decimal digit.
[[nodiscard]] constexpr bool isScanSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
[[nodiscard]] constexpr bool isScanDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal integer the way "%d" does, starting at text[*pos]: white space is
// skipped, then an optional sign and at least one digit. On success *pos is just past
// the digits. A number that does not fit an int is not a number.
[[nodiscard]] bool scanInt(const char *text, std::size_t len, std::size_t *pos, int *value);

// Reads "%d,%d,%d,%d,%d" starting at text[*pos]: each of the first four numbers must be
// followed directly by a comma.
[[nodiscard]] bool scanRecord(const char *text, std::size_t len, std::size_t *pos, int out[5]);

// Parses a terminal info or enable file: one integer, anything after it ignored.
[[nodiscard]] bool parseLeadingInt(const char *text, std::size_t len, int *value);

// The terminal number of a terminal info value's text: the number its first four
// characters form (all of them when the text is shorter).
[[nodiscard]] int terminalNumberOf(const char *valueText);

// The tap counter that a terminal info value holds for that terminal (0 to
// COUNTER_LIMIT - 1), or -1 when it is no value of that terminal.
[[nodiscard]] int tapCounterOf(int terminal, int value);
// The terminal info value of a terminal whose counter stands at 0.
[[nodiscard]] constexpr int firstTerminalInfoValue(int terminal) { return terminal * COUNTER_LIMIT; }
// Room for the text of a terminal info value and a terminator: any long long fits.
constexpr std::size_t VALUE_TEXT_CAP = 21;
// Writes a terminal info value as "%lld" does into at least VALUE_TEXT_CAP bytes;
// returns the length, the terminator not counted.
std::size_t formatTerminalInfoValue(long long value, char *out);

// Longest text of one record with its line end: five ints of at most 11 characters.
constexpr std::size_t RECORD_TEXT_CAP = 60;
// Writes five ints as "%d,%d,%d,%d,%d" does, with no terminator, into at least
// RECORD_TEXT_CAP bytes; returns the length.
std::size_t formatRecord(int a, int b, int c, int d, int e, char *out);

// Parses a card file's text: five numbers in the record format, anything after them
// ignored. Returns false when the text does not start with such a record.
[[nodiscard]] bool parseCardRecord(const char *text, std::size_t len, tempData *card);

// Largest text a ledger file can hold: MAX_LENGTH records of at most 60 bytes each.
constexpr std::size_t LEDGER_TEXT_CAP = STAGED_TEXT_CAP;

// What is wrong with a ledger as parseLedger and readLedger read it.
enum class ledgerProblem {
    none,
    tooManyRecords,   // more than MAX_LENGTH records
    notARecord,       // a line that is not a record
    textAfterRecord,  // text after a record on its line
    tooLarge,         // a file too large to be a ledger
    notRegular,       // a link, FIFO, folder or device
    unreadable,       // a file that cannot be read (a system error, in lastFault)
};
// A ledger problem as both programs say it; nullptr for none.
[[nodiscard]] const char *ledgerProblemText(ledgerProblem problem);
// Parses ledger text into table: one record a line, blank lines allowed. Returns what is
// wrong, or none; *badLine is then the line it is on.
[[nodiscard]] ledgerProblem parseLedger(const char *text, std::size_t len, paymentData *table, int *count,
                                        int *badLine);
// Reads a ledger file into table; a missing file is an empty ledger. The same results
// as parseLedger; *badLine is 0 when the problem is the whole file.
[[nodiscard]] ledgerProblem readLedger(const char *fileName, paymentData *table, int *count, int *badLine);
// Writes the records of a ledger table as ledger file text; returns its length.
std::size_t formatLedger(const paymentData *table, int count, char *out, std::size_t cap);

// ---- The folder's files ----

// The six served terminals and the files that belong to each.
struct terminalFiles {
    int number;
    const char *infoFile;
    const char *modeLedger;
    const char *terminalLedger;
    const char *cardTaps;  // the record of which card each record of the terminal ledger charged
};
constexpr int NUM_TERMINALS = 6;
extern const terminalFiles TERMINALS[NUM_TERMINALS];
// The entry of a terminal number, or nullptr for a number that is not served.
[[nodiscard]] const terminalFiles *findTerminal(int number);

constexpr const char *BUS_MODE_LEDGER = "paymentData_UB.txt";
constexpr const char *METRO_MODE_LEDGER = "paymentData_UM.txt";
constexpr const char *ENABLE_FILE = "enable.txt";
// The record of fare-network's card changes, one line each, which fare-network writes
// through the commit together with the card. Its name begins with a dot, so it is never
// a card number.
constexpr const char *CARD_CHANGES_FILE = ".card-changes";
// Where the network's books are kept: the archive that fare-network records in the
// first commit that ends an archive run (or that init --archive names), so that every
// later command reaches the same archive. A hidden name, never a card number.
constexpr const char *BOOKS_LOCATION_FILE = ".fare-books";
// The places the books were moved out of whose mark a move could not write yet
// (archive.h, pendingMark), one a line, written through the commit: the commit that
// records the new place adds its old place, and the commit after the mark is written
// takes it out. Empty or missing when every old place is marked.
constexpr const char *BOOKS_MOVED_FILE = ".fare-books-moved";
// The numbers of the retired cards that archive runs stored, one a line in the order
// they were archived, each as the record of card changes writes a card number. Only the
// commit that ends an archive run (and rejoin's) writes it; the network's state file
// records how many it holds and its digest. The terminal never reads it.
constexpr const char *RETIRED_NUMBERS_FILE = ".fare-retirements";

// ---- The record of the card taps ----

// Beside each terminal ledger, the record of which card each of its records charged: one
// line for each record of the terminal ledger that a tap wrote since the record began,
// "<line>,<amount>,<balance>,<card>": the record's line in the terminal ledger (1 to
// MAX_LENGTH), the amount it charged, the card's balance after the tap and the card
// number, last, since a card number may hold a comma. The lines stand in the order of
// their ledger lines, each line of the ledger at most once, so that the record is full
// exactly when its ledger is. The tap writes it in its commit; a reset empties it with its
// ledger. A hidden name, never a card number.
struct cardTapData {
    int line;     // the record's line in the terminal ledger
    int payment;  // the amount the tap charged, as its ledger record holds it
    int balance;  // the card's balance after the tap
    char card[CARD_NAME_LENGTH + 1];
};
// Longest text of one line of the record with its line end.
constexpr std::size_t CARD_TAP_TEXT_CAP = 3 * 12 + CARD_NAME_LENGTH + 2;
// Largest text the record of the card taps can hold: MAX_LENGTH lines.
constexpr std::size_t CARD_TAPS_TEXT_CAP = MAX_LENGTH * CARD_TAP_TEXT_CAP;
static_assert(CARD_TAPS_TEXT_CAP <= STAGED_TEXT_CAP, "the record of the card taps is staged whole");
// What is wrong with the record of the card taps as both programs say it; nullptr for
// none. textAfterRecord is not used: a line that does not hold a whole record is notARecord.
[[nodiscard]] const char *cardTapsProblemText(ledgerProblem problem);
// Parses the record's text into table: every line a record, the ledger lines rising.
// Returns what is wrong, or none; *badLine is then the line it is on.
[[nodiscard]] ledgerProblem parseCardTaps(const char *text, std::size_t len, cardTapData *table, int *count,
                                          int *badLine);
// Reads the record of the card taps into table; a missing file is an empty record (a
// folder from before the record began). The same results as parseCardTaps; *badLine is 0
// when the problem is the whole file.
[[nodiscard]] ledgerProblem readCardTaps(const char *fileName, cardTapData *table, int *count, int *badLine);
// Writes the records as the file's text; returns its length.
std::size_t formatCardTaps(const cardTapData *table, int count, char *out, std::size_t cap);

// ---- The network's state ----

// The network's state file, which no card number can name. It holds the network's
// identity, which init makes and which ties an archive to its network, and for each of
// the eight ledgers how many resets have emptied it and how many records those resets
// removed. The terminal's reset and init --force count themselves there in the same
// commit that empties the ledgers, so that an archive run tells a ledger that was reset
// from one that grew, even when the new records repeat the old ones.
constexpr const char *NETWORK_STATE_FILE = ".network";
constexpr int NUM_LEDGERS = 2 + NUM_TERMINALS;
// The eight ledgers in the order of the state file: the two mode ledgers, then the
// terminal ledgers in the order of TERMINALS.
extern const char *const LEDGERS[NUM_LEDGERS];
// The index of a ledger in LEDGERS, or -1.
[[nodiscard]] int ledgerIndex(const char *name);
// An identity: 32 lower-case hexadecimal digits.
constexpr std::size_t NETWORK_ID_LENGTH = 32;
// A network's name, which the operator gives it beside its identity (init --name, name):
// 1 to 64 printable ASCII characters (a space to a tilde), neither beginning nor ending
// with a space. It is kept in the state file as it is, and shown escaped as every text
// from outside.
constexpr std::size_t NETWORK_NAME_LENGTH = 64;
// Why a text cannot be a network's name, or nullptr when it can.
[[nodiscard]] const char *networkNameProblem(const char *text, std::size_t len);
struct ledgerResets {
    long long resets;   // how many resets emptied the ledger
    long long removed;  // how many records those resets removed
};
// What the network's archive runs stored, as the commit that ended the last one recorded
// it: the number of the last card change archived with the digest of its line, and how
// many retirements were archived with the digest of the file of retired numbers. A state
// file written before the record existed, or by a network that never archived, has none
// (recorded 0): a network from before, which goes on as it did.
struct booksArchived {
    int recorded;                          // 1 once an archive run's commit wrote the record
    long long lastChange;                  // the last card change archived, 0 for none
    unsigned long long lastChangeDigest;   // textDigest of its line in the record of card changes
    long long retirements;                 // how many retirements were archived
    unsigned long long retirementsDigest;  // textDigest of the file of retired numbers
};
struct networkState {
    char id[NETWORK_ID_LENGTH + 1];  // empty for a network laid out before identities
    ledgerResets ledgers[NUM_LEDGERS];
    int booksOpened;  // 1 once the books run: the network records its card changes
    booksArchived archived;
    char name[NETWORK_NAME_LENGTH + 1];  // the name the operator gave it, empty for none
    // For each terminal, in the order of TERMINALS, how many lines of its record of the
    // card taps its resets removed, so that the archive and check know what of it was lost.
    long long removedCardTaps[NUM_TERMINALS];
};
// Longest text of the state file.
constexpr std::size_t NETWORK_STATE_TEXT_CAP = 1024;
// The file's text: "fare-network <id, or - for none>", then "<ledger> <resets> <removed>"
// for each ledger, one a line, then "books opened" once the books run (a file written
// before the mark existed has no such line), then, once an archive run recorded what it
// stored, "archived <last change> <its digest> <retirements> <their digest>", each
// digest 16 lower-case hexadecimal digits, then "name <name>" once the network has one;
// once a reset removed a line of a record of the card taps, "<record of the card taps>
// <removed>" for each terminal after them.
std::size_t formatNetworkState(const networkState &state, char *out, std::size_t cap);
[[nodiscard]] bool parseNetworkState(const char *text, std::size_t len, networkState *state);
// Reads the folder's state file; a missing one is a network with no identity and no
// reset counted. Returns nullptr, or what is wrong with the file.
[[nodiscard]] const char *readNetworkState(networkState *state);
// Counts one reset of a ledger that removed that many records. False, with the state as
// it was, when a count would pass what the file's numbers hold (a planted state file).
[[nodiscard]] bool countReset(networkState *state, const char *ledger, long long removed);
// The digest by which the folder records a text of its books: FNV-1a of 64 bits over
// its bytes, the offset basis 0xcbf29ce484222325 and the prime 0x100000001b3. Written
// as 16 lower-case hexadecimal digits.
[[nodiscard]] unsigned long long textDigest(const char *text, std::size_t len);

// Counts the lines of a terminal's record of the card taps that its reset removed. False,
// with the state as it was, when the count would pass what the file's numbers hold.
[[nodiscard]] bool countRemovedCardTaps(networkState *state, int terminal, long long removed);
// Gives the network a new identity, drawn from the system's random source. False when
// the source cannot be read.
[[nodiscard]] bool makeNetworkId(networkState *state);

// The one rule for a card number, the name of its card file: why the number cannot be
// one, or nullptr when it can. A card number has 1 to CARD_NAME_LENGTH bytes, holds no
// white space, control character or '/', does not begin with a dot (the folder's hidden
// files, the commit's among them) and names none of the terminal's own files. The
// terminal taps, the commit replaces and fare-network reaches every card under such a
// name.
[[nodiscard]] const char *cardNameProblem(const char *name);
// The stricter rule under which fare-network issues a new card: the one rule, and only
// the ASCII letters A-Z and a-z, digits, '-' and '_', not beginning with '-'.
[[nodiscard]] const char *newCardNameProblem(const char *name);

// The marker of a retired card number: the hidden file RETIRED_MARKER_PREFIX followed by
// the number, one for each retired number, which retire writes in its commit and no run
// removes. Its name begins with a dot, so no card number names it; it holds the moment of
// the retirement, "YYYY-MM-DD hh:mm:ss" and a line end. The terminal refuses a card whose
// marker stands, and fare-network never issues its number again.
constexpr const char *RETIRED_MARKER_PREFIX = ".fare-retired-";
// Room for the name of a marker and a terminator.
constexpr std::size_t RETIRED_MARKER_NAME_CAP = 14 + CARD_NAME_LENGTH + 1;
// Writes the name of the marker of a card number (one under cardNameProblem's rule) into
// out, of at least RETIRED_MARKER_NAME_CAP bytes; false when it does not fit.
[[nodiscard]] bool retiredMarkerName(const char *card, char *out, std::size_t cap);
// Whether a name is the marker of a retired card number.
[[nodiscard]] bool isRetiredMarkerName(const char *name);

// Whether a commit may replace the file of that name: one of the network's own files
// (the six terminal info files, the eight ledgers, the six records of the card taps, the enable file, the
// record of card changes, the state file, the record of where the books are kept, the retired numbers archived
// and the markers of retired cards) or a card number under the one rule of cardNameProblem.
[[nodiscard]] bool isNetworkFileName(const char *name);

// The one rule by which both programs show a text that came from outside (the folder,
// the archive, the command line): printable ASCII as it is, a backslash doubled and every
// other byte as \xNN (an é of UTF-8 as \xc3\xa9), so that no two texts look the same,
// no text starts a line of its own and nothing in it reaches the console as a control
// character. Writes at most cap - 1 characters and a terminator into out; returns how
// many it wrote.
std::size_t escapeName(const char *name, std::size_t length, char *out, std::size_t cap);
// The same rule, whole, for fare-network's messages, listings, reports and CSV fields.
[[nodiscard]] std::string printable(std::string_view text);
// Room for the escaped text of a card number and a terminator.
constexpr std::size_t ESCAPED_CARD_NAME_CAP = 4 * CARD_NAME_LENGTH + 1;

// Whether the folder holds a network: the terminal info file of at least one terminal.
[[nodiscard]] bool networkIsLaidOut();

// ---- Packed time ----

// The parts of a packed time: month x 100000000 + day x 1000000 + hour x 10000 + minute x
// 100 + second of local time, with no year (docs/formats.md).
struct packedParts {
    int month, day, hour, minute, second;
};

// Which parts unpackTime takes for a moment. A packed time of 0 or less is none under
// either rule.
enum class packedRule {
    ranges,    // each part in its widest range: month 1 to 12, day 1 to 31 whatever the month,
               // hour 0 to 23, minute 0 to 59, second 0 to 60 (the listings and check)
    calendar,  // as ranges, but the day exists in its month (29 February does) and the second
               // is at most 59 (the archive, which then places the day in a year)
};

// Splits a packed time into its parts, whatever the number (the parts of a negative one
// are negative), and says whether they are a moment under the rule.
[[nodiscard]] bool unpackTime(int packed, packedParts *out, packedRule rule);

// ---- The clock ----

// The local time now, from the C library, with the year. False when the clock cannot
// be read.
[[nodiscard]] bool localTimeNow(std::tm *local);
// A moment as the operator's files and the archive write it: "YYYY-MM-DD hh:mm:ss".
[[nodiscard]] std::string formatDateTime(int year, int month, int day, int hour, int minute, int second);
[[nodiscard]] std::string formatDateTime(const std::tm &local);
