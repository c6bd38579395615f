#!/usr/bin/python3
"""The gateway's health: /api/v1/health and the page's strip in a headless chromium.

usage: health_test.py PATH/TO/kt58 [TestCase ...]

HealthTest: one meter of 'kt58 sim', the gateway's store within a budget of its own, two influx
targets: one a receiver of the test's own that takes every batch (up), one a closed port on
127.0.0.1 (down, with its last error and a backlog that grows), and a broker's port where none
listens yet (not connected: the socket's reason), where a real mosquitto is then started
(connected). The endpoint's JSON in each state, and the strip at 1400 and 400 px, in English and
in Chinese: the store's size against its budget and each tier's reach, each target's state,
backlog and error, the broker's state and reason, the gateway's id and version, each state in
words. NoneTest: a site without a store, a broker or a target says so. Everything is started by
the test on 127.0.0.1 at a free port; it waits for signs, never for a fixed time.
"""
import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "forward"))
import page_test  # noqa: E402
import serve_test  # noqa: E402
from page_test import UNTRANSLATED, PageFixture  # noqa: E402
from serve_forward_test import ScriptedReceiver  # noqa: E402
from serve_test import (MqttFixture, free_port, http_get, line_table, metrics, mosquitto_config,  # noqa: E402
                        mqtt_site, until)

ISO = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$"
BUDGET_MB = 64

# the strip's parts as the test reads them: each item's part, state, text and data
STRIP = """[...document.querySelectorAll('#health li[data-part]')].map(li => ({text: li.textContent, ...li.dataset,
  tiers: Object.fromEntries([...li.querySelectorAll('.tier')].map(s => [s.dataset.tier, s.textContent]))}))"""


def health(port):
    return json.loads(http_get(port, "/api/v1/health")[1])


class HealthTest(PageFixture, MqttFixture):
    def setUp(self):
        super().setUp()
        _, link = self.sim("a", [1])
        self.receiver = ScriptedReceiver([204])
        self.stoppers.append(self.receiver.stop)
        self.closed = free_port()                 # nothing listens there
        self.broker_port = free_port()            # nor there, until the test starts mosquitto
        self.store = os.path.join(self.root, "site.sqlite")
        targets = ""
        offsite = "http://127.0.0.1:%d/write?db=kt58" % self.closed
        for name, url in (("central", self.receiver.url), ("offsite", offsite)):
            targets += ('[[forward]]\nname = "%s"\nkind = "influx"\nurl = "%s"\ntimeout_ms = 1000\nflush_ms = 250\n'
                        % (name, url))
        self.serve('[gateway]\nid = "plant-7"\n' + line_table("a", link, [1]) + mqtt_site(self.broker_port) +
                   '[store]\npath = "%s"\nmax_size_mb = %d\ncommit_interval_ms = 500\n' % (self.store, BUDGET_MB) +
                   targets)

    # ---- the endpoint ----

    def targets(self, json_):
        return {t["name"]: t for t in json_["forward"]}

    def check_the_endpoint_while_the_broker_is_away(self):
        def settled():
            h = health(self.site.port)
            t = self.targets(h)
            return (h["mqtt"]["reason"] and t["offsite"]["last_error"] and t["central"]["up"] and
                    h["store"]["tiers"][0]["oldest_ms"] and h["store"]["tiers"][2]["oldest_ms"] and
                    t["offsite"]["backlog_samples"] > 0 and h)
        h = until(settled, "the broker refused, one target down, one up, the store holding polls")
        version = re.search(r'kt58_build_info\{version="([^"]+)"\}', http_get(self.site.port, "/metrics")[1]).group(1)
        self.assertEqual(h["gateway"], {"id": "plant-7", "version": version})
        self.assertRegex(h["time"], ISO)

        store = h["store"]
        self.assertEqual((store["enabled"], store["up"], store["error"], store["path"]), (True, True, None, self.store))
        self.assertEqual(store["budget_bytes"], BUDGET_MB << 20)
        self.assertGreater(store["bytes"], 0)
        self.assertGreaterEqual(float(metrics(self.site.port)["kt58_store_bytes"]), store["bytes"])  # the same figure
        tiers = {tier["tier"]: tier for tier in store["tiers"]}
        self.assertEqual(list(tiers), ["raw", "minute", "energy"])
        self.assertEqual({k: tier["kept_days"] for k, tier in tiers.items()},
                         {"raw": None, "minute": 30, "energy": 3653})
        raw = tiers["raw"]
        self.assertRegex(raw["oldest"], ISO)
        self.assertEqual(raw["oldest_ms"] // 1000, page_test.unix_ms(raw["oldest"]) // 1000)
        self.assertLessEqual(raw["reach_seconds"], 60)     # the gateway started within the minute
        self.assertIsNotNone(tiers["energy"]["oldest"])

        mqtt = h["mqtt"]
        self.assertEqual((mqtt["enabled"], mqtt["connected"], mqtt["broker"]),
                         (True, False, "127.0.0.1:%d" % self.broker_port))
        self.assertEqual(mqtt["reason"], "Connection refused")
        self.assertRegex(mqtt["since"], ISO)
        self.assertEqual(metrics(self.site.port)["kt58_mqtt_up"], "0")

        central, offsite = self.targets(h)["central"], self.targets(h)["offsite"]
        self.assertEqual((central["state"], central["kind"], central["last_error"]), ("up", "influx", None))
        self.assertRegex(central["last_sent"], ISO)
        self.assertEqual((offsite["state"], offsite["up"], offsite["last_sent"]), ("down", False, None))
        self.assertRegex(offsite["last_error"], r"(?i)connect")
        self.assertRegex(offsite["last_error_time"], ISO)
        self.assertRegex(offsite["oldest_unsent"], ISO)
        first = offsite["backlog_samples"]
        grown = until(lambda: (lambda t: t if t["backlog_samples"] > first else None)(
            self.targets(health(self.site.port))["offsite"]), "the down target's backlog growing")
        self.assertEqual(grown["oldest_unsent"], offsite["oldest_unsent"])   # its oldest stays behind
        self.assertEqual(float(metrics(self.site.port)['kt58_forward_up{target="offsite"}']), 0)

    # ---- the strip ----

    def strip(self, want, what):
        """The strip's items by part (a target's by its name) once want(items) holds."""
        def read():
            items = self.js(STRIP)
            parts = {i.get("target", i["part"]): i for i in items}
            return want(parts) and parts
        return until(read, what)

    def check_the_strip(self):
        parts = self.strip(lambda p: {"gateway", "store", "central", "offsite", "mqtt"} <= set(p) and
                           p["offsite"]["state"] == "down" and p["mqtt"]["state"] == "down", "the strip drawn")
        self.assertRegex(parts["gateway"]["text"], r"^gateway plant-7 \u00b7 version \d")
        store = parts["store"]
        self.assertEqual(store["state"], "up")
        self.assertRegex(store["text"], r"^store\u2713writing \u00b7 [\d.]+ MB of 64 MB \(\d+%\)")
        self.assertRegex(store["tiers"]["raw"], r"^raw polls: \d+ (s|min) back$")
        self.assertRegex(store["tiers"]["minute"], r"^minute aggregates: (none yet|\d+ (s|min) back \(kept 30 d\))$")
        self.assertRegex(store["tiers"]["energy"], r"^energy intervals: \d+ (s|min) back \(kept 10 y\)$")
        self.assertRegex(parts["central"]["text"], r"^forward central\u2713up \u00b7 ")
        offsite = parts["offsite"]
        self.assertRegex(offsite["text"], r"^forward offsite\u2717down \u00b7 backlog [\d,]+ samples, "
                                          r"\d+ (s|min) behind \u00b7 last error \d+ s ago: .*(?i:connect)")
        self.assertEqual(parts["mqtt"]["text"], "MQTT\u2717not connected: Connection refused (since %s)"
                         % self.js("dateText(Date.parse(health.json.mqtt.since))"))
        label = self.js("(s => [s.tagName, document.getElementById(s.getAttribute('aria-labelledby')).textContent])"
                        "(document.getElementById('health'))")
        self.assertEqual(label, ["SECTION", "gateway health"])
        meter = self.js("(m => [m.value, m.max, m.getAttribute('aria-label')])"
                        "(document.querySelector('#health meter'))")
        self.assertEqual(meter[1:], [BUDGET_MB << 20, "the store's size against its budget"])
        self.assertGreater(meter[0], 0)
        marks = self.js("[...document.querySelectorAll('#health .mark')]"
                        ".every(m => m.getAttribute('aria-hidden') === 'true')")
        self.assertTrue(marks)                                  # the state is in the words, not the mark alone
        grows = int(offsite["backlog"])
        self.strip(lambda p: int(p["offsite"]["backlog"]) > grows, "the strip's backlog growing at its next refresh")

    def check_the_broker_comes(self):
        self.broker(mosquitto_config(self.root, self.broker_port))
        h = until(lambda: (lambda h: h["mqtt"]["connected"] and h)(health(self.site.port)), "the broker connected")
        self.assertIsNone(h["mqtt"]["reason"])
        self.assertRegex(h["mqtt"]["since"], ISO)
        self.assertEqual(metrics(self.site.port)["kt58_mqtt_up"], "1")
        parts = self.strip(lambda p: p["mqtt"]["state"] == "connected", "the strip's broker connected")
        self.assertEqual(parts["mqtt"]["text"], "MQTT\u2713connected to 127.0.0.1:%d (since %s)"
                         % (self.broker_port, self.js("dateText(Date.parse(health.json.mqtt.since))")))

    def check_narrow_and_chinese(self):
        self.open(400)
        self.strip(lambda p: "offsite" in p, "the strip at 400 px")
        self.assertLessEqual(self.js("document.documentElement.scrollWidth"), 400)
        edges = self.js("[...document.querySelectorAll('#health li')].map(li => li.getBoundingClientRect().right)")
        self.assertTrue(all(right <= 400 for right in edges), edges)
        self.shoot("serve-health-400.png")
        self.js("localStorage.clear()")
        self.speak("zh-CN,zh;q=0.9")
        self.open(1400)
        parts = self.strip(lambda p: "offsite" in p and p["store"]["text"].startswith("存储"), "the strip in Chinese")
        self.assertIn("中断", parts["offsite"]["text"])
        self.assertRegex(parts["store"]["text"], r"已用 [\d.]+ MB，上限 64 MB")
        self.assertEqual(self.js(UNTRANSLATED), [])
        self.assertEqual(self.js("[...missingTexts]"), [])
        self.shoot("serve-health-1400-zh.png")
        self.js("(s => { s.value = 'en'; s.dispatchEvent(new Event('change')); })(document.getElementById('lang'))")
        store = "document.querySelector('#health li[data-part=\"store\"]')"
        self.assertTrue(self.js("%s.textContent.startsWith('store')" % store))   # in English again at once

    def test_the_endpoint_and_the_strip_say_each_part_of_the_gateway(self):
        self.check_the_endpoint_while_the_broker_is_away()
        self.open(1400)
        self.check_the_strip()
        self.shoot("serve-health-1400.png")
        self.check_the_broker_comes()
        self.check_narrow_and_chinese()


class NoneTest(PageFixture):
    def test_a_site_without_store_broker_or_targets_says_so(self):
        _, link = self.sim("a", [1])
        self.serve(line_table("a", link, [1]) + "[store]\nenabled = false\n")
        h = health(self.site.port)
        self.assertEqual((h["store"], h["mqtt"], h["forward"]), ({"enabled": False}, {"enabled": False}, []))
        self.assertRegex(h["gateway"]["id"], r"\S")
        self.open(1400)
        parts = self.strip_parts()
        self.assertEqual(parts, {"gateway": "", "store": "off", "mqtt": "off"})
        texts = self.js("[...document.querySelectorAll('#health li')].map(li => li.textContent)")
        self.assertEqual(texts[1:], ["store\u2013off", "MQTT\u2013no broker configured"])

    def strip_parts(self):
        items = "[...document.querySelectorAll('#health li[data-part]')].map(li => ({...li.dataset}))"
        return until(lambda: (lambda found: found and {i["part"]: i["state"] for i in found})(self.js(items)),
                     "the strip drawn")


if __name__ == "__main__":
    serve_test.KT58 = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
