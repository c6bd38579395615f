// The reading of a site file's tables, shared by the files of its sections: SiteReader's checks
// of keys and values, each section's reader, and what completes the site after them. Only the
// site's own files include it; callers include site_config.h.
#pragma once

#include <toml++/toml.h>
#include <string>
#include <vector>

#include "tools/gateway/site/site_config.h"

namespace gateway {

// kMaxNameBytes: the longest name: of a line, a meter, an area, a label, a client id or a zone.
constexpr size_t kMaxNameBytes = 64;

// SiteReader: one file's tables into a SiteConfig; the first error ends the reading, and names
// the file, the line and the key.
class SiteReader {
 public:
  SiteReader(const std::string& name, SiteConfig* site) : name_(name), site_(site) {}
  const std::string& name() const { return name_; }
  SiteConfig* site() const { return site_; }
  const std::string& error() const { return error_; }
  std::string* mutable_error() { return &error_; }

  // Fail: "FILE:LINE: KEY: why" as the error; always false.
  bool Fail(const toml::node* at, const std::string& key, const std::string& why);
  // OnlyKeys: false for a key of the table not in keys; path prefixes the key's name.
  bool OnlyKeys(const toml::table& table, const std::string& path,
                const std::vector<const char*>& keys);
  bool String(const toml::table& table, const std::string& path, const char* key,
              std::string* value, bool required);
  bool Integer(const toml::table& table, const std::string& path, const char* key, long long low,
               long long high, long long* value, bool required);
  bool Boolean(const toml::table& table, const std::string& path, const char* key, bool* value);
  // LineOption: the row's key of a [[line]], a number or a string as the row says, checked by
  // the setter 'kt58 read' uses; an empty string leaves the default unless the row requires it.
  bool LineOption(const toml::table& table, const LineOptionRow& row, LineOptions* line);
  bool Area(const toml::table& table, const std::string& path, std::string* area);

 private:
  std::string name_;
  SiteConfig* site_;
  std::string error_;
};

// The sections' readers, each of its table (site_http.cpp, site_gateway.cpp, site_mqtt.cpp,
// site_store.cpp, site_lines.cpp: a [[line]] with its meters).
bool ReadHttpTable(SiteReader* reader, const toml::table& table);
bool ReadGatewayTable(SiteReader* reader, const toml::table& table);
bool ReadMqttTable(SiteReader* reader, const toml::table& table);
bool ReadStoreTable(SiteReader* reader, const toml::table& table);
bool ReadLineTable(SiteReader* reader, const toml::table& table);

// CompleteGateway: the gateway's id, unless given: the one kept in the state directory, or
// without one, from the host and the site; then the broker's client id from it.
bool CompleteGateway(SiteConfig* site, std::string* error);

// CompleteNames: the lines' and meters' default names and areas; names unique in the site,
// ports too, addresses on each line.
bool CompleteNames(SiteConfig* site, std::string* error);

// Position: "FILE:LINE" of a table of the site file; the source alone for the command line.
std::string Position(const SiteConfig& site, int line);

// MachineMemoryBytes: the machine's physical memory; 0 when the system does not say.
unsigned long long MachineMemoryBytes();

}  // namespace gateway
