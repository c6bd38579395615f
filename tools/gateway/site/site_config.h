// The site a gateway serves: its serial lines, the meters on each, the HTTP listener and the
// MQTT broker. It comes from a TOML site file or from the one-line command line; every value is
// checked before anything starts, and a bad one is named by its file, line and key.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/common/line_options.h"
#include "tools/gateway/site/forward_target.h"

namespace gateway {

// MeterSetting: one meter: its address on the line, its name (a topic level in MQTT and a
// label value in metrics) and the labels its metrics carry besides line, address and meter.
struct MeterSetting {
  int address = 0;
  std::string name;  // default "<line name>-<address>"
  std::string area;  // the Home Assistant area its device is suggested for; default the line's
  std::vector<std::pair<std::string, std::string>> labels;  // at most 16
  int sourceLine = 0;  // the line of its table in the site file; 0 from the command line
};

// LineSetting: one serial line, polled round after round every intervalMs.
struct LineSetting {
  std::string name;  // default: the last part of the port's path
  LineOptions line;
  long long intervalMs = 1000;  // from the start of one round to the start of the next
  // maxBackoffMs: the longest a meter whose polls keep failing waits between tries; 0 (or
  // no more than the interval): such a meter stays in every round.
  long long maxBackoffMs = 60000;
  // maxGapMs: energy is not integrated across a longer span between good polls (it counts as
  // unmeasured); 0: three intervals (EnergyMaxGapMs).
  long long maxGapMs = 0;
  std::string area;  // the meters' area unless a meter names its own
  std::vector<MeterSetting> meters;
  int sourceLine = 0;  // the line of its table in the site file; 0 from the command line
};

// HttpSetting: where the pages, metrics and API listen; port 0 takes any free port.
struct HttpSetting {
  std::string host = "127.0.0.1";
  int port = 9158;
  std::string webConfig;  // the web config file (TLS, basic auth; web_config.h), if any
};

// MqttSetting: the broker, when one is named.
struct MqttSetting {
  bool enabled = false;
  std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string clientId;  // default "kt58-<gateway id>"
  std::string user;
  std::string password;      // never printed or logged
  std::string passwordFile;  // where the password came from, if from a file or a credential
  std::string caFile;
  std::string prefix = "kt58";
  std::string discoveryPrefix = "homeassistant";
  int qos = 0;
  bool retain = false;
  // sharedTopics: the meters' topics at PREFIX/METER/... as gateways before the gateway id
  // had them, where another gateway's meter of the same name writes too; by default they are
  // PREFIX/<gateway id>/METER/...
  bool sharedTopics = false;
  // deviceDiscovery: one Home Assistant config per meter (its device and all its sensors)
  // in place of one per measurement.
  bool deviceDiscovery = false;
};

// StoreSetting: the store of every poll (tools/gateway/store/store.h).
struct StoreSetting {
  bool enabled = true;
  std::string path;  // default: DefaultStorePath
  long long maxSizeMb = 1024;
  long long commitIntervalMs = 5000;  // a poll is in the file this long after it came, at most
};

// SiteConfig: the whole site.
struct SiteConfig {
  std::string source;  // the site file, or "the command line"
  // gatewayId: the gateway's ASCII identity on the broker (its client id, its topics and
  // discovery ids); by default the one kept in the state directory (gateway_id.h), or, with
  // no state directory, "<host>-<hash of the host and the site's identity>".
  std::string gatewayId;
  std::string identity;  // the site file's absolute path, or the one line's port and addresses
  // timeZone: the site's local time, a tz database name, for the energy's hours and days;
  // empty: the system's.
  std::string timeZone;
  std::string stateDirectory;  // where the default gateway id is kept; "" for none
  std::vector<LineSetting> lines;
  HttpSetting http;
  MqttSetting mqtt;
  StoreSetting store;
  std::vector<forward::ForwardTarget> forward;  // the [[forward]] targets (forward_config.h)
  std::vector<std::string> warnings;            // what the file holds that works, yet is unwise
};

// LoadSiteFile: reads and checks the TOML file; false with "FILE:LINE: KEY: why" in *error.
// Only a regular file is read: a FIFO or a directory is refused by name, never waited on.
bool LoadSiteFile(const std::string& path, SiteConfig* site, std::string* error);

// ParseSiteText: the same for text already read; name stands for the file in messages.
bool ParseSiteText(const std::string& text, const std::string& name, SiteConfig* site,
                   std::string* error);

// ParseListen: "HOST:PORT" or "[V6]:PORT"; PORT 0 to 65535.
bool ParseListen(const std::string& text, HttpSetting* http, std::string* error);

// ParseMqttUrl: "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" into host, port and tls. A URL
// with a user or password in it is refused, and the error never repeats what it holds.
bool ParseMqttUrl(const std::string& text, MqttSetting* mqtt, std::string* error);

// CheckMqttCredentials: a password wants a user, a CA file wants TLS; the error names the key.
bool CheckMqttCredentials(const MqttSetting& mqtt, std::string* key, std::string* error);

// CheckGatewayId: 1 to 32 ASCII letters, digits and '-', as a topic level and a discovery id.
bool CheckGatewayId(const std::string& id, std::string* error);

// DefaultGatewayId: "<host>-<8 hex digits>", the same for the same host and site identity.
std::string DefaultGatewayId(const std::string& host, const std::string& identity);

// ReadPasswordFile: the first line of a regular file (a trailing line break dropped).
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// CheckTopicLevel: a name usable as one MQTT topic level and label value: not empty, at most
// 64 bytes, no '+', '#', '/', and text as CheckNameText wants it.
bool CheckTopicLevel(const std::string& name, std::string* error);

// CheckTimeZone: a name of the tz database ("Europe/Berlin", "UTC") that names a zone file of
// the system's (TZDIR, else /usr/share/zoneinfo); the C library would take any other name
// silently for UTC.
bool CheckTimeZone(const std::string& name, std::string* error);

// EnergyMaxGapMs: the line's longest span bridged by the energy's integration.
long long EnergyMaxGapMs(const LineSetting& line);

// CheckNameText: UTF-8 without a control character (C0, DEL or C1: a broker drops a topic
// that holds one), a bidi embedding, override or isolate (U+202A to U+202E, U+2066 to U+2069:
// the page would show the text in another order) or a noncharacter; the error names the
// character by its code point and never repeats the text.
bool CheckNameText(const std::string& text, std::string* error);

// kMaxLineMeters: a line's meters, one per address of the bus (1 to 247).
constexpr size_t kMaxLineMeters = 247;

// kMaxSiteMeters: the most meters one gateway serves; each costs memory (SiteMemoryBytes) and
// a share of every scrape and of the meters' JSON.
constexpr size_t kMaxSiteMeters = 2048;

// SiteMemoryBytes: about what a site of that many lines and meters needs in all (the gateway,
// its meters' history and state, and a worker process per line), as bench/serve_memory.py
// measured it.
unsigned long long SiteMemoryBytes(size_t lines, size_t meters);

// MemoryWarning: the warning when the site needs more memory than machineBytes; "" when not.
std::string MemoryWarning(const SiteConfig& site, unsigned long long machineBytes);

// CompleteSite: gives lines and meters their default names, areas, the gateway its id and the
// broker its client id, and checks what spans the site: names unique, addresses unique on a
// line, ports unique, at least one meter.
bool CompleteSite(SiteConfig* site, std::string* error);

// DefaultStorePath: DIR/GATEWAY-ID.sqlite, DIR the service's $STATE_DIRECTORY (the unit's
// StateDirectory=), else $XDG_STATE_HOME/kt58, else ~/.local/state/kt58.
std::string DefaultStorePath(const std::string& gatewayId);

// StorePlanText: what --check says of the store: "store: PATH, at most N MB, ..." or "store: off".
std::string StorePlanText(const StoreSetting& store);

// SiteWarnings: what --check and the start say without refusing the site: the file's own
// warnings (a password file every user may read), each port path that does not exist now
// (an adapter may be plugged in later) and a site that needs more memory than the machine has.
std::vector<std::string> SiteWarnings(const SiteConfig& site);

// PlanText: what --check prints: the lines with their settings, the meters, the endpoints (the
// MQTT password only as "set"); tls: the HTTP side serves HTTPS.
std::string PlanText(const SiteConfig& site, bool tls = false);

}  // namespace gateway
