// Fuzzes the reader of a report's days (parseDay, --from and --to): every text it takes is
// a day of the calendar, with a year from 1, and writes back as the same text; the day
// after it (the rows of report --by day) is the next day of the calendar.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/archiveDates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    int year = 0, month = 0, day = 0;
    if (!parseDay(text, &year, &month, &day)) return 0;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days[month - 1]) std::abort();
    char written[16];
    std::snprintf(written, sizeof written, "%04d-%02d-%02d", year, month, day);
    if (text != written) std::abort();
    const std::string next = dayAfter(text);
    int nextYear = 0, nextMonth = 0, nextDay = 0;
    if (year == 9999 && month == 12 && day == 31) {
        if (next != "10000-01-01") std::abort();
    } else if (!parseDay(next, &nextYear, &nextMonth, &nextDay) || next <= text ||
               (day < days[month - 1]
                    ? nextDay != day + 1 || nextMonth != month || nextYear != year
                    : nextDay != 1 || nextMonth != month % 12 + 1 || nextYear != (month == 12 ? year + 1 : year))) {
        std::abort();
    }
    return 0;
}
