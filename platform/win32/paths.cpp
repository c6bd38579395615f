// Only Win32 specific code: file names of the process and module, short names and the
// existence test.
#include <windows.h>

#include <cstring>

#include "platform/system_services.h"

namespace platform {
namespace {

// Fits: a file-name call's result length; 0 is failure and size or more is a cut name.
bool Fits(DWORD length, uint32_t size) { return length > 0 && length < size; }

// AddressInThisModule: a function of this code, whose address names the module it lies in.
void AddressInThisModule() {}

class Win32Paths final : public Paths {
 public:
  bool ExecutablePath(char* buffer, uint32_t size) override {
    return Fits(::GetModuleFileNameA(nullptr, buffer, size), size);
  }

  bool ModulePath(char* buffer, uint32_t size) override {
    HMODULE module = nullptr;
    DWORD flags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!::GetModuleHandleExA(flags, reinterpret_cast<LPCSTR>(&AddressInThisModule), &module))
      return false;
    return Fits(::GetModuleFileNameA(module, buffer, size), size);
  }

  bool ShortPath(const char* path, char* buffer, uint32_t size) override {
    return Fits(::GetShortPathNameA(path, buffer, size), size);
  }

  bool Exists(const char* path) override {
    if (path == nullptr || path[0] == '\0' || path[std::strlen(path) - 1] == '\\') return false;
    return ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
  }

  char Separator() override { return '\\'; }
};

}  // namespace

Paths& SystemPaths() {
  static Win32Paths paths;
  return paths;
}

}  // namespace platform
