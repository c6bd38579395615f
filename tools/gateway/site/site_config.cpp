// Reading the site file with toml++ and checking every value of it.
#include "tools/gateway/site/site_config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/posix/network_endpoint.h"
#include "tools/common/option_parser.h"
#include "tools/gateway/site/forward_config.h"
#include "tools/gateway/site/gateway_id.h"
#include "tools/gateway/site/small_file.h"
#include "tools/poll/meter_address.h"

namespace gateway {
namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxGatewayIdBytes = 32;
constexpr size_t kMaxHostPartBytes = 16;
constexpr size_t kMaxPasswordBytes = 4096;
constexpr long long kMaxIntervalMs = 86400000;
// kMaxSiteBytes: the longest site file read; a site of hundreds of meters is far shorter.
constexpr size_t kMaxSiteBytes = 1 << 20;
// kMaxLabels, kMaxLabelValueBytes: each sample carries a meter's labels, so they stay few and
// short; a label's name is capped as a name is (kMaxNameBytes).
constexpr size_t kMaxLabels = 16;
constexpr size_t kMaxLabelValueBytes = 256;

// kGatewayBytes, kLineBytes, kMeterBytes: the memory of a site, from bench/serve_memory.py's
// proportional set sizes of the gateway and its workers (3.3 MiB, 1.8 MiB a line, 170 KiB a
// meter: its history, state and share of the buffers), with room for HTTP clients and queues.
constexpr unsigned long long kGatewayBytes = 16ull << 20;
constexpr unsigned long long kLineBytes = 2ull << 20;
constexpr unsigned long long kMeterBytes = 192ull << 10;

// kReservedLabels: the labels the gateway's metrics set themselves.
const char* const kReservedLabels[] = {"line", "address", "meter", "phase", "result", "le"};

// NextCodePoint: the code point of the UTF-8 sequence at *at, *at past it; false for a byte that
// starts no sequence, a cut or overlong one, a surrogate or a value past U+10FFFF.
bool NextCodePoint(const std::string& text, size_t* at, uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[(*at)++]);
  const size_t more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 4;
  if (more == 4 || lead > 0xF4 || text.size() - *at < more) return false;
  *code = more == 0 ? lead : lead & (0x3F >> more);
  for (size_t i = 0; i < more; ++i) {
    const auto next = static_cast<unsigned char>(text[(*at)++]);
    if ((next & 0xC0) != 0x80) return false;
    *code = (*code << 6) | (next & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};  // below these: overlong
  return *code >= kLeast[more] && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF);
}

// CharacterKind: what makes a code point unfit for a name, or nullptr when it is fit.
const char* CharacterKind(uint32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return "a control character";
  if ((code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
    return "a bidi control, which shows the text around it in another order";
  if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) return "a noncharacter";
  return nullptr;
}

// ReadableByOthers: a file whose mode lets every user read it.
bool ReadableByOthers(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0;
}

// CredentialPath: the file of the systemd credential name (LoadCredential=) in
// $CREDENTIALS_DIRECTORY; false when the name is no file name or the variable is not set.
bool CredentialPath(const std::string& name, std::string* path, std::string* error) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    *error = "'" + name + "' is not a credential's name (a file name, no '/')";
    return false;
  }
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || directory[0] == '\0') {
    *error =
        "$CREDENTIALS_DIRECTORY is not set: the unit's LoadCredential= sets it (to check by "
        "hand: CREDENTIALS_DIRECTORY=/etc/kt58 kt58 serve --config FILE --check)";
    return false;
  }
  *path = std::string(directory) + "/" + name;
  return true;
}

// SiteReader: one file's tables into a SiteConfig; the first error ends the reading.
class SiteReader {
 public:
  SiteReader(const std::string& name, SiteConfig* site) : name_(name), site_(site) {}
  bool Read(const toml::table& root);
  const std::string& error() const { return error_; }

 private:
  bool Fail(const toml::node* at, const std::string& key, const std::string& why);
  bool OnlyKeys(const toml::table& table, const std::string& path,
                std::initializer_list<const char*> keys);
  bool String(const toml::table& table, const std::string& path, const char* key,
              std::string* value, bool required);
  bool Integer(const toml::table& table, const std::string& path, const char* key, long long low,
               long long high, long long* value, bool required);
  bool LineNumber(const toml::table& table, const std::string& path, const char* key,
                  bool (*set)(const char*, LineOptions*, std::string*), LineOptions* line);
  bool Http(const toml::table& table);
  bool Gateway(const toml::table& table);
  bool Mqtt(const toml::table& table);
  bool MqttForms(const toml::table& table);
  bool Choice(const toml::table& table, const char* key, const char* no, const char* yes,
              bool* value);
  bool Store(const toml::table& table);
  bool Boolean(const toml::table& table, const std::string& path, const char* key, bool* value);
  bool Area(const toml::table& table, const std::string& path, std::string* area);
  bool Line(const toml::table& table);
  bool Meter(const toml::table& table, LineSetting* line);
  bool MeterCount(const toml::array& meters);
  bool Labels(const toml::table& table, MeterSetting* meter);
  bool Label(const std::string& name, const toml::node& node, MeterSetting* meter);
  bool Password(const toml::table& table, MqttSetting* mqtt);
  void WarnReadable(const toml::node& at, const std::string& key, const std::string& path);

  std::string name_;
  SiteConfig* site_;
  std::string error_;
};

bool SiteReader::Fail(const toml::node* at, const std::string& key, const std::string& why) {
  const auto line = at != nullptr ? at->source().begin.line : 0;
  error_ = name_ + (line > 0 ? ":" + std::to_string(line) : "") + ": " + key + ": " + why;
  return false;
}

bool SiteReader::OnlyKeys(const toml::table& table, const std::string& path,
                          std::initializer_list<const char*> keys) {
  for (const auto& [key, node] : table) {
    bool known = false;
    std::string list;
    for (const char* allowed : keys) {
      known = known || key.str() == allowed;
      list += (list.empty() ? "" : ", ") + std::string(allowed);
    }
    if (!known)
      return Fail(&node, path + std::string(key.str()), "unknown key (known: " + list + ")");
  }
  return true;
}

bool SiteReader::String(const toml::table& table, const std::string& path, const char* key,
                        std::string* value, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return !required || Fail(&table, path + key, "missing");
  if (!node->is_string()) return Fail(node, path + key, "wants a string");
  *value = node->as_string()->get();
  if (value->find('\0') != std::string::npos) return Fail(node, path + key, "holds a NUL");
  return true;
}

bool SiteReader::Integer(const toml::table& table, const std::string& path, const char* key,
                         long long low, long long high, long long* value, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return !required || Fail(&table, path + key, "missing");
  if (!node->is_integer()) return Fail(node, path + key, "wants a whole number");
  const long long number = node->as_integer()->get();
  if (number < low || number > high) {
    return Fail(node, path + key,
                std::to_string(number) + " is not from " + std::to_string(low) + " to " +
                    std::to_string(high));
  }
  *value = number;
  return true;
}

// LineNumber: a line option given as a number, checked by the setter 'kt58 read' uses.
bool SiteReader::LineNumber(const toml::table& table, const std::string& path, const char* key,
                            bool (*set)(const char*, LineOptions*, std::string*),
                            LineOptions* line) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_integer()) return Fail(node, path + key, "wants a whole number");
  std::string why;
  if (set(std::to_string(node->as_integer()->get()).c_str(), line, &why)) return true;
  return Fail(node, path + key, why);
}

bool SiteReader::Http(const toml::table& table) {
  if (!OnlyKeys(table, "http.", {"listen", "web_config"})) return false;
  if (!String(table, "http.", "web_config", &site_->http.webConfig, false)) return false;
  std::string listen;
  if (!String(table, "http.", "listen", &listen, false)) return false;
  std::string why;
  if (!listen.empty() && !ParseListen(listen, &site_->http, &why))
    return Fail(table.get("listen"), "http.listen", why);
  return true;
}

bool SiteReader::Gateway(const toml::table& table) {
  if (!OnlyKeys(table, "gateway.", {"id", "time_zone"})) return false;
  if (!String(table, "gateway.", "id", &site_->gatewayId, false)) return false;
  std::string why;
  if (table.get("id") != nullptr && !CheckGatewayId(site_->gatewayId, &why))
    return Fail(table.get("id"), "gateway.id", why);
  if (!String(table, "gateway.", "time_zone", &site_->timeZone, false)) return false;
  if (table.get("time_zone") != nullptr && !CheckTimeZone(site_->timeZone, &why))
    return Fail(table.get("time_zone"), "gateway.time_zone", why);
  return true;
}

bool SiteReader::Boolean(const toml::table& table, const std::string& path, const char* key,
                         bool* value) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_boolean()) return Fail(node, path + key, "wants true or false");
  *value = node->as_boolean()->get();
  return true;
}

// Store: [store]: enabled, path (relative to the site file's folder), max_size_mb,
// commit_interval_ms.
bool SiteReader::Store(const toml::table& table) {
  StoreSetting& store = site_->store;
  if (!OnlyKeys(table, "store.", {"enabled", "path", "max_size_mb", "commit_interval_ms"}) ||
      !Boolean(table, "store.", "enabled", &store.enabled) ||
      !String(table, "store.", "path", &store.path, false) ||
      !Integer(table, "store.", "max_size_mb", 1, 1 << 20, &store.maxSizeMb, false) ||
      !Integer(table, "store.", "commit_interval_ms", 100, 600000, &store.commitIntervalMs, false))
    return false;
  if (table.get("path") != nullptr && store.path.empty())
    return Fail(table.get("path"), "store.path", "is empty");
  const size_t slash = site_->identity.rfind('/');
  if (!store.path.empty() && store.path[0] != '/' && slash != std::string::npos)
    store.path = site_->identity.substr(0, slash + 1) + store.path;
  return true;
}

// Area: an optional area name: any script, 1 to 64 bytes, its text as CheckNameText wants it.
bool SiteReader::Area(const toml::table& table, const std::string& path, std::string* area) {
  if (!String(table, path, "area", area, false)) return false;
  const toml::node* node = table.get("area");
  if (node == nullptr) return true;
  if (area->empty() || area->size() > kMaxNameBytes)
    return Fail(node, path + "area", "wants 1 to 64 bytes");
  std::string why;
  return CheckNameText(*area, &why) || Fail(node, path + "area", why);
}

// Choice: a key of two values, the first the default; *value is whether it is the second.
bool SiteReader::Choice(const toml::table& table, const char* key, const char* no, const char* yes,
                        bool* value) {
  std::string text = no;
  if (!String(table, "mqtt.", key, &text, false)) return false;
  if (text != no && text != yes)
    return Fail(table.get(key), std::string("mqtt.") + key,
                "'" + text + "' is not \"" + no + "\" or \"" + yes + "\"");
  *value = text == yes;
  return true;
}

// MqttForms: the form of the meters' topics and of the discovery configs; shared topics are
// warned about, since two gateways with a meter of one name then write over each other.
bool SiteReader::MqttForms(const toml::table& table) {
  MqttSetting& mqtt = site_->mqtt;
  if (!Choice(table, "meter_topics", "gateway", "shared", &mqtt.sharedTopics) ||
      !Choice(table, "discovery", "sensor", "device", &mqtt.deviceDiscovery))
    return false;
  if (mqtt.sharedTopics) {
    const auto line = table.get("meter_topics")->source().begin.line;
    site_->warnings.push_back(
        name_ + ":" + std::to_string(line) +
        ": mqtt.meter_topics: \"shared\" publishes the meters at PREFIX/METER/..., where another "
        "gateway's meter of the same name writes too; the default keeps them under the "
        "gateway's id");
  }
  return true;
}

bool SiteReader::Mqtt(const toml::table& table) {
  MqttSetting& mqtt = site_->mqtt;
  if (!OnlyKeys(table, "mqtt.",
                {"url", "client_id", "user", "password", "password_file", "password_credential",
                 "ca_file", "topic_prefix", "discovery_prefix", "qos", "retain", "meter_topics",
                 "discovery"}))
    return false;
  if (!MqttForms(table)) return false;
  std::string why;
  if (!String(table, "mqtt.", "url", &mqtt.url, true)) return false;
  if (!ParseMqttUrl(mqtt.url, &mqtt, &why)) return Fail(table.get("url"), "mqtt.url", why);
  if (!String(table, "mqtt.", "client_id", &mqtt.clientId, false)) return false;
  if (table.get("client_id") != nullptr &&
      (mqtt.clientId.empty() || mqtt.clientId.size() > kMaxNameBytes))
    return Fail(table.get("client_id"), "mqtt.client_id", "wants 1 to 64 bytes");
  if (!String(table, "mqtt.", "user", &mqtt.user, false)) return false;
  if (!Password(table, &mqtt)) return false;
  if (!String(table, "mqtt.", "ca_file", &mqtt.caFile, false)) return false;
  std::string key;
  if (!CheckMqttCredentials(mqtt, &key, &why)) {
    const toml::node* at = table.get(key);
    return Fail(at != nullptr ? at : &table, "mqtt." + key, why);
  }
  for (auto [key, target] : {std::pair{"topic_prefix", &mqtt.prefix},
                             std::pair{"discovery_prefix", &mqtt.discoveryPrefix}}) {
    if (!String(table, "mqtt.", key, target, false)) return false;
    for (const std::string& level : {*target}) {
      std::istringstream levels(level);
      std::string part;
      bool ok = !level.empty() && level.front() != '/' && level.back() != '/';
      while (ok && std::getline(levels, part, '/')) ok = CheckTopicLevel(part, &why);
      if (!ok)
        return Fail(table.get(key), std::string("mqtt.") + key, "not a topic prefix: " + why);
    }
  }
  long long qos = mqtt.qos;
  if (!Integer(table, "mqtt.", "qos", 0, 2, &qos, false)) return false;
  mqtt.qos = static_cast<int>(qos);
  if (const toml::node* retain = table.get("retain")) {
    if (!retain->is_boolean()) return Fail(retain, "mqtt.retain", "wants true or false");
    mqtt.retain = retain->as_boolean()->get();
  }
  mqtt.enabled = true;
  return true;
}

// Password: at most one of password, password_file and password_credential (a systemd
// credential, read from $CREDENTIALS_DIRECTORY), the password in mqtt->password.
bool SiteReader::Password(const toml::table& table, MqttSetting* mqtt) {
  const char* given = nullptr;
  for (const char* key : {"password", "password_file", "password_credential"}) {
    if (table.get(key) == nullptr) continue;
    if (given != nullptr)
      return Fail(table.get(key), std::string("mqtt.") + key,
                  std::string("give ") + given + " or this, not both");
    given = key;
  }
  std::string credential;
  if (!String(table, "mqtt.", "password", &mqtt->password, false) ||
      !String(table, "mqtt.", "password_file", &mqtt->passwordFile, false) ||
      !String(table, "mqtt.", "password_credential", &credential, false))
    return false;
  std::string why;
  if (table.get("password_credential") != nullptr &&
      !CredentialPath(credential, &mqtt->passwordFile, &why))
    return Fail(table.get("password_credential"), "mqtt.password_credential", why);
  if (mqtt->passwordFile.empty()) return true;
  if (!ReadPasswordFile(mqtt->passwordFile, &mqtt->password, &why))
    return Fail(table.get(given), std::string("mqtt.") + given, why);
  if (ReadableByOthers(mqtt->passwordFile))
    WarnReadable(*table.get(given), given, mqtt->passwordFile);
  return true;
}

// WarnReadable: the warning about a password file every user may read, named by its key.
void SiteReader::WarnReadable(const toml::node& at, const std::string& key,
                              const std::string& path) {
  site_->warnings.push_back(name_ + ":" + std::to_string(at.source().begin.line) + ": mqtt." + key +
                            ": '" + path +
                            "' is readable by every user: give it mode 600 (chmod 600)");
}

bool SiteReader::Labels(const toml::table& table, MeterSetting* meter) {
  if (table.size() > kMaxLabels)
    return Fail(&table, "line.meter.labels",
                std::to_string(table.size()) + " labels, more than " + std::to_string(kMaxLabels));
  for (const auto& [key, node] : table) {
    if (!Label(std::string(key.str()), node, meter)) return false;
  }
  return true;
}

// Label: one label, its name a Prometheus label name, its value short and its text as
// CheckNameText wants it.
bool SiteReader::Label(const std::string& name, const toml::node& node, MeterSetting* meter) {
  const std::string path = "line.meter.labels." + name;
  bool ok = !name.empty() && name.size() <= kMaxNameBytes &&
            (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok || name.rfind("__", 0) == 0)
    return Fail(&node, path, "a label name is 1 to 64 letters, digits and '_', not first a digit");
  for (const char* reserved : kReservedLabels) {
    if (name == reserved) return Fail(&node, path, "the gateway sets this label itself");
  }
  if (!node.is_string()) return Fail(&node, path, "wants a string");
  const std::string value = node.as_string()->get();
  if (value.size() > kMaxLabelValueBytes)
    return Fail(&node, path, "a label value wants at most 256 bytes");
  std::string why;
  if (!CheckNameText(value, &why)) return Fail(&node, path, why);
  meter->labels.emplace_back(name, value);
  return true;
}

bool SiteReader::Meter(const toml::table& table, LineSetting* line) {
  if (!OnlyKeys(table, "line.meter.", {"address", "name", "area", "labels"})) return false;
  MeterSetting meter;
  meter.sourceLine = static_cast<int>(table.source().begin.line);
  long long address = 0;
  if (!Integer(table, "line.meter.", "address", 1, kHighestMeterAddress, &address, true))
    return false;
  meter.address = static_cast<int>(address);
  if (!String(table, "line.meter.", "name", &meter.name, false)) return false;
  std::string why;
  if (table.get("name") != nullptr && !CheckTopicLevel(meter.name, &why))
    return Fail(table.get("name"), "line.meter.name", why);
  if (!Area(table, "line.meter.", &meter.area)) return false;
  if (const toml::node* labels = table.get("labels")) {
    if (!labels->is_table()) return Fail(labels, "line.meter.labels", "wants a table");
    if (!Labels(*labels->as_table(), &meter)) return false;
  }
  line->meters.push_back(meter);
  return true;
}

bool SiteReader::Line(const toml::table& table) {
  if (!OnlyKeys(table, "line.",
                {"name", "port", "baud", "data_bits", "parity", "stop_bits", "timeout_ms",
                 "interval_ms", "max_backoff_ms", "max_gap_ms", "dll", "area", "meter"}))
    return false;
  LineSetting line;
  line.sourceLine = static_cast<int>(table.source().begin.line);
  std::string why;
  if (!String(table, "line.", "name", &line.name, false)) return false;
  if (table.get("name") != nullptr && !CheckTopicLevel(line.name, &why))
    return Fail(table.get("name"), "line.name", why);
  if (!String(table, "line.", "port", &line.line.port, true)) return false;
  if (line.line.port.empty()) return Fail(table.get("port"), "line.port", "is empty");
  platform::posix::NetworkEndpoint endpoint;
  if (platform::posix::IsNetworkName(line.line.port) &&
      !platform::posix::ParseNetworkEndpoint(line.line.port, &endpoint, &why))
    return Fail(table.get("port"), "line.port", why);
  std::string parity;
  if (!String(table, "line.", "parity", &parity, false)) return false;
  if (!parity.empty() && !SetLineParity(parity.c_str(), &line.line, &why))
    return Fail(table.get("parity"), "line.parity", why);
  if (!String(table, "line.", "dll", &line.line.dll, false)) return false;
  if (!Area(table, "line.", &line.area)) return false;
  if (!LineNumber(table, "line.", "baud", SetLineBaud, &line.line) ||
      !LineNumber(table, "line.", "data_bits", SetLineDataBits, &line.line) ||
      !LineNumber(table, "line.", "stop_bits", SetLineStopBits, &line.line) ||
      !LineNumber(table, "line.", "timeout_ms", SetLineTimeout, &line.line) ||
      !Integer(table, "line.", "interval_ms", 0, kMaxIntervalMs, &line.intervalMs, false) ||
      !Integer(table, "line.", "max_backoff_ms", 0, kMaxIntervalMs, &line.maxBackoffMs, false) ||
      !Integer(table, "line.", "max_gap_ms", 0, kMaxIntervalMs, &line.maxGapMs, false))
    return false;
  const toml::node* meters = table.get("meter");
  if (meters == nullptr) return Fail(&table, "line.meter", "missing (add [[line.meter]] tables)");
  if (!meters->is_array_of_tables() || meters->as_array()->empty())
    return Fail(meters, "line.meter", "wants [[line.meter]] tables");
  if (!MeterCount(*meters->as_array())) return false;
  for (const toml::node& meter : *meters->as_array()) {
    if (!Meter(*meter.as_table(), &line)) return false;
  }
  site_->lines.push_back(line);
  return true;
}

// MeterCount: a line's meters within kMaxLineMeters and the site's within kMaxSiteMeters, checked
// before any of them is read; the error names the first meter too many.
bool SiteReader::MeterCount(const toml::array& meters) {
  size_t before = 0;
  for (const LineSetting& line : site_->lines) before += line.meters.size();
  if (meters.size() > kMaxLineMeters)
    return Fail(&meters[kMaxLineMeters], "line.meter",
                std::to_string(meters.size()) + " meters on one line, more than its " +
                    std::to_string(kMaxLineMeters) + " addresses");
  if (before + meters.size() > kMaxSiteMeters)
    return Fail(&meters[kMaxSiteMeters - before], "line.meter",
                "the site's meter " + std::to_string(kMaxSiteMeters + 1) +
                    ": a gateway serves at most " + std::to_string(kMaxSiteMeters) +
                    " (split the site between gateways)");
  return true;
}

bool SiteReader::Read(const toml::table& root) {
  if (!OnlyKeys(root, "", {"line", "http", "mqtt", "gateway", "forward", "store"})) return false;
  for (const char* key : {"http", "mqtt", "gateway", "store"}) {
    const toml::node* node = root.get(key);
    if (node != nullptr && !node->is_table()) return Fail(node, key, "wants a table");
  }
  if (root.get("http") != nullptr && !Http(*root.get("http")->as_table())) return false;
  if (root.get("mqtt") != nullptr && !Mqtt(*root.get("mqtt")->as_table())) return false;
  if (root.get("gateway") != nullptr && !Gateway(*root.get("gateway")->as_table())) return false;
  if (root.get("forward") != nullptr &&
      !forward::ReadForwardTables(*root.get("forward"), name_, &site_->forward, &error_))
    return false;
  if (root.get("store") != nullptr && !Store(*root.get("store")->as_table())) return false;
  const toml::node* lines = root.get("line");
  if (lines == nullptr) return Fail(nullptr, "line", "the site has no line (add [[line]] tables)");
  if (!lines->is_array_of_tables() || lines->as_array()->empty())
    return Fail(lines, "line", "wants [[line]] tables");
  for (const toml::node& line : *lines->as_array()) {
    if (!Line(*line.as_table())) return false;
  }
  return true;
}

// LastPart: what follows the last '/' of a port's path ("ttyUSB0"), the whole of "COM3".
std::string LastPart(const std::string& port) {
  const size_t slash = port.find_last_of('/');
  return slash == std::string::npos ? port : port.substr(slash + 1);
}

// ReadSiteFile: the whole of a regular site file into *text.
bool ReadSiteFile(const std::string& path, std::string* text, std::string* error) {
  const FileRead read = ReadSmallFile(path, kMaxSiteBytes, text);
  switch (read.fault) {
    case FileFault::kNone:
      return true;
    case FileFault::kCannotOpen:
    case FileFault::kCannotRead:
      *error = path + ": cannot read the site file: " + std::strerror(read.error);
      break;
    case FileFault::kNotRegular:
      *error = path + ": the site file is " + read.kind + ", not a regular file";
      break;
    case FileFault::kTooLarge:
      *error = path + ": the site file is larger than 1 MiB";
      break;
    case FileFault::kGrew:
      *error = path + ": cannot read the site file: it grew past 1 MiB";
      break;
  }
  return false;
}

// Position: "FILE:LINE" of a table of the site file; the source alone for the command line.
std::string Position(const SiteConfig& site, int line) {
  return site.source + (line > 0 ? ":" + std::to_string(line) : "");
}

// Other: where the first of two clashing tables is, for the error about the second.
std::string Other(int line) {
  return line > 0 ? " (the other at line " + std::to_string(line) + ")" : "";
}

// Claim: takes key for the table at line; false, with the first taker's line in *first, when
// taken already.
bool Claim(std::map<std::string, int>* taken, const std::string& key, int line, int* first) {
  const auto [at, fresh] = taken->emplace(key, line);
  *first = at->second;
  return fresh;
}

// CompleteMeters: the meters' default names and areas; addresses unique on the line, names in
// the site.
bool CompleteMeters(const SiteConfig& site, LineSetting* line,
                    std::map<std::string, int>* meterNames, std::string* error) {
  std::map<std::string, int> addresses;
  for (MeterSetting& meter : line->meters) {
    if (meter.name.empty()) meter.name = line->name + "-" + std::to_string(meter.address);
    if (meter.area.empty()) meter.area = line->area;
    int first = 0;
    if (!Claim(&addresses, std::to_string(meter.address), meter.sourceLine, &first)) {
      *error = Position(site, meter.sourceLine) + ": line '" + line->name +
               "': two meters have address " + std::to_string(meter.address) + Other(first);
      return false;
    }
    if (!Claim(meterNames, meter.name, meter.sourceLine, &first)) {
      *error = Position(site, meter.sourceLine) + ": meter '" + meter.name +
               "': two meters have this name" + Other(first);
      return false;
    }
  }
  return true;
}

bool CompleteNames(SiteConfig* site, std::string* error) {
  std::map<std::string, int> lineNames;
  std::map<std::string, int> meterNames;
  std::map<std::string, int> ports;
  for (LineSetting& line : site->lines) {
    if (line.name.empty()) line.name = LastPart(line.line.port);
    std::string why;
    const std::string at = Position(*site, line.sourceLine) + ": line '" + line.name + "': ";
    if (!CheckTopicLevel(line.name, &why)) {
      *error = at + why + " (give the line a name)";
      return false;
    }
    int first = 0;
    if (!Claim(&lineNames, line.name, line.sourceLine, &first)) {
      *error = at + "two lines have this name" + Other(first);
      return false;
    }
    if (!Claim(&ports, line.line.port, line.sourceLine, &first)) {
      *error = at + "two lines have the port " + line.line.port + Other(first);
      return false;
    }
    if (!CompleteMeters(*site, &line, &meterNames, error)) return false;
  }
  return true;
}

// MachineMemoryBytes: the machine's physical memory; 0 when the system does not say.
unsigned long long MachineMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<unsigned long long>(pages) * size : 0;
}

// HostName: this machine's name, or "" when it has none.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// KeepGatewayId: the id kept in the state directory; when it cannot be kept, one from the
// machine, the host and the site, and a warning that says why.
bool KeepGatewayId(SiteConfig* site, const std::string& identity, std::string* error) {
  const std::string tag = MachineTag();
  std::string why;
  if (KeptGatewayId(site->stateDirectory, tag, HostName(), &site->gatewayId, &why)) return true;
  if (why.find(" holds no gateway id") != std::string::npos) {
    *error = why;
    return false;
  }
  site->gatewayId = DefaultGatewayId(HostName(), tag + "\n" + identity);
  site->warnings.push_back(why +
                           "; until it can, the id comes from the machine, the host and "
                           "the site, or give [gateway] id");
  return true;
}

// CompleteGateway: the gateway's id, unless given: the one kept in the state directory, or
// without one, from the host and the site; then the broker's client id from it.
bool CompleteGateway(SiteConfig* site, std::string* error) {
  const std::string identity = site->identity.empty() ? site->source : site->identity;
  if (site->gatewayId.empty() && !site->stateDirectory.empty() &&
      !KeepGatewayId(site, identity, error))
    return false;
  if (site->gatewayId.empty()) site->gatewayId = DefaultGatewayId(HostName(), identity);
  if (site->mqtt.clientId.empty()) site->mqtt.clientId = "kt58-" + site->gatewayId;
  return true;
}

// AbsolutePath: the file's absolute, resolved path, or the path as given when it has none.
std::string AbsolutePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  const std::string text = resolved;
  std::free(resolved);
  return text;
}

// ParseSite: ParseSiteText with the identity the default gateway id is derived from.
bool ParseSite(const std::string& text, const std::string& name, const std::string& identity,
               const std::string& stateDirectory, SiteConfig* site, std::string* error) {
  *site = SiteConfig{};
  site->source = name;
  site->identity = identity;
  site->stateDirectory = stateDirectory;
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& failure) {
    *error = name + ":" + std::to_string(failure.source().begin.line) +
             ": not TOML: " + std::string(failure.description());
    return false;
  }
  SiteReader reader(name, site);
  if (!reader.Read(root)) {
    *error = reader.error();
    return false;
  }
  return CompleteSite(site, error);
}

}  // namespace

bool ParseListen(const std::string& text, HttpSetting* http, std::string* error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "'" + text + "' is not HOST:PORT";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  long long port = 0;
  if (host.empty() || !ParseWholeNumber(text.c_str() + colon + 1, 0, 65535, &port)) {
    *error = "'" + text + "' is not HOST:PORT with a port from 0 to 65535";
    return false;
  }
  http->host = host;
  http->port = static_cast<int>(port);
  return true;
}

bool ParseMqttUrl(const std::string& text, MqttSetting* mqtt, std::string* error) {
  if (text.find('@') != std::string::npos) {
    *error =
        "the URL holds a user or password, which is not shown here; give them as user and "
        "password_file (--mqtt-user and --mqtt-password-file)";
    return false;
  }
  const bool tls = text.rfind("mqtts://", 0) == 0;
  if (!tls && text.rfind("mqtt://", 0) != 0) {
    *error = "'" + text + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  std::string rest = text.substr(tls ? 8 : 7);
  long long port = tls ? 8883 : 1883;
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    if (!ParseWholeNumber(rest.c_str() + colon + 1, 1, 65535, &port)) {
      *error = "'" + text + "': the port is not from 1 to 65535";
      return false;
    }
    rest.resize(colon);
  }
  if (rest.size() > 1 && rest.front() == '[' && rest.back() == ']')
    rest = rest.substr(1, rest.size() - 2);
  if (rest.empty() || rest.find_first_of("/@?# ") != std::string::npos) {
    *error = "'" + text + "' names no host";
    return false;
  }
  mqtt->url = text;
  mqtt->host = rest;
  mqtt->port = static_cast<int>(port);
  mqtt->tls = tls;
  mqtt->enabled = true;
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  std::string text;
  const FileRead read = ReadSmallFile(path, kMaxPasswordBytes, &text);
  if (read.fault == FileFault::kNotRegular || read.fault == FileFault::kTooLarge) {
    *error = "'" + path + "' is not a regular file of at most 4096 bytes";
    return false;
  }
  if (read.fault != FileFault::kNone) {
    *error = "cannot read '" + path + "'";
    return false;
  }
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty() || text.find('\0') != std::string::npos) {
    *error = "'" + path + "' holds no password on its first line";
    return false;
  }
  *password = text;
  return true;
}

bool CheckTopicLevel(const std::string& name, std::string* error) {
  if (name.empty() || name.size() > kMaxNameBytes) {
    *error = "a name wants 1 to 64 bytes";
    return false;
  }
  if (!CheckNameText(name, error)) return false;
  for (char c : name) {
    if (c == '+' || c == '#' || c == '/') {
      *error =
          "'" + name + "' holds '+', '#', '/' or a control character, which MQTT topics forbid";
      return false;
    }
  }
  return true;
}

bool CheckNameText(const std::string& text, std::string* error) {
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    if (!NextCodePoint(text, &at, &code)) {
      *error = "is not UTF-8";
      return false;
    }
    const char* kind = CharacterKind(code);
    if (kind == nullptr) continue;
    char point[16];
    std::snprintf(point, sizeof point, "U+%04X", static_cast<unsigned>(code));
    *error = std::string("holds ") + kind + " (" + point + ")";
    return false;
  }
  return true;
}

bool CheckMqttCredentials(const MqttSetting& mqtt, std::string* key, std::string* error) {
  if (!mqtt.password.empty() && mqtt.user.empty()) {
    *key = "user";
    *error = "missing (a password wants a user)";
    return false;
  }
  if (!mqtt.caFile.empty() && !mqtt.tls) {
    *key = "ca_file";
    *error = "only for TLS (an mqtts:// url)";
    return false;
  }
  return true;
}

// CheckTimeZone: the name's characters and parts as the tz database spells them (no '..', no
// leading '/': never a path of the reader's choosing), and its file a zone file ("TZif").
bool CheckTimeZone(const std::string& name, std::string* error) {
  const bool spelled = !name.empty() && name.size() <= kMaxNameBytes && name.front() != '/' &&
                       name.back() != '/' && name.find("..") == std::string::npos &&
                       name.find("//") == std::string::npos &&
                       name.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                           "0123456789/_+-") == std::string::npos;
  const char* tzdir = std::getenv("TZDIR");
  const std::string path =
      std::string(tzdir != nullptr && *tzdir != '\0' ? tzdir : "/usr/share/zoneinfo") + "/" + name;
  char magic[4] = {};
  const int fd = spelled ? open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  struct stat info {};
  const bool zone = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    read(fd, magic, sizeof magic) == sizeof magic &&
                    std::memcmp(magic, "TZif", sizeof magic) == 0;
  if (fd >= 0) close(fd);
  if (!zone)
    *error = "'" + name + "' is not a time zone of the tz database (e.g. \"Europe/Berlin\")";
  return zone;
}

long long EnergyMaxGapMs(const LineSetting& line) {
  return line.maxGapMs > 0 ? line.maxGapMs : 3 * std::max(line.intervalMs, 1LL);
}

bool CheckGatewayId(const std::string& id, std::string* error) {
  bool ok = !id.empty() && id.size() <= kMaxGatewayIdBytes;
  for (char c : id) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
  if (!ok) *error = "'" + id + "' is not 1 to 32 ASCII letters, digits and '-'";
  return ok;
}

std::string DefaultGatewayId(const std::string& host, const std::string& identity) {
  std::string part;
  for (char c : host.substr(0, host.find('.'))) {
    if (part.size() == kMaxHostPartBytes) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-')
      part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  while (!part.empty() && part.back() == '-') part.pop_back();
  uint32_t hash = 2166136261u;  // FNV-1a: the same on every build and machine
  for (unsigned char c : host + '\n' + identity) hash = (hash ^ c) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  return (part.empty() ? std::string("kt58") : part) + "-" + hex;
}

bool ParseSiteText(const std::string& text, const std::string& name, SiteConfig* site,
                   std::string* error) {
  return ParseSite(text, name, name, "", site, error);
}

bool LoadSiteFile(const std::string& path, SiteConfig* site, std::string* error) {
  std::string text;
  if (!ReadSiteFile(path, &text, error)) return false;
  return ParseSite(text, path, AbsolutePath(path), StateDirectory(), site, error);
}

bool CompleteSite(SiteConfig* site, std::string* error) {
  if (site->lines.empty()) {
    *error = site->source + ": no line to poll";
    return false;
  }
  if (!CompleteGateway(site, error)) return false;
  if (site->store.path.empty()) site->store.path = DefaultStorePath(site->gatewayId);
  return CompleteNames(site, error) &&
         forward::CompleteForwardTargets(site->gatewayId, site->source, &site->forward, error);
}

unsigned long long SiteMemoryBytes(size_t lines, size_t meters) {
  return kGatewayBytes + kLineBytes * lines + kMeterBytes * meters;
}

std::string MemoryWarning(const SiteConfig& site, unsigned long long machineBytes) {
  size_t meters = 0;
  for (const LineSetting& line : site.lines) meters += line.meters.size();
  const unsigned long long needed = SiteMemoryBytes(site.lines.size(), meters);
  if (machineBytes == 0 || needed <= machineBytes) return "";
  constexpr unsigned long long kMiB = 1 << 20;
  return site.source + ": " + std::to_string(site.lines.size()) + " line(s) and " +
         std::to_string(meters) + " meter(s) need about " + std::to_string(needed / kMiB) +
         " MiB, more than this machine's " + std::to_string(machineBytes / kMiB) +
         " MiB: split the site between gateways";
}

std::string DefaultStorePath(const std::string& gatewayId) {
  const char* service = std::getenv("STATE_DIRECTORY");
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string directory;
  if (service && *service)
    directory = std::string(service).substr(0, std::string(service).find(':'));
  else if (state && *state == '/')
    directory = std::string(state) + "/kt58";
  else
    directory = std::string(home && *home ? home : ".") + "/.local/state/kt58";
  return directory + "/" + gatewayId + ".sqlite";
}

std::string StorePlanText(const StoreSetting& store) {
  if (!store.enabled) return "store: off\n";
  return "store: " + store.path + ", at most " + std::to_string(store.maxSizeMb) +
         " MB, a commit every " + std::to_string(store.commitIntervalMs) + " ms\n";
}

std::vector<std::string> SiteWarnings(const SiteConfig& site) {
  std::vector<std::string> warnings = site.warnings;
  for (const LineSetting& line : site.lines) {
    struct stat status {};
    const std::string& port = line.line.port;
    // Only a device path can be missing: a COM name is the driver's, a device server's
    // line is a connection made at the open.
    if (port.find('/') == std::string::npos || platform::posix::IsNetworkName(port) ||
        stat(port.c_str(), &status) == 0)
      continue;
    if (errno != ENOENT && errno != ENOTDIR) continue;
    warnings.push_back(Position(site, line.sourceLine) + ": line '" + line.name + "': " + port +
                       " does not exist now; the line opens it once it is there");
  }
  const std::string memory = MemoryWarning(site, MachineMemoryBytes());
  if (!memory.empty()) warnings.push_back(memory);
  return warnings;
}

std::string PlanText(const SiteConfig& site, bool tls) {
  static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
  std::ostringstream text;
  size_t meters = 0;
  for (const LineSetting& line : site.lines) meters += line.meters.size();
  text << "site " << site.source << ": " << site.lines.size() << " line(s), " << meters
       << " meter(s), gateway id " << site.gatewayId << "\n";
  for (const LineSetting& line : site.lines) {
    const LineOptions& o = line.line;
    text << "line " << line.name << ": " << o.port << " " << o.baud << " baud, " << int(o.dataBits)
         << " data bits, parity " << kParity[o.parity % 5] << ", " << o.stopBits
         << " stop bit(s), time-out " << o.timeoutMs << " ms, a round every " << line.intervalMs
         << " ms, a failing meter tried at least every " << line.maxBackoffMs << " ms\n";
    for (const MeterSetting& meter : line.meters) {
      text << "  meter " << meter.name << ": address " << meter.address;
      for (const auto& [label, value] : meter.labels)
        text << ", " << label << "=\"" << value << "\"";
      if (!meter.area.empty()) text << ", area \"" << meter.area << "\"";
      text << "\n";
    }
  }
  text << "http: " << (tls ? "https" : "http") << "://"
       << (site.http.host.find(':') != std::string::npos ? "[" + site.http.host + "]"
                                                         : site.http.host)
       << ":" << site.http.port << "/ (/metrics, /api/v1/meters, /events, /healthz)\n";
  text << forward::ForwardPlanText(site.forward);
  if (!site.mqtt.enabled) return text.str() + "mqtt: none\n";
  const MqttSetting& m = site.mqtt;
  text << "mqtt: " << (m.tls ? "mqtts://" : "mqtt://") << m.host << ":" << m.port << ", client id "
       << m.clientId << ", user " << (m.user.empty() ? "(none)" : m.user) << ", password "
       << (m.password.empty()       ? "(none)"
           : m.passwordFile.empty() ? "(set)"
                                    : "(from " + m.passwordFile + ")")
       << (m.caFile.empty() ? "" : ", CA file " + m.caFile) << ", topics " << m.prefix << "/"
       << (m.sharedTopics ? "" : site.gatewayId + "/") << "METER/state"
       << (m.sharedTopics ? " (shared)" : "") << ", status " << m.prefix << "/" << site.gatewayId
       << "/status, qos " << m.qos << (m.retain ? ", retained" : "") << ", discovery under "
       << m.discoveryPrefix << (m.deviceDiscovery ? "/device/" : "/sensor/") << site.gatewayId
       << "/ (" << (m.deviceDiscovery ? "a config per meter" : "a config per measurement") << ")\n";
  return text.str();
}

}  // namespace gateway
