// fare-network's one way of saying that it could not do what it was asked: every layer
// below the command line throws networkFailure, and only fare-network's main prints the
// line and chooses the exit status. The unwinding runs every destructor on its way, so a
// store gives up what it began by its own destructor. The terminal throws nothing and
// never includes this header.
#pragma once

#include <exception>
#include <string>
#include <utility>

// What kind of failure it is, for the line that says it and the exit status.
enum class failureKind {
    refused,     // the command is refused (status 2), or stopped after it changed something (3)
    usage,       // arguments that the command line cannot take: the line points to the help
    output,      // standard output cannot be written
    readerGone,  // standard output's reader has gone before the command changed anything
};

// What the operator can do about a failure, which names a command or an option: the
// layers below the command line hand up only which it is, and the command line words it
// after what failed.
enum class failureHint {
    none,
    archiveMakesOne,        // there is no archive yet: an archive run makes one
    archiveUpgradesIt,      // the archive has an earlier schema: an archive run upgrades it
    archiveGivesIdentity,   // the network has no identity yet: an archive run gives it one
    giveArchiveThatDoes,    // another archive holds what this one lacks: name it
    moveBooks,              // the books are kept elsewhere: how a move is made
    postgresHoldsNetworks,  // only a PostgreSQL archive holds other networks
    archiveNeedsPath,       // the archive's path is empty: the line and its input are the hint's alone
    rejoinBooks,            // the folder stands behind its books: the command that brings it back
};

class networkFailure : public std::exception {
public:
    // what failed, and where: the file or the input (an argument, standard input, the
    // archive as shown) it concerns; why, when it is given apart, is the cause that
    // follows what after a colon (a system error).
    networkFailure(std::string what, std::string where, failureHint hint = failureHint::none,
                   failureKind kind = failureKind::refused, std::string why = "")
        : what_(std::move(what)), where_(std::move(where)), why_(std::move(why)), hint_(hint), kind_(kind) {}

    [[nodiscard]] const char *what() const noexcept override { return what_.c_str(); }
    [[nodiscard]] const std::string &where() const noexcept { return where_; }
    [[nodiscard]] const std::string &why() const noexcept { return why_; }
    [[nodiscard]] failureHint hint() const noexcept { return hint_; }
    [[nodiscard]] failureKind kind() const noexcept { return kind_; }

private:
    std::string what_, where_, why_;
    failureHint hint_;
    failureKind kind_;
};
