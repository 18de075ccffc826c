#!/usr/bin/env python3
"""The report's page as a real browser shows it: headless Chromium renders the page that
`fare-network report --html` writes, and the test reads it back.

    reportPage_test.py CASE FARE_NETWORK FARE_TERMINAL

CASE is one of:
  figures   a stretch of ordinary operation (taps, top-ups, new cards, archive runs, a
            reset), the same every run unless FARE_PAGE_SEED picks another: the figures
            of the rendered page, the text report and the CSV are the same, table for
            table, and the chart by day marks its highest day on its axis of values, with
            only its first and last day below it
  pixels    screenshots at 1280 and at 360 pixels wide: each chart's box, where the page's
            fixed CSS sizes put it, holds pixels of its bars
  escaping  texts planted in the archive's location and in an archive row (a network's
            identity in a PostgreSQL archive, when STATE names the tests' server) show as
            text and add no element
  policy    the page's Content-Security-Policy on its own: a script put into the page does
            not run, and runs in the same page without the policy
  empty     a period with no taps says "no taps" and shows no chart
  big       sums of seven digits: the tables group their digits, every chart has an axis of
            values, and no label of a chart lies over another, over an axis or outside its
            box, as the browser lays them out

Chromium runs with a profile folder of its own, no network, and is ended by its pid after
60 s at most; every run of the programs is at a frozen moment (FARE_TEST_NOW).
"""
import html
import html.parser
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zlib

# The page's fixed sizes, as src/operator/reportPage.h sets them (pageLayout).
MARGIN, HEAD_HEIGHT, SECTION_HEADING_HEIGHT = 12, 72, 40
CHART_WIDTH, CHART_HEIGHT, CHART_CAPTION_HEIGHT, CHART_GAP, CHART_COLUMNS = 336, 232, 28, 12, 3
BAR_COLOURS = {(0x3B, 0x5B, 0xDB), (0x2B, 0x8A, 0x3E), (0xC9, 0x2A, 0x2A), (0xE8, 0x59, 0x0C), (0x19, 0x71, 0xC2)}
PLANTED = ['<script>alert(1)', '"><img src=x onerror=alert(2)>']

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


class Network:
    def __init__(self, folder, network_bin, terminal_bin):
        self.folder, self.network_bin, self.terminal_bin = folder, network_bin, terminal_bin

    def run(self, moment, *args, check_status=True):
        env = dict(os.environ, FARE_TEST_NOW=moment)
        r = subprocess.run([self.network_bin, *args], cwd=self.folder, env=env, capture_output=True, timeout=30)
        if check_status and r.returncode != 0:
            raise SystemExit("fare-network %s: status %d: %s" % (" ".join(args), r.returncode, r.stderr.decode()))
        return r

    def tap(self, moment, card, terminal):
        env = dict(os.environ, FARE_TEST_NOW=moment)
        r = subprocess.run([self.terminal_bin], cwd=self.folder, env=env, input=("%s %s\n" % (card, terminal)).encode(),
                           capture_output=True, timeout=30)
        return r.returncode


def chromium(args, url):
    """Runs headless Chromium on url with args; returns its standard output."""
    profile = tempfile.mkdtemp(prefix="fare-chromium-")
    command = ["timeout", "--kill-after=5", "60", "chromium", "--headless", "--user-data-dir=" + profile,
               "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
               "--disable-gpu", "--disable-quic", "--disable-extensions", "--hide-scrollbars",
               "--force-device-scale-factor=1", "--host-resolver-rules=MAP * ~NOTFOUND", *args, url]
    if os.geteuid() == 0:
        command.insert(4, "--no-sandbox")
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=70)
    finally:
        # Whatever it started is ended with it, by the group of its pid.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    if proc.returncode != 0:
        raise SystemExit("chromium ended with status %d" % proc.returncode)
    return out.decode()


class PageReader(html.parser.HTMLParser):
    """The rendered page: its tables of figures, its charts, its elements and its text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tables = []  # (section, data-table, {row's data-key: (its numbers)})
        self.charts = []  # (section, data-chart, whether it is wide)
        self.tags = {}
        self.text = ""
        self.sections = 0
        self._table = None
        self._row = None
        self._cell = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags[tag] = self.tags.get(tag, 0) + 1
        if tag == "section":
            self.sections += 1
        elif tag == "figure" and "data-chart" in attrs:
            self.charts.append((self.sections, attrs["data-chart"], "wide" in attrs.get("class", "").split()))
        elif tag == "table" and "data-table" in attrs:
            self._table = {}
            self.tables.append((self.sections, attrs["data-table"], self._table))
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._key = attrs.get("data-key")
        elif tag in ("th", "td") and self._row is not None:
            self._cell = ""

    def handle_endtag(self, tag):
        if tag in ("th", "td") and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._key is not None:
                self._table[self._key] = tuple(int(cell.replace(",", "")) for cell in self._row[1:])
            self._row = None
        elif tag == "table":
            self._table = None

    def handle_data(self, data):
        self.text += data
        if self._cell is not None:
            self._cell += data


def read_page(path):
    reader = PageReader()
    reader.dom = chromium(["--dump-dom"], "file://" + path)
    reader.feed(reader.dom)
    return reader


def day_chart_labels(dom):
    """The texts of the chart by day as the browser holds them: the values marked on its
    axis of values, and the labels of the row below its bars."""
    chart = re.search(r'<figure class="chart wide".*?</figure>', dom, re.S)
    if chart is None:
        return None, None
    marks = re.findall(r'<text class="mark"[^>]*>(?:<title>[^<]*</title>)?([^<]*)</text>', chart.group(0))
    below = re.search(r'<div class="days"[^>]*>(.*?)</div>', chart.group(0), re.S)
    return marks, re.findall(r"<span>([^<]*)</span>", below.group(1)) if below else None


def csv_figures(text):
    """The rows of report --csv: {table: {row: (count, amount)}}."""
    figures = {}
    for line in text.splitlines()[1:]:
        cells = line.split(",")
        figures.setdefault(cells[2], {})[cells[3]] = (int(cells[4]), int(cells[5]))
    return figures


def csv_days(text):
    """The rows of report --by day --csv: {day: (taps, charged, bus, metro, changes, amount)}."""
    return {cells[0]: tuple(int(c) for c in cells[1:]) for cells in (line.split(",") for line in text.splitlines()[1:])}


TEXT_TITLES = {
    "by terminal, from the terminal ledgers": "terminal",
    "by mode, from the mode ledgers": "mode",
    "by hour of the day, from the terminal ledgers": "hour",
    "cards changed by fare-network": "card",
}


def text_figures(text):
    """The tables of the text report, each its rows' numbers in order: {table: [(count, amount)]}.
    A row's text may differ from its key in the CSV (a kind of card change), so the rows
    are compared in their order."""
    figures, table = {}, None
    for line in text.splitlines():
        if line in TEXT_TITLES:
            table = figures.setdefault(TEXT_TITLES[line], [])
        elif table is not None and (m := re.match(r"^\s+\S.*?\s+(-?\d+)\s+(-?\d+)(\s+█*)?$", line)):
            table.append((int(m.group(1)), int(m.group(2))))
        elif line == "":
            table = None
    return figures


def text_days(text):
    """The rows of report --by day as text: {day: numbers}."""
    return {m.group(1): tuple(int(n) for n in m.group(2).split())
            for m in re.finditer(r"^  (\d{4}-\d\d-\d\d|total)((?:\s+-?\d+){6})$", text, re.M)}


def ordinary_operation(net, seed):
    """Four days of taps, new cards, top-ups, archive runs and a reset."""
    rng = random.Random(seed)
    net.run("2026-03-05 06:00:00", "init")
    cards = []
    for n in range(6):
        cards.append("%04d" % (n * 1111 + 12))
        net.run("2026-03-05 06:00:%02d" % n, "card", cards[-1], str(rng.randrange(2000, 30000)))
    for day in range(5, 9):
        moments = sorted((rng.randrange(6, 23), rng.randrange(60), rng.randrange(60)) for _ in range(28))
        for i, (h, m, s) in enumerate(moments):
            moment = "2026-03-%02d %02d:%02d:%02d" % (day, h, m, s)
            card = rng.choice(cards)
            terminal = rng.choice(["5001", "7001", "7002", "7003", "7004", "7005"])
            net.tap(moment, card, terminal)
            # An alighting within the minute now and then, so that trips are closed.
            if rng.random() < 0.5 and s < 40:
                net.tap("2026-03-%02d %02d:%02d:%02d" % (day, h, m, s + 15), card,
                        rng.choice(["5001", "7001", "7003", "7005"]))
            if i % 9 == 4:
                net.run(moment, "topup", rng.choice(cards), str(rng.randrange(1, 5000)))
        net.run("2026-03-%02d 23:10:00" % day, "card", "%04d" % (day * 100 + 1), "1500")
        if day % 2 == 1:
            net.run("2026-03-%02d 23:20:00" % day, "archive")
    # A reset of one station, which archives first.
    net.run("2026-03-08 23:30:00", "maintenance", "on")
    net.tap("2026-03-08 23:31:00", cards[0], "7002")
    net.run("2026-03-08 23:32:00", "maintenance", "off")
    # The last taps stay unarchived: the reports count them too.
    net.tap("2026-03-08 23:40:00", cards[1], "7004")
    net.tap("2026-03-08 23:40:30", cards[1], "5001")


def case_figures(net, work):
    # One stretch, the same every run, so that the test passes or fails alike on every
    # machine; FARE_PAGE_SEED tries another (the seed is printed to repeat it).
    seed = int(os.environ.get("FARE_PAGE_SEED", "20260305"))
    print("seed %d (FARE_PAGE_SEED=%d repeats it)" % (seed, seed))
    ordinary_operation(net, seed)
    period = ["--from", "2026-03-05", "--to", "2026-03-08"]
    page = os.path.join(work, "week.html")
    net.run("2026-03-09 08:00:00", "report", *period, "--html", page)
    csv = csv_figures(net.run("2026-03-09 08:00:00", "report", *period, "--csv").stdout.decode())
    text = text_figures(net.run("2026-03-09 08:00:00", "report", *period).stdout.decode())
    reader = read_page(page)
    shown = {table: rows for _, table, rows in reader.tables}
    for table, rows in csv.items():
        if table in ("undated", "lost"):
            continue
        check(shown.get(table) == rows, "the page's table %s is %s, the CSV's %s" % (table, shown.get(table), rows))
        check(text.get(table) == list(rows.values()),
              "the text's table %s is %s, the CSV's %s" % (table, text.get(table), rows))
    # By day: the page's table, the text and the CSV of report --by day.
    days = csv_days(net.run("2026-03-09 08:00:00", "report", *period, "--by", "day", "--csv").stdout.decode())
    text_by_day = text_days(net.run("2026-03-09 08:00:00", "report", *period, "--by", "day").stdout.decode())
    check(len(days) == 5 and shown.get("day") == days, "the page's days are %s, the CSV's %s" % (shown.get("day"), days))
    check(text_by_day == days, "the text's days are %s, the CSV's %s" % (text_by_day, days))
    # The highest day's takings stand on the chart's axis of values, not below its bars,
    # where they would read as the day's under them: the row below holds the first and the
    # last day alone.
    dated = [day for day in days if day != "total"]
    highest = max(max(days[day][2], 0) + max(days[day][3], 0) for day in dated)
    marks, below = day_chart_labels(reader.dom)
    check(marks == ["{:,}".format(highest)], "the chart by day marks %s on its axis, the highest day %d" % (marks, highest))
    check(below == [dated[0], dated[-1]], "below the chart by day stand %s" % below)
    check(set(shown) == set(csv) - {"undated", "lost"} | {"day"}, "the page shows the tables %s" % sorted(shown))
    check(csv["terminal"]["total"][0] > 50, "the stretch made %d taps" % csv["terminal"]["total"][0])
    # Each chart is backed by a table of its numbers.
    check([c for _, c, _ in reader.charts] == ["day", "hour", "terminal", "terminal", "mode", "card"],
          "the charts are %s" % reader.charts)
    # The page by day: the takings per day and their table alone.
    by_day = os.path.join(work, "days.html")
    net.run("2026-03-09 08:00:00", "report", *period, "--by", "day", "--html", by_day)
    reader = read_page(by_day)
    check([c for _, c, _ in reader.charts] == ["day"], "the page by day has the charts %s" % reader.charts)
    check({t: rows for _, t, rows in reader.tables} == {"day": days}, "the page by day has its days' table alone")
    check("made 2026-03-09 08:00:00" in reader.text, "the page says when it was made")
    state = open(os.path.join(net.folder, ".network")).read().split()[1]
    check("network " + state in reader.text, "the page names the network %s" % state)
    # The page on standard output is the same page.
    check(net.run("2026-03-09 08:00:00", "report", *period, "--html", "-").stdout == open(page, "rb").read(),
          "--html - prints the page that --html FILE writes")


def png_pixels(path):
    """A PNG's width, height and rows of (r, g, b): 8-bit RGB or RGBA, not interlaced."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(chunks)
    stride = width * step
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, step)])
        previous = line
    return width, height, rows


def chart_boxes(viewport, wide):
    """Where the page's fixed sizes put its first section's charts, given whether each is
    wide: (x, y, w, h) each. A wide chart takes a whole row of the grid."""
    content = min(viewport, CHART_COLUMNS * CHART_WIDTH + (CHART_COLUMNS - 1) * CHART_GAP + 2 * MARGIN) - 2 * MARGIN
    columns = max(1, min(CHART_COLUMNS, (content + CHART_GAP) // (CHART_WIDTH + CHART_GAP)))
    top = MARGIN + HEAD_HEIGHT + SECTION_HEADING_HEIGHT
    boxes, row, column = [], 0, 0
    for is_wide in wide:
        if is_wide and column > 0:
            row, column = row + 1, 0
        y = top + row * (CHART_HEIGHT + CHART_GAP)
        if is_wide:
            boxes.append((MARGIN, y, columns * CHART_WIDTH + (columns - 1) * CHART_GAP, CHART_HEIGHT))
            row += 1
            continue
        boxes.append((MARGIN + column * (CHART_WIDTH + CHART_GAP), y, CHART_WIDTH, CHART_HEIGHT))
        column += 1
        if column == columns:
            row, column = row + 1, 0
    return boxes


def case_pixels(net, work):
    ordinary_operation(net, 7)
    page = os.path.join(work, "week.html")
    net.run("2026-03-09 08:00:00", "report", "--from", "2026-03-05", "--to", "2026-03-08", "--html", page)
    charts = read_page(page).charts
    check(len(charts) == 6 and charts[0][2], "the page has the charts %s" % charts)
    for viewport, height in ((1280, 1100), (360, 1800)):
        shot = os.path.join(work, "shot-%d.png" % viewport)
        chromium(["--screenshot=" + shot, "--window-size=%d,%d" % (viewport, height)], "file://" + page)
        width, rows_high, rows = png_pixels(shot)
        check(width == viewport, "the screenshot is %d pixels wide" % width)
        boxes = chart_boxes(viewport, [wide for _, _, wide in charts])
        for (x, y, w, h), (_, name, _) in zip(boxes, charts):
            drawing = [rows[j][i] for j in range(y + CHART_CAPTION_HEIGHT, min(y + h, rows_high)) for i in range(x, x + w)]
            bars = sum(1 for p in drawing if p in BAR_COLOURS)
            check(bars >= 50, "the %s chart at %d,%d (%d wide) has %d pixels of bars" % (name, x, y, viewport, bars))
        # Between the boxes, only the page's background: each box is where the page puts
        # it, not merely somewhere near.
        first = boxes[1]
        gap_x = first[0] + CHART_WIDTH + CHART_GAP // 2
        if gap_x < viewport:
            column = [rows[j][gap_x] for j in range(first[1], first[1] + CHART_HEIGHT)]
            check(all(p == (255, 255, 255) for p in column), "the gap beside a chart at %d wide is empty" % viewport)
        for box in boxes[:2]:
            row = [rows[box[1] + CHART_HEIGHT + CHART_GAP // 2][i] for i in range(viewport)]
            check(all(p == (255, 255, 255) for p in row), "the gap below a chart at %d wide is empty" % viewport)


def case_escaping(net, work, postgres_state):
    # The archive's location: a sub-folder and a name that hold markup.
    net.run("2026-03-05 06:00:00", "init")
    os.mkdir(os.path.join(net.folder, PLANTED[1]))
    location = PLANTED[1] + "/" + PLANTED[0] + ".sqlite"
    net.run("2026-03-05 06:00:01", "card", "0012", "5000")
    net.tap("2026-03-05 08:00:00", "0012", "7003")
    net.run("2026-03-05 09:00:00", "--archive", location, "archive")
    pages = []
    page = os.path.join(work, "planted.html")
    net.run("2026-03-05 10:00:00", "report", "--html", page)
    pages.append((page, [location]))
    if postgres_state:
        pages.append((planted_network_page(net, work, postgres_state), [PLANTED[0], PLANTED[1]]))
    for path, planted in pages:
        reader = read_page(path)
        for text in planted:
            check(text in reader.text, "the page %s shows %r as text" % (os.path.basename(path), text))
        check("script" not in reader.tags and "img" not in reader.tags,
              "the page %s has no script or img element: %s" % (os.path.basename(path), reader.tags))
        raw = open(path).read()
        check("<script" not in raw and "<img" not in raw, "the page's own text holds no planted element")


def planted_network_page(net, work, state):
    """A page of every network of a PostgreSQL archive that holds a network whose identity
    is markup."""
    host = open(os.path.join(state, "host")).read().strip()
    database = "fare_page_%d" % os.getpid()
    env = dict(os.environ, PGHOST=host, PGUSER="postgres")
    psql = ["psql", "-q", "-v", "ON_ERROR_STOP=1", "-d"]
    subprocess.run(psql + ["postgres", "-c", "CREATE DATABASE " + database], env=env, check=True, timeout=30)
    try:
        uri = "postgresql:///%s?host=%s&user=postgres" % (database, host)
        other = os.path.join(work, "other")
        os.mkdir(other)
        onPg = Network(other, net.network_bin, net.terminal_bin)
        onPg.run("2026-03-05 06:00:00", "init", "--archive", uri)
        onPg.run("2026-03-05 06:00:01", "card", "0012", "5000")
        onPg.tap("2026-03-05 08:00:00", "0012", "5001")
        onPg.run("2026-03-05 09:00:00", "archive")
        planted = PLANTED[0] + PLANTED[1]
        subprocess.run(psql + [database, "-c", "INSERT INTO fare.network SELECT $$%s$$, first_archived_at FROM fare.network"
                               % planted], env=env, check=True, timeout=30)
        page = os.path.join(work, "networks.html")
        onPg.run("2026-03-05 10:00:00", "report", "--networks", "each", "--html", page)
        return page
    finally:
        subprocess.run(psql + ["postgres", "-c", "DROP DATABASE " + database], env=env, timeout=30)


def case_policy(net, work):
    net.run("2026-03-05 06:00:00", "init")
    page = os.path.join(work, "page.html")
    net.run("2026-03-05 10:00:00", "report", "--html", page)
    raw = open(page).read()
    policies = re.findall(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', raw)
    check(len(policies) == 1, "the page has %d policies" % len(policies))
    policy = {d.split()[0]: d.split()[1:] for d in policies[0].split("; ")} if policies else {}
    check(policy.get("default-src") == ["'none'"] and policy.get("script-src") == ["'none'"],
          "the policy lets nothing load and no script run: %s" % policy)
    check(policy.get("style-src") == ["'unsafe-inline'"], "the policy allows the inline style only")
    # The policy comes first in the head, before anything it must govern.
    check(raw.index("Content-Security-Policy") < raw.index("<title>") < raw.index("<style>"), "the policy comes first")
    check(not re.search(r"(src|href)=\"(?!#)", raw), "the page names no resource to load")
    # Scripts planted after the policy do not run; the same page without it runs them.
    planted = ("<script>document.documentElement.setAttribute('data-ran','inline')</script>"
               "<script src=\"data:text/javascript,document.documentElement.setAttribute('data-src','ran')\"></script>")
    with_policy = raw.replace("<title>", planted + "<title>", 1)
    without = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", with_policy)
    for name, text in (("guarded.html", with_policy), ("open.html", without)):
        open(os.path.join(work, name), "w").write(text)
    guarded = chromium(["--dump-dom"], "file://" + os.path.join(work, "guarded.html"))
    opened = chromium(["--dump-dom"], "file://" + os.path.join(work, "open.html"))
    check('data-ran="' not in guarded and 'data-src="' not in guarded, "no planted script ran under the policy")
    check('data-ran="inline"' in opened and 'data-src="ran"' in opened, "without the policy, the scripts ran")


def case_empty(net, work):
    net.run("2026-03-05 06:00:00", "init")
    page = os.path.join(work, "empty.html")
    net.run("2026-03-05 10:00:00", "report", "--html", page)
    reader = read_page(page)
    check("no taps" in reader.text, "an empty period says no taps")
    check(reader.charts == [] and reader.tags.get("svg", 0) == 0, "an empty period shows no chart")
    # Nor a week with no taps.
    net.run("2026-03-05 10:00:00", "report", "--from", "2026-03-01", "--to", "2026-03-07", "--html", page)
    reader = read_page(page)
    check("no taps" in reader.text and reader.charts == [], "an empty week shows no chart")


# Measures, in the page as the browser lays it out, every label of each chart (the four
# corners of its box, turned as it is drawn) and each axis (its two ends), and leaves
# them in an attribute of the body for --dump-dom.
LAYOUT_SCRIPT = """<script>
const charts = [];
for (const figure of document.querySelectorAll("figure.chart")) {
  const box = figure.getBoundingClientRect();
  const point = (m, x, y) => { const p = new DOMPoint(x, y).matrixTransform(m); return [p.x, p.y]; };
  const labels = [...figure.querySelectorAll("svg text")].map(t => {
    const b = t.getBBox(), m = t.getScreenCTM();
    return {kind: t.getAttribute("class"), text: t.textContent,
            corners: [point(m, b.x, b.y), point(m, b.x + b.width, b.y), point(m, b.x + b.width, b.y + b.height),
                      point(m, b.x, b.y + b.height)]};
  });
  const axes = [...figure.querySelectorAll("line.axis")].map(l => {
    const m = l.getScreenCTM();
    return [point(m, l.x1.baseVal.value, l.y1.baseVal.value), point(m, l.x2.baseVal.value, l.y2.baseVal.value)];
  });
  charts.push({chart: figure.dataset.chart, box: [box.left, box.top, box.right, box.bottom], labels, axes});
}
document.body.setAttribute("data-layout", JSON.stringify(charts));
</script>"""


def apart(a, b, gap=1.0):
    """Whether two convex shapes (lists of corners; two for a line) stand at least gap
    pixels apart along some axis that parts them: not touching, let alone overlapping."""
    def axes(shape):
        edges = list(zip(shape, shape[1:] + shape[:1])) if len(shape) > 2 else [(shape[0], shape[1])]
        return [(y1 - y2, x2 - x1) for (x1, y1), (x2, y2) in edges]
    for ax, ay in axes(a) + axes(b):
        length = (ax * ax + ay * ay) ** 0.5
        if length == 0:
            continue
        pa = [(x * ax + y * ay) / length for x, y in a]
        pb = [(x * ax + y * ay) / length for x, y in b]
        if max(min(pa), min(pb)) - min(max(pa), max(pb)) >= gap:
            return True
    return False


def big_network(net):
    """Four days of ordinary operation whose archived sums are then made seven digits
    long: every payment and card change of the archive multiplied alike."""
    ordinary_operation(net, 11)
    period = ["--from", "2026-03-05", "--to", "2026-03-08", "--csv"]
    figures = csv_figures(net.run("2026-03-09 08:00:00", "report", *period).stdout.decode())
    # An adjustment below zero almost as large as the largest kind of change.
    largest_change = max(abs(amount) for row, (_, amount) in figures["card"].items() if row != "total")
    net.run("2026-03-08 23:45:00", "adjust", str(-largest_change * 4 // 5), "counted short")
    # Changes of every kind beside it, so that their labels stand side by side.
    net.run("2026-03-08 23:46:00", "correct", "0501", "-700", "mistaken top-up")
    net.run("2026-03-08 23:47:00", "retire", "0601")
    net.run("2026-03-08 23:50:00", "archive")
    largest_taking = max(amount for table in ("terminal", "mode") for row, (_, amount) in figures[table].items()
                         if row != "total")
    archive = sqlite3.connect(os.path.join(net.folder, ".fare-archive.sqlite"))
    archive.execute("UPDATE ledger_record SET payment = payment * ?", (9_000_000 // largest_taking,))
    archive.execute("UPDATE card_change SET amount = amount * ?", (9_000_000 // largest_change,))
    archive.commit()
    archive.close()
    return csv_figures(net.run("2026-03-09 08:00:00", "report", *period).stdout.decode())


def case_big(net, work):
    figures = big_network(net)
    sums = [amount for table in ("terminal", "mode", "card") for row, (_, amount) in figures[table].items()
            if row != "total"]
    check(any(1_000_000 <= abs(a) < 10_000_000 for a in sums) and all(abs(a) < 10_000_000 for a in sums),
          "the sums are of up to seven digits: %s" % sums)
    check(any(a < -999_999 for a in sums), "a sum of seven digits lies below zero: %s" % sums)
    page = os.path.join(work, "big.html")
    for args, charts_expected in ((["--from", "2026-03-05", "--to", "2026-03-08"], 6),
                                  (["--from", "2026-03-05", "--to", "2026-03-08", "--by", "day"], 1)):
        net.run("2026-03-09 08:00:00", "report", *args, "--html", page)
        raw = open(page).read()
        # The tables group the digits of their sums.
        reader = read_page(page)
        grouped = re.findall(r"<td>(-?\d{1,3}(?:,\d{3})+)</td>", raw)
        check(grouped and not re.search(r"<td>-?\d{4,}</td>", raw),
              "the tables group the digits of every sum: %s" % grouped[:5])
        measured = os.path.join(work, "measured.html")
        open(measured, "w").write(re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", raw)
                                  .replace("</body>", LAYOUT_SCRIPT + "</body>"))
        for viewport in (1280, 360):
            dom = chromium(["--dump-dom", "--window-size=%d,1800" % viewport], "file://" + measured)
            found = re.search(r'data-layout="([^"]*)"', dom)
            check(found is not None, "the page was measured at %d wide" % viewport)
            if found is None:
                continue
            charts = json.loads(html.unescape(found.group(1)))
            check(len(charts) == charts_expected and len(reader.charts) == charts_expected,
                  "the page has %d charts at %d wide" % (len(charts), viewport))
            for chart in charts:
                name, labels, axes = "%s at %d wide" % (chart["chart"], viewport), chart["labels"], chart["axes"]
                ticks = [label for label in labels if label["kind"] in ("tick", "mark")]
                check(len(ticks) >= 3 and len(axes) >= 2, "the %s chart has an axis of values: %s" % (name, ticks))
                left, top, right, bottom = chart["box"]
                for i, label in enumerate(labels):
                    (x0, y0), (x1, y1), (x2, y2), _ = label["corners"]
                    check(((x1 - x0) ** 2 + (y1 - y0) ** 2) ** 0.5 > 4 and ((x2 - x1) ** 2 + (y2 - y1) ** 2) ** 0.5 >= 11,
                          "the %s chart's label %r is drawn at the page's size" % (name, label["text"]))
                    check(all(left - 0.5 <= x <= right + 0.5 and top - 0.5 <= y <= bottom + 0.5
                              for x, y in label["corners"]),
                          "the %s chart's label %r stands within its box" % (name, label["text"]))
                    for other in labels[i + 1:]:
                        check(apart(label["corners"], other["corners"]),
                              "the %s chart's labels %r and %r lie apart" % (name, label["text"], other["text"]))
                    for axis in axes:
                        check(apart(label["corners"], axis),
                              "the %s chart's label %r lies off its axes" % (name, label["text"]))


def main():
    case, network_bin, terminal_bin = sys.argv[1:4]
    postgres_state = sys.argv[4] if len(sys.argv) > 4 else ""
    work = tempfile.mkdtemp(prefix="fare-page-")
    try:
        folder = os.path.join(work, "network")
        os.mkdir(folder)
        net = Network(folder, network_bin, terminal_bin)
        if case == "escaping":
            case_escaping(net, work, postgres_state)
        else:
            {"figures": case_figures, "pixels": case_pixels, "policy": case_policy, "empty": case_empty,
             "big": case_big}[case](net, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%s: %s" % (case, "failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
