// report --html: the files a page may replace, the page replaced whole wherever a run is
// stopped or fails, and the escaping of outside texts. What a browser makes of the page
// is reportPage_test.py's.
#include <algorithm>
#include <filesystem>
#include <string>

#include "injection.h"
#include "operator/reportPage.h"
#include "testSupport.h"

namespace {

constexpr const char *MOMENT = "2026-03-05 10:00:00";

runResult networkFrozen(const std::string &dir, const std::string &args) { return networkAt(dir, MOMENT, args); }

// A network with a few taps, none archived.
void layOutTappedNetwork(const std::string &dir) {
    ASSERT_EQ(networkAt(dir, "2026-03-05 07:00:00", "init").status, 0);
    ASSERT_EQ(networkAt(dir, "2026-03-05 07:00:00", "card 0012 5000").status, 0);
    ASSERT_EQ(runTerminal(dir, "0012 7003\n", "2026-03-05 08:00:00").status, 0);
    ASSERT_EQ(runTerminal(dir, "0012 7005\n", "2026-03-05 08:00:30").status, 0);
}

// The files of a folder that a page's run left beside the page: its new file, unrenamed.
int newFilesLeft(const std::string &dir) {
    int left = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".new-") != std::string::npos) ++left;
    return left;
}

}  // namespace

class ReportPage : public FolderTest {};

TEST(PageText, EscapesMarkupAfterThePrintableRule) {
    const struct {
        std::string text, shown;
    } rows[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"><img src=x onerror='a'>", "&quot;&gt;&lt;img src=x onerror=&#39;a&#39;&gt;"},
        {"a&amp;b", "a&amp;amp;b"},
        {"caf\xc3\xa9\n\x1b", "caf\\xc3\\xa9\\x0a\\x1b"},  // printable first: no byte outside ASCII
        {"plain/path.sqlite", "plain/path.sqlite"},
    };
    for (const auto &r : rows) EXPECT_EQ(pageText(r.text), r.shown) << r.text;
}

TEST_F(ReportPage, RefusesFilesThatARunOfTheNetworkWritesAndChangesNothing) {
    layOutTappedNetwork(folder);
    std::filesystem::create_directories("reports/folder.html");
    writeFile("reports/old.html", "old page");
    const struct {
        const char *args;
        const char *message;
    } rows[] = {
        {"report --html", "--html needs a file, or - for standard output; see 'fare-network report --help' (--html)"},
        {"report --html ''", "--html may not be given an empty value; see 'fare-network report --help' (--html)"},
        {"report --html .a.html --html .b.html",
         "--html may be given only once; see 'fare-network report --help' (--html)"},
        {"report --csv --html .a.html",
         "--csv and --html are two views of the report; give one; see 'fare-network report --help' (--html)"},
        // A card's file, a ledger, the archive: no name that a run writes ends in .html.
        {"report --html 0012", "the page's file name ends in .html (week.html), or - is standard output (0012)"},
        {"report --html paymentData_UM.txt",
         "the page's file name ends in .html (week.html), or - is standard output (paymentData_UM.txt)"},
        {"report --html reports/.html",
         "the page's file name ends in .html (week.html), or - is standard output (reports/.html)"},
        // In the network folder a plain name could be a card's, however it is reached.
        {"report --html week.html",
         "in the network folder, give the page a hidden name ending in .html (.week.html) or put it in a "
         "sub-folder (reports/week.html): any other name could be a card's (week.html)"},
        {"report --html reports/../week.html",
         "in the network folder, give the page a hidden name ending in .html (.week.html) or put it in a "
         "sub-folder (reports/week.html): any other name could be a card's (reports/../week.html)"},
        {"report --html nosuch/week.html", "the page's folder does not exist (nosuch/week.html)"},
        {"report --html reports/folder.html", "the page's file is a folder (reports/folder.html)"},
    };
    const auto before = folderSnapshot();
    for (const auto &r : rows) {
        runResult result = networkFrozen(folder, r.args);
        EXPECT_EQ(result.status, 2) << r.args;
        EXPECT_EQ(result.out, "") << r.args;
        EXPECT_EQ(result.err, std::string("fare-network: ") + r.message + "\n") << r.args;
        EXPECT_EQ(folderSnapshot(), before) << r.args;
    }
    // A hidden name in the network folder, or any .html in a sub-folder, is a page.
    for (const char *page : {".week.html", "reports/old.html"}) {
        runResult made = networkFrozen(folder, std::string("report --html ") + page);
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.out, "");
        EXPECT_EQ(readFile(page), networkFrozen(folder, "report --html -").out) << page;
    }
    // Standard output that cannot be written: the report changed nothing, so status 2.
    runResult full = runShell(
        folder, std::string("FARE_TEST_NOW='") + MOMENT + "' " + FARE_NETWORK_BIN + " report --html - >/dev/full");
    EXPECT_EQ(full.status, 2) << full.err;
    EXPECT_EQ(full.err, "fare-network: the output cannot be written: No space left on device (standard output)\n");
}

// Killed or failing at every call that writes, flushes or renames, a run leaves the old
// page or the whole new one, never a part; a failed run says so in one line.
TEST_F(ReportPage, ReplacesThePageWholeWhereverARunStops) {
    layOutTappedNetwork(folder);
    std::filesystem::create_directories("reports");
    const std::string newPage = networkFrozen(folder, "report --html -").out;
    ASSERT_GT(newPage.size(), 1000u);
    const std::string oldPage = "<!DOCTYPE html>\nthe page of yesterday\n";
    const std::string environment = std::string("FARE_TEST_NOW='") + MOMENT + "' " + TRACED_RUN_ENVIRONMENT + " ";
    const std::string command = "report --html reports/week.html";
    writeFile("reports/week.html", oldPage);
#ifdef FARE_SANITIZE
    // The sanitizers' runtime writes to a pipe of its own to probe memory, and an error
    // injected there stops the runtime, not the run: only the g++ build fails the writes.
    const char *calls = "fdatasync,fsync,rename,unlink";
#else
    const char *calls = "write,fdatasync,fsync,rename,unlink";
#endif
    countedRun traced = countCalls(calls, [&](const std::string &options) {
        return runNetworkUnderStrace(folder, options, command, environment);
    });
    ASSERT_EQ(traced.result.status, 0) << traced.result.err;
    ASSERT_EQ(readFile("reports/week.html"), newPage);
    ASSERT_GT(traced.calls["rename"], 0);
    ASSERT_GT(traced.calls["fdatasync"], 0);
    for (const char *action : {"signal=KILL", "error=EIO"}) {
        int oldLeft = 0, newLeft = 0;
        for (const injectionPoint &at : everyCall(traced.calls, action)) {
            std::filesystem::remove_all("reports");
            std::filesystem::create_directories("reports");
            writeFile("reports/week.html", oldPage);
            runResult r = runNetworkUnderStrace(folder, at.options, command, environment);
            SCOPED_TRACE(at.where + ": " + r.err);
            const std::string page = readFile("reports/week.html");
            EXPECT_TRUE(page == oldPage || page == newPage) << page.size() << " bytes";
            (page == oldPage ? oldLeft : newLeft) += 1;
            if (std::string(action) == "error=EIO") {
                EXPECT_EQ(newFilesLeft("reports"), 0);
                if (r.status != 0) {
                    EXPECT_EQ(r.status, 2);
                    EXPECT_EQ(r.err.rfind("fare-network: cannot write the page: ", 0), 0u);
                    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
                }
            }
        }
        EXPECT_GT(oldLeft, 0) << action;
        EXPECT_GT(newLeft, 0) << action;
    }
}

// A sum below zero is drawn below the axis, one above it above, each from the axis.
TEST(ReportPageCharts, DrawNegativeSumsBelowTheAxis) {
    reportFigures figures;
    const std::vector<reportTable> tables = {
        {"terminal",
         "by terminal",
         {"terminal", "taps", "charged"},
         {{"5001", "5001", {1, 1050}}, {"total", "total", {1, 1050}}},
         false},
        {"card",
         "cards changed",
         {"change", "changes", "amount"},
         {{"issue", "issue", {2, 3000}},
          {"correct", "correction", {1, -500}},
          {"topup", "topup", {0, 0}},
          {"total", "total", {3, 2500}}},
         false},
    };
    const std::vector<std::pair<std::string, dayFigures>> days;
    const std::string page =
        reportPage({"2026-03-05", "2026-03-05", ".fare-archive.sqlite", true, "2026-03-05 10:00:00", ""},
                   {{"network 0123", &figures, &tables, &days, false}});
    const std::size_t chart = page.find("data-chart=\"card\"");
    ASSERT_NE(chart, std::string::npos);
    const std::string svg = page.substr(chart, page.find("</svg>", chart) - chart);
    auto number = [&](const std::string &after, std::size_t from) {
        const std::size_t at = svg.find(after, from) + after.size();
        return std::stod(svg.substr(at, svg.find('"', at) - at));
    };
    // The axis at zero is the level one of the chart's two axes, after the bars.
    double axis = -1;
    for (std::size_t at = svg.find("<line class=\"axis\""); at != std::string::npos;
         at = svg.find("<line class=\"axis\"", at + 1))
        if (number("y1=\"", at) == number("y2=\"", at)) axis = number("y1=\"", at);
    ASSERT_GE(axis, 0) << svg;
    auto bar = [&](const char *title) {
        const std::size_t rect = svg.rfind("<rect", svg.find(title));
        return std::pair<double, double>{number("y=\"", rect), number("height=\"", rect)};
    };
    const auto [issueY, issueHeight] = bar("<title>issue: 3,000</title>");
    const auto [replaceY, replaceHeight] = bar("<title>correction: -500</title>");
    EXPECT_NEAR(issueY + issueHeight, axis, 0.11);
    EXPECT_NEAR(replaceY, axis, 0.11);
    EXPECT_GT(issueHeight, 5 * replaceHeight);  // 3000 against 500
    EXPECT_LT(issueHeight, 7 * replaceHeight);
    EXPECT_EQ(svg.find("topup: 0"), std::string::npos);  // no bar for nothing
}

// A bar's value that its room does not hold whole stands in three figures, rounded, the
// zeros kept: 999,999 is 1.00M, not 1M.
TEST(ReportPageCharts, ShowAValueTooWideForItsBarInThreeFigures) {
    reportFigures figures;
    const std::vector<reportTable> tables = {
        {"terminal",
         "by terminal",
         {"terminal", "taps", "charged"},
         {{"5001", "5001", {1, 999'999}},
          {"7001", "7001", {1, 2'000'006'700}},
          {"7002", "7002", {1, -1'234'567}},
          {"7003", "7003", {1, 12'345'678}},
          {"7004", "7004", {1, 123'456'789}},
          {"total", "total", {5, 2'134'572'599}}},
         false},
    };
    const std::vector<std::pair<std::string, dayFigures>> days;
    const std::string page =
        reportPage({"2026-03-05", "2026-03-05", ".fare-archive.sqlite", true, "2026-03-05 10:00:00", ""},
                   {{"network 0123", &figures, &tables, &days, false}});
    const std::size_t chart = page.find("data-chart=\"terminal\"");
    ASSERT_NE(chart, std::string::npos);
    const std::string svg = page.substr(chart, page.find("</svg>", chart) - chart);
    std::vector<std::string> labels;
    for (std::size_t at = svg.find("<text class=\"value\""); at != std::string::npos;
         at = svg.find("<text class=\"value\"", at + 1)) {
        const std::size_t text = svg.find('>', at) + 1;
        labels.push_back(svg.substr(text, svg.find('<', text) - text));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"1.00M", "2.00G", "-1.23M", "12.3M", "123M"})) << svg;
}
