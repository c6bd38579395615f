// Only generic POSIX code: the logger wire's private directory and socket address.
#include "contract/posix/logger_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace logger_wire {
namespace {

// IsPrivateDirectory: a real directory (not a link) of this user that no one else can enter.
bool IsPrivateDirectory(const char* directory) {
  struct stat info;
  if (lstat(directory, &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// ChooseDirectory: the private directory into buffer, without allocating (it runs for every
// log line). The fallback /tmp/kt58-<uid> is created 0700 when asked; an existing one is kept
// as it is and must pass the same check.
bool ChooseDirectory(bool create, char* buffer, size_t size) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && IsPrivateDirectory(runtime)) {
    const int length = std::snprintf(buffer, size, "%s", runtime);
    return length > 0 && static_cast<size_t>(length) < size;
  }
  std::snprintf(buffer, size, "/tmp/kt58-%u", static_cast<unsigned>(geteuid()));
  if (create && mkdir(buffer, 0700) == 0) chmod(buffer, 0700);
  return IsPrivateDirectory(buffer);
}

}  // namespace

bool LoggerDirectory(bool create, std::string* directory) {
  char buffer[PATH_MAX];
  if (!ChooseDirectory(create, buffer, sizeof buffer)) {
    *directory = buffer;
    return false;
  }
  *directory = buffer;
  return true;
}

bool LoggerSocketAddress(bool create, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  char directory[sizeof address->sun_path];
  if (!ChooseDirectory(create, directory, sizeof directory)) return false;
  address->sun_family = AF_UNIX;
  const int length = std::snprintf(address->sun_path, sizeof address->sun_path, "%s/%s", directory,
                                   kLoggerSocketName);
  return length > 0 && static_cast<size_t>(length) < sizeof address->sun_path;
}

}  // namespace logger_wire
