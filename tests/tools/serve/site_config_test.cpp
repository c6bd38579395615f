// The site file: a good file read whole with its defaults, and bad files each refused with
// the file, line and key named.
#include "tools/serve/site_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace serve {
namespace {

// The first line sets nearly every key, while the second gives only a port, so its name, baud and
// other settings must come from defaults. In TOML a [[line.meter]] belongs to the last [[line]]
// above it; the indentation has no meaning, but the order of the blocks does.
const char kGoodSite[] = R"(
[http]
listen = "0.0.0.0:9200"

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
  [[line.meter]]
  address = 1
  name = "incomer"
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
  // ASSERT stops the test here, because the checks below index into lines and meters that a
  // refused file need not have filled. The same holds for the size checks further down.
  ASSERT_TRUE(ParseSiteText(kGoodSite, "site.toml", &site, &error)) << error;
  EXPECT_EQ(site.http.host, "0.0.0.0");
  EXPECT_EQ(site.http.port, 9200);
  // No key in the file is called enabled or tls. Both follow from the [mqtt] table, tls from the
  // mqtts scheme of its url.
  EXPECT_TRUE(site.mqtt.enabled);
  EXPECT_TRUE(site.mqtt.tls);
  EXPECT_EQ(site.mqtt.host, "broker.local");
  EXPECT_EQ(site.mqtt.port, 8884);
  EXPECT_EQ(site.mqtt.prefix, "plant/kt58");
  EXPECT_EQ(site.mqtt.qos, 1);
  ASSERT_EQ(site.lines.size(), 2u);
  const LineSetting& first = site.lines[0];
  EXPECT_EQ(first.line.baud, 19200u);
  // The word "even" is stored as the number 2.
  EXPECT_EQ(first.line.parity, 2);
  EXPECT_EQ(first.line.timeoutMs, 500);
  EXPECT_EQ(first.intervalMs, 2000);
  ASSERT_EQ(first.meters.size(), 2u);
  EXPECT_EQ(first.meters[0].name, "incomer");
  ASSERT_EQ(first.meters[0].labels.size(), 2u);
  EXPECT_EQ(first.meters[1].name, "panel1-7");         // <line name>-<address>
  EXPECT_EQ(site.lines[1].name, "usb-adapter-port0");  // the last part of the port
  // This line gives no baud, so 9600 is the default.
  EXPECT_EQ(site.lines[1].line.baud, 9600u);
  EXPECT_EQ(site.lines[1].meters[0].name, "usb-adapter-port0-3");
}

// The plan is text for people to read, so it may say that a password is set but must not hold the
// password itself. The other checks make sure that the plan still names the meters, their labels
// and the broker.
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

// One refused file and the beginning of its error. The message includes "bad.toml" and is compared
// as a prefix, so a case may leave off the tail of a long text, as the one ending in "mqtt.url:"
// does.
struct BadSite {
  const char* text;
  const char* message;  // what the error must hold, after "bad.toml"
};

const BadSite kBadSites[] = {
    {"[[line]\nport = 1", "bad.toml:1: not TOML"},
    {"", "bad.toml: line: the site has no line"},
    {"[http]\nlisten = \"127.0.0.1:9158\"\n", "bad.toml: line: the site has no line"},
    {"line = 3\n", "bad.toml:1: line: wants [[line]] tables"},
    {LINE "colour = \"red\"\n", "bad.toml:5: line.meter.colour: unknown key"},
    {"colour = \"red\"\n" LINE, "bad.toml:1: colour: unknown key (known: line, http, mqtt)"},
    {"[[line]]\n[[line.meter]]\naddress = 1\n", "bad.toml:1: line.port: missing"},
    {"[[line]]\nport = \"\"\n[[line.meter]]\naddress = 1\n", "bad.toml:2: line.port: is empty"},
    {"[[line]]\nport = 5\n[[line.meter]]\naddress = 1\n", "bad.toml:2: line.port: wants a string"},
    {"[[line]]\nport = \"rfc2217://10.0.0.5\"\n[[line.meter]]\naddress = 1\n",
     "bad.toml:2: line.port: 'rfc2217://10.0.0.5' is not rfc2217://HOST:PORT with a host"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n", "bad.toml:1: line.meter: missing"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nbaud = 0\n[[line.meter]]\naddress = 1\n",
     "bad.toml:3: line.baud: '0' is not a number from 1 to 4000000"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nbaud = \"fast\"\n[[line.meter]]\naddress = 1\n",
     "bad.toml:3: line.baud: wants a whole number"},
    {"[[line]]\nport = \"/dev/ttyS0\"\ndata_bits = 9\n[[line.meter]]\naddress = 1\n",
     "bad.toml:3: line.data_bits: '9' is not a number from 5 to 8"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nparity = \"green\"\n[[line.meter]]\naddress = 1\n",
     "bad.toml:3: line.parity: 'green' is not none, odd, even, mark or space"},
    {"[[line]]\nport = \"/dev/ttyS0\"\nstop_bits = 3\n[[line.meter]]\naddress = 1\n",
     "bad.toml:3: line.stop_bits: '3' is not a number from 1 to 2"},
    {"[[line]]\nport = \"/dev/ttyS0\"\ntimeout_ms = 40000\n[[line.meter]]\naddress = 1\n",
     "bad.toml:3: line.timeout_ms: '40000' is not a number from 1 to 32767"},
    {"[[line]]\nport = \"/dev/ttyS0\"\ninterval_ms = -5\n[[line.meter]]\naddress = 1\n",
     "bad.toml:3: line.interval_ms: -5 is not from 0 to 86400000"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 0\n",
     "bad.toml:4: line.meter.address: 0 is not from 1 to 247"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 248\n",
     "bad.toml:4: line.meter.address: 248 is not from 1 to 247"},
    {"[[line]]\nport = \"/dev/ttyS0\"\n[[line.meter]]\nname = \"x\"\n",
     "bad.toml:3: line.meter.address: missing"},
    {LINE "name = \"kitchen/1\"\n", "bad.toml:5: line.meter.name: 'kitchen/1' holds '+', '#', '/'"},
    {LINE "name = \"all+\"\n", "bad.toml:5: line.meter.name: 'all+' holds '+', '#', '/'"},
    {LINE "name = \"a\\u0000b\"\n", "bad.toml:5: line.meter.name: holds a NUL"},
    {"[[line]]\nname = \"#1\"\nport = \"/dev/ttyS0\"\n[[line.meter]]\naddress = 1\n",
     "bad.toml:2: line.name: '#1' holds '+', '#', '/'"},
    {LINE "labels = { meter = \"x\" }\n",
     "bad.toml:5: line.meter.labels.meter: the gateway sets this label itself"},
    {LINE "labels = { 9lives = \"x\" }\n", "bad.toml:5: line.meter.labels.9lives: a label name"},
    {LINE "[[line.meter]]\naddress = 1\n", "bad.toml: line 'ttyS0': two meters have address 1"},
    {LINE LINE, "bad.toml: line 'ttyS0': two lines have this name or port"},
    {LINE
     "name = \"m\"\n[[line]]\nport = \"/dev/ttyS1\"\n[[line.meter]]\naddress = 2\nname = \"m\"\n",
     "bad.toml: meter 'm': two meters have this name"},
    {"[http]\nlisten = \"127.0.0.1\"\n" LINE,
     "bad.toml:2: http.listen: '127.0.0.1' is not HOST:PORT"},
    {"[http]\nlisten = \"127.0.0.1:70000\"\n" LINE,
     "bad.toml:2: http.listen: '127.0.0.1:70000' is not HOST:PORT with a port from 0 to 65535"},
    {"[http]\nport = 80\n" LINE, "bad.toml:2: http.port: unknown key"},
    {"[mqtt]\nqos = 1\n" LINE, "bad.toml:1: mqtt.url: missing"},
    {"[mqtt]\nurl = \"http://broker\"\n" LINE,
     "bad.toml:2: mqtt.url: 'http://broker' is not mqtt://HOST[:PORT]"},
    {"[mqtt]\nurl = \"mqtt://user:pw@broker\"\n" LINE, "bad.toml:2: mqtt.url:"},
    {"[mqtt]\nurl = \"mqtt://broker:0\"\n" LINE,
     "bad.toml:2: mqtt.url: 'mqtt://broker:0': the port"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nqos = 3\n" LINE,
     "bad.toml:3: mqtt.qos: 3 is not from 0 to 2"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nretain = \"yes\"\n" LINE,
     "bad.toml:3: mqtt.retain: wants true or false"},
    {"[mqtt]\nurl = \"mqtt://broker\"\npassword = \"pw\"\n" LINE,
     "bad.toml:1: mqtt.user: missing (a password wants a user)"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nuser = \"u\"\npassword = \"pw\"\npassword_file = "
     "\"/x\"\n" LINE,
     "bad.toml:5: mqtt.password_file: give password or this, not both"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nuser = \"u\"\npassword_file = \"/dev/null\"\n" LINE,
     "bad.toml:4: mqtt.password_file: '/dev/null' is not a regular file"},
    {"[mqtt]\nurl = \"mqtt://broker\"\nca_file = \"/ca.pem\"\n" LINE,
     "bad.toml:3: mqtt.ca_file: only for TLS"},
    {"[mqtt]\nurl = \"mqtt://broker\"\ntopic_prefix = \"kt58/#\"\n" LINE,
     "bad.toml:3: mqtt.topic_prefix: not a topic prefix"},
    {"[mqtt]\nurl = \"mqtt://broker\"\ntopic_prefix = \"/kt58\"\n" LINE,
     "bad.toml:3: mqtt.topic_prefix: not a topic prefix"},
    {"mqtt = 5\n" LINE, "bad.toml:1: mqtt: wants a table"},
};

TEST(SiteConfigTest, EachBadFileIsRefusedByFileLineAndKey) {
  for (const BadSite& bad : kBadSites) {
    // Site and error are new for each case, so nothing left by one file can make the next one
    // pass.
    SiteConfig site;
    std::string error;
    EXPECT_FALSE(ParseSiteText(bad.text, "bad.toml", &site, &error)) << bad.text;
    // rfind at position 0 matches only a prefix: the file, line and key must come first and in
    // this order.
    EXPECT_EQ(error.rfind(bad.message, 0), 0u) << "got: " << error << "\nwanted: " << bad.message;
  }
}

TEST(SiteConfigTest, APasswordFileGivesItsFirstLine) {
  // An array and not a pointer to a literal, because mkstemp writes the final name over the six X
  // characters.
  char path[] = "/tmp/kt58-password-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The 13 bytes are "hunter2" and its newline (8) and "rest" and its newline (5). The second line
  // is there to show that it is not read as part of the password.
  ASSERT_EQ(write(fd, "hunter2\nrest\n", 13), 13);
  close(fd);
  // LINE goes last, since a password_file after it would belong to the meter instead of [mqtt].
  // The user is needed too: a password without one is refused.
  const std::string text = std::string("[mqtt]\nurl = \"mqtt://broker\"\nuser = \"u\"\n") +
                           "password_file = \"" + path + "\"\n" LINE;
  SiteConfig site;
  std::string error;
  // EXPECT and not ASSERT, so that a refused file still lets the test reach the remove at its end.
  EXPECT_TRUE(ParseSiteText(text, "site.toml", &site, &error)) << error;
  // The password ends before the newline; with the newline kept, it would be a different password.
  EXPECT_EQ(site.mqtt.password, "hunter2");
  // A password that comes from a file is kept out of the plan just like one written in the site
  // file.
  EXPECT_EQ(PlanText(site).find("hunter2"), std::string::npos);
  std::remove(path);
}

// Calls the two address parsers directly, for forms that the site files above do not use: IPv6
// hosts and urls without a port.
TEST(SiteConfigTest, ListenAndBrokerAddresses) {
  HttpSetting http;
  std::string error;
  // An IPv6 host has colons of its own, so the brackets show where it ends and the port begins;
  // they are not part of the stored host. Port 0 is allowed for listening, where it asks the
  // system for a free port, but refused for a broker, which has to be a real port to connect to.
  EXPECT_TRUE(ParseListen("[::1]:0", &http, &error));
  EXPECT_EQ(http.host, "::1");
  EXPECT_EQ(http.port, 0);
  MqttSetting mqtt;
  EXPECT_TRUE(ParseMqttUrl("mqtt://127.0.0.1", &mqtt, &error));
  // Without a port in the url the scheme decides: 1883 for mqtt and 8883 for mqtts, the registered
  // ports of the protocol.
  EXPECT_EQ(mqtt.port, 1883);
  EXPECT_FALSE(mqtt.tls);
  // The same setting is used again, so the second parse must replace the host and the 1883 left by
  // the first.
  EXPECT_TRUE(ParseMqttUrl("mqtts://[fd00::1]", &mqtt, &error));
  EXPECT_EQ(mqtt.host, "fd00::1");
  EXPECT_EQ(mqtt.port, 8883);
}

}  // namespace
}  // namespace serve
