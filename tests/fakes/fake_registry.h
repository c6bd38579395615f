// In-memory registry and a Paths double. FakeRegistry keeps HKEY_LOCAL_MACHINE values as raw
// bytes, so a test can store a text without its terminating zero, can make a failed query
// leave junk in the caller's buffer, as the system may, and can refuse class entries. FakePaths
// answers the executable's path from a field and passes everything else to the system's Paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/platform.h"

namespace fakes {

class FakeRegistry final : public platform::Registry {
 public:
  // SetMachineValue: stores the bytes of HKEY_LOCAL_MACHINE\key, value name, as they stand.
  void SetMachineValue(const std::string& key, const std::string& name, const std::string& bytes);

  bool ClassesValueExists(const char* key) override;
  bool SetClassesValue(const char* key, const char* value) override;
  // ReadMachineValue: copies the stored bytes; a value longer than the buffer fails, like
  // ERROR_MORE_DATA, and then fills the buffer with junkOnFailure when that is set.
  bool ReadMachineValue(const char* key, const char* name, char* buffer, uint32_t size) override;

  std::map<std::string, std::string> classes;  // folded key -> default value
  std::map<std::string, std::string> machine;  // folded "key|name" -> raw bytes
  char junkOnFailure = '\0';                   // fills the buffer of a failed query when not 0
  int machineQueries = 0;                      // calls of ReadMachineValue
  bool refuseClasses = false;                  // SetClassesValue fails, as without admin rights
};

class FakePaths final : public platform::Paths {
 public:
  FakePaths() : system_(*platform::System().paths) {}

  // ExecutablePath: the text of executable; false when it is empty or does not fit.
  bool ExecutablePath(char* buffer, uint32_t size) override;
  bool ModulePath(char* buffer, uint32_t size) override { return system_.ModulePath(buffer, size); }
  bool ShortPath(const char* path, char* buffer, uint32_t size) override {
    return system_.ShortPath(path, buffer, size);
  }
  bool Exists(const char* path) override { return system_.Exists(path); }
  char Separator() override { return system_.Separator(); }

  std::string executable;  // the host executable's full file name

 private:
  platform::Paths& system_;
};

}  // namespace fakes
