// Only generic POSIX code: the private directory and address of the logger's datagram socket.
#include "platform/posix/logger_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace posix {
namespace {

// IsPrivateDirectory: a real directory (not a link) of this user that no one else can enter.
bool IsPrivateDirectory(const std::string& directory) {
  struct stat info;
  if (lstat(directory.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// FallbackDirectory: /tmp/kt58-<uid>, created 0700 when asked; an existing one is kept as it
// is and must pass the same check.
std::string FallbackDirectory(bool create) {
  const std::string directory = "/tmp/kt58-" + std::to_string(geteuid());
  if (create && mkdir(directory.c_str(), 0700) == 0) chmod(directory.c_str(), 0700);
  return directory;
}

}  // namespace

bool LoggerDirectory(bool create, std::string* directory) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateDirectory(runtime)) {
    *directory = runtime;
    return true;
  }
  *directory = FallbackDirectory(create);
  return IsPrivateDirectory(*directory);
}

bool LoggerSocketAddress(bool create, sockaddr_un* address) {
  std::string directory;
  if (!LoggerDirectory(create, &directory)) return false;
  const std::string path = directory + "/" + kLoggerSocketName;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace posix
}  // namespace platform
