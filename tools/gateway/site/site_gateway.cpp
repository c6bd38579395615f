// The site file's [gateway]: its id, kept or derived from the host and the site, and its time
// zone.
#include "tools/gateway/site/site_reader.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/gateway/site/gateway_id.h"

namespace gateway {
namespace {

constexpr size_t kMaxGatewayIdBytes = 32;
constexpr size_t kMaxHostPartBytes = 16;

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

}  // namespace

bool ReadGatewayTable(SiteReader* reader, const toml::table& table) {
  if (!reader->OnlyKeys(table, "gateway.", {"id", "time_zone"})) return false;
  if (!reader->String(table, "gateway.", "id", &reader->site()->gatewayId, false)) return false;
  std::string why;
  if (table.get("id") != nullptr && !CheckGatewayId(reader->site()->gatewayId, &why))
    return reader->Fail(table.get("id"), "gateway.id", why);
  if (!reader->String(table, "gateway.", "time_zone", &reader->site()->timeZone, false))
    return false;
  if (table.get("time_zone") != nullptr && !CheckTimeZone(reader->site()->timeZone, &why))
    return reader->Fail(table.get("time_zone"), "gateway.time_zone", why);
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

}  // namespace gateway
