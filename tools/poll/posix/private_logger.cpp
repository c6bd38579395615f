// Only generic POSIX code: the tools' own logger name: the driver's log channel finds the logger's
// socket in $XDG_RUNTIME_DIR for every line, so a new private directory there, set in this
// process's environment, gives this process's driver a logger that no other process sends to.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "contract/posix/logger_presence.h"
#include "tools/common/stop_request.h"
#include "tools/poll/private_logger.h"

namespace {

// SharedDirectory: the XDG_RUNTIME_DIR that the private one replaced, for the release.
struct SharedDirectory {
  bool set = false;
  std::string value;
};

SharedDirectory& Shared() {
  static SharedDirectory shared;
  return shared;
}

// The private directory's paths as plain text, for removal from a signal handler.
char g_directory[PATH_MAX];
char g_socket[PATH_MAX];
char g_lock[PATH_MAX];
char g_presence[PATH_MAX];

// RemoveFiles: everything the listener and the driver made in the directory, then the directory.
void RemoveFiles() {
  unlink(g_socket);
  unlink(g_lock);
  unlink(g_presence);
  rmdir(g_directory);
}

}  // namespace

bool UsePrivateLoggerName(std::string* handle) {
  const char* temp = getenv("TMPDIR");
  std::string pattern =
      std::string(temp != nullptr && temp[0] == '/' ? temp : "/tmp") + "/kt58-tap-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;  // mkdtemp makes it 0700, this user's
  const char* shared = getenv("XDG_RUNTIME_DIR");
  Shared() = {shared != nullptr, shared != nullptr ? shared : ""};
  setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  std::snprintf(g_directory, sizeof g_directory, "%s", pattern.c_str());
  std::snprintf(g_socket, sizeof g_socket, "%s/ZrLoggerEx", pattern.c_str());
  std::snprintf(g_lock, sizeof g_lock, "%s/ZrLoggerEx.lock", pattern.c_str());
  std::snprintf(g_presence, sizeof g_presence, "%s/ZrLoggerEx%s", pattern.c_str(),
                logger_wire::kLoggerPresenceSuffix);
  SetQuitCleanup(RemoveFiles);
  *handle = pattern;
  return true;
}

void ReleasePrivateLoggerName(const std::string& handle) {
  if (handle.empty() || handle != g_directory) return;
  SetQuitCleanup(nullptr);
  RemoveFiles();
  if (Shared().set) {
    setenv("XDG_RUNTIME_DIR", Shared().value.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}
