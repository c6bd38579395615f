// Only generic POSIX code: file names of the process and module, and the existence test.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/system_services.h"

namespace platform {
namespace {

// CopyPath: the text with its terminating zero, when it fits.
bool CopyPath(const char* text, char* buffer, uint32_t size) {
  size_t length = std::strlen(text);
  if (buffer == nullptr || length + 1 > size) return false;
  std::memcpy(buffer, text, length + 1);
  return true;
}

// AddressInThisModule: a function of this code, whose address names the module it lies in.
void AddressInThisModule() {}

class PosixPaths final : public Paths {
 public:
  bool ExecutablePath(char* buffer, uint32_t size) override {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    return CopyPath(path, buffer, size);
  }

  bool ModulePath(char* buffer, uint32_t size) override {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&AddressInThisModule), &info) == 0 ||
        info.dli_fname == nullptr) {
      return false;
    }
    // The loader may name the main program as it was started; the full name is wanted.
    char* full = ::realpath(info.dli_fname, nullptr);
    bool copied = CopyPath(full != nullptr ? full : info.dli_fname, buffer, size);
    std::free(full);
    return copied;
  }

  bool ShortPath(const char* path, char* buffer, uint32_t size) override {
    return path != nullptr && CopyPath(path, buffer, size);
  }

  bool Exists(const char* path) override {
    if (path == nullptr || path[0] == '\0' || path[std::strlen(path) - 1] == '/') return false;
    struct stat status;
    return ::stat(path, &status) == 0;
  }

  char Separator() override { return '/'; }
};

}  // namespace

Paths& SystemPaths() {
  static PosixPaths paths;
  return paths;
}

}  // namespace platform
