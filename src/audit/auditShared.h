// What the units of the audit share, for them alone: the list that the rules add their
// findings to, and the books' record of card changes and sums, which the opening of the
// books plans from.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "audit/audit.h"

// The findings of one check, as the rules add them.
struct findings {
    std::vector<checkFinding> list;

    void add(bool notice, const char *kind, const std::string &file, int line, const long long *amount,
             const std::string &cause) {
        checkFinding f;
        f.notice = notice;
        f.kind = kind;
        f.file = file;
        f.line = line;
        f.hasAmount = amount != nullptr;
        f.amount = amount != nullptr ? *amount : 0;
        f.cause = cause;
        list.push_back(std::move(f));
    }
    void fault(const char *kind, const std::string &file, int line, const std::string &cause) {
        add(false, kind, file, line, nullptr, cause);
    }
    void fault(const char *kind, const std::string &file, int line, long long amount, const std::string &cause) {
        add(false, kind, file, line, &amount, cause);
    }
    void notice(const char *kind, const std::string &file, int line, long long amount, const std::string &cause) {
        add(true, kind, file, line, &amount, cause);
    }
    void notice(const char *kind, const std::string &file, int line, const std::string &cause) {
        add(true, kind, file, line, nullptr, cause);
    }
    // Names the remedy of the finding just added, after its cause, and the rest of the
    // cause that follows the remedy.
    void remedy(findingRemedy what, int terminal, const std::string &after) {
        list.back().remedy = what;
        list.back().remedyTerminal = terminal;
        list.back().afterRemedy = after;
    }
};

// The books' rules (books.cpp), which checkNetwork runs after the tap rules.
void checkBooks(const networkSnapshot &s, findings *out);
void checkArchive(const networkSnapshot &s, findings *out);

// Every card change the books hold, each once: the archive's as of the folder, then the
// lines of the folder's record that the archive does not hold.
std::vector<archivedChange> recordedChanges(const networkSnapshot &s);

// The three sums of the books, and the standing records that the archive does not hold
// yet. False when a sum would not fit in 64 bits.
struct booksSums {
    long long onCards = 0, changed = 0, paid = 0, unarchived = 0;
};
bool sumBooks(const networkSnapshot &s, const std::vector<archivedChange> &changes, booksSums *sums);
