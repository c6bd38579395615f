// The site file's [store]: the store of every poll, where it is kept and how large it grows.
#include "tools/gateway/site/site_reader.h"

#include <cstdlib>

namespace gateway {

// Store: [store]: enabled, path (relative to the site file's folder), max_size_mb,
// commit_interval_ms.
bool ReadStoreTable(SiteReader* reader, const toml::table& table) {
  StoreSetting& store = reader->site()->store;
  // The chain stops at the first failure, and fields read before it stay written. The size may be
  // 1 to 1048576 MB, the commit interval 100 ms to ten minutes.
  if (!reader->OnlyKeys(table, "store.",
                        {"enabled", "path", "max_size_mb", "commit_interval_ms"}) ||
      !reader->Boolean(table, "store.", "enabled", &store.enabled) ||
      !reader->String(table, "store.", "path", &store.path, false) ||
      !reader->Integer(table, "store.", "max_size_mb", 1, 1 << 20, &store.maxSizeMb, false) ||
      !reader->Integer(table, "store.", "commit_interval_ms", 100, 600000, &store.commitIntervalMs,
                       false))
    return false;
  // An empty store.path is an error only if the file gave it; without the key it may stay empty.
  if (table.get("path") != nullptr && store.path.empty())
    return reader->Fail(table.get("path"), "store.path", "is empty");
  const size_t slash = reader->site()->identity.rfind('/');
  // With the identity "/etc/gw/site.toml", the path "data/p.sqlite" becomes
  // "/etc/gw/data/p.sqlite". An identity without a slash leaves the path as written.
  if (!store.path.empty() && store.path[0] != '/' && slash != std::string::npos)
    store.path = reader->site()->identity.substr(0, slash + 1) + store.path;
  return true;
}

// The first usable variable wins: STATE_DIRECTORY, then XDG_STATE_HOME if it is absolute, then
// HOME, or "." without one.
std::string DefaultStorePath(const std::string& gatewayId) {
  const char* service = std::getenv("STATE_DIRECTORY");
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string directory;
  // systemd separates several state directories with colons; "/var/lib/a:/var/lib/b" gives
  // "/var/lib/a".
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

}  // namespace gateway
