// The texts of the record unit that are std::string, for the operator's tool: a text as
// it may be shown, and the date-time formatter. They stand in a unit of their own: a
// program takes a whole unit from a static library, so the terminal, which uses neither,
// would otherwise need the C++ library's runtime, which the loader then maps and links at
// every tap.
#include "shared/record.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

std::string printable(std::string_view text) {
    std::string shown(4 * text.size() + 1, '\0');
    shown.resize(escapeName(text.data(), text.size(), shown.data(), shown.size()));
    return shown;
}

std::string formatDateTime(int year, int month, int day, int hour, int minute, int second) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return text;
}

std::string formatDateTime(const std::tm &local) {
    return formatDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec);
}
