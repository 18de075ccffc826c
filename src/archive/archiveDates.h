// The archive's dates: the year that a ledger record's packed time, which has none, is
// placed in, the days of a report's period, and the clock as the archive reads it.
#pragma once

#include <ctime>
#include <string>

// The year of a ledger record: the latest year in which its month and day fall on or
// before the day it was archived. 0 when the month and day fall in no year.
[[nodiscard]] int recordYear(int month, int day, int archivedYear, int archivedMonth, int archivedDay);
// Reads a day written YYYY-MM-DD; false when it is not a day of the calendar.
[[nodiscard]] bool parseDay(const std::string &text, int *year, int *month, int *day);
// The day after a day that parseDay reads, YYYY-MM-DD (past 9999-12-31, a year of five digits).
[[nodiscard]] std::string dayAfter(const std::string &day);
// The moment of a ledger record's packed time in the year that the year rule gives for a
// record archived on archivedOn, 'YYYY-MM-DD hh:mm:ss', or an empty text when the packed
// time is no moment.
[[nodiscard]] std::string tappedAt(int packed, const std::tm &archivedOn);
// The local time now; throws archiveFailure when the clock cannot be read.
[[nodiscard]] std::tm localNow();
