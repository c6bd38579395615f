// Reading the site file with toml++: the file itself, its sections each by its own file's reader
// (site_http.cpp, site_gateway.cpp, site_mqtt.cpp, site_store.cpp, site_lines.cpp, and the
// [[forward]] tables' forward_config.cpp), then the site completed and checked as a whole.
#include "tools/gateway/site/site_config.h"

#include <cstdlib>
#include <cstring>

#include "tools/gateway/site/forward_config.h"
#include "tools/gateway/site/gateway_id.h"
#include "tools/gateway/site/site_reader.h"
#include "tools/gateway/site/small_file.h"

namespace gateway {
namespace {

// kMaxSiteBytes: the longest site file read; a site of hundreds of meters is far shorter.
constexpr size_t kMaxSiteBytes = 1 << 20;

// kSections: the root's tables, each read by its section's reader (each section's own file).
const struct {
  const char* key;
  bool (*read)(SiteReader* reader, const toml::table& table);
} kSections[] = {
    {"http", ReadHttpTable},
    {"mqtt", ReadMqttTable},
    {"gateway", ReadGatewayTable},
};

// ReadSiteTables: the root's sections in the order they are checked in; the lines last.
bool ReadSiteTables(SiteReader* reader, const toml::table& root) {
  if (!reader->OnlyKeys(root, "", {"line", "http", "mqtt", "gateway", "forward", "store"}))
    return false;
  for (const char* key : {"http", "mqtt", "gateway", "store"}) {
    const toml::node* node = root.get(key);
    if (node != nullptr && !node->is_table()) return reader->Fail(node, key, "wants a table");
  }
  for (const auto& section : kSections) {
    const toml::node* node = root.get(section.key);
    if (node != nullptr && !section.read(reader, *node->as_table())) return false;
  }
  if (root.get("forward") != nullptr &&
      !forward::ReadForwardTables(*root.get("forward"), reader->name(), &reader->site()->forward,
                                  reader->mutable_error()))
    return false;
  if (root.get("store") != nullptr && !ReadStoreTable(reader, *root.get("store")->as_table()))
    return false;
  const toml::node* lines = root.get("line");
  if (lines == nullptr)
    return reader->Fail(nullptr, "line", "the site has no line (add [[line]] tables)");
  if (!lines->is_array_of_tables() || lines->as_array()->empty())
    return reader->Fail(lines, "line", "wants [[line]] tables");
  for (const toml::node& line : *lines->as_array()) {
    if (!ReadLineTable(reader, *line.as_table())) return false;
  }
  return true;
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
  if (!ReadSiteTables(&reader, root)) {
    *error = reader.error();
    return false;
  }
  return CompleteSite(site, error);
}

}  // namespace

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

}  // namespace gateway
