// Registry service: the few registry operations of self-registration and of finding the
// host's installation directory. On POSIX a file-backed stand-in keeps the same keys.
#pragma once

#include <cstdint>

namespace platform {

class Registry {
 public:
  virtual ~Registry() = default;
  // ClassesValueExists: whether the default value of HKEY_CLASSES_ROOT\key can be read
  // (RegQueryValueA with a 256-byte buffer succeeds).
  virtual bool ClassesValueExists(const char* key) = 0;
  // SetClassesValue: writes the default value of HKEY_CLASSES_ROOT\key as REG_SZ, creating
  // the key path as needed (RegSetValueA); false when that fails.
  virtual bool SetClassesValue(const char* key, const char* value) = 0;
  // ReadMachineValue: reads the named value of HKEY_LOCAL_MACHINE\key, opened with KEY_READ,
  // into buffer (at most size bytes, not necessarily zero-terminated); false when the key
  // cannot be opened or the value cannot be read.
  virtual bool ReadMachineValue(const char* key, const char* name, char* buffer, uint32_t size) = 0;
};

}  // namespace platform
