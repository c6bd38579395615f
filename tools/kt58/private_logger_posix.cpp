// The tools' own logger name on POSIX: the driver's log channel finds the logger's socket in
// $XDG_RUNTIME_DIR for every line, so a new private directory there, set in this process's
// environment, gives this process's driver a logger that no other process sends to.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tools/kt58/log_tap.h"

namespace {

// kSavedVariable: where the directory that was set before is kept for the release.
constexpr char kSavedVariable[] = "KT58_SHARED_XDG_RUNTIME_DIR";

}  // namespace

bool UsePrivateLoggerName(std::string* handle) {
  const char* temp = getenv("TMPDIR");
  std::string pattern = std::string(temp != nullptr && temp[0] == '/' ? temp : "/tmp") + "/kt58-tap-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;  // mkdtemp makes it 0700, this user's
  const char* shared = getenv("XDG_RUNTIME_DIR");
  if (shared != nullptr) setenv(kSavedVariable, shared, 1);
  setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  *handle = pattern;
  return true;
}

void ReleasePrivateLoggerName(const std::string& handle) {
  if (handle.empty()) return;
  unlink((handle + "/ZrLoggerEx").c_str());
  unlink((handle + "/ZrLoggerEx.lock").c_str());
  rmdir(handle.c_str());
  const char* shared = getenv(kSavedVariable);
  if (shared != nullptr) {
    setenv("XDG_RUNTIME_DIR", shared, 1);
    unsetenv(kSavedVariable);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}
