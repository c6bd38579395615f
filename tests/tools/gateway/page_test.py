#!/usr/bin/python3
"""The gateway's page in a headless chromium, against 12 meters on 3 lines of 'kt58 sim':
line a with 10 meters, line b with one that falls silent for two polls (a gap in its trend)
and answers again, line c with one whose replies fail their CRC.

usage: page_test.py PATH/TO/kt58 [TestCase ...]

It checks the overview (every meter, the failing first, the counts), the trends (points, a gap
where the silent meter failed, drawn at once by a page opened late), the log (pause and resume,
the filters, the rate), a poll's frames, that the history endpoint holds what the event
stream reported poll by poll, and the page in Chinese and English: chosen by the browser's
languages, switched and remembered, every text in both tables. Screenshots at 1400 and 400 px go to KT58_SERVE_ARTEFACTS.
Everything is started by the test on 127.0.0.1 at a free port; it waits for signs, never for
a fixed time.
"""
import base64
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_test  # noqa: E402
from serve_test import Browser, Fixture, http_get, line_table, until  # noqa: E402

# the silent meter answers its first 3 poll requests, then none of the next 6 (two polls of
# three attempts each), then every one again
SILENT_POLLS = "4,5,6,7,8,9"

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
PAGE = os.path.join(SOURCE, "tools", "gateway", "http", "page.html")
REASONS = os.path.join(SOURCE, "tools", "poll", "poll_diagnosis.cpp")

# the texts of a Chinese page outside what the gateway names (translate="no") and the log:
# none may hold an English word; symbols, units (kWh), "CRC" and "CSV" are the same in both
UNTRANSLATED = """(() => {
  const found = [];
  const english = text => (text.match(/[A-Za-z]{3,}/g) || []).filter(w => !["CRC", "CSV", "kWh"].includes(w));
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent.closest('[translate="no"], #frames, script, style')) continue;
    if (english(node.textContent).length) found.push(node.textContent);
  }
  for (const node of document.querySelectorAll("[aria-label], [placeholder]"))
    for (const text of [node.getAttribute("aria-label"), node.getAttribute("placeholder")])
      if (text && !node.closest('[translate="no"]') && english(text).length) found.push(text);
  return found;
})()"""


def page_text_keys():
    """The keys of kTexts the page's source asks for: t("..."), data-t*="..." and the charts'."""
    with open(PAGE, encoding="utf-8") as page, open(REASONS, encoding="utf-8") as reasons:
        source, reason_table = page.read(), reasons.read()
    script = source[source.index("const kLanguageKept"):]
    keys = set(re.findall(r'\b(?:t|showStatus)\("((?:[^"\\]|\\.)*)"[,)]', script))
    keys |= set(re.findall(r'data-t(?:-label|-placeholder)?="([^"]*)"', source))
    keys |= set(re.findall(r'addOption\([^,]+, [^,]+, "([^"]*)"', script))
    keys |= {"reason." + k for k in re.findall(r'^    \{"(\w+)",', reason_table, re.M)}
    return {json.loads('"%s"' % k) for k in keys} | set(re.findall(r'^  \["([^"]+)", "', script, re.M))


def unix_ms(iso):
    return round(datetime.datetime.fromisoformat(iso).timestamp() * 1000)


class Events(threading.Thread):
    """The gateway's event stream, its poll events kept by meter."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.polls = {}
        self.lock = threading.Lock()
        self.stream = urllib.request.urlopen("http://127.0.0.1:%d/events" % port, timeout=60)

    def run(self):
        kind = None
        try:
            for raw in self.stream:
                line = raw.decode()
                if line.startswith("event: "):
                    kind = line.split()[1]
                elif line.startswith("data: ") and kind == "poll":
                    data = json.loads(line[6:])
                    with self.lock:
                        self.polls.setdefault(data["name"], []).append(data["poll"])
        except (OSError, ValueError, AttributeError):   # closed by the test
            pass

    def of(self, name):
        with self.lock:
            return list(self.polls.get(name, []))

    def close(self):
        self.stream.close()


class PageFixture(Fixture):
    """A headless chromium and the gateway of the test's site."""

    def setUp(self):
        super().setUp()
        self.binary = shutil.which("chromium") or shutil.which("chromium-browser")
        if not self.binary:
            self.skipTest("no chromium")

    def serve(self, site_text):
        self.site = self.gateway(site_text)
        self.events = Events(self.site.port)
        self.events.start()
        self.stoppers.append(self.events.close)
        self.browser = Browser(self.binary, self.root)
        self.stoppers.append(self.browser.close)

    # ---- the page ----

    def js(self, expression):
        result = self.browser.page("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def open(self, width, height=900):
        self.browser.page("Emulation.setDeviceMetricsOverride",
                          {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 700})
        self.browser.page("Page.navigate", {"url": "http://127.0.0.1:%d/" % self.site.port})

    def rows(self):
        """Each row: '!' and a line marked down, or a meter: '-' failing, '.' not polled, '+' ok."""
        return self.js("[...document.querySelectorAll('#rows tr')].map(r => r.className.includes('linedown') ?"
                       " '!' + r.dataset.line : (r.classList.contains('failing') ? '-' : r.cells[2].textContent"
                       " === 'ok' ? '+' : '.') + r.dataset.meter)")

    def shown_log(self):
        return self.js("[...document.querySelectorAll('#logpane > div')].map(d => [Number(d.dataset.seq),"
                       " d.dataset.line, d.dataset.meter || '', d.textContent])")

    def choose(self, select, value):
        self.js("(s => { s.value = %s; s.dispatchEvent(new Event('change')); })(document.getElementById(%s))"
                % (json.dumps(value), json.dumps(select)))

    def shoot(self, name):
        shot = self.browser.page("Page.captureScreenshot", {"format": "png"})["data"]
        with open(os.path.join(serve_test.ARTEFACTS, name), "wb") as f:
            f.write(base64.b64decode(shot))

    def speak(self, accept_language):
        """The browser's languages as a user set them: its Accept-Language and navigator.languages."""
        agent = self.js("navigator.userAgent")
        self.browser.page("Network.setUserAgentOverride", {"userAgent": agent, "acceptLanguage": accept_language})

    def history(self, name, keys):
        return json.loads(http_get(self.site.port, "/api/v1/meters/%s/history?keys=%s" % (name, keys))[1])



class PageTest(PageFixture):
    def setUp(self):
        super().setUp()
        _, a = self.sim("a", range(1, 11), "--register", "phase_b_voltage=2288")
        _, b = self.sim("b", [1], "--silent", "--fault-polls", SILENT_POLLS)
        _, c = self.sim("c", [1], "--bad-crc")
        self.serve(line_table("a", a, range(1, 11)) + line_table("b", b, [1]) + line_table("c", c, [1]))

    # ---- the checks ----

    def check_overview(self):
        rows = until(lambda: (lambda r: r if len(r) == 12 and "-c-1" in r else None)(self.rows()),
                     "12 meters, c-1 failing")
        marks = [r[0] for r in rows]
        self.assertEqual(marks, sorted(marks, key="-.+".index), rows)      # the failing first
        self.assertEqual({r[1:] for r in rows}, {"a-%d" % n for n in range(1, 11)} | {"b-1", "c-1"})
        self.assertEqual(self.js("document.getElementById('counts').dataset.failing"), str(marks.count("-")))
        self.assertIn("crc_error", self.js("document.querySelector('tr[data-meter=\"c-1\"] td.state').textContent"))
        until(lambda: self.js("document.querySelector('tr[data-meter=\"a-1\"] td[data-label=\"UB\"]').textContent")
              == "228.8", "a-1's phase B voltage as read prints it")
        origin = "http://127.0.0.1:%d/" % self.site.port                  # nothing from elsewhere
        loaded = self.js("performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(loaded and all(url.startswith(origin) for url in loaded), loaded)

    def check_gap(self):
        def recovered():
            h = self.history("b-1", "total_active_power")
            failed = [i for i, f in enumerate(h["failed"]) if f]
            return failed and failed[0] > 0 and any(not f for f in h["failed"][failed[-1]:]) and h
        until(recovered, "b-1 answered, failed and answered again")
        self.js("document.querySelector('tr[data-meter=\"b-1\"]').click()")
        trend = "document.querySelector('#trends svg[data-trend=\"total_active_power\"]')"
        shape = until(lambda: self.js("(s => s && [Number(s.dataset.points), Number(s.dataset.segments),"
                                      " Number(s.dataset.gaps)])(%s)" % trend), "b-1's trend drawn")
        self.assertGreater(shape[0], 3, shape)
        self.assertGreaterEqual(shape[1], 2, shape)                      # the line breaks ...
        self.assertGreaterEqual(shape[2], 1, shape)                      # ... at the gap, shaded
        axes = self.js("[...%s.querySelectorAll('text')].map(t => t.textContent)" % trend)
        self.assertIn("kW", axes)
        self.assertTrue(any(a.count(":") == 2 for a in axes), axes)      # times on the x axis
        spark = self.js("Number(document.querySelector('tr[data-meter=\"b-1\"] svg').dataset.segments)")
        self.assertGreaterEqual(spark, 2)

    def check_long_ranges(self):
        """b-1 opened: the long ranges come from the store, which holds a minute at most yet."""
        for button in ("86400", "604800", "7776000"):
            self.js("document.querySelector('#range button[data-range=\"%s\"]').click()" % button)
            note, points = until(lambda: self.js(
                "(n => n.hidden && !document.querySelector('#trends svg') ? null : [n.hidden ? '' : n.textContent,"
                " [...document.querySelectorAll('#trends svg')].map(s => Number(s.dataset.points))])"
                "(document.getElementById('rangenote'))"), "the %s s range drawn" % button)
            self.assertRegex(note, r"^the store (holds nothing of this meter in this range|reaches back only to .+)$")
            self.assertTrue(all(n > 0 for n in points), points)    # no empty axis as if silent
            pressed = self.js("[...document.querySelectorAll('#range button[aria-pressed=\"true\"]')].map(b => b.dataset.range)")
            self.assertEqual(pressed, [button])
        self.js("document.querySelector('#range button[data-range=\"900\"]').click()")
        until(lambda: self.js("document.getElementById('rangenote').hidden && !!document.querySelector('#trends svg')"),
              "the 15 min range again")

    def check_stored_gaps_and_notes(self):
        hour, day = 3600000, 86400000
        cases = [  # times of the stored points, step -> the trend's times, None where a gap is
            ([0, hour, 2 * hour], hour, [0, hour, 2 * hour]),
            ([0, hour, 4 * hour], hour, [0, hour, None, 4 * hour]),
            ([0, 3 * hour, 4 * hour, 9 * hour], hour, [0, None, 3 * hour, 4 * hour, None, 9 * hour]),
        ]
        for times, step, want in cases:
            got = self.js("(g => g.t.map((t, i) => g.v.total_active_power[i] === null ? null : t))(withGaps({step: %d,"
                          " t: %s, v: Object.fromEntries(kTrendKeys.map(k => [k, %s.map(() => 1)]))}))"
                          % (step, json.dumps(times), json.dumps(times)))
            self.assertEqual(got, want, times)
        band = self.js("(g => [g.lo.total_active_power, g.hi.total_active_power, bandPath(g.t, g.lo.total_active_power,"
                       " g.hi.total_active_power, x => x, y => y).split('Z').length - 1])((c => withGaps({step: 1, t: [0, 1, 5],"
                       " v: c([2, 3, 4]), lo: c([1, 2, 3]), hi: c([5, 6, 7])}))"
                       "(a => Object.fromEntries(kTrendKeys.map(k => [k, a]))))")
        self.assertEqual(band, [[1, 2, None, 3], [5, 6, None, 7], 2])  # the band breaks at the gap too
        notes = [  # a span of 90 days from 0, the store's points -> what the page says of it
            ([], "the store holds nothing of this meter in this range"),
            ([0, day], ""),
            ([30 * day, 31 * day], "the store reaches back only to "),
        ]
        for times, want in notes:
            got = self.js("spanNote({from: 0, to: %d, step: %d, t: %s})" % (90 * day, day, json.dumps(times)))
            self.assertTrue(got.startswith(want) and (want or not got), (times, got))

    def check_energy(self):
        """a-1's energy by hour today: a bar per interval of the endpoint, the same kWh, the
        hours the gateway did not measure (before it started) marked, the table the same."""
        self.js("document.querySelector('tr[data-meter=\"a-1\"]').click()")
        self.js("document.querySelector('#energybar button[data-energy=\"today\"]').click()")
        bars = until(lambda: self.js("[...document.querySelectorAll('#energy rect.bar')].map(b => [Number(b.dataset.kwh),"
                                     " Number(b.dataset.measured), b.classList.contains('partial'),"
                                     " b.querySelector('title').textContent])") or None, "a-1's energy bars")
        path = self.js("energyUrl('a-1', 'today')")
        intervals = json.loads(http_get(self.site.port, path)[1])["intervals"]
        self.assertEqual([b[:2] for b in bars], [[i["active_kwh"], i["measured"]] for i in intervals])
        self.assertIn(len(bars), (23, 24, 25))                 # a day of the site, by hour
        partial = [b for b in bars if b[1] < 1]
        self.assertTrue(partial)
        self.assertTrue(all(b[2] and "(measured " in b[3] for b in partial), partial)
        self.assertFalse(any(b[2] for b in bars if b[1] == 1))
        rows = self.js("[...document.querySelectorAll('#energy table tr')].slice(1).map(r => Number(r.cells[1].textContent))")
        self.assertEqual(rows, [round(i["active_kwh"], 3) for i in intervals])
        total = self.js("document.querySelector('#energy p.total').firstChild.textContent")
        self.assertEqual(total, "%.3f kWh in all " % sum(i["active_kwh"] for i in intervals))

    def check_line_and_site_energy(self):
        """Line a's energy of today from the line's endpoint: a share row per meter, each bar read
        before the meters' own numbers (never more than theirs added), the CSV link the line's."""
        self.choose("sumscope", "a")
        self.js("document.querySelector('#sumbar button[data-energy=\"today\"]').click()")
        shares = until(lambda: self.js("[...document.querySelectorAll('#sumenergy table.shares tr')].slice(1).map(r =>"
                                       " [r.dataset.meter, Number(r.cells[1].textContent)])") or None, "line a's energy")
        self.assertEqual([name for name, _ in shares], ["a-%d" % n for n in range(1, 11)])
        bars = self.js("[...document.querySelectorAll('#sumenergy rect.bar')].map(b => Number(b.dataset.kwh))")
        after = [json.loads(http_get(self.site.port, self.js("energyUrl('a-%d', 'today')" % n))[1])["intervals"]
                 for n in range(1, 11)]
        self.assertEqual(len(bars), len(after[0]))
        for i, bar in enumerate(bars):                      # read before the test's own, never more
            self.assertLessEqual(bar, sum(meter[i]["active_kwh"] for meter in after) + 1e-9, i)
        self.assertAlmostEqual(sum(bars), sum(kwh for _, kwh in shares), places=2)
        self.assertEqual(self.js("document.querySelector('#sumenergy a.csv').getAttribute('href')"),
                         "/api/v1/lines/a/energy" + self.js("energyQuery('today')") + "&format=csv")

    def check_today_in_the_overview(self):
        cell = "document.querySelector('tr[data-meter=\"a-1\"] td.today')"
        shown = until(lambda: (lambda t: t if re.fullmatch(r"\d+\.\d{3}", t) else None)(self.js("%s.textContent" % cell)),
                      "a-1's kWh of today")
        path = "/api/v1/meters/a-1/energy?step=1d&from=%s&to=%s" % tuple(self.js("[dayText(0), dayText(1)]"))
        now = json.loads(http_get(self.site.port, path)[1])["intervals"]
        self.assertEqual(len(now), 1)                       # the day's one interval
        self.assertLessEqual(float(shown), round(now[0]["active_kwh"], 3))   # read before, by the same endpoint
        self.assertEqual(self.js("%s.dataset.label" % cell), "kWh")

    def check_csv(self):
        """a-1 opened: its energy's CSV is the endpoint's, row for row the table; its power
        trend's CSV is the chart's points, the gateway's numbers at local times with offset."""
        link = self.js("document.querySelector('#energy a.csv').getAttribute('href')")
        self.assertEqual(link, self.js("energyUrl('a-1', 'today')") + "&format=csv")
        lines = http_get(self.site.port, link)[1].splitlines()
        self.assertEqual(lines[0], "start,end,active_kwh,reactive_kvarh,measured")
        table = self.js("[...document.querySelectorAll('#energy table tr')].slice(1).map(r => Number(r.cells[1].textContent))")
        self.assertEqual([round(float(line.split(",")[2]), 3) for line in lines[1:]], table)
        self.assertTrue(all(re.search(r"[+-]\d\d:\d\d$", line.split(",")[0]) for line in lines[1:]), lines[1])
        until(lambda: self.js("(s => s && Number(s.dataset.points) > 3)(document.querySelector("
                              "'#trends svg[data-trend=\"total_active_power\"]'))"), "a-1's power trend drawn")
        csv = self.js("(a => { document.addEventListener('click', e => e.preventDefault(), {once: true}); a.click();"
                      " return decodeURIComponent(a.href.split(',').slice(1).join(',')); })(document.querySelector("
                      "'#trends svg[data-trend=\"total_active_power\"]').parentElement.querySelector('a.csv'))")
        rows = [r.split(",") for r in csv.strip().split("\r\n")]
        self.assertEqual(rows[0], ["time", "total_active_power"])
        self.assertGreater(len(rows), 3, rows)
        history = self.history("a-1", "total_active_power")
        at = dict(zip(history["time"], history["values"]["total_active_power"]))
        for time_text, value in rows[1:]:
            self.assertRegex(time_text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
            when = unix_ms(time_text)
            if when in at:                                 # the newest may be past the history read
                self.assertEqual(float(value) if value else None, at[when], time_text)

    def check_rows_open_from_the_keyboard(self):
        for name, key, code, text in (("a-5", "Enter", 13, "\r"), ("a-6", " ", 32, " ")):
            self.js("document.querySelector('tr[data-meter=\"%s\"]').focus()" % name)
            key_event = {"key": key, "code": "Enter" if code == 13 else "Space", "windowsVirtualKeyCode": code}
            self.browser.page("Input.dispatchKeyEvent", dict(key_event, type="keyDown", text=text))
            self.browser.page("Input.dispatchKeyEvent", dict(key_event, type="keyUp"))
            self.assertEqual(self.js("document.getElementById('dname').textContent"), name, key)

    def check_frames(self):
        self.js("document.querySelector('tr[data-meter=\"a-3\"]').click()")
        self.js("document.getElementById('showframes').click()")
        frames = until(lambda: (lambda t: t if "03 03 00 00 00 1D" in t else None)(
            self.js("document.getElementById('frames').textContent")), "a-3's frames")
        self.assertIn("KT58_2M Send 8 characters.", frames)
        self.assertIn("KT58_2M receive 63 Bytes:", frames)
        self.assertNotIn("01 03 00 00 00 1D", frames)

    def check_pause(self):
        until(lambda: len(self.shown_log()) > 20, "log lines")
        self.js("document.getElementById('pause').click()")
        last = max(seq for seq, *_ in self.shown_log())
        held = until(lambda: (lambda n: n if n >= 30 else None)(
            int(self.js("document.getElementById('pause').dataset.held"))), "30 lines held")
        self.assertEqual(max(seq for seq, *_ in self.shown_log()), last)  # nothing new shown
        self.assertIn("resume (", self.js("document.getElementById('pause').textContent"))
        self.js("document.getElementById('pause').click()")
        seqs = [seq for seq, *_ in self.shown_log()]
        self.assertGreaterEqual(max(seqs), last + held)
        self.assertTrue(set(range(last + 1, last + held + 1)) <= set(seqs))
        self.assertEqual(self.js("document.getElementById('pause').textContent"), "pause")
        rate = self.js("document.getElementById('rate').textContent")
        self.assertRegex(rate, r"^\d+\.\d lines/s$")
        self.assertGreater(float(rate.split()[0]), 0)

    def check_filters(self):
        self.choose("fmeter", "a-2")
        lines = until(lambda: (lambda s: s if any("02 03 00 00 00 1D" in t for *_, t in s) else None)(
            self.shown_log()), "a-2's request in the log")
        self.assertEqual({meter for _, _, meter, _ in lines}, {"a-2"})
        self.assertFalse(any("01 03 00 00 00 1D" in text for *_, text in lines))
        self.choose("fmeter", "")
        self.choose("fline", "c")
        self.js("(i => { i.value = 'crc ERROR'; i.dispatchEvent(new Event('input')); })(document.getElementById('ftext'))")
        lines = until(lambda: self.shown_log() or None, "line c's CRC errors")
        self.assertTrue(all(line == "c" and "KT58_2M CRC error." in text for _, line, _, text in lines), lines)
        self.choose("fline", "")
        self.js("(i => { i.value = ''; i.dispatchEvent(new Event('input')); })(document.getElementById('ftext'))")

    def check_history_matches_the_polls(self):
        for name in ("a-1", "b-1"):
            def taken():   # the polls the history has taken by now (it may lag the stream)
                h = self.history(name, "total_active_power,phase_a_voltage")
                p = [p for p in self.events.of(name) if h["time"] and unix_ms(p["time"]) <= h["time"][-1]]
                return len(p) > 5 and (p, h)
            polls, history = until(taken, "6 polls of %s in the history" % name)
            self.assertEqual(history["units"], ["kW", "V"])
            points = {t: i for i, t in enumerate(history["time"])}
            for poll in polls:
                i = points.get(unix_ms(poll["time"]))
                self.assertIsNotNone(i, (name, poll["time"]))
                self.assertEqual((history["polls"][i], history["failed"][i]), (1, 0 if poll["ok"] else 1))
                values = {r["key"]: r["value"] for r in poll["registers"]}
                for key in ("total_active_power", "phase_a_voltage"):
                    self.assertEqual(history["values"][key][i], values[key], (name, poll["time"], key))
            self.assertEqual(history["time"], sorted(history["time"]))
        self.assertIn(True, [not p["ok"] for p in self.events.of("b-1")])
        for path, status in (("/api/v1/meters/a-1/history?keys=active_energy", 400),
                             ("/api/v1/meters/nobody/history", 404)):
            try:
                http_get(self.site.port, path)
                self.fail(path + " answered")
            except urllib.error.HTTPError as refused:
                self.assertEqual(refused.code, status, path)
                if status == 400:
                    self.assertIn("the history keeps no 'active_energy'", json.loads(refused.read())["error"])

    def check_a_late_page_draws_the_history_at_once(self):
        opened = time.time() * 1000
        self.open(1400)
        first = until(lambda: self.js("(s => s && s.dataset.from)(document.querySelector("
                                      "'tr[data-meter=\"a-1\"] svg'))"), "a-1's overview trend")
        self.assertLess(float(first), opened - 3000)

    def check_the_page_in_chinese(self):
        self.js("localStorage.clear()")
        self.speak("zh-CN,zh;q=0.9,en;q=0.5")
        self.open(1400)
        until(lambda: (lambda r: r if len(r) == 12 and "-c-1" in r else None)(self.rows()), "12 meters in Chinese")
        self.assertEqual(self.js("document.documentElement.lang"), "zh-CN")
        self.assertIn("CRC 校验错误", self.js("document.querySelector('tr[data-meter=\"c-1\"] td.state').textContent"))
        self.assertEqual(self.js("document.querySelector('tr[data-meter=\"a-1\"] td[data-label=\"UB\"]').textContent"),
                         "228.8")
        self.js("document.querySelector('tr[data-meter=\"b-1\"]').click()")
        registers = until(lambda: self.js("[...document.querySelectorAll('#dregs tr')].map(r => [r.cells[0].textContent,"
                                          " r.cells[2].textContent])") or None, "b-1's registers")
        self.assertIn(["A相电压", "V"], registers)                     # the driver's names, SI units
        self.assertIn(["总有功功率", "kW"], registers)
        trend = "document.querySelector('#trends svg[data-trend=\"total_active_power\"]')"
        axes = until(lambda: self.js("(s => s && [...s.querySelectorAll('text')].map(t => t.textContent))(%s)" % trend),
                     "b-1's trend in Chinese")
        self.assertTrue(any(re.fullmatch(r"\d\d:\d\d:\d\d", a) for a in axes), axes)
        self.assertIn("总有功功率", self.js("%s.getAttribute('aria-label')" % trend))
        self.js("document.getElementById('showframes').click()")
        self.js("document.getElementById('pause').click()")
        until(lambda: "继续" in self.js("document.getElementById('pause').textContent"), "the pause in Chinese")
        self.assertEqual(self.js(UNTRANSLATED), [])
        self.assertEqual(self.js("[...missingTexts]"), [])
        self.shoot("serve-page-1400-zh.png")
        self.open(400)
        until(lambda: len(self.rows()) == 12, "the Chinese overview at 400 px")
        self.assertLessEqual(self.js("document.documentElement.scrollWidth"), 400)
        self.shoot("serve-page-400-zh.png")

    def check_the_switch_is_remembered(self):
        self.js("(s => { s.value = 'en'; s.dispatchEvent(new Event('change')); })(document.getElementById('lang'))")
        self.assertEqual(self.js("[document.documentElement.lang, document.getElementById('pause').textContent]"),
                         ["en", "pause"])
        self.assertRegex(self.js("document.getElementById('counts').textContent"), r"^12 meters \u00b7 ")
        self.open(1400)                                     # the browser still asks for Chinese
        until(lambda: len(self.rows()) == 12, "the overview again")
        self.assertEqual(self.js("[document.documentElement.lang, document.querySelector('th').textContent]"),
                         ["en", "meter"])
        self.speak("")

    def check_every_text_has_each_language(self):
        tables = self.js("Object.fromEntries(Object.entries(kTexts).map(([l, t]) => [l, Object.keys(t)]))")
        self.assertEqual(set(tables), {"en", "zh-CN"})
        asked = page_text_keys()
        self.assertIn("reason.crc_error", asked)
        self.assertIn("phase voltages", asked)
        for language, keys in tables.items():
            self.assertEqual(asked - set(keys), set(), language)     # no text without a translation
            self.assertEqual(set(keys) - asked, set(), language)     # and none left over

    def test_the_site_at_a_glance_its_trends_and_its_log(self):
        self.open(1400)
        self.check_overview()
        self.check_gap()
        self.check_long_ranges()
        self.check_stored_gaps_and_notes()
        self.check_energy()
        self.check_csv()
        self.check_today_in_the_overview()
        self.check_line_and_site_energy()
        self.check_rows_open_from_the_keyboard()
        self.check_frames()
        self.check_pause()
        self.check_filters()
        self.check_history_matches_the_polls()
        self.js("document.querySelector('tr[data-meter=\"b-1\"]').click()")
        self.shoot("serve-page-1400.png")
        self.check_a_late_page_draws_the_history_at_once()
        self.open(400)
        until(lambda: len(self.rows()) == 12, "the overview at 400 px")
        self.assertLessEqual(self.js("document.documentElement.scrollWidth"), 400)   # nothing wider
        self.shoot("serve-page-400.png")
        self.check_every_text_has_each_language()
        self.check_the_page_in_chinese()
        self.check_the_switch_is_remembered()


class SeededPageTest(PageFixture):
    """The page of a gateway started on a store of 90 days of its 12 meters on 3 lines, seeded
    by 'kt58 seed' (a poll every 5 minutes; a-1 silent for 12 hours), its lines 'kt58 sim's:
    the sums of a line and of the site each one request, the long trends from the minute tier
    with their band and a-1's silence a gap, the energy bars the endpoints' numbers with the
    partly measured ones marked, the CSVs the views'."""

    LINES = {line: ["%s-%d" % (line, n) for n in range(1, 5)] for line in "abc"}

    def setUp(self):
        super().setUp()
        text = '[store]\npath = "seeded.sqlite"\n'
        for line, names in self.LINES.items():
            _, link = self.sim(line, range(1, 5))
            text += line_table(line, link, range(1, 5), interval_ms=1000)
        site = os.path.join(self.root, "site.toml")
        with open(site, "w", encoding="utf-8") as f:       # the file the gateway will be given
            f.write('[http]\nlisten = "127.0.0.1:0"\n' + text)
        seeded = subprocess.run([serve_test.KT58, "seed", "--config", site, "--interval", "300000"],
                                capture_output=True, text=True, env=serve_test.environment(self.root), timeout=300)
        self.assertEqual(seeded.returncode, 0, seeded.stderr)
        span = re.search(r"from (\S+) to (\S+): (\d+) poll\(s\), (\d+) failed$", seeded.stdout, re.M)
        gap = re.search(r"^gap: a-1 did not answer from (\S+) to (\S+)$", seeded.stdout, re.M)
        self.assertTrue(span and gap, seeded.stdout)
        self.seeded_to = unix_ms(span.group(2).replace("Z", "+00:00"))
        self.gap = [unix_ms(t.replace("Z", "+00:00")) for t in gap.groups()]
        self.assertEqual(int(span.group(3)), 12 * 90 * 288)
        self.serve(text)
        self.open(1400)
        until(lambda: len(self.rows()) == 12, "the 12 meters")

    def json_of(self, path):
        return json.loads(http_get(self.site.port, path)[1])

    def resources(self):
        return self.js("performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)")

    def settled(self, interval):
        """An interval the live polls cannot change: over before the seed's end."""
        return interval["end_ms"] <= self.seeded_to

    def gap_view(self):
        """The month view that holds the day a-1 fell silent."""
        return self.js("new Date(%d).getMonth() === new Date().getMonth() ? 'month' : 'lastmonth'" % self.gap[0])

    def check_the_sums_are_one_request_each(self):
        cells = "[...document.querySelectorAll('#rows td.today')].map(c => c.textContent)"
        until(lambda: all(re.fullmatch(r"\d+\.\d{3}", c) for c in self.js(cells)), "every meter's kWh of today")
        self.choose("sumscope", "b")
        self.js("document.querySelector('#sumbar button[data-energy=\"lastmonth\"]').click()")
        until(lambda: self.js("document.querySelectorAll('#sumenergy table.shares tr').length") == 5, "line b's sums")
        asked = self.resources()
        self.assertEqual([p for p in asked if re.fullmatch(r"/api/v1/meters/[^/]+/energy", p)], [])
        self.assertEqual(asked.count("/api/v1/lines/b/energy"), 1)
        self.assertIn("/api/v1/site/energy", asked)              # the overview's kWh of today
        for path in ("/api/v1/lines/d/energy", "/api/v1/lines/a-1/energy"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                http_get(self.site.port, path)
            self.assertEqual(refused.exception.code, 404, path)

    def check_long_trends(self):
        """7 and 90 days of a-1 and a-2 are the minute tier's points, means with their band;
        a-1's silence is a gap there and nowhere else, a-2 has none; 90 days reach back only
        to the minute tier's 30 days."""
        for name in ("a-1", "a-2"):
            self.js("document.querySelector('tr[data-meter=\"%s\"]').click()" % name)
            for button, step in (("604800", 21 * 60000), ("7776000", 270 * 60000)):
                self.js("document.querySelector('#range button[data-range=\"%s\"]').click()" % button)
                span = until(lambda: self.js(
                    "(s => s && s.t && document.querySelector('#trends svg[data-trend=\"total_active_power\"]') &&"
                    " {from: s.from, to: s.to, step: s.step, t: s.t, v: s.v.total_active_power, lo: s.lo.total_active_power,"
                    " hi: s.hi.total_active_power})(meters.get(%s).span)" % json.dumps(name)), "%s over %s s" % (name, button))
                history = self.json_of("/api/v1/meters/%s/history?keys=total_active_power&from=%d&to=%d&step=%dm"
                                       % (name, span["from"], span["to"], step // 60000))
                self.assertEqual((history["tier"], history["step_ms"]), ("minute", step))
                self.assertEqual(span["t"], history["time"])
                self.assertEqual([span["v"], span["lo"], span["hi"]], [history[k]["total_active_power"]
                                                                        for k in ("values", "min", "max")])
                drawn = [(lo, v, hi) for lo, v, hi in zip(span["lo"], span["v"], span["hi"]) if v is not None]
                self.assertTrue(all(lo <= v <= hi for lo, v, hi in drawn))
                self.assertGreater(sum(lo < hi for lo, _, hi in drawn), len(drawn) // 2)   # a band, not a line
                svg = self.js("(s => [Number(s.dataset.bands), Number(s.dataset.segments), Number(s.dataset.gaps),"
                              " s.querySelector('path.band').getAttribute('d').split('Z').length - 1])(document.querySelector("
                              "'#trends svg[data-trend=\"total_active_power\"]'))")
                silent = [t for t, v in zip(span["t"], span["v"]) if v is None]
                missing = [t for a, t in zip(span["t"], span["t"][1:]) if t - a > step]
                self.assertEqual(missing, [], (name, button))     # every step holds polls
                if name == "a-1":
                    self.assertTrue(silent, button)
                    self.assertTrue(all(self.gap[0] - step < t < self.gap[1] for t in silent), (silent, self.gap))
                    self.assertEqual(svg, [1, 2, 1, 2], button)   # the line and the band break there, shaded
                else:
                    self.assertEqual((silent, svg), ([], [1, 1, 0, 1]), button)
                note = self.js("document.getElementById('rangenote').textContent")
                if button == "604800":
                    self.assertTrue(self.js("document.getElementById('rangenote').hidden"), note)
                else:
                    self.assertTrue(note.startswith("the store reaches back only to "), note)
                    oldest = self.seeded_to - 30 * 86400000
                    self.assertTrue(oldest - step <= span["t"][0] <= oldest + step, (span["t"][0], oldest))

    def bars(self, box):
        return self.js("[...document.querySelectorAll('#%s rect.bar')].map(b => ({kwh: Number(b.dataset.kwh),"
                       " measured: Number(b.dataset.measured), partial: b.classList.contains('partial'),"
                       " title: b.querySelector('title').textContent}))" % box)

    def check_bars(self, bars, intervals, csv_path, what):
        """The bars are the endpoint's intervals (those the live polls may still move read
        before it, never more), the partly measured ones marked; the CSV is the same rows."""
        self.assertEqual(len(bars), len(intervals), what)
        for bar, interval in zip(bars, intervals):
            if self.settled(interval):
                self.assertEqual([bar["kwh"], bar["measured"]], [interval["active_kwh"], interval["measured"]], what)
            else:
                self.assertLessEqual(bar["kwh"], interval["active_kwh"] + 1e-9, what)
            self.assertEqual(bar["partial"], bar["measured"] < 1, (what, bar))
            if bar["partial"]:
                self.assertIn("(measured ", bar["title"])
        silent = [b for b, i in zip(bars, intervals) if i["start_ms"] < self.gap[1] and i["end_ms"] > self.gap[0]]
        self.assertTrue(silent and all(b["partial"] for b in silent), (what, silent))
        rows = http_get(self.site.port, csv_path)[1].split("\r\n")
        self.assertEqual(rows[0], "start,end,active_kwh,reactive_kvarh,measured")
        self.assertEqual(rows[-1], "")
        self.assertEqual(len(rows) - 2, len(bars), what)
        for row, bar, interval in zip(rows[1:], bars, intervals):
            start, end, kwh, _, measured = row.split(",")
            self.assertEqual((start, end), (interval["start"], interval["end"]))
            if self.settled(interval):
                self.assertEqual([float(kwh), float(measured)], [bar["kwh"], bar["measured"]], (what, row))

    def check_seeded_energy(self):
        """The month that holds a-1's silence, for a-1, its line and the site: the bars are the
        endpoints' numbers, a line's and the site's the meters' own added; the silent days are
        marked; each CSV is its view."""
        view = self.gap_view()
        self.js("document.querySelector('tr[data-meter=\"a-1\"]').click()")
        self.js("document.querySelector('#energybar button[data-energy=\"%s\"]').click()" % view)
        bars = until(lambda: self.bars("energy") or None, "a-1's energy bars")
        mine = self.json_of(self.js("energyUrl('a-1', %s)" % json.dumps(view)))["intervals"]
        self.check_bars(bars, mine, self.js("document.querySelector('#energy a.csv').getAttribute('href')"), "a-1")
        for scope, names in (("a", self.LINES["a"]), ("", sum(self.LINES.values(), []))):
            self.choose("sumscope", scope)
            self.js("document.querySelector('#sumbar button[data-energy=\"%s\"]').click()" % view)
            shares = until(lambda: (lambda r: r if [n for n, _ in r] == names else None)(self.js(
                "[...document.querySelectorAll('#sumenergy table.shares tr')].slice(1).map(r =>"
                " [r.dataset.meter, Number(r.cells[1].textContent.replaceAll(',', ''))])")), "the sums of %r" % scope)
            bars = self.bars("sumenergy")
            summed = self.json_of(self.js("sumUrl(%s, %s)" % (json.dumps(scope), json.dumps(view))))
            self.check_bars(bars, summed["intervals"], self.js("document.querySelector('#sumenergy a.csv')"
                                                               ".getAttribute('href')"), scope or "the site")
            own = [self.json_of(self.js("energyUrl(%s, %s)" % (json.dumps(n), json.dumps(view))))["intervals"]
                   for n in names]
            for i, interval in enumerate(summed["intervals"]):      # the meters' own numbers, added
                if self.settled(interval):
                    self.assertAlmostEqual(interval["active_kwh"], sum(m[i]["active_kwh"] for m in own), places=6)
                    self.assertAlmostEqual(interval["measured"], sum(m[i]["measured"] for m in own) / len(own), places=9)
            for (name, shown), part in zip(shares, summed["meters"]):
                self.assertEqual(name, part["meter"])
                self.assertLessEqual(shown, round(part["active_kwh"], 3) + 0.0005)
            self.assertAlmostEqual(sum(p["share"] for p in summed["meters"]), 1, places=9)

    def test_the_sums_the_long_trends_and_the_energy_of_90_days(self):
        self.check_the_sums_are_one_request_each()
        self.check_long_trends()
        self.check_seeded_energy()
        self.shoot("serve-page-seeded.png")


class LineDownTest(PageFixture):
    def test_a_line_down_is_marked_once_and_old_values_go_grey(self):
        sim_a, a = self.sim("a", [1, 2])
        self.serve(line_table("a", a, [1, 2]) + line_table("d", os.path.join(self.root, "missing"), [1, 2, 3]))
        self.open(1400)
        rows = until(lambda: (lambda r: r if r[:1] == ["!d"] and {"+a-1", "+a-2"} <= set(r) else None)(
            self.rows()), "line d marked down, a's meters ok")
        self.assertEqual(rows, ["!d", "-d-1", "-d-2", "-d-3", "+a-1", "+a-2"])
        mark = self.js("document.querySelector('tr.linedown').textContent")
        self.assertIn("line d is down (3 meters)", mark)
        states = self.js("[...document.querySelectorAll('tr[data-meter^=\"d-\"] td.state')].map(t => t.textContent)")
        self.assertEqual(states, ["line down \u00b7 never good"] * 3)   # the reason is said once, above
        self.assertFalse(self.js("!!document.querySelector('tr[data-meter=\"a-1\"] td.stale')"))

        sim_a.stop()                              # a's meters fail; their last values stay, grey
        cell = "document.querySelector('tr[data-meter=\"a-1\"] td[data-label=\"P\"]')"
        until(lambda: self.js("%s.classList.contains('stale')" % cell), "a-1's power grey")
        self.assertRegex(self.js("%s.textContent" % cell), r"^132\.000\d+ (s|min)$")
        self.assertRegex(self.js("document.querySelector('tr[data-meter=\"a-1\"] td.state').textContent"),
                         r"^(no_reply|line down) \u00b7 last good \d+ s ago$")
        self.assertEqual(self.js("document.querySelectorAll('#detail .registers').length"), 1)  # no card per meter

    def test_the_log_takes_both_forms_of_time(self):
        self.serve(line_table("d", os.path.join(self.root, "missing"), [1]))
        self.open(400)
        until(lambda: self.rows(), "the overview")
        for given, shown in (("10:41:02.117", "10:41:02.117"), ("2027-01-02T10:41:02.117+01:00", "10:41:02.117"),
                             ("2027-01-02T10:41:02.117Z", "10:41:02.117")):
            self.assertEqual(self.js("clockOf(%s)" % json.dumps(given)), shown)


if __name__ == "__main__":
    serve_test.KT58 = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
