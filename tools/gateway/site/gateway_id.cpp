// The gateway id kept in the state directory, and the machine's tag it is tied to.
#include "tools/gateway/site/gateway_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/gateway/site/site_config.h"

namespace gateway {
namespace {

const char kIdFile[] = "gateway-id";
constexpr size_t kMaxFileBytes = 256;

// Environment: the variable's value, "" when unset.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// ReadSmallFile: a regular file of at most kMaxFileBytes; false when it does not exist.
bool ReadSmallFile(const std::string& path, std::string* text, int* failure) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  *failure = fd < 0 ? errno : 0;
  if (fd < 0) return false;
  char block[kMaxFileBytes + 1];
  struct stat status {};
  const ssize_t got =
      fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? read(fd, block, sizeof block) : -1;
  close(fd);
  if (got < 0 || static_cast<size_t>(got) > kMaxFileBytes) {
    *failure = EINVAL;
    return false;
  }
  text->assign(block, static_cast<size_t>(got));
  return true;
}

// MakeDirectories: the directory and its parents, each new one the owner's only.
bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// RandomHex: 8 hex digits from the kernel's random source.
bool RandomHex(std::string* hex) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return false;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  *hex = text;
  return true;
}

// WriteIdFile: the id and the machine's tag, written to a new file that then takes the old
// one's place, so that a crash leaves the old file or the new, never half of one.
bool WriteIdFile(const std::string& path, const std::string& id, const std::string& tag) {
  const std::string text = id + "\n" + tag + "\n";
  const std::string fresh = path + ".new";
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (written && rename(fresh.c_str(), path.c_str()) == 0) return true;
  unlink(fresh.c_str());
  return false;
}

// MakeId: "<host part>-<random>", the host part as DefaultGatewayId makes it.
bool MakeId(const std::string& host, std::string* id) {
  std::string random;
  if (!RandomHex(&random)) return false;
  const std::string made = DefaultGatewayId(host, "");
  *id = made.substr(0, made.rfind('-') + 1) + random;
  return true;
}

}  // namespace

std::string StateDirectory() {
  const std::string systemd = Environment("STATE_DIRECTORY");
  if (!systemd.empty()) return systemd.substr(0, systemd.find(':'));
  const std::string xdg = Environment("XDG_STATE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/kt58";
  const std::string home = Environment("HOME");
  if (!home.empty() && home.front() == '/') return home + "/.local/state/kt58";
  return "";
}

std::string MachineTag() {
  std::string text;
  int failure = 0;
  if (!ReadSmallFile("/etc/machine-id", &text, &failure)) return "";
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) return "";
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over a text of the gateway's own first
  for (unsigned char c : "kt58 gateway id\n" + text) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

bool KeptGatewayId(const std::string& directory, const std::string& machineTag,
                   const std::string& host, std::string* id, std::string* error) {
  const std::string path = directory + "/" + kIdFile;
  std::string text;
  int failure = 0;
  if (ReadSmallFile(path, &text, &failure)) {
    const size_t end = text.find('\n');
    const std::string kept = text.substr(0, end);
    const std::string tag = end == std::string::npos ? "" : text.substr(end + 1);
    std::string why;
    if (!CheckGatewayId(kept, &why)) {
      *error = path + " holds no gateway id (remove it to make a new one): " + why;
      return false;
    }
    if (tag.substr(0, tag.find('\n')) == machineTag) {
      *id = kept;
      return true;
    }
  } else if (failure != ENOENT) {
    *error = "cannot read " + path + ": " + std::strerror(failure);
    return false;
  }
  if (!MakeDirectories(directory) || !MakeId(host, id) || !WriteIdFile(path, *id, machineTag)) {
    *error = "cannot keep the gateway id in " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace gateway
