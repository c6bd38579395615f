// The site file: a good file read whole with its defaults, bad files each refused with the
// file, line and key named, files that are no regular files, and the warnings of --check.
#include "tools/gateway/site/site_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace gateway {
namespace {

const char kGoodSite[] =
    u8R"(
[http]
listen = "0.0.0.0:9200"

[gateway]
id = "plant-7"
time_zone = "Europe/Berlin"

[mqtt]
url = "mqtts://broker.local:8884"
client_id = "site-1"
user = "kt58"
password = "s3cret"
ca_file = "/etc/ssl/site-ca.pem"
topic_prefix = "plant/kt58"
qos = 1
retain = true

[[line]]
name = "panel1"
port = "/dev/ttyUSB0"
baud = 19200
parity = "even"
timeout_ms = 500
interval_ms = 2000
max_backoff_ms = 20000
max_gap_ms = 10000
area = "Plant room"
  [[line.meter]]
  address = 1
  name = "incomer"
  area = "一号柜"
  labels = { building = "A", feeder = "main" }
  [[line.meter]]
  address = 7

[[line]]
port = "/dev/serial/by-id/usb-adapter-port0"
  [[line.meter]]
  address = 3
)";

TEST(SiteConfigTest, ReadsAGoodSiteWithItsDefaults) {
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(ParseSiteText(kGoodSite, "site.toml", &site, &error)) << error;
  EXPECT_EQ(site.http.host, "0.0.0.0");
  EXPECT_EQ(site.http.port, 9200);
  EXPECT_TRUE(site.mqtt.enabled);
  EXPECT_TRUE(site.mqtt.tls);
  EXPECT_EQ(site.mqtt.host, "broker.local");
  EXPECT_EQ(site.mqtt.port, 8884);
  EXPECT_EQ(site.mqtt.prefix, "plant/kt58");
  EXPECT_EQ(site.mqtt.qos, 1);
  ASSERT_EQ(site.lines.size(), 2u);
  const LineSetting& first = site.lines[0];
  EXPECT_EQ(first.line.baud, 19200u);
  EXPECT_EQ(first.line.parity, 2);
  EXPECT_EQ(first.line.timeoutMs, 500);
  EXPECT_EQ(first.intervalMs, 2000);
  EXPECT_EQ(first.maxBackoffMs, 20000);
  EXPECT_EQ(site.lines[1].maxBackoffMs, 60000);  // a minute by default
  EXPECT_EQ(EnergyMaxGapMs(first), 10000);
  EXPECT_EQ(EnergyMaxGapMs(site.lines[1]), 3000);  // three intervals by default
  EXPECT_EQ(site.timeZone, "Europe/Berlin");
  ASSERT_EQ(first.meters.size(), 2u);
  EXPECT_EQ(first.meters[0].name, "incomer");
  ASSERT_EQ(first.meters[0].labels.size(), 2u);
  EXPECT_EQ(first.meters[1].name, "panel1-7");         // <line name>-<address>
  EXPECT_EQ(site.lines[1].name, "usb-adapter-port0");  // the last part of the port
  EXPECT_EQ(site.lines[1].line.baud, 9600u);
  EXPECT_EQ(site.lines[1].meters[0].name, "usb-adapter-port0-3");
  EXPECT_EQ(site.gatewayId, "plant-7");
  EXPECT_EQ(site.mqtt.clientId, "site-1");
  EXPECT_EQ(first.meters[0].area, u8"一号柜");    // its own
  EXPECT_EQ(first.meters[1].area, "Plant room");  // the line's
  EXPECT_EQ(site.lines[1].meters[0].area, "");    // none: no area is suggested
}

TEST(SiteConfigTest, WithoutIdsTheGatewayAndClientIdsComeFromTheHostAndTheSite) {
  const std::string text =
      "[mqtt]\nurl = \"mqtt://broker\"\n[[line]]\nport = \"/dev/ttyS0\"\n"
      "[[line.meter]]\naddress = 1\n";
  SiteConfig one, again, other;
  std::string error;
  ASSERT_TRUE(ParseSiteText(text, "/etc/kt58/site.toml", &one, &error)) << error;
  ASSERT_TRUE(ParseSiteText(text, "/etc/kt58/site.toml", &again, &error)) << error;
  ASSERT_TRUE(ParseSiteText(text, "/etc/kt58/other.toml", &other, &error)) << error;
  EXPECT_EQ(one.gatewayId, again.gatewayId);  // stable across restarts
  EXPECT_NE(one.gatewayId, other.gatewayId);  // another site on the same host
  EXPECT_EQ(one.mqtt.clientId, "kt58-" + one.gatewayId);
  EXPECT_TRUE(CheckGatewayId(one.gatewayId, &error)) << one.gatewayId;
  EXPECT_NE(PlanText(one).find("gateway id " + one.gatewayId), std::string::npos);
  EXPECT_NE(PlanText(one).find("status kt58/" + one.gatewayId + "/status"), std::string::npos);
}

struct GatewayIdCase {
  const char* host;
  const char* identity;
  const char* id;  // the default gateway id
};

// clang-format off
const GatewayIdCase kGatewayIds[] = {
    {"plant-pc",                  "/etc/kt58/site.toml",              "plant-pc-"},
    {"Plant-PC.example.org",      "/etc/kt58/site.toml",              "plant-pc-"},  // lowercase, first label
    {"a_very_long_host_name_here", "/etc/kt58/site.toml",             "averylonghostnam-"},
    {"",                          "port /dev/ttyUSB0, addresses 1 2", "kt58-"},
    {"-_-",                       "port /dev/ttyUSB0, addresses 1 2", "kt58-"},
};
// clang-format on

TEST(SiteConfigTest, TheDefaultGatewayIdIsTheHostAndAHashOfTheSite) {
  std::set<std::string> ids;
  for (const GatewayIdCase& c : kGatewayIds) {
    const std::string id = DefaultGatewayId(c.host, c.identity);
    std::string error;
    EXPECT_TRUE(CheckGatewayId(id, &error)) << id;
    EXPECT_EQ(id.rfind(c.id, 0), 0u) << id;
    EXPECT_EQ(id.size(), std::string(c.id).size() + 8) << id;
    EXPECT_EQ(id, DefaultGatewayId(c.host, c.identity));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), std::size(kGatewayIds));  // the hash tells the last two apart
  EXPECT_NE(DefaultGatewayId("h", "port /dev/ttyUSB0, addresses 1"),
            DefaultGatewayId("h", "port /dev/ttyUSB0, addresses 1 2"));
}

TEST(SiteConfigTest, ThePlanSaysEachLinesSettings) {
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(ParseSiteText(kGoodSite, "site.toml", &site, &error)) << error;
  const std::string plan = PlanText(site);
  EXPECT_NE(plan.find("line panel1: /dev/ttyUSB0 19200 baud, 8 data bits, parity even, 1 stop "
                      "bit(s), time-out 500 ms, a round every 2000 ms, a failing meter tried at "
                      "least every 20000 ms\n"),
            std::string::npos)
      << plan;
  EXPECT_NE(plan.find("line usb-adapter-port0: /dev/serial/by-id/usb-adapter-port0 9600 baud, 8 "
                      "data bits, parity none, 1 stop bit(s), time-out 1000 ms, a round every "
                      "1000 ms, a failing meter tried at least every 60000 ms\n"),
            std::string::npos)
      << plan;
}

TEST(SiteConfigTest, ThePlanNeverShowsThePassword) {
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(ParseSiteText(kGoodSite, "site.toml", &site, &error)) << error;
  const std::string plan = PlanText(site);
  EXPECT_EQ(plan.find("s3cret"), std::string::npos);
  EXPECT_NE(plan.find("password (set)"), std::string::npos);
  EXPECT_NE(plan.find("meter incomer: address 1, building=\"A\""), std::string::npos);
  EXPECT_NE(plan.find("mqtts://broker.local:8884"), std::string::npos);
}

// kLine: a minimal valid line for the cases that break something else.
#define LINE "[[line]]\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 1\n"
// A label name of 65 bytes, and a label value of 257.
#define LONG_NAME "n1234567890123456789012345678901234567890123456789012345678901234"
#define TEN "0123456789"
#define LONG_VALUE                                                                                \
  TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN \
      TEN "1234567"
#define MQTT_USER "[mqtt]\nurl = \"mqtt://broker\"\nuser = \"u\"\n"

struct BadSite {
  const char* text;
  const char* message;  // what the error must hold, after "bad.toml"
};

// clang-format off
const BadSite kBadSites[] = {
    {"[[line]\nport = 1", "bad.toml:1: not TOML"},
    {"", "bad.toml: line: the site has no line"},
    {"[http]\nlisten = \"127.0.0.1:9158\"\n", "bad.toml: line: the site has no line"},
    {"line = 3\n", "bad.toml:1: line: wants [[line]] tables"},
    {LINE "colour = \"red\"\n", "bad.toml:5: line.meter.colour: unknown key"},
    {"colour = \"red\"\n" LINE, "bad.toml:1: colour: unknown key (known: line, http, mqtt, gateway, forward, store)"},
    {LINE "[store]\nenabled = 1\n", "bad.toml:6: store.enabled: wants true or false"},
    {LINE "[store]\npath = \"\"\n", "bad.toml:6: store.path: is empty"},
    {LINE "[store]\nmax_size_mb = 0\n", "bad.toml:6: store.max_size_mb: 0 is not from 1 to 1048576"},
    {LINE "[store]\ncommit_interval_ms = 50\n", "bad.toml:6: store.commit_interval_ms: 50 is not from 100 to 600000"},
    {LINE "[store]\ncommit_interval = 5\n", "bad.toml:6: store.commit_interval: unknown key (known: enabled, path, max_size_mb, commit_interval_ms)"},
    {LINE "store = 5\n", "bad.toml:5: line.meter.store: unknown key"},
    {"[[line]]\n[[line.meter]]\naddress = 1\n", "bad.toml:1: line.port: missing"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nspeed = 9600\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.speed: unknown key (known: name, port, baud, data_bits, parity, stop_bits, timeout_ms, interval_ms, max_backoff_ms, max_gap_ms, dll, area, meter)"},
    {"[[line]]\nport = \"\"\n[[line.meter]]\naddress = 1\n", "bad.toml:2: line.port: is empty"},
    {"[[line]]\nport = 5\n[[line.meter]]\naddress = 1\n", "bad.toml:2: line.port: wants a string"},
    {"[[line]]\nport = \"rfc2217://10.0.0.5\"\n[[line.meter]]\naddress = 1\n",
     "bad.toml:2: line.port: 'rfc2217://10.0.0.5' is not rfc2217://HOST:PORT with a host"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n", "bad.toml:1: line.meter: missing"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nbaud = 0\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.baud: '0' is not a number from 1 to 4000000"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nbaud = \"fast\"\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.baud: wants a whole number"},
    {"[[line]]\nport = \"/dev/ttyS0\"\ndata_bits = 9\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.data_bits: '9' is not a number from 5 to 8"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nparity = \"green\"\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.parity: 'green' is not none, odd, even, mark or space"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nstop_bits = 3\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.stop_bits: '3' is not a number from 1 to 2"},
    {"[[line]]\nport = \"/dev/ttyS0\"\ntimeout_ms = 40000\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.timeout_ms: '40000' is not a number from 0 to 32767"},
    {"[[line]]\nport = \"/dev/ttyS0\"\ninterval_ms = -5\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.interval_ms: -5 is not from 0 to 86400000"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nmax_backoff_ms = -1\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.max_backoff_ms: -1 is not from 0 to 86400000"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nmax_backoff_ms = \"1m\"\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.max_backoff_ms: wants a whole number"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nmax_gap_ms = -1\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.max_gap_ms: -1 is not from 0 to 86400000"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 0\n", "bad.toml:4: line.meter.address: 0 is not from 1 to 247"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 248\n", "bad.toml:4: line.meter.address: 248 is not from 1 to 247"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n[[line.meter]]\nname = \"x\"\n", "bad.toml:3: line.meter.address: missing"},
    {LINE "name = \"kitchen/1\"\n", "bad.toml:5: line.meter.name: 'kitchen/1' holds '+', '#', '/'"},
    {LINE "name = \"all+\"\n", "bad.toml:5: line.meter.name: 'all+' holds '+', '#', '/'"},
    {LINE "name = \"a\\u0000b\"\n", "bad.toml:5: line.meter.name: holds a NUL"},
    {"[[line]]\nname = \"#1\"\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 1\n", "bad.toml:2: line.name: '#1' holds '+', '#', '/'"},
    {LINE "labels = {meter = \"x\"}\n", "bad.toml:5: line.meter.labels.meter: the gateway sets this label itself"},
    {LINE "labels = {9lives = \"x\"}\n", "bad.toml:5: line.meter.labels.9lives: a label name"},
    {LINE "labels = {l1 = \"\", l2 = \"\", l3 = \"\", l4 = \"\", l5 = \"\", l6 = \"\", l7 = \"\", l8 = \"\", l9 = \"\", l10 = \"\", l11 = \"\", l12 = \"\", l13 = \"\", l14 = \"\", l15 = \"\", l16 = \"\", l17 = \"\"}\n", "bad.toml:5: line.meter.labels: 17 labels, more than 16"},
    {LINE "labels = {" LONG_NAME " = \"x\"}\n", "bad.toml:5: line.meter.labels." LONG_NAME ": a label name is 1 to 64"},
    {LINE "labels = {building = \"" LONG_VALUE "\"}\n", "bad.toml:5: line.meter.labels.building: a label value wants at most 256 bytes"},
    {LINE "[[line.meter]]\naddress = 1\n", "bad.toml:5: line 'ttyS0': two meters have address 1 (the other at line 3)"},
    {LINE LINE, "bad.toml:5: line 'ttyS0': two lines have this name (the other at line 1)"},
    {LINE "[[line]]\nname = \"b\"\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 1\n", "bad.toml:5: line 'b': two lines have the port /dev/ttyS0 (the other at line 1)"},
    {LINE "name = \"m\"\n[[line]]\nport = \"/dev/ttyS1\"\n[[line.meter]]\naddress = 2\nname = \"m\"\n", "bad.toml:8: meter 'm': two meters have this name (the other at line 3)"},
    {"[http]\nlisten = \"127.0.0.1\"\n" LINE, "bad.toml:2: http.listen: '127.0.0.1' is not HOST:PORT"},
    {"[http]\nlisten = \"127.0.0.1:70000\"\n" LINE, "bad.toml:2: http.listen: '127.0.0.1:70000' is not HOST:PORT with a port from 0 to 65535"},
    {"[http]\nport = 80\n" LINE, "bad.toml:2: http.port: unknown key"},
    {"[mqtt]\nqos = 1\n" LINE, "bad.toml:1: mqtt.url: missing"},
    {"[mqtt]\nurl = \"http://broker\"\n" LINE, "bad.toml:2: mqtt.url: 'http://broker' is not mqtt://HOST[:PORT]"},
    {"[mqtt]\nurl = \"mqtt://user:pw@broker\"\n" LINE, "bad.toml:2: mqtt.url:"},
    {"[mqtt]\nurl = \"mqtt://broker:0\"\n" LINE, "bad.toml:2: mqtt.url: 'mqtt://broker:0': the port"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nqos = 3\n" LINE, "bad.toml:3: mqtt.qos: 3 is not from 0 to 2"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nretain = \"yes\"\n" LINE, "bad.toml:3: mqtt.retain: wants true or false"},
    {"[mqtt]\nurl = \"mqtt://broker\"\npassword = \"pw\"\n" LINE, "bad.toml:1: mqtt.user: missing (a password wants a user)"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nuser = \"u\"\npassword = \"pw\"\npassword_file = \"/x\"\n" LINE, "bad.toml:5: mqtt.password_file: give password or this, not both"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nuser = \"u\"\npassword_file = \"/dev/null\"\n" LINE, "bad.toml:4: mqtt.password_file: '/dev/null' is not a regular file"},
    {MQTT_USER "password_file = \"/x\"\npassword_credential = \"p\"\n" LINE, "bad.toml:5: mqtt.password_credential: give password_file or this, not both"},
    {MQTT_USER "password_credential = \"../etc/shadow\"\n" LINE, "bad.toml:4: mqtt.password_credential: '../etc/shadow' is not a credential's name"},
    {MQTT_USER "password_credential = \"\"\n" LINE, "bad.toml:4: mqtt.password_credential: '' is not a credential's name"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nca_file = \"/ca.pem\"\n" LINE, "bad.toml:3: mqtt.ca_file: only for TLS"},
    {"[mqtt]\nurl = \"mqtt://broker\"\ntopic_prefix = \"kt58/#\"\n" LINE, "bad.toml:3: mqtt.topic_prefix: not a topic prefix"},
    {"[mqtt]\nurl = \"mqtt://broker\"\ntopic_prefix = \"/kt58\"\n" LINE, "bad.toml:3: mqtt.topic_prefix: not a topic prefix"},
    {"mqtt = 5\n" LINE, "bad.toml:1: mqtt: wants a table"},
    {"gateway = 5\n" LINE, "bad.toml:1: gateway: wants a table"},
    {"[gateway]\nname = \"x\"\n" LINE, "bad.toml:2: gateway.name: unknown key (known: id, time_zone)"},
    {"[gateway]\nid = \"site_1\"\n" LINE, "bad.toml:2: gateway.id: 'site_1' is not 1 to 32 ASCII letters, digits and '-'"},
    {u8"[gateway]\nid = \"一号\"\n" LINE, u8"bad.toml:2: gateway.id: '一号' is not 1 to 32 ASCII"},
    {"[gateway]\nid = \"\"\n" LINE, "bad.toml:2: gateway.id: '' is not 1 to 32 ASCII"},
    {"[gateway]\ntime_zone = \"Mars/Olympus\"\n" LINE, "bad.toml:2: gateway.time_zone: 'Mars/Olympus' is not a time zone"},
    {"[gateway]\ntime_zone = \"../../etc/passwd\"\n" LINE, "bad.toml:2: gateway.time_zone: '../../etc/passwd' is not a time zone"},
    {"[gateway]\ntime_zone = \"/etc/localtime\"\n" LINE, "bad.toml:2: gateway.time_zone: '/etc/localtime' is not a time zone"},
    {"[gateway]\ntime_zone = \"Europe\"\n" LINE, "bad.toml:2: gateway.time_zone: 'Europe' is not a time zone"},
    {"[gateway]\ntime_zone = 1\n" LINE, "bad.toml:2: gateway.time_zone: wants a string"},
    {"[gateway]\nid = \"abcdefghijklmnopqrstuvwxyz0123456\"\n" LINE, "bad.toml:2: gateway.id: 'abcdefghijklmnopqrstuvwxyz0123456' is not 1 to 32"},
    {LINE "area = \"\"\n", "bad.toml:5: line.meter.area: wants 1 to 64 bytes"},
    {LINE "area = \"a\\tb\"\n", "bad.toml:5: line.meter.area: holds a control character"},
    {"[[line]]\nport = \"/dev/ttyS0\"\narea = 3\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.area: wants a string"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nclient_id = \"\"\n" LINE, "bad.toml:3: mqtt.client_id: wants 1 to 64 bytes"},
};
// clang-format on

TEST(SiteConfigTest, TheStoreIsOnByDefaultUnderTheStateDirectory) {
  // clang-format off
  const struct { const char* service; const char* state; const char* home; const char* path; } kCases[] = {
      {"/var/lib/kt58", "/x/state", "/home/u", "/var/lib/kt58/gw-1.sqlite"},   // the unit's StateDirectory=
      {"/var/lib/kt58:/var/lib/other", nullptr, nullptr, "/var/lib/kt58/gw-1.sqlite"},
      {nullptr, "/x/state", "/home/u", "/x/state/kt58/gw-1.sqlite"},
      {nullptr, "relative", "/home/u", "/home/u/.local/state/kt58/gw-1.sqlite"},  // not absolute: ignored
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/kt58/gw-1.sqlite"},
  };
  // clang-format on
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  for (const auto& c : kCases) {
    for (const auto& [name, value] :
         {std::pair<const char*, const char*>{"STATE_DIRECTORY", c.service},
          {"XDG_STATE_HOME", c.state},
          {"HOME", c.home}}) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    EXPECT_EQ(DefaultStorePath("gw-1"), c.path);
  }
  unsetenv("STATE_DIRECTORY");
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(ParseSiteText("[gateway]\nid = \"gw-1\"\n" LINE, "site.toml", &site, &error))
      << error;
  EXPECT_TRUE(site.store.enabled);
  EXPECT_EQ(site.store.path, "/home/u/.local/state/kt58/gw-1.sqlite");
  EXPECT_EQ(site.store.maxSizeMb, 1024);
  EXPECT_EQ(site.store.commitIntervalMs, 5000);
  ASSERT_TRUE(
      ParseSiteText(LINE "[store]\nenabled = false\npath = \"/data/k.sqlite\"\nmax_size_mb = 64\n"
                         "commit_interval_ms = 1000\n",
                    "site.toml", &site, &error))
      << error;
  EXPECT_FALSE(site.store.enabled);
  EXPECT_EQ(site.store.path, "/data/k.sqlite");
  EXPECT_EQ(StorePlanText(site.store), "store: off\n");
  site.store.enabled = true;
  EXPECT_EQ(StorePlanText(site.store),
            "store: /data/k.sqlite, at most 64 MB, a commit every 1000 ms\n");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_STATE_HOME");
}

TEST(SiteConfigTest, EachBadFileIsRefusedByFileLineAndKey) {
  for (const BadSite& bad : kBadSites) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(ParseSiteText(bad.text, "bad.toml", &site, &error)) << bad.text;
    EXPECT_EQ(error.rfind(bad.message, 0), 0u) << "got: " << error << "\nwanted: " << bad.message;
  }
}

struct NameCase {
  const char* name;     // as the TOML file writes it
  const char* message;  // what the error holds after "bad.toml:5: line.meter.name: "; "" fits
};

// A broker drops a topic that holds a C0 or C1 control or a noncharacter, and a bidi control
// shows the page's text in another order: each is refused by its code point, the name never
// repeated. Other scripts, emoji and the bidi marks that reorder nothing stay names.
// clang-format off
const NameCase kNames[] = {
    {"\\u0085x",     "holds a control character (U+0085)"},
    {"x\\u009F",     "holds a control character (U+009F)"},
    {"a\\u007Fb",    "holds a control character (U+007F)"},
    {"a\\tb",        "holds a control character (U+0009)"},
    {"\\u202Eabc",   "holds a bidi control, which shows the text around it in another order (U+202E)"},
    {"a\\u202Ab",    "holds a bidi control, which shows the text around it in another order (U+202A)"},
    {"a\\u2066b",    "holds a bidi control, which shows the text around it in another order (U+2066)"},
    {"a\\u2069",     "holds a bidi control, which shows the text around it in another order (U+2069)"},
    {"a\\uFFFE",     "holds a noncharacter (U+FFFE)"},
    {"a\\uFDD0",     "holds a noncharacter (U+FDD0)"},
    {"a\\U0010FFFF", "holds a noncharacter (U+10FFFF)"},
    {"a\\u0080",     "holds a control character (U+0080)"},
    {"\\u4E00\\u53F7", ""},  // CJK
    {"\\u0645\\u0642", ""},  // Arabic
    {"a\\u200Fb",    ""},  // a right-to-left mark: it reorders nothing after it
    {"a\\u00A0b",    ""},  // the first code point past C1
    {"meter-\\U0001F50C", ""},
};
// clang-format on

TEST(SiteConfigTest, ANameWithAControlOrBidiCharacterIsRefusedByItsCodePoint) {
  for (const NameCase& c : kNames) {
    SiteConfig site;
    std::string error;
    const std::string text = std::string(LINE) + "name = \"" + c.name + "\"\n";
    const bool good = *c.message == '\0';
    EXPECT_EQ(ParseSiteText(text, "bad.toml", &site, &error), good) << c.name << ": " << error;
    if (!good) {
      EXPECT_EQ(error, std::string("bad.toml:5: line.meter.name: ") + c.message);
    }
  }
}

// Areas, label values and line names are shown and published as the meters' names are.
TEST(SiteConfigTest, AreasLabelsAndLinesAreHeldToTheNamesRule) {
  // clang-format off
  const BadSite cases[] = {
      {LINE "area = \"\\u202Eroom\"\n", "bad.toml:5: line.meter.area: holds a bidi control"},
      {LINE "labels = {building = \"\\u0085A\"}\n", "bad.toml:5: line.meter.labels.building: holds a control character (U+0085)"},
      {"[[line]]\nname = \"\\u2067x\"\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 1\n", "bad.toml:2: line.name: holds a bidi control"},
      {"[[line]]\nport = \"/dev/ttyS0\"\narea = \"a\\u009Bb\"\n[[line.meter]]\naddress = 1\n", "bad.toml:3: line.area: holds a control character (U+009B)"},
  };
  // clang-format on
  for (const BadSite& bad : cases) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(ParseSiteText(bad.text, "bad.toml", &site, &error)) << bad.text;
    EXPECT_EQ(error.rfind(bad.message, 0), 0u) << "got: " << error << "\nwanted: " << bad.message;
  }
}

// Bytes that are no UTF-8 (a line named from a port given on the command line) are no name.
TEST(SiteConfigTest, ANameThatIsNotUtf8IsRefused) {
  for (const char* name : {"\xC0\x80", "a\xFF", "\xE2\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    std::string error;
    EXPECT_FALSE(CheckTopicLevel(name, &error)) << name;
    EXPECT_EQ(error, "is not UTF-8");
  }
  std::string error;
  EXPECT_TRUE(CheckTopicLevel("\xF0\x9F\x94\x8C", &error)) << error;  // a whole 4-byte sequence
}

// SiteText: lines of perLine meters each, addresses from 1.
std::string SiteText(size_t lines, size_t perLine) {
  std::string text;
  for (size_t line = 0; line < lines; ++line) {
    text += "[[line]]\nport = \"/dev/ttyS" + std::to_string(line) + "\"\n";
    for (size_t meter = 1; meter <= perLine; ++meter)
      text += "[[line.meter]]\naddress = " + std::to_string(meter) + "\n";
  }
  return text;
}

// A line holds at most its bus's 247 addresses and a site at most kMaxSiteMeters meters; the
// error names the first meter too many, before any is read.
TEST(SiteConfigTest, TheMetersOfALineAndOfTheSiteAreCapped) {
  const size_t perLine = kMaxSiteMeters / 16;  // 128: 16 full lines are the whole site
  // clang-format off
  const struct {
    std::string text;
    std::string message;  // "" for a site that is read
  } cases[] = {
      {SiteText(1, kMaxLineMeters), ""},
      {SiteText(1, kMaxLineMeters) + "[[line.meter]]\naddress = 1\n",
       "bad.toml:" + std::to_string(3 + 2 * kMaxLineMeters) + ": line.meter: 248 meters on one line, more than its 247 addresses"},
      {SiteText(16, perLine), ""},
      {SiteText(16, perLine) + "[[line]]\nport = \"/dev/ttyUSB0\"\n[[line.meter]]\naddress = 1\n",
       "bad.toml:" + std::to_string(16 * (2 + 2 * perLine) + 3) + ": line.meter: the site's meter 2049: a gateway serves at most 2048 (split the site between gateways)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SiteConfig site;
    std::string error;
    EXPECT_EQ(ParseSiteText(c.text, "bad.toml", &site, &error), c.message.empty()) << error;
    EXPECT_EQ(error, c.message);
  }
}

// The warning of a site that needs more memory than the machine has: the numbers and the way out.
TEST(SiteConfigTest, ASiteThatNeedsMoreMemoryThanTheMachineHasIsWarnedAbout) {
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(ParseSiteText(SiteText(16, 128), "site.toml", &site, &error)) << error;
  const unsigned long long needed = SiteMemoryBytes(16, 2048);
  EXPECT_GT(SiteMemoryBytes(16, 2048), SiteMemoryBytes(16, 2047));
  EXPECT_GT(SiteMemoryBytes(17, 2048), SiteMemoryBytes(16, 2048));
  EXPECT_EQ(MemoryWarning(site, needed), "");
  EXPECT_EQ(MemoryWarning(site, 0), "");  // a machine that does not say
  EXPECT_EQ(MemoryWarning(site, 256ull << 20),
            "site.toml: 16 line(s) and 2048 meter(s) need about " + std::to_string(needed >> 20) +
                " MiB, more than this machine's 256 MiB: split the site between gateways");
}

TEST(SiteConfigTest, AUrlWithAPasswordIsRefusedWithoutShowingIt) {
  for (const char* url : {"mqtt://kt58:hunter2@broker", "mqtts://kt58:hunter2@broker:8883",
                          "http://kt58:hunter2@broker"}) {
    MqttSetting mqtt;
    std::string error;
    EXPECT_FALSE(ParseMqttUrl(url, &mqtt, &error)) << url;
    EXPECT_NE(error.find("holds a user or password"), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

TEST(SiteConfigTest, APasswordFileGivesItsFirstLine) {
  char path[] = "/tmp/kt58-password-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hunter2\nrest\n", 13), 13);
  close(fd);
  const std::string text = std::string("[mqtt]\nurl = \"mqtt://broker\"\nuser = \"u\"\n") +
                           "password_file = \"" + path + "\"\n" LINE;
  SiteConfig site;
  std::string error;
  EXPECT_TRUE(ParseSiteText(text, "site.toml", &site, &error)) << error;
  EXPECT_EQ(site.mqtt.password, "hunter2");
  EXPECT_EQ(PlanText(site).find("hunter2"), std::string::npos);
  std::remove(path);
}

// Scratch: a directory of the test's own, removed with what is in it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/kt58-site-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Write: a file of that text and mode; its path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string file = Path(name);
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out != nullptr) {
      std::fputs(text.c_str(), out);
      std::fclose(out);
    }
    chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

// Only a regular file is a site file: a FIFO would block the read (and --check with it), and
// a directory reads as an empty site.
TEST(SiteConfigTest, ASiteFileThatIsNotRegularIsRefusedByName) {
  Scratch scratch;
  const std::string fifo = scratch.Path("site.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // clang-format off
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, fifo + ": the site file is a FIFO, not a regular file"},
      {scratch.Path(""), scratch.Path("") + ": the site file is a directory, not a regular file"},
      {"/dev/null", "/dev/null: the site file is a device, not a regular file"},
      {scratch.Path("none.toml"), scratch.Path("none.toml") + ": cannot read the site file: No such file or directory"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(LoadSiteFile(c.path, &site, &error)) << c.path;
    EXPECT_EQ(error, c.message);
  }
  SiteConfig site;
  std::string error;
  EXPECT_TRUE(LoadSiteFile(scratch.Write("site.toml", LINE), &site, &error)) << error;
  EXPECT_EQ(site.lines.size(), 1u);
}

TEST(SiteConfigTest, APasswordFileEveryUserMayReadIsWarnedAbout) {
  Scratch scratch;
  for (const mode_t mode : {0600, 0640, 0644, 0604}) {
    const std::string file = scratch.Write("password", "pw\n", mode);
    SiteConfig site;
    std::string error;
    ASSERT_TRUE(ParseSiteText(MQTT_USER "password_file = \"" + file + "\"\n" LINE, "site.toml",
                              &site, &error))
        << error;
    const std::vector<std::string> wanted =
        (mode & S_IROTH) == 0
            ? std::vector<std::string>{}
            : std::vector<std::string>{"site.toml:4: mqtt.password_file: '" + file +
                                       "' is readable by every user: give it mode 600 (chmod 600)"};
    EXPECT_EQ(SiteWarnings(site), wanted) << std::oct << mode;
  }
}

// A systemd credential (LoadCredential=) is read from $CREDENTIALS_DIRECTORY, which the unit
// gives the service's processes; without it the error says how to check by hand.
TEST(SiteConfigTest, APasswordCredentialIsReadFromTheCredentialsDirectory) {
  Scratch scratch;
  scratch.Write("mqtt-password", "from-systemd\n", 0400);
  const std::string text = MQTT_USER "password_credential = \"mqtt-password\"\n" LINE;
  SiteConfig site;
  std::string error;
  unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_FALSE(ParseSiteText(text, "site.toml", &site, &error));
  EXPECT_EQ(
      error.rfind("site.toml:4: mqtt.password_credential: $CREDENTIALS_DIRECTORY is not set", 0),
      0u)
      << error;
  setenv("CREDENTIALS_DIRECTORY", scratch.Path("").c_str(), 1);
  EXPECT_TRUE(ParseSiteText(text, "site.toml", &site, &error)) << error;
  EXPECT_EQ(site.mqtt.password, "from-systemd");
  EXPECT_TRUE(SiteWarnings(site).empty());
  unsetenv("CREDENTIALS_DIRECTORY");
}

// A port that is not there is warned about, not refused: an adapter may be plugged in later.
// Only a device path can be missing; a device server's port (tcp://, rfc2217://) never is.
TEST(SiteConfigTest, APortMissingNowIsWarnedAbout) {
  const std::string text =
      "[[line]]\nport = \"/dev/null\"\n[[line.meter]]\naddress = 1\n"
      "[[line]]\nport = \"/dev/kt58-not-plugged-in\"\n[[line.meter]]\naddress = 1\n"
      "[[line]]\nport = \"COM3\"\n[[line.meter]]\naddress = 1\n"
      "[[line]]\nport = \"rfc2217://127.0.0.1:1\"\n[[line.meter]]\naddress = 1\n"
      "[[line]]\nport = \"tcp://[::1]:1\"\n[[line.meter]]\naddress = 1\n";
  SiteConfig site;
  std::string error;
  ASSERT_TRUE(ParseSiteText(text, "site.toml", &site, &error)) << error;
  EXPECT_EQ(SiteWarnings(site),
            std::vector<std::string>{"site.toml:5: line 'kt58-not-plugged-in': "
                                     "/dev/kt58-not-plugged-in does not exist now; the line "
                                     "opens it once it is there"});
}

TEST(SiteConfigTest, ListenAndBrokerAddresses) {
  HttpSetting http;
  std::string error;
  EXPECT_TRUE(ParseListen("[::1]:0", &http, &error));
  EXPECT_EQ(http.host, "::1");
  EXPECT_EQ(http.port, 0);
  MqttSetting mqtt;
  EXPECT_TRUE(ParseMqttUrl("mqtt://127.0.0.1", &mqtt, &error));
  EXPECT_EQ(mqtt.port, 1883);
  EXPECT_FALSE(mqtt.tls);
  EXPECT_TRUE(ParseMqttUrl("mqtts://[fd00::1]", &mqtt, &error));
  EXPECT_EQ(mqtt.host, "fd00::1");
  EXPECT_EQ(mqtt.port, 8883);
}

}  // namespace
}  // namespace gateway
