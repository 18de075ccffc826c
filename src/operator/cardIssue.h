// The issue of a card as `fare-network card` makes it, one from the command line or many
// from a list (card --from): both judge a card by the same checks.
#pragma once

#include <string>

// What refuses the issue of a card: the message and the file or argument it concerns;
// what is empty when nothing does.
struct cardRefusal {
    std::string what;
    std::string where;
};

// The checks of a card's number and balance as written, before the folder is read: a
// number the terminal can tap, a whole balance that a card holds, and no balance of two
// or more digits that begins with 0 (a card number typed in its place). *balance receives
// the balance. The refusal of swapped fields names them the other way round, as a list's
// line when listed, else as a command line (with --force when force).
[[nodiscard]] cardRefusal cardArgumentsProblem(const std::string &number, const std::string &balanceText, bool listed,
                                               bool force, int *balance);
// The checks of a card's issue under the folder lock: a number that was never retired
// (operator/folder.h), what stands under the number (only a regular file, a card, may be
// replaced, and only with force) and the stricter rule for a new card's number. *present says whether a card file
// stands there; when it does without force, the refusal is the one of an existing card.
[[nodiscard]] cardRefusal cardIssueProblem(const std::string &number, bool force, bool *present);

// card --from: issues the cards of the list at path ("-": standard input), as the help
// of card tells.
int issueCardList(const std::string &path);
