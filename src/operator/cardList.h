// The list of cards that `fare-network card --from` issues, as the operator writes it:
// one NUMBER,BALANCE a line. This unit only splits the text into its cards; the card
// command checks each as it checks its own arguments.
//
// The text: a UTF-8 byte-order mark at its very start (as a spreadsheet's "CSV UTF-8"
// export writes it) is passed over; lines end in a newline, or in a carriage return and a
// newline (CRLF); the last may end with neither. A line with nothing but blanks on it is no card. A line is
// split at its commas as a spreadsheet writes it: blanks around a field are no part of
// it, and a field in double quotes is what stands between them ("5004","100"); no field
// holds a comma or a quote within quotes. A first line whose two fields read number and balance in any
// case is the list's heading. Every other line is a card number and a balance, two
// fields, each judged as the card command's arguments are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One card of the list: the line it stands on (from 1) and its two fields as written.
struct listedCard {
    int line;
    std::string number;
    std::string balance;
};

// Splits the text of a card list into its cards. Returns nullptr, or what is wrong and
// *badLine the line (0 when the list as a whole is at fault: it holds no card), with no
// card.
[[nodiscard]] const char *parseCardList(const char *text, std::size_t len, std::vector<listedCard> *cards,
                                        int *badLine);
