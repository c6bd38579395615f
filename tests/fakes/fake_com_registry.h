// Doubles for the class registration: ClassesRegistry keeps HKEY_CLASSES_ROOT default values
// in memory, records every write attempt in order and can make writes fail from a chosen
// attempt on; ModulePaths answers the module's file name and its short form from fields.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fakes {

class ClassesRegistry final : public platform::Registry {
 public:
  bool ClassesValueExists(const char* key) override { return classes.count(key) != 0; }
  bool SetClassesValue(const char* key, const char* value) override;
  bool ReadMachineValue(const char*, const char*, char*, uint32_t) override { return false; }

  std::map<std::string, std::string> classes;  // key -> default value
  std::vector<std::string> attempts;           // key of every write attempt, in order
  int failFromAttempt = -1;                    // attempts from this index on fail; -1 none do
};

class ModulePaths final : public platform::Paths {
 public:
  bool ExecutablePath(char*, uint32_t) override { return false; }
  bool ModulePath(char* buffer, uint32_t size) override;
  bool ShortPath(const char* path, char* buffer, uint32_t size) override;
  bool Exists(const char*) override { return false; }
  char Separator() override { return '\\'; }

  std::string module = "C:\\Program Files\\Host Drivers\\KT58_2M.dll";
  std::string shortForm = "C:\\PROGRA~1\\HOSTDR~1\\KT58_2M.dll";
  bool moduleKnown = true;  // ModulePath succeeds
  bool shortWorks = true;   // ShortPath succeeds (for the module's path only)
};

}  // namespace fakes
