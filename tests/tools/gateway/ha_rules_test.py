#!/usr/bin/python3
"""Home Assistant's rules for an MQTT sensor, checked against every discovery config that
'kt58 serve' publishes to a real mosquitto; a meter taken out of the site loses its retained
configs; Home Assistant's birth message makes the gateway announce again.

usage: ha_rules_test.py PATH/TO/kt58 [TestCase ...]

Home Assistant itself is not installed here: the rules are written down from its documents,
each with where it comes from and the release whose rules it states: the configs keep the
rules of the oldest release named (2022.2, where reactive_power came; before 2025 apparent
power took VA alone and reactive power var alone). Keys a release does not know (origin
before 2023.8, default_entity_id before 2025.10) are dropped by its discovery, not refused.
The configs per meter (device-based discovery) want 2024.11. The helpers (processes,
simulators, brokers) are serve_test's.
"""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_test as st  # noqa: E402

# Where the rules come from:
MQTT_DOCS = "Home Assistant, MQTT integration (home-assistant.io/integrations/mqtt/)"
SENSOR_MQTT_DOCS = "Home Assistant, MQTT sensor (home-assistant.io/integrations/sensor.mqtt/)"
SENSOR_DOCS = "Home Assistant, Sensor: device classes and state classes (home-assistant.io/integrations/sensor/)"
ENERGY_DOCS = "Home Assistant, Energy dashboard: energy sensors (home-assistant.io/docs/energy/faq/)"

# UNITS: the units of measurement each device class we use takes on the oldest release the
# configs are for; None stands for no unit (SENSOR_DOCS, "Device class"). A class missing here
# fails the test until it is looked up.
UNITS = {
    "voltage": {"V"},
    "current": {"A"},
    "power": {"W", "kW"},
    "reactive_power": {"var"},   # kvar only in later releases
    "apparent_power": {"VA"},    # kVA only in later releases
    "power_factor": {None, "%"},
    "frequency": {"Hz"},
    "energy": {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "cal", "kcal", "Mcal", "Gcal"},
}
# ENERGY_STATE_CLASSES: what the Energy dashboard takes of an energy sensor (ENERGY_DOCS): a total,
# in a unit of energy.
ENERGY_STATE_CLASSES = {"total", "total_increasing"}
STATE_CLASSES = {"measurement", "measurement_angle", "total", "total_increasing"}  # SENSOR_DOCS
AVAILABILITY_MODES = {"all", "any", "latest"}                                     # SENSOR_MQTT_DOCS
EXCLUSIVE = [("availability", "availability_topic")]  # SENSOR_MQTT_DOCS: "must not be used together"
ID = re.compile(r"^[a-zA-Z0-9_-]+$")  # MQTT_DOCS: node_id and object_id of a discovery topic
ENTITY_ID = re.compile(r"^sensor\.(?!_)[a-z0-9_]+(?<!_)$")  # an entity id of the sensor domain


def discovery_topic(topic, config):
    """MQTT_DOCS: <discovery_prefix>/<component>/[<node_id>/]<object_id>/config."""
    parts = topic.split("/")
    if parts[0] != "homeassistant" or parts[1] != "sensor" or parts[-1] != "config" or len(parts) not in (4, 5):
        return "not homeassistant/sensor/[NODE/]OBJECT/config"
    return None if all(ID.match(p) for p in parts[2:-1]) else "a node or object id outside [a-zA-Z0-9_-]"


def exclusive_keys(topic, config):
    both = [pair for pair in EXCLUSIVE if all(key in config for key in pair)]
    return "both of %s" % both if both else None


def state_topic(topic, config):
    return None if isinstance(config.get("state_topic"), str) else "no state_topic (required)"


def availability(topic, config):
    """SENSOR_MQTT_DOCS: availability is a list of mappings, each with its topic (required)."""
    entries = config.get("availability", [])
    if not isinstance(entries, list) or not all(isinstance(e, dict) and e.get("topic") for e in entries):
        return "an availability entry without its topic"
    mode = config.get("availability_mode", "latest")
    return None if mode in AVAILABILITY_MODES else "availability_mode %r" % mode


def unit_of_device_class(topic, config):
    """SENSOR_DOCS: a sensor with a device class gives one of that class's units."""
    device_class = config.get("device_class")
    if device_class is None:
        return None
    if device_class not in UNITS:
        return "device class %r, whose units this table does not know" % device_class
    unit = config.get("unit_of_measurement")
    return None if unit in UNITS[device_class] else "unit %r for %s" % (unit, device_class)


def state_class(topic, config):
    value = config.get("state_class")
    return None if value is None or value in STATE_CLASSES else "state_class %r" % value


def device(topic, config):
    """MQTT_DOCS/SENSOR_MQTT_DOCS: a device is tied to the registry only with a unique_id, and
    names identifiers (a list of strings) or connections."""
    dev = config.get("device")
    if dev is None:
        return None
    if not config.get("unique_id"):
        return "a device without a unique_id"
    ids = dev.get("identifiers")
    if not (isinstance(ids, list) and ids and all(isinstance(i, str) and i for i in ids)) and not dev.get("connections"):
        return "a device without identifiers or connections"
    return None


def origin(topic, config):
    """MQTT_DOCS, "Adding information about the origin of a discovery message": name is required."""
    value = config.get("origin")
    return None if value is None or isinstance(value, dict) and value.get("name") else "an origin without its name"


def default_entity_id(topic, config):
    """SENSOR_MQTT_DOCS: default_entity_id is the entity id asked for, its domain first;
    object_id is no longer read (Home Assistant 2026.4)."""
    value = config.get("default_entity_id")
    if "object_id" in config:
        return "object_id, which Home Assistant ignores now"
    return None if value is None or ENTITY_ID.match(value) and "__" not in value else "default_entity_id %r" % value


def energy_dashboard(topic, config):
    """ENERGY_DOCS: an energy sensor has state_class total or total_increasing."""
    if config.get("device_class") != "energy":
        return None
    value = config.get("state_class")
    return None if value in ENERGY_STATE_CLASSES else "an energy sensor with state_class %r" % value


# RULES: (what Home Assistant asks, where it says so, the release whose rule it is, the check:
# a problem or None)
RULES = [
    ("the discovery topic's form", MQTT_DOCS, "2022.2", discovery_topic),
    ("exclusive keys", SENSOR_MQTT_DOCS, "2022.2", exclusive_keys),
    ("a state topic", SENSOR_MQTT_DOCS, "2022.2", state_topic),
    ("availability entries and mode", SENSOR_MQTT_DOCS, "2022.2", availability),
    ("the units of each device class", SENSOR_DOCS, "2022.2", unit_of_device_class),
    ("the four state classes", SENSOR_DOCS, "2022.2", state_class),
    ("the device's identifiers", MQTT_DOCS, "2022.2", device),
    ("the origin's name", MQTT_DOCS, "2023.8", origin),
    ("default_entity_id", SENSOR_MQTT_DOCS, "2025.10", default_entity_id),
    ("an energy sensor the Energy dashboard takes", ENERGY_DOCS, "2022.2", energy_dashboard),
]
CONFIGS_PER_METER = 29 + 1  # a sensor per register, and the active energy


def components_of(topic, config):
    """MQTT_DOCS, "Device discovery payload" (2024.11): homeassistant/device/[NODE/]OBJECT/config
    with device, origin (required) and components, each with its platform; what the payload
    gives beside them (state_topic, availability) is each component's unless it gives its own.
    Returns each component as a config of its own, or a problem."""
    parts = topic.split("/")
    if parts[:2] != ["homeassistant", "device"] or parts[-1] != "config" or len(parts) not in (4, 5):
        return "not homeassistant/device/[NODE/]OBJECT/config"
    if not (isinstance(config.get("origin"), dict) and config["origin"].get("name")):
        return "a device config without its origin"
    components = config.get("components")
    if not isinstance(components, dict) or not components:
        return "no components"
    shared = {k: v for k, v in config.items() if k not in ("components",)}
    found = []
    for name, component in components.items():
        if not ID.match(name) or component.get("platform") != "sensor":
            return "component %r: its id or platform" % name
        merged = dict(shared, **{k: v for k, v in component.items() if k != "platform"})
        found.append(("homeassistant/sensor/%s/config" % name, merged))
    return found

CONFIG = re.compile(r"^(homeassistant/\S+/config)(?: (.*))?$")


def configs_seen(process, start=0, end=None):
    """(topic, payload text) of each config a subscriber printed, from line start on (to end)."""
    with process.cond:
        lines = process.lines[start:end]
    return [(m.group(1), m.group(2) or "") for m in map(CONFIG.match, lines) if m]


def empty(payload):
    return payload in ("", "(null)")


class HomeAssistantTest(st.MqttFixture):
    def site(self, port, lines, gateway_id="ha-gw"):
        return '[gateway]\nid = "%s"\n' % gateway_id + st.mqtt_site(port) + lines

    def wait_configs(self, sub, count, start=0, with_payload=True):
        st.until(lambda: len([c for c in configs_seen(sub, start) if empty(c[1]) != with_payload]) >= count,
                 "%d configs" % count)
        return configs_seen(sub, start)

    def retained(self, port, topic):
        """The retained messages under topic now: a subscriber (its SUBACK the sign that it
        listens) that ends at a marker published after it subscribed, which the broker
        delivers after the retained messages."""
        marker = "kt58-test/marker"
        sub = st.Process(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway", "-P", "pa55word",
                          "-v", "-d", "-t", topic, "-t", marker])
        self.stoppers.append(sub.stop)
        sub.wait_for(r"received SUBACK")
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway", "-P", "pa55word",
                        "-t", marker, "-m", "end"], check=True)
        sub.wait_for(r"^%s end$" % marker)
        return [c for c in configs_seen(sub) if not empty(c[1])]

    def test_every_config_keeps_home_assistants_rules(self):
        port = st.free_port()
        self.broker(st.mosquitto_config(self.root, port))
        _, a = self.sim("a", [1, 2])
        _, b = self.sim("b", [1])
        sub = self.subscriber(port, "homeassistant/#")
        lines = ('[[line]]\nname = "main 1"\nport = "%s"\ntimeout_ms = 150\narea = "Plant room"\n'
                 '  [[line.meter]]\n  address = 1\n  name = "一号柜"\n'
                 '  [[line.meter]]\n  address = 2\n  name = "二号柜"\n  area = "配电室"\n'
                 '[[line]]\nname = "main.1"\nport = "%s"\ntimeout_ms = 150\n'
                 '  [[line.meter]]\n  address = 1\n' % (a, b))
        self.gateway(self.site(port, lines))
        configs = self.wait_configs(sub, 3 * CONFIGS_PER_METER)
        self.assertEqual(len(configs), 3 * CONFIGS_PER_METER)
        parsed = []
        for topic, payload in configs:
            config = json.loads(payload)
            self.assertIsInstance(config, dict)
            parsed.append((topic, config))
            for what, source, release, check in RULES:
                problem = check(topic, config)
                self.assertIsNone(problem, "%s (%s, %s) in %s: %s" % (what, source, release, topic, payload))
        # across the site: each unique_id once (MQTT_DOCS), one device per identifiers
        ids = [c["unique_id"] for _, c in parsed]
        self.assertEqual(len(set(ids)), len(ids))
        devices = {}
        for _, config in parsed:
            devices.setdefault(tuple(config["device"]["identifiers"]), []).append(config["device"])
        self.assertEqual(len(devices), 3)
        for same in devices.values():
            self.assertTrue(all(d == same[0] for d in same), same)
        # each meter has its one energy sensor for the Energy dashboard, in kWh
        energy = [c for _, c in parsed if c.get("device_class") == "energy"]
        self.assertEqual(len({tuple(c["device"]["identifiers"]) for c in energy}), 3)
        self.assertEqual({(c["unit_of_measurement"], c["state_class"]) for c in energy}, {("kWh", "total_increasing")})
        # the gateway's own promises: the display names as they are, an area only where named
        version = subprocess.run([st.KT58, "--version"], capture_output=True, text=True).stdout.split()[1]
        by_name = {d[0]["name"]: d[0] for d in devices.values()}
        self.assertEqual(set(by_name), {"一号柜", "二号柜", "main.1-1"})
        self.assertEqual(by_name["一号柜"].get("suggested_area"), "Plant room")
        self.assertEqual(by_name["二号柜"].get("suggested_area"), "配电室")
        self.assertNotIn("suggested_area", by_name["main.1-1"])   # never the port's name
        for dev in by_name.values():
            self.assertEqual((dev["model"], dev["sw_version"]), ("KT58_2M", version))

    def test_a_meter_taken_out_loses_its_configs_and_a_birth_brings_an_announcement(self):
        port = st.free_port()
        self.broker(st.mosquitto_config(self.root, port))
        _, a = self.sim("a", [1, 2])
        sub = self.subscriber(port, "homeassistant/sensor/ha-gw/+/config")
        retained_site = self.site(port, st.line_table("a", a, [1, 2])).replace("[mqtt]\n", "[mqtt]\nretain = true\n")
        first = self.gateway(retained_site)
        self.wait_configs(sub, 2 * CONFIGS_PER_METER)
        meter_topics = self.subscriber(port, "kt58/ha-gw/a-2/#")
        meter_topics.wait_for(r"^kt58/ha-gw/a-2/state \{")
        self.assertEqual(first.stop(), 0)
        meter_topics.wait_for(r"^kt58/ha-gw/a-2/availability offline$")
        mark = sub.count()
        gateway = self.gateway(self.site(port, st.line_table("a", a, [1])))   # meter 2 taken out
        cleared = self.wait_configs(sub, CONFIGS_PER_METER, mark, with_payload=False)
        self.assertEqual({t for t, p in cleared if empty(p)},
                         {t for t, _ in configs_seen(sub) if t.startswith("homeassistant/sensor/ha-gw/a_2_")})
        kept = self.retained(port, "homeassistant/sensor/ha-gw/+/config")
        self.assertEqual(len(kept), CONFIGS_PER_METER)
        self.assertTrue(all("/a_1_" in topic for topic, _ in kept), kept)
        # the meter's retained state and availability went with its configs
        meter_topics.wait_for(r"^kt58/ha-gw/a-2/state (\(null\))?$")
        meter_topics.wait_for(r"^kt58/ha-gw/a-2/availability (\(null\))?$")
        late = self.subscriber(port, "kt58/ha-gw/+/+", "kt58-test/end")
        late.wait_for(r"^kt58/ha-gw/a-1/state \{")
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway", "-P", "pa55word",
                        "-t", "kt58-test/end", "-m", "end"], check=True)
        late.wait_for(r"^kt58-test/end end$")
        self.assertFalse([line for line in late.lines if "/a-2/" in line], late.lines)

        # Home Assistant starts again and says so: the gateway announces its configs again
        mark = sub.count()
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "gateway", "-P", "pa55word",
                        "-t", "homeassistant/status", "-m", "online"], check=True)
        gateway.process.wait_for(r"mqtt: Home Assistant is online again: announcing the meters again")
        self.assertEqual(len(self.wait_configs(sub, CONFIGS_PER_METER, mark)), CONFIGS_PER_METER)

    def test_configs_per_meter_keep_the_rules_and_replace_those_per_measurement(self):
        port = st.free_port()
        self.broker(st.mosquitto_config(self.root, port))
        _, a = self.sim("a", [1, 2])
        sub = self.subscriber(port, "homeassistant/#")
        first = self.gateway(self.site(port, st.line_table("a", a, [1, 2])))
        self.wait_configs(sub, 2 * CONFIGS_PER_METER)
        self.assertEqual(first.stop(), 0)
        mark = sub.count()
        device_site = self.site(port, st.line_table("a", a, [1, 2])).replace('[mqtt]\n', '[mqtt]\ndiscovery = "device"\n')
        self.gateway(device_site)
        st.until(lambda: len([c for c in configs_seen(sub, mark) if "/device/" in c[0] and not empty(c[1])]) >= 2,
                 "two device configs")
        devices = [(t, json.loads(p)) for t, p in configs_seen(sub, mark) if "/device/" in t and not empty(p)]
        self.assertEqual({t for t, _ in devices},
                         {"homeassistant/device/ha-gw/a_1/config", "homeassistant/device/ha-gw/a_2/config"})
        for topic, config in devices:
            components = components_of(topic, config)
            self.assertIsInstance(components, list, components)
            self.assertEqual(len(components), CONFIGS_PER_METER)
            for component_topic, component in components:
                for what, source, release, check in RULES[1:]:
                    problem = check(component_topic, component)
                    self.assertIsNone(problem, "%s (%s, %s) in %s" % (what, source, release, topic))
        # the same unique ids as the configs per measurement, whose retained configs are cleared
        ids = {component["unique_id"] for topic, config in devices for _, component in components_of(topic, config)}
        self.assertEqual(ids, {json.loads(payload)["unique_id"] for topic, payload in configs_seen(sub, 0, mark)
                               if "/sensor/" in topic and not empty(payload)})
        self.wait_configs(sub, 2 * CONFIGS_PER_METER, mark, with_payload=False)
        kept = self.retained(port, "homeassistant/#")   # the device configs, and nothing more
        self.assertEqual(sorted(topic for topic, _ in kept),
                         ["homeassistant/device/ha-gw/a_1/config", "homeassistant/device/ha-gw/a_2/config"])


if __name__ == "__main__":
    st.KT58 = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
