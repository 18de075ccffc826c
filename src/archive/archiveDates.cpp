// The archive's dates: the year rule of packed times and the days of a report.
#include "archive/archiveDates.h"

#include <cstdio>

#include "archive/archiveRecords.h"
#include "shared/record.h"

int recordYear(int month, int day, int archivedYear, int archivedMonth, int archivedDay) {
    static constexpr int DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1]) return 0;
    int year = archivedYear;
    if (month > archivedMonth || (month == archivedMonth && day > archivedDay)) --year;
    // Only 29 February skips years, and never more than seven in a row (2097 to 2103).
    for (int tries = 0; tries < 9; ++tries, --year) {
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (month != 2 || day != 29 || leap) return year;
    }
    return 0;
}

bool parseDay(const std::string &text, int *year, int *month, int *day) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    *year = std::stoi(text.substr(0, 4));
    *month = std::stoi(text.substr(5, 2));
    *day = std::stoi(text.substr(8, 2));
    // The day exists when the year rule places it in its own year.
    return *year > 0 && recordYear(*month, *day, *year, *month, *day) == *year;
}

std::string dayAfter(const std::string &text) {
    int year = 0, month = 0, day = 0;
    if (!parseDay(text, &year, &month, &day)) return text;
    // The next day of the month when the year rule places it in the year, else the first of the next month.
    if (recordYear(month, day + 1, year, month, day + 1) == year)
        ++day;
    else if (month < 12)
        ++month, day = 1;
    else
        ++year, month = 1, day = 1;
    char written[24];
    std::snprintf(written, sizeof written, "%04d-%02d-%02d", year, month, day);
    return written;
}

std::string tappedAt(int packed, const std::tm &archivedOn) {
    packedParts t{};
    if (!unpackTime(packed, &t, packedRule::calendar)) return "";
    int year = recordYear(t.month, t.day, archivedOn.tm_year + 1900, archivedOn.tm_mon + 1, archivedOn.tm_mday);
    return year == 0 ? "" : formatDateTime(year, t.month, t.day, t.hour, t.minute, t.second);
}

std::tm localNow() {
    std::tm local{};
    if (!localTimeNow(&local)) throw archiveFailure{"the clock cannot be read", "local time"};
    return local;
}
