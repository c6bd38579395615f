// The site file's [[line]] tables and the meters on each ([[line.meter]]): the serial settings,
// the polling, the names, areas and labels; then each name and address unique where it must be.
#include "tools/gateway/site/site_reader.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/posix/network_endpoint.h"
#include "tools/poll/meter_address.h"

namespace gateway {
namespace {

constexpr long long kMaxIntervalMs = 86400000;
// kMaxLabels, kMaxLabelValueBytes: each sample carries a meter's labels, so they stay few and
// short; a label's name is capped as a name is (kMaxNameBytes).
constexpr size_t kMaxLabels = 16;
constexpr size_t kMaxLabelValueBytes = 256;

// kReservedLabels: the labels the gateway's metrics set themselves.
const char* const kReservedLabels[] = {"line", "address", "meter", "phase", "result", "le"};

// Label: one label, its name a Prometheus label name, its value short and its text as
// CheckNameText wants it.
bool Label(SiteReader* reader, const std::string& name, const toml::node& node,
           MeterSetting* meter) {
  const std::string path = "line.meter.labels." + name;
  bool ok = !name.empty() && name.size() <= kMaxNameBytes &&
            (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok || name.rfind("__", 0) == 0)
    return reader->Fail(&node, path,
                        "a label name is 1 to 64 letters, digits and '_', not first a digit");
  for (const char* reserved : kReservedLabels) {
    if (name == reserved) return reader->Fail(&node, path, "the gateway sets this label itself");
  }
  if (!node.is_string()) return reader->Fail(&node, path, "wants a string");
  const std::string value = node.as_string()->get();
  if (value.size() > kMaxLabelValueBytes)
    return reader->Fail(&node, path, "a label value wants at most 256 bytes");
  std::string why;
  if (!CheckNameText(value, &why)) return reader->Fail(&node, path, why);
  meter->labels.emplace_back(name, value);
  return true;
}

bool Labels(SiteReader* reader, const toml::table& table, MeterSetting* meter) {
  if (table.size() > kMaxLabels)
    return reader->Fail(
        &table, "line.meter.labels",
        std::to_string(table.size()) + " labels, more than " + std::to_string(kMaxLabels));
  for (const auto& [key, node] : table) {
    if (!Label(reader, std::string(key.str()), node, meter)) return false;
  }
  return true;
}

bool Meter(SiteReader* reader, const toml::table& table, LineSetting* line) {
  if (!reader->OnlyKeys(table, "line.meter.", {"address", "name", "area", "labels"})) return false;
  MeterSetting meter;
  meter.sourceLine = static_cast<int>(table.source().begin.line);
  long long address = 0;
  if (!reader->Integer(table, "line.meter.", "address", 1, kHighestMeterAddress, &address, true))
    return false;
  meter.address = static_cast<int>(address);
  if (!reader->String(table, "line.meter.", "name", &meter.name, false)) return false;
  std::string why;
  if (table.get("name") != nullptr && !CheckTopicLevel(meter.name, &why))
    return reader->Fail(table.get("name"), "line.meter.name", why);
  if (!reader->Area(table, "line.meter.", &meter.area)) return false;
  if (const toml::node* labels = table.get("labels")) {
    if (!labels->is_table()) return reader->Fail(labels, "line.meter.labels", "wants a table");
    if (!Labels(reader, *labels->as_table(), &meter)) return false;
  }
  line->meters.push_back(meter);
  return true;
}

// MeterCount: a line's meters within kMaxLineMeters and the site's within kMaxSiteMeters, checked
// before any of them is read; the error names the first meter too many.
bool MeterCount(SiteReader* reader, const toml::array& meters) {
  size_t before = 0;
  for (const LineSetting& line : reader->site()->lines) before += line.meters.size();
  if (meters.size() > kMaxLineMeters)
    return reader->Fail(&meters[kMaxLineMeters], "line.meter",
                        std::to_string(meters.size()) + " meters on one line, more than its " +
                            std::to_string(kMaxLineMeters) + " addresses");
  if (before + meters.size() > kMaxSiteMeters)
    return reader->Fail(&meters[kMaxSiteMeters - before], "line.meter",
                        "the site's meter " + std::to_string(kMaxSiteMeters + 1) +
                            ": a gateway serves at most " + std::to_string(kMaxSiteMeters) +
                            " (split the site between gateways)");
  return true;
}

// LineKeys: the keys of a [[line]]: its name, the line options' (kLineOptions), then its own.
std::vector<const char*> LineKeys() {
  std::vector<const char*> keys = {"name"};
  for (const LineOptionRow& row : kLineOptions) keys.push_back(row.siteKey);
  for (const char* key : {"interval_ms", "max_backoff_ms", "max_gap_ms", "dll", "area", "meter"})
    keys.push_back(key);
  return keys;
}

// LastPart: what follows the last '/' of a port's path ("ttyUSB0"), the whole of "COM3".
std::string LastPart(const std::string& port) {
  const size_t slash = port.find_last_of('/');
  return slash == std::string::npos ? port : port.substr(slash + 1);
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

}  // namespace

bool ReadLineTable(SiteReader* reader, const toml::table& table) {
  if (!reader->OnlyKeys(table, "line.", LineKeys())) return false;
  LineSetting line;
  line.sourceLine = static_cast<int>(table.source().begin.line);
  std::string why;
  if (!reader->String(table, "line.", "name", &line.name, false)) return false;
  if (table.get("name") != nullptr && !CheckTopicLevel(line.name, &why))
    return reader->Fail(table.get("name"), "line.name", why);
  for (const LineOptionRow& row : kLineOptions) {
    if (!reader->LineOption(table, row, &line.line)) return false;
  }
  const LineOptionRow& port = kLineOptions[0];
  platform::posix::NetworkEndpoint endpoint;
  if (platform::posix::IsNetworkName(line.line.port) &&
      !platform::posix::ParseNetworkEndpoint(line.line.port, &endpoint, &why))
    return reader->Fail(table.get(port.siteKey), std::string("line.") + port.siteKey, why);
  if (!reader->String(table, "line.", "dll", &line.line.dll, false)) return false;
  if (!reader->Area(table, "line.", &line.area)) return false;
  if (!reader->Integer(table, "line.", "interval_ms", 0, kMaxIntervalMs, &line.intervalMs, false) ||
      !reader->Integer(table, "line.", "max_backoff_ms", 0, kMaxIntervalMs, &line.maxBackoffMs,
                       false) ||
      !reader->Integer(table, "line.", "max_gap_ms", 0, kMaxIntervalMs, &line.maxGapMs, false))
    return false;
  const toml::node* meters = table.get("meter");
  if (meters == nullptr)
    return reader->Fail(&table, "line.meter", "missing (add [[line.meter]] tables)");
  if (!meters->is_array_of_tables() || meters->as_array()->empty())
    return reader->Fail(meters, "line.meter", "wants [[line.meter]] tables");
  if (!MeterCount(reader, *meters->as_array())) return false;
  for (const toml::node& meter : *meters->as_array()) {
    if (!Meter(reader, *meter.as_table(), &line)) return false;
  }
  reader->site()->lines.push_back(line);
  return true;
}

// Position: "FILE:LINE" of a table of the site file; the source alone for the command line.
std::string Position(const SiteConfig& site, int line) {
  return site.source + (line > 0 ? ":" + std::to_string(line) : "");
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

long long EnergyMaxGapMs(const LineSetting& line) {
  return line.maxGapMs > 0 ? line.maxGapMs : 3 * std::max(line.intervalMs, 1LL);
}

}  // namespace gateway
