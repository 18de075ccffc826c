// The report as a page: one self-contained, inert HTML file of charts, each backed by a
// table of its numbers. It shows the same tables as the text report and its CSV, made by
// the same code (archiveCommands.cpp), so that the three views never disagree.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archive/reportFigures.h"

// One table of the report: its name in the CSV, its title, its column headings and its
// rows, each with its key in the CSV and its text (which differ for the kinds of card
// change), the last one the total when the table has one.
struct reportRow {
    std::string key, shown;
    tally figures;
};
struct reportTable {
    const char *csvName;
    const char *title;
    const char *columns[3];
    std::vector<reportRow> rows;
    bool withBars;
};

// The page's policy: nothing may run and nothing may be loaded, only its own inline style.
constexpr const char *PAGE_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; font-src 'none'; script-src 'none'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'";

// The page's fixed sizes in CSS pixels, which its style sheet sets: every chart is a box
// of CHART_WIDTH by CHART_HEIGHT, laid out in a grid of as many columns as fit (at most
// CHART_COLUMNS) below the page's head and the section's heading, each of a fixed height.
// The chart by day is as high and takes a whole row of the grid.
namespace pageLayout {
constexpr int MARGIN = 12;  // around the page's content
constexpr int HEAD_HEIGHT = 72;
constexpr int SECTION_HEADING_HEIGHT = 40;
constexpr int CHART_WIDTH = 336;
constexpr int CHART_HEIGHT = 232;
constexpr int CHART_CAPTION_HEIGHT = 28;  // the chart's title, above its drawing
constexpr int CHART_GAP = 12;
constexpr int CHART_COLUMNS = 3;
}  // namespace pageLayout

// One section of the page: the figures of one network (or of every network added up),
// its tables as tablesOf makes them and its rows by day as dayRows makes them.
struct pageSection {
    std::string heading;  // "network <identity>" and what it is, shown escaped
    const reportFigures *figures;
    const std::vector<reportTable> *tables;
    // Every day of the period and then the total, as report --by day prints them.
    const std::vector<std::pair<std::string, dayFigures>> *days;
    bool byDay;  // the page of report --by day: the takings per day and their table alone
};

// What the page says of itself: the period, the archive and when it was made.
struct pageFacts {
    std::string from, to;
    std::string archive;   // as messages name it
    bool archivePresent;   // false: no archive yet
    std::string made;      // local time, YYYY-MM-DD hh:mm:ss
    std::string networks;  // "", or what a report of many networks covers
};

// The whole page. Every text that comes from the folder, the archive or the command line
// is shown as printable shows it (shared/record.h) and escaped for HTML.
[[nodiscard]] std::string reportPage(const pageFacts &facts, const std::vector<pageSection> &sections);

// A text as the page shows it: printable, then every character that HTML reads as markup
// (& < > " ') as its reference.
[[nodiscard]] std::string pageText(const std::string &text);
