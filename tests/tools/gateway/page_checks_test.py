#!/usr/bin/python3
"""The gateway's page checked by npm's real tools, at the versions pinned in
tests/tools/gateway/npm/ (package-lock.json), which scripts/install-deps installs into build/npm/;
KT58_NPM_TOOLS names that node_modules folder. Each tool drives Debian's headless chromium.

usage: page_checks_test.py PATH/TO/kt58 [TestCase ...]

AxeTest: axe-core, put into the page over the DevTools protocol (the page's
Content-Security-Policy lets no other script in), against 8 meters on line a, a failing one on
line b, a line that is down and one whose meter went away (its last values grey): the overview with the site's energy, and a meter's detail with
its trends, its energy bars, their tables and the frames, in English and in Chinese, at 1400 and
at 400 px: no serious or critical violation. Then the page from the keyboard alone: Tab reaches
every row and every control in the order they are shown, and Enter and Space work them.
LighthouseTest: Lighthouse, its mobile settings (a phone's screen, a slow network and a CPU 4
times slower, simulated), on the page of 128 meters on 16 lines, each line's round every 5 s
(the site file's example pace): accessibility and best practices at least 95; the report goes
to KT58_SERVE_ARTEFACTS. Performance, a measurement of the page's main thread, is
bench/page_lighthouse.py's, which runs this case with its category and least score added.

Without the tools it exits 77 (ctest's skip), unless KT58_NPM_REQUIRED is set, as scripts/test
sets it once install-deps has run: then their absence fails. Everything is started by the test
on 127.0.0.1 at a free port; it waits for signs, never for a fixed time.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_test  # noqa: E402
from page_test import PageFixture, SOURCE  # noqa: E402
from serve_test import http_get, line_table, until  # noqa: E402

NPM_TOOLS = os.environ.get("KT58_NPM_TOOLS") or os.path.join(SOURCE, "build", "npm", "node_modules")
AXE = os.path.join(NPM_TOOLS, "axe-core", "axe.min.js")
LIGHTHOUSE = os.path.join(NPM_TOOLS, "lighthouse", "cli", "index.js")
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"]
# the least score of each category Lighthouse rates (bench/page_lighthouse.py adds performance)
THRESHOLDS = {"accessibility": 0.95, "best-practices": 0.95}

# axe's violations of impact serious or critical, each with the first nodes it found; with the
# size of targets (WCAG 2.2 AA), which axe leaves out unless asked
AXE_RUN = """axe.run(document, {resultTypes: ["violations"], rules: {"target-size": {enabled: true}}}).then(r => r.violations
  .filter(v => v.impact === "serious" || v.impact === "critical")
  .map(v => v.id + " (" + v.impact + "): " + v.help + ": " + v.nodes.slice(0, 4).map(n => n.target.join(" ") +
       (n.failureSummary ? " [" + n.failureSummary.replace(/\\s+/g, " ") + "]" : "")).join("; ")))"""

# NAME: an element named as the test names rows and controls: a row by its meter, else its id,
# else its box's id, its tag and its range, energy view or text
NAME = """(e => !e || e === document.body ? null : e.dataset.meter ? "row " + e.dataset.meter :
  e.id ? "#" + e.id : [e.closest("[id]") ? "#" + e.closest("[id]").id : "", e.tagName.toLowerCase(),
  e.dataset.range || e.dataset.energy || e.textContent.trim()].join(" ").trim())"""
FOCUSED = NAME + "(document.activeElement)"
# every row and control a person sees, in the page's order
CONTROLS = """[...document.querySelectorAll("tr.meter, button, select, input, a[href], summary, [tabindex='0']")]
  .filter(e => e.getClientRects().length && getComputedStyle(e).visibility !== "hidden").map(%s)""" % NAME


def tools_missing():
    return [path for path in (AXE, LIGHTHOUSE) if not os.path.exists(path)] + \
        ([] if shutil.which("node") else ["node"])


class AxeTest(PageFixture):
    maxDiff = None
    def setUp(self):
        super().setUp()
        with open(AXE, encoding="utf-8") as source:
            self.axe = source.read()
        _, a = self.sim("a", range(1, 9))
        _, b = self.sim("b", [1], "--bad-crc")
        self.sim_c, c = self.sim("c", [1])
        self.serve(line_table("a", a, range(1, 9)) + line_table("b", b, [1]) + line_table("c", c, [1]) +
                   line_table("d", os.path.join(self.root, "missing"), [1]))

    def violations(self, where):
        if not self.js("!!window.axe"):
            self.js(self.axe)
        result = self.browser.page("Runtime.evaluate", {"expression": AXE_RUN, "awaitPromise": True,
                                                        "returnByValue": True})
        self.assertNotIn("exceptionDetails", result, where)
        return [where + ": " + v for v in result["result"]["value"]]

    def overview(self):
        until(lambda: (lambda r: r if len([m for m in r if m[0] != "!"]) == 11 and "-b-1" in r and "!d" in r else None)(
            self.rows()), "11 meters, b-1 failing, line d down")
        self.js("document.querySelector('#sumbar button[data-energy=\"today\"]').click()")
        until(lambda: self.js("!!document.querySelector('#sumenergy table.shares')"), "the site's energy")
        self.js("document.querySelector('#sumenergy details').open = true")

    def detail(self, name):
        self.js("document.querySelector('tr[data-meter=\"%s\"]').click()" % name)
        until(lambda: self.js("document.querySelectorAll('#trends svg[data-points]').length === 3 &&"
                              " [...document.querySelectorAll('#trends svg')].every(s => Number(s.dataset.points) > 1) &&"
                              " !!document.querySelector('#energy rect.bar')"), name + "'s trends and energy drawn")
        self.js("document.querySelector('#energy details').open = true")
        self.js("document.getElementById('showframes').click()")

    def test_no_serious_violation_in_either_language_at_either_width(self):
        self.open(1400)
        until(lambda: "+c-1" in self.rows(), "c-1 polled")
        self.sim_c.stop()                                           # c-1's values stay, grey
        until(lambda: self.js("!!document.querySelector('tr[data-meter=\"c-1\"] td.stale')"), "c-1's values grey")
        found = []
        for language in ("en", "zh-CN"):
            for width in (1400, 400):
                self.open(width)
                self.js("localStorage.setItem('kt58.language', %s)" % json.dumps(language))
                self.open(width)
                self.overview()
                self.assertEqual(self.js("document.documentElement.lang"), language)
                found += self.violations("%s %d px, the overview" % (language, width))
                self.detail("a-1")
                found += self.violations("%s %d px, a-1's detail" % (language, width))
        self.assertEqual(found, [], "\n".join(found))

    def described(self, selector):
        """The accessible name and description chromium gives the element."""
        root = self.browser.page("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
        node = self.browser.page("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        ax = self.browser.page("Accessibility.getPartialAXTree", {"nodeId": node, "fetchRelatives": False})["nodes"][0]
        return [ax.get(k, {}).get("value") for k in ("name", "description")]

    def test_every_chart_says_its_numbers(self):
        """Each trend's description gives its span and each key's last, least and greatest
        value, the numbers of its points (its CSV); the energy bars have their table."""
        self.open(1400)
        self.overview()
        self.detail("a-1")
        registers = {r["key"]: r["gloss"] for r in json.loads(http_get(self.site.port, "/api/v1/meters/a-1")[1])["poll"]["registers"]}
        for key, title, decimals in (("total_active_power", "total active power in kW", 3),
                                     ("phase_a_voltage", "phase voltages in V", 1), ("phase_a_current", "phase currents in A", 3)):
            chart = "#trends svg[data-trend=\"%s\"]" % key
            name, description, csv = self.js(
                "(s => [s.getAttribute('aria-label'), s.querySelector('desc').textContent, (a => { document.addEventListener("
                "'click', e => e.preventDefault(), {once: true}); a.click(); return decodeURIComponent(a.href.split(',')"
                ".slice(1).join(',')); })(s.parentElement.querySelector('a.csv'))])(document.querySelector(%s))" % json.dumps(chart))
            self.assertEqual(self.described(chart), [name, description])
            self.assertEqual(name, title)
            rows = [r.split(",") for r in csv.strip().split("\r\n")]
            words = []
            for n, column in enumerate(rows[0][1:], 1):
                values = [float(r[n]) for r in rows[1:] if r[n]]
                words.append("%s: last %.*f, least %.*f, greatest %.*f" % (
                    registers[column], decimals, values[-1], decimals, min(values), decimals, max(values)))
            self.assertRegex(description, r"^from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d: ")
            self.assertEqual(description.split(": ", 1)[1], "; ".join(words), chart)
        spark = self.described("tr[data-meter=\"a-1\"] svg.spark")[0]
        self.assertRegex(spark, r"^P trend \(kW\): last \d+\.\d{3}, least \d+\.\d{3}, greatest \d+\.\d{3}$")
        bars = self.described("#energy svg")
        self.assertEqual(bars[0], "energy per interval in kWh")
        self.assertEqual(self.js("document.querySelectorAll('#energy rect.bar').length"),
                         self.js("document.querySelectorAll('#energy details table tr').length - 1"))  # a row a bar

    # ---- the keyboard ----

    def key(self, key, code, text=None):
        event = {"key": key, "code": code, "windowsVirtualKeyCode": {"Tab": 9, "Enter": 13, "Space": 32}[code]}
        self.browser.page("Input.dispatchKeyEvent", dict(event, type="keyDown", **({"text": text} if text else {})))
        self.browser.page("Input.dispatchKeyEvent", dict(event, type="keyUp"))

    def to_top(self):
        """Tab's start at the top of the page: a click on the header's corner, as a person would."""
        self.js("document.activeElement.blur(); window.scrollTo(0, 0)")
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.page("Input.dispatchMouseEvent", {"type": kind, "x": 1, "y": 1, "button": "left", "clickCount": 1})

    def tab_through(self):
        """What Tab reaches from the top of the page to its end, in order."""
        self.to_top()
        reached = []
        for _ in range(200):
            self.key("Tab", "Tab")
            focused = self.js(FOCUSED)
            if focused is None or reached and focused == reached[0]:
                break
            reached.append(focused)
        return reached

    def tab_to(self, name):
        """Tab from the top of the page to the control named so (as FOCUSED names it)."""
        self.to_top()
        for _ in range(200):
            self.key("Tab", "Tab")
            if self.js(FOCUSED) == name:
                return
        self.fail("Tab never reaches " + name)

    def test_every_row_and_control_from_the_keyboard(self):
        self.browser.page("Emulation.setFocusEmulationEnabled", {"enabled": True})
        self.open(1400)
        self.overview()
        self.assertEqual(self.tab_through(), self.js(CONTROLS))    # every one, in the order shown
        self.assertEqual(sum(1 for c in self.js(CONTROLS) if c.startswith("row ")), 11)

        self.tab_to("row a-3")                                     # a row opens with Enter ...
        self.key("Enter", "Enter", "\r")
        self.assertEqual(self.js("[document.getElementById('dname').textContent,"
                                 " document.querySelector('tr[aria-current=\"true\"]').dataset.meter]"), ["a-3", "a-3"])
        self.detail("a-3")
        shown = self.js(CONTROLS)
        self.assertEqual(self.tab_through(), shown)                # the detail's controls join in order
        self.assertTrue({"#range button 3600", "#energybar button yesterday", "#showframes"} <= set(shown), shown)

        cases = [  # the control, the key, what it did
            ("#range button 3600", "Enter", "document.querySelector('#range button[data-range=\"3600\"]')"
                                            ".getAttribute('aria-pressed') === 'true'"),
            ("#energybar button yesterday", "Space", "document.querySelector('#energybar button[data-energy=\"yesterday\"]')"
                                                     ".getAttribute('aria-pressed') === 'true'"),
            ("#showframes", "Space", "document.getElementById('frames').hidden"),         # shown, now hidden
            ("#sumbar button month", "Enter", "document.querySelector('#sumbar button[data-energy=\"month\"]')"
                                              ".getAttribute('aria-pressed') === 'true'"),
        ]
        for control, key, done in cases:
            self.tab_to(control)
            self.key(" " if key == "Space" else key, key, " " if key == "Space" else "\r")
            self.assertTrue(until(lambda: self.js(done), "%s from %s" % (control, key)), control)
        until(lambda: self.js("!!document.querySelector('#energy summary')"), "yesterday's energy")
        summary = "#energy summary %s" % self.js("document.querySelector('#energy summary').textContent")
        self.js("document.querySelector('#energy details').open = false")
        self.tab_to(summary)                                       # the table behind the bars unfolds
        self.key("Enter", "Enter", "\r")
        self.assertTrue(self.js("document.querySelector('#energy details').open"))


class LighthouseTest(PageFixture):
    LINES, METERS = "abcdefghijklmnop", 8

    def test_the_page_of_128_meters(self):
        # the gateway and its simulators share the test's cores with chromium, as a phone's
        # browser would not: rounds at the example's pace, not back to back
        site = ""
        for line in self.LINES:
            _, link = self.sim(line, range(1, self.METERS + 1))
            site += line_table(line, link, range(1, self.METERS + 1), interval_ms=5000)
        self.site = self.gateway(site)
        count = len(self.LINES) * self.METERS
        until(lambda: (lambda m: len(m) == count and all(x["polled"] for x in m))(
            json.loads(http_get(self.site.port, "/api/v1/meters")[1])["meters"]), "%d meters polled" % count)
        report = os.path.join(self.root, "lighthouse.json")
        flags = CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(self.root, "chromium")]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        run = subprocess.run(
            ["node", LIGHTHOUSE, "http://127.0.0.1:%d/" % self.site.port, "--quiet", "--no-enable-error-reporting",
             "--only-categories=" + ",".join(THRESHOLDS), "--form-factor=mobile", "--output=json",
             "--output-path=" + report, "--chrome-flags=" + " ".join(flags),
             "--disable-full-page-screenshot"],   # 128 rows on a phone: 15000 px, too slow to take on 2 cores
            env=dict(os.environ, CHROME_PATH=self.binary), capture_output=True, text=True, timeout=240)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        shutil.copy(report, os.path.join(serve_test.ARTEFACTS, "serve-page-lighthouse.json"))
        with open(report, encoding="utf-8") as f:
            result = json.load(f)
        self.assertIsNone(result.get("runtimeError"), result.get("runtimeError"))
        scores = {name: result["categories"][name]["score"] for name in THRESHOLDS}
        print("Lighthouse %s, %s: %s" % (result["lighthouseVersion"], result["configSettings"]["formFactor"],
                                         ", ".join("%s %d" % (k, round(v * 100)) for k, v in scores.items())))
        low = [a["id"] + " " + str(a["score"]) for a in result["audits"].values()
               if a.get("score") is not None and a["score"] < 1 and a.get("scoreDisplayMode") in ("binary", "numeric")]
        for name, least in THRESHOLDS.items():
            self.assertGreaterEqual(scores[name], least, "%s: %s" % (name, ", ".join(low)))


if __name__ == "__main__":
    serve_test.KT58 = os.path.abspath(sys.argv[1])
    missing = tools_missing()
    if missing:
        if os.environ.get("KT58_NPM_REQUIRED"):
            sys.exit("page_checks_test: not installed: %s (scripts/install-deps installs them)" % ", ".join(missing))
        print("page_checks_test: skipped, not installed: " + ", ".join(missing))
        sys.exit(77)  # ctest's skip
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
