// The report as one inert HTML page: inline style and inline SVG only, a policy that lets
// nothing run or load, every outside text escaped, and each chart followed by the table
// of its numbers.
#include "operator/reportPage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <tuple>

#include "shared/record.h"

namespace {

using namespace pageLayout;

// The colours of the bars: taps, takings, and an amount below the axis.
constexpr const char *TAPS_FILL = "#3b5bdb";
constexpr const char *TAKINGS_FILL = "#2b8a3e";
constexpr const char *NEGATIVE_FILL = "#c92a2a";
// The takings per day by mode.
constexpr const char *BUS_FILL = "#e8590c";
constexpr const char *METRO_FILL = "#1971c2";

// The drawing of a chart, below its caption: the plot and its labels.
constexpr int DRAWING_HEIGHT = CHART_HEIGHT - CHART_CAPTION_HEIGHT;
// The plot begins right of its axis of values, as wide as its widest value.
constexpr int PLOT_RIGHT = CHART_WIDTH - 8, PLOT_TOP = 16, PLOT_BOTTOM = DRAWING_HEIGHT - 26;
// Below the chart by day: its first day, its scale and its last day.
constexpr int DAY_LABELS_HEIGHT = 24;

std::string number(long long n) { return std::to_string(n); }

// A sum or count as the page shows it: its digits in groups of three, a comma between
// them (1,234,567).
std::string grouped(long long n) {
    const std::string digits = std::to_string(n < 0 ? -static_cast<unsigned long long>(n) : n);
    std::string text = n < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// A sum in three figures, for a label that the whole one would not fit: 1.23M, 45.6k,
// 1.00M (999,999), 2.00G; below 1,000 the sum itself (950).
std::string compact(long long n) {
    const double magnitude = std::abs(static_cast<double>(n));
    const char *units[] = {"", "k", "M", "G", "T", "P", "E"};
    double value = magnitude;
    std::size_t unit = 0;
    while (unit + 1 < std::size(units) && value >= 999.5) {
        value /= 1000;
        ++unit;
    }
    if (unit == 0) return number(n);
    char text[32];
    std::snprintf(text, sizeof text, value < 9.995 ? "%.2f" : (value < 99.95 ? "%.1f" : "%.0f"), value);
    return (n < 0 ? "-" : "") + std::string(text) + units[unit];
}

// The width in pixels of a label at the charts' 11-pixel type, held on the wide side of
// the common sans-serif faces: digits and letters 7, M and W 10, the narrow marks 4.
double labelWidth(const std::string &text) {
    double width = 0;
    for (char c : text) {
        if (c == ',' || c == '.' || c == ' ' || c == '\'' || c == 'i' || c == 'l' || c == 'j' || c == '-' || c == ':')
            width += 4;
        else if (c == 'M' || c == 'W' || c == 'm' || c == 'w')
            width += 10;
        else
            width += 7;
    }
    return width;
}

// The values of a chart's axis: from a multiple of the step at or below the smallest
// value (or 0) to one at or above the largest (or 0), a step of 1, 2 or 5 times a power
// of ten that gives at most five intervals.
struct axisTicks {
    long long low, high, step;
};
axisTicks ticksFor(long long smallest, long long largest) {
    const long long low = std::min(smallest, 0LL), high = std::max(largest, 0LL);
    const long long span = high - low > 0 ? high - low : 1;
    long long step = 1;
    for (long long power = 1;; power *= 10) {
        bool found = false;
        for (long long m : {1, 2, 5})
            if (static_cast<double>(span) <= 5.0 * static_cast<double>(m) * static_cast<double>(power)) {
                step = m * power;
                found = true;
                break;
            }
        if (found || power > span) break;
    }
    auto below = [&](long long v) { return v >= 0 ? v / step * step : -((-v + step - 1) / step * step); };
    auto above = [&](long long v) { return v <= 0 ? -(-v / step * step) : (v + step - 1) / step * step; };
    axisTicks t{below(low), above(high), step};
    if (t.high == t.low) t.high = t.low + step;
    return t;
}

// A coordinate with one decimal.
std::string at(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string styleSheet() {
    std::string css;
    css += "*{box-sizing:border-box}";
    css += "html{-webkit-text-size-adjust:100%}";
    css += "body{margin:0;background:#fff;color:#1b1f24;font:14px/20px sans-serif}";
    css += "main{max-width:" + number(CHART_COLUMNS * CHART_WIDTH + (CHART_COLUMNS - 1) * CHART_GAP + 2 * MARGIN) +
           "px;padding:" + number(MARGIN) + "px}";
    css += "header.page{height:" + number(HEAD_HEIGHT) + "px;overflow:hidden}";
    css += "h1{font-size:20px;line-height:28px;margin:0 0 8px}";
    css += "header.page p{margin:0}";
    css += "h1,header.page p,h2{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}";
    css += "h2{font-size:16px;line-height:24px;height:" + number(SECTION_HEADING_HEIGHT) + "px;margin:0;padding:8px 0}";
    css += ".charts{display:grid;grid-template-columns:repeat(auto-fill," + number(CHART_WIDTH) +
           "px);gap:" + number(CHART_GAP) + "px;margin:0 0 16px}";
    css += "figure.chart{width:" + number(CHART_WIDTH) + "px;height:" + number(CHART_HEIGHT) +
           "px;margin:0;overflow:hidden;border:1px solid #d0d7de;border-radius:4px}";
    css += "figure.chart figcaption{height:" + number(CHART_CAPTION_HEIGHT) +
           "px;line-height:" + number(CHART_CAPTION_HEIGHT) +
           "px;padding:0 8px;font-weight:bold;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}";
    css += "figure.chart figcaption a{color:inherit;text-decoration:none}";
    // The chart by day takes a whole row of the grid, and its drawing stretches across it.
    css += "figure.chart.wide{grid-column:1/-1;width:auto}";
    css += ".daychart{display:flex}svg.ticks{flex:none}";
    css += "svg.wide{flex:1 1 auto;min-width:0;height:" + number(DRAWING_HEIGHT - DAY_LABELS_HEIGHT - 2) + "px}";
    css += ".days{display:flex;justify-content:space-between;height:" + number(DAY_LABELS_HEIGHT) +
           "px;padding:0 8px;font-size:11px;color:#57606a}";
    css += ".key{display:inline-block;width:10px;height:10px;margin:0 4px 0 10px}";
    css += ".key.bus{background:" + std::string(BUS_FILL) + "}.key.metro{background:" + METRO_FILL + "}";
    css += "svg{display:block}";
    css += "svg text{font:11px sans-serif;fill:#57606a}svg text.mark{fill:#1b1f24}";
    css += "p.none{font-size:16px;margin:0 0 16px}";
    css += "table{border-collapse:collapse;margin:0 0 20px;max-width:100%}";
    css += "caption{text-align:left;font-weight:bold;padding:0 0 4px}";
    css += "th,td{padding:2px 10px 2px 0;text-align:right;vertical-align:top}";
    css += "th[scope=row],thead th:first-child{text-align:left}";
    css += "td.text{text-align:left;overflow-wrap:anywhere}";
    css += "thead th{border-bottom:1px solid #d0d7de}";
    css += "tr.total th,tr.total td{border-top:1px solid #d0d7de;font-weight:bold}";
    css += ".tables{display:flex;flex-wrap:wrap;align-items:flex-start;column-gap:32px}";
    css += ".tables table{flex:none}";
    // On paper: a chart is one box that a page break never cuts, and so is a table.
    css += "@page{size:A4;margin:12mm}";
    css +=
        "@media print{main{max-width:none;padding:0}.charts{display:block}figure.chart{display:inline-block;"
        "vertical-align:top;margin:0 " +
        number(CHART_GAP) + "px " + number(CHART_GAP) + "px 0;break-inside:avoid}table{break-inside:avoid}}";
    return css;
}

// A bar chart of one measure of a table's rows (its total left out): taps or the amount.
struct chartPlan {
    const char *table;  // the table's name in the CSV
    const char *title;
    bool amount;       // the amount charged (or put on cards), else the count
    const char *fill;  // of the bars above the axis
    bool tapFigure;    // left out when the period has no taps
};

const chartPlan CHARTS[] = {
    {"hour", "taps per hour of the day", false, TAPS_FILL, true},
    {"terminal", "takings per terminal", true, TAKINGS_FILL, true},
    {"terminal", "taps per terminal", false, TAPS_FILL, true},
    {"mode", "takings per mode", true, TAKINGS_FILL, true},
    {"card", "card changes: amount per kind", true, TAKINGS_FILL, false},
};

// The rows of a table that a chart draws: all but the total.
std::vector<reportRow> chartRows(const reportTable &table) {
    std::vector<reportRow> rows = table.rows;
    if (!rows.empty() && rows.back().key == "total") rows.pop_back();
    return rows;
}

// The scale of a chart from top (the largest value, or 0) to bottom (the smallest, or 0):
// the height in pixels of a value, from the plot's top.
struct scale {
    long long top, bottom;
    double plotTop, plotHeight;
    double y(long long v) const {
        const double span = top - bottom > 0 ? static_cast<double>(top) - static_cast<double>(bottom) : 1.0;
        return plotTop + (static_cast<double>(top) - static_cast<double>(v)) / span * plotHeight;
    }
};

// A bar from the axis to a value: above the axis for a value above zero, below it for
// one below. A bar of any value shows, however small against the largest.
std::string bar(double x, double width, double from, double to, const char *fill, const std::string &title) {
    double y0 = std::min(from, to), height = std::abs(to - from);
    if (height < 1.5) {
        height = 1.5;
        if (to < from) y0 = from - height;
    }
    std::string rect = "<rect x=\"" + at(x) + "\" y=\"" + at(y0) + "\" width=\"" + at(width) + "\" height=\"" +
                       at(height) + "\" fill=\"" + fill + "\">";
    if (!title.empty()) rect += "<title>" + title + "</title>";
    rect += "</rect>";
    return rect;
}

// A value marked on an axis of values beside its ticks: the highest day's takings.
struct axisMark {
    long long value;
    std::string title;  // what the value is, shown when pointed at, as the page writes it
};

// The axis of values at the left of a plot: a line at each value of ticks, the one at 0
// the axis itself, each named at the left in whole figures, right-aligned at labelRight;
// and each marked value named at its own height, where the name of a tick that it would
// touch gives way.
std::string valueAxis(const scale &sc, const axisTicks &ticks, double left, double right, double labelRight,
                      bool withLines, const std::vector<axisMark> &marks = {}) {
    // The names' type is 11 pixels high: two stand apart when their lines are 15 apart.
    auto nearMark = [&](long long v) {
        return std::any_of(marks.begin(), marks.end(),
                           [&](const axisMark &m) { return std::abs(sc.y(m.value) - sc.y(v)) < 15; });
    };
    std::string svg;
    for (long long v = ticks.low; v <= ticks.high; v += ticks.step) {
        const std::string y = at(sc.y(v));
        if (withLines && v != 0)
            svg += "<line x1=\"" + at(left) + "\" x2=\"" + at(right) + "\" y1=\"" + y + "\" y2=\"" + y +
                   "\" stroke=\"#eaeef2\"/>";
        if (!nearMark(v))
            svg += "<text class=\"tick\" x=\"" + at(labelRight) + "\" y=\"" + at(sc.y(v) + 4) +
                   "\" text-anchor=\"end\">" + grouped(v) + "</text>";
    }
    for (const axisMark &m : marks)
        svg += "<text class=\"mark\" x=\"" + at(labelRight) + "\" y=\"" + at(sc.y(m.value) + 4) +
               "\" text-anchor=\"end\"><title>" + m.title + "</title>" + grouped(m.value) + "</text>";
    return svg;
}

std::string chartSvg(const chartPlan &chart, const reportTable &table, const std::string &labelId) {
    const auto rows = chartRows(table);
    auto valueOf = [&](const reportRow &row) { return chart.amount ? row.figures.charged : row.figures.taps; };
    long long smallest = 0, largest = 0;
    for (const reportRow &row : rows) {
        smallest = std::min(smallest, valueOf(row));
        largest = std::max(largest, valueOf(row));
    }
    const axisTicks ticks = ticksFor(smallest, largest);
    // The plot begins right of its widest value on the axis.
    double widestTick = 0;
    for (long long v = ticks.low; v <= ticks.high; v += ticks.step)
        widestTick = std::max(widestTick, labelWidth(grouped(v)));
    const double plotLeft = std::max(32.0, std::ceil(widestTick) + 10);
    double widest = 7;
    for (const reportRow &row : rows) widest = std::max(widest, labelWidth(pageText(row.shown)));
    const double slot = (PLOT_RIGHT - plotLeft) / static_cast<double>(std::max<std::size_t>(rows.size(), 1));
    // Labels stand under their bars when they fit; a few long ones slant; many short ones
    // stand under every step-th bar.
    const bool slanted = widest + 4 > slot && rows.size() <= 12;
    const std::size_t step = slanted ? 1 : std::max<std::size_t>(1, static_cast<std::size_t>((widest + 6) / slot) + 1);
    const int plotBottom = slanted ? DRAWING_HEIGHT - 64 : PLOT_BOTTOM;
    // A bar's value stands over it (under it, below zero) in whole figures when they fit
    // its bar's room, else in three figures (1.23M), else not at all: the table below the
    // chart holds them all.
    auto valueLabel = [&](long long v) {
        if (labelWidth(grouped(v)) + 4 <= slot) return grouped(v);
        if (labelWidth(compact(v)) + 4 <= slot) return compact(v);
        return std::string();
    };
    scale sc{ticks.high, ticks.low, PLOT_TOP, static_cast<double>(plotBottom - PLOT_TOP)};
    // Room below the lowest bar for a value under a bar.
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const reportRow &row) { return valueOf(row) < 0 && !valueLabel(valueOf(row)).empty(); }))
        sc.plotHeight -= 14;
    std::string svg = "<svg width=\"" + number(CHART_WIDTH - 2) + "\" height=\"" + number(DRAWING_HEIGHT - 2) +
                      "\" viewBox=\"0 0 " + number(CHART_WIDTH - 2) + " " + number(DRAWING_HEIGHT - 2) +
                      "\" role=\"img\" aria-labelledby=\"" + labelId + "\">";
    svg += valueAxis(sc, ticks, plotLeft, PLOT_RIGHT, plotLeft - 5, true);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string key = pageText(rows[i].shown);
        const long long v = valueOf(rows[i]);
        const double x = plotLeft + slot * static_cast<double>(i), zero = sc.y(0), end = sc.y(v);
        if (v != 0)
            svg += bar(x + slot * 0.15, slot * 0.7, zero, end, v < 0 ? NEGATIVE_FILL : chart.fill,
                       key + ": " + grouped(v));
        if (const std::string label = valueLabel(v); v != 0 && !label.empty())
            svg += "<text class=\"value\" x=\"" + at(x + slot / 2) + "\" y=\"" +
                   at(v < 0 ? std::max(zero, end) + 12 : std::min(zero, end) - 4) + "\" text-anchor=\"middle\">" +
                   label + "</text>";
        if (slanted) {
            const std::string lx = at(x + slot / 2 + 4), ly = number(plotBottom + 14);
            svg += "<text class=\"key\" x=\"" + lx + "\" y=\"" + ly + "\" text-anchor=\"end\" transform=\"rotate(-35 " +
                   lx + " " + ly + ")\">" + key + "</text>";
        } else if (i % step == 0) {
            svg += "<text class=\"key\" x=\"" + at(x + slot / 2) + "\" y=\"" + number(plotBottom + 18) +
                   "\" text-anchor=\"middle\">" + key + "</text>";
        }
    }
    // The axes over the bars: the value axis at the left, and zero.
    const std::string zero = at(sc.y(0));
    svg += "<line class=\"axis\" x1=\"" + at(plotLeft) + "\" x2=\"" + at(plotLeft) + "\" y1=\"" + at(sc.y(ticks.high)) +
           "\" y2=\"" + at(sc.y(ticks.low)) + "\" stroke=\"#8c959f\"/>";
    svg += "<line class=\"axis\" x1=\"" + at(plotLeft) + "\" x2=\"" + number(PLOT_RIGHT) + "\" y1=\"" + zero +
           "\" y2=\"" + zero + "\" stroke=\"#8c959f\"/>";
    svg += "</svg>";
    return svg;
}

// The chart of the takings per day, as wide as the page: a bar a day, the bus's from the
// axis and the metro's on it (below the axis for an amount below zero). Its drawing
// stretches to the page's width, so it holds no text: its axis of values stands at its
// left in a drawing of its own, as high, and its first and last day below it. The highest
// day's takings (and the lowest, below zero) stand on the axis of values, a dashed line
// across the plot at their height: below the bars, a value would read as the day's under
// it.
std::string dayChart(const std::vector<std::pair<std::string, dayFigures>> &days, const std::string &labelId) {
    constexpr int WIDTH = CHART_COLUMNS * CHART_WIDTH + (CHART_COLUMNS - 1) * CHART_GAP;
    constexpr int HEIGHT = DRAWING_HEIGHT - DAY_LABELS_HEIGHT - 2;
    long long highest = 0, lowest = 0;
    std::string highestDay, lowestDay;  // the first day of each
    for (const auto &[day, d] : days) {
        long long up = 0, down = 0;
        for (long long v : {d.bus.charged, d.metro.charged}) (v > 0 ? up : down) += v;
        if (up > highest) {
            highest = up;
            highestDay = day;
        }
        if (down < lowest) {
            lowest = down;
            lowestDay = day;
        }
    }
    const axisTicks ticks = ticksFor(lowest, highest);
    scale sc{ticks.high, ticks.low, 10, HEIGHT - 20.0};
    std::vector<axisMark> marks;
    if (highest > 0) marks.push_back({highest, "the highest day, " + pageText(highestDay)});
    if (lowest < 0) marks.push_back({lowest, "the lowest day, " + pageText(lowestDay)});
    double widestTick = 0;
    for (long long v = ticks.low; v <= ticks.high; v += ticks.step)
        widestTick = std::max(widestTick, labelWidth(grouped(v)));
    for (const axisMark &m : marks) widestTick = std::max(widestTick, labelWidth(grouped(m.value)));
    const int axisWidth = static_cast<int>(std::max(32.0, std::ceil(widestTick) + 10));
    std::string axis = "<svg class=\"ticks\" width=\"" + number(axisWidth) + "\" height=\"" + number(HEIGHT) +
                       "\" viewBox=\"0 0 " + number(axisWidth) + " " + number(HEIGHT) + "\" aria-hidden=\"true\">" +
                       valueAxis(sc, ticks, 0, 0, axisWidth - 5, false, marks) + "<line class=\"axis\" x1=\"" +
                       at(axisWidth - 0.5) + "\" x2=\"" + at(axisWidth - 0.5) + "\" y1=\"" + at(sc.y(ticks.high)) +
                       "\" y2=\"" + at(sc.y(ticks.low)) + "\" stroke=\"#8c959f\"/></svg>";
    std::string svg = "<svg class=\"wide\" viewBox=\"0 0 " + number(WIDTH) + " " + number(HEIGHT) +
                      "\" preserveAspectRatio=\"none\" role=\"img\" aria-labelledby=\"" + labelId + "\">";
    for (long long v = ticks.low; v <= ticks.high; v += ticks.step)
        if (v != 0)
            svg += "<line x1=\"0\" x2=\"" + number(WIDTH) + "\" y1=\"" + at(sc.y(v)) + "\" y2=\"" + at(sc.y(v)) +
                   "\" stroke=\"#eaeef2\" vector-effect=\"non-scaling-stroke\"/>";
    for (const axisMark &m : marks)
        svg += "<line class=\"mark\" x1=\"0\" x2=\"" + number(WIDTH) + "\" y1=\"" + at(sc.y(m.value)) + "\" y2=\"" +
               at(sc.y(m.value)) +
               "\" stroke=\"#57606a\" stroke-dasharray=\"4 3\" vector-effect=\"non-scaling-stroke\"/>";
    const std::string zero = at(sc.y(0));
    const double slot = static_cast<double>(WIDTH) / static_cast<double>(std::max<std::size_t>(days.size(), 1));
    for (std::size_t i = 0; i < days.size(); ++i) {
        const auto &[day, d] = days[i];
        const double x = slot * static_cast<double>(i) + slot * 0.1, width = slot * 0.8;
        long long up = 0, down = 0;
        for (const auto &[v, fill, mode] :
             {std::tuple{d.bus.charged, BUS_FILL, "bus"}, std::tuple{d.metro.charged, METRO_FILL, "metro"}}) {
            if (v == 0) continue;
            long long &base = v > 0 ? up : down;
            svg += bar(x, width, sc.y(base), sc.y(base + v), fill, pageText(day) + " " + mode + ": " + grouped(v));
            base += v;
        }
    }
    svg += "<line class=\"axis\" x1=\"0\" x2=\"" + number(WIDTH) + "\" y1=\"" + zero + "\" y2=\"" + zero +
           "\" stroke=\"#8c959f\" vector-effect=\"non-scaling-stroke\"/></svg>";
    std::string labels = "<div class=\"days\" style=\"padding-left:" + number(axisWidth + 8) + "px\"><span>" +
                         (days.empty() ? "" : pageText(days.front().first)) + "</span><span>" +
                         (days.empty() ? "" : pageText(days.back().first)) + "</span></div>";
    return "<div class=\"daychart\">" + axis + svg + "</div>" + labels;
}

// A table's rows as HTML: the key of each row as the CSV has it (data-key), its text and
// its cells.
std::string rowHtml(const std::string &key, const std::string &shown, const std::vector<long long> &cells, bool total) {
    std::string html = total ? "<tr class=\"total\"" : "<tr";
    html += " data-key=\"" + pageText(key) + "\"><th scope=\"row\">" + pageText(shown) + "</th>";
    for (long long c : cells) html += "<td>" + grouped(c) + "</td>";
    html += "</tr>";
    return html;
}

std::string tableHtml(const reportTable &table, const std::string &id) {
    std::string html = "<table class=\"figures\" id=\"" + id + "\" data-table=\"" + table.csvName + "\"><caption>" +
                       pageText(table.title) + "</caption><thead><tr>";
    for (const char *column : table.columns) html += std::string("<th scope=\"col\">") + column + "</th>";
    html += "</tr></thead><tbody>";
    for (const reportRow &row : table.rows)
        html += rowHtml(row.key, row.shown, {row.figures.taps, row.figures.charged},
                        row.key == "total" && &row == &table.rows.back());
    html += "</tbody></table>";
    return html;
}

// The table by day, as report --by day prints it: a row a day of the period, the total
// last.
std::string dayTableHtml(const std::vector<std::pair<std::string, dayFigures>> &days, const std::string &id) {
    std::string html = "<table class=\"figures\" id=\"" + id +
                       "\" data-table=\"day\"><caption>by day: taps and charged from the terminal ledgers, charged by "
                       "mode, cards changed by fare-network</caption><thead><tr>";
    for (const char *column : {"day", "taps", "charged", "bus", "metro", "changes", "amount"})
        html += std::string("<th scope=\"col\">") + column + "</th>";
    html += "</tr></thead><tbody>";
    for (std::size_t i = 0; i < days.size(); ++i) {
        const auto &[day, d] = days[i];
        html += rowHtml(
            day, day, {d.taps.taps, d.taps.charged, d.bus.charged, d.metro.charged, d.changes.taps, d.changes.charged},
            i + 1 == days.size() && day == "total");
    }
    html += "</tbody></table>";
    return html;
}

const reportTable *findTable(const std::vector<reportTable> &tables, const char *name) {
    for (const reportTable &t : tables)
        if (std::strcmp(t.csvName, name) == 0) return &t;
    return nullptr;
}

// The period's totals: taps, takings per mode, card changes by kind, and what the report
// counted beside the archive's records.
std::string totalsHtml(const pageSection &section, const std::string &prefix) {
    const reportFigures &f = *section.figures;
    std::string html = "<table class=\"totals\" id=\"" + prefix +
                       "totals\"><caption>the period's totals</caption><thead><tr><th scope=\"col\">figure</th><th "
                       "scope=\"col\">count</th><th scope=\"col\">amount</th></tr></thead><tbody>";
    auto row = [&](const std::string &what, long long count, const std::string &amount) {
        html += "<tr><th scope=\"row\">" + pageText(what) + "</th><td>" + grouped(count) + "</td><td>" + amount +
                "</td></tr>";
    };
    if (const reportTable *terminals = findTable(*section.tables, "terminal"); terminals && !terminals->rows.empty())
        row("taps, takings", terminals->rows.back().figures.taps, grouped(terminals->rows.back().figures.charged));
    if (const reportTable *modes = findTable(*section.tables, "mode"))
        for (const reportRow &r : chartRows(*modes)) row("by " + r.shown, r.figures.taps, grouped(r.figures.charged));
    if (const reportTable *cards = findTable(*section.tables, "card"))
        for (const reportRow &r : cards->rows)
            row(r.key == "total" ? "card changes" : "card changes: " + r.shown, r.figures.taps,
                grouped(r.figures.charged));
    row("ledger records not archived yet, counted too", f.unarchivedRecords, "");
    row("card changes not archived yet, counted too", f.unarchivedChanges, "");
    if (f.undated.taps > 0)
        row("ledger records whose time is no date, in no period", f.undated.taps, grouped(f.undated.charged));
    if (f.lostRecords > 0) row("ledger records that resets emptied unseen, in no figure", f.lostRecords, "");
    html += "</tbody></table>";
    return html;
}

std::string sectionHtml(const pageSection &section, int index) {
    const std::string prefix = "s" + number(index) + "-";
    std::string html = "<section class=\"network\"><h2>" + pageText(section.heading) + "</h2>";
    const reportTable *terminals = findTable(*section.tables, "terminal");
    const reportTable *cards = findTable(*section.tables, "card");
    const bool anyTap = terminals != nullptr && !terminals->rows.empty() && terminals->rows.back().figures.taps > 0;
    const bool anyChange = cards != nullptr && !cards->rows.empty() && cards->rows.back().figures.taps > 0;
    // A bar a day is drawn for a period of more than one day, or by day.
    const bool days = section.days != nullptr && (section.byDay || section.days->size() > 2);
    std::string charts, tables;
    if (!anyTap) html += "<p class=\"none\">no taps</p>";
    int n = 0;
    if (days && anyTap) {
        const std::string id = prefix + "c" + number(n++);
        charts += "<figure class=\"chart wide\" data-chart=\"day\"><figcaption id=\"" + id + "\"><a href=\"#" + prefix +
                  "day\">takings per day</a> <span class=\"key bus\"></span>bus <span "
                  "class=\"key metro\"></span>metro</figcaption>" +
                  dayChart(std::vector(section.days->begin(), section.days->end() - 1), id) + "</figure>";
    }
    for (const chartPlan &chart : CHARTS) {
        const reportTable *table = findTable(*section.tables, chart.table);
        if (section.byDay || table == nullptr || (chart.tapFigure && !anyTap) || (!chart.tapFigure && !anyChange))
            continue;
        const std::string id = prefix + "c" + number(n++);
        charts += "<figure class=\"chart\" data-chart=\"" + std::string(chart.table) + "\"><figcaption id=\"" + id +
                  "\"><a href=\"#" + prefix + chart.table + "\">" + pageText(chart.title) + "</a></figcaption>" +
                  chartSvg(chart, *table, id) + "</figure>";
    }
    if (!charts.empty()) html += "<div class=\"charts\">" + charts + "</div>";
    if (!anyChange) html += "<p class=\"none\">no card changes</p>";
    tables += totalsHtml(section, prefix);
    if (days && (anyTap || anyChange)) tables += dayTableHtml(*section.days, prefix + "day");
    for (const reportTable &table : *section.tables) {
        const bool ofTaps = std::strcmp(table.csvName, "card") != 0;
        if (section.byDay || (ofTaps && !anyTap) || (!ofTaps && !anyChange)) continue;
        tables += tableHtml(table, prefix + table.csvName);
    }
    html += "<div class=\"tables\">" + tables + "</div></section>";
    return html;
}

}  // namespace

std::string pageText(const std::string &text) {
    const std::string shown = printable(text);
    std::string out;
    out.reserve(shown.size());
    for (char c : shown) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string reportPage(const pageFacts &facts, const std::vector<pageSection> &sections) {
    const std::string period = facts.from == facts.to ? facts.from : facts.from + " to " + facts.to;
    std::string archive = facts.archive;
    if (!facts.archivePresent) archive += " (none yet)";
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    page += PAGE_POLICY;
    page += "\">";
    page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
    page += "<meta name=\"referrer\" content=\"no-referrer\">";
    page += "<title>taps and takings, " + pageText(period) + "</title>";
    page += "<style>" + styleSheet() + "</style></head><body><main>";
    page += "<header class=\"page\"><h1>taps and takings, " + pageText(period) + "</h1><p>archive " +
            pageText(archive) + pageText(facts.networks) + ", made " + pageText(facts.made) + "</p></header>";
    for (std::size_t i = 0; i < sections.size(); ++i) page += sectionHtml(sections[i], static_cast<int>(i));
    page += "<table class=\"about\"><caption>this page</caption><tbody>";
    auto about = [&](const char *what, const std::string &text) {
        page +=
            std::string("<tr><th scope=\"row\">") + what + "</th><td class=\"text\">" + pageText(text) + "</td></tr>";
    };
    about("from", facts.from);
    about("to", facts.to);
    about("archive", archive);
    if (!facts.networks.empty()) about("networks", facts.networks.substr(2));
    about("made", facts.made);
    page += "</tbody></table></main></body></html>\n";
    return page;
}
