// Only Win32 specific code: the registry (HKEY_CLASSES_ROOT default values, HKEY_LOCAL_MACHINE
// named values read with KEY_READ).
#include <windows.h>

#include "platform/system_services.h"

namespace platform {
namespace {

constexpr LONG kClassesQuerySize = 256;  // the buffer of a default-value query

class Win32Registry final : public Registry {
 public:
  bool ClassesValueExists(const char* key) override {
    char value[kClassesQuerySize];
    // The size goes in as the buffer's capacity; a value that does not fit makes the query fail
    // and so counts as absent. The text itself is dropped, as only the result code matters.
    LONG size = kClassesQuerySize;
    return ::RegQueryValueA(HKEY_CLASSES_ROOT, key, value, &size) == ERROR_SUCCESS;
  }

  bool SetClassesValue(const char* key, const char* value) override {
    // Null is refused before its length is taken; an empty string passes and is written with
    // length 0.
    if (value == nullptr) return false;
    return ::RegSetValueA(HKEY_CLASSES_ROOT, key, REG_SZ, value,
                          static_cast<DWORD>(lstrlenA(value))) == ERROR_SUCCESS;
  }

  bool ReadMachineValue(const char* key, const char* name, char* buffer, uint32_t size) override {
    HKEY opened = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &opened) != ERROR_SUCCESS)
      return false;
    // In and out: the capacity on entry, the stored size on return. That size is not passed on,
    // and a value larger than the buffer gives false.
    DWORD length = size;
    LONG result = ::RegQueryValueExA(opened, name, nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(buffer), &length);
    ::RegCloseKey(opened);
    // The result is judged only after the key is closed, so a failed query leaks no handle.
    return result == ERROR_SUCCESS;
  }
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace platform
