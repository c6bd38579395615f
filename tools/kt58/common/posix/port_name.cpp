// Only generic POSIX code: device paths as ports: the path gets the number n of an existing
// KT58_COMn that names it, or of the first unset one, which is then set to the path for the
// driver's serial layer.
#include <stdlib.h>

#include <string>

#include "tools/kt58/common/port_name.h"

namespace {

std::string VariableFor(int number) { return "KT58_COM" + std::to_string(number); }

}  // namespace

bool MapDevicePath(const std::string& path, int* number, std::string* error) {
  if (path.empty() || path[0] != '/') {
    *error = "'" + path + "' is neither COMn nor a device path beginning with /";
    return false;
  }
  int unset = 0;
  for (int candidate = 1; candidate <= kHighestComNumber; ++candidate) {
    const char* mapped = getenv(VariableFor(candidate).c_str());
    if (mapped != nullptr && path == mapped) {
      *number = candidate;
      return true;
    }
    if (mapped == nullptr && unset == 0) unset = candidate;
  }
  if (unset == 0 || setenv(VariableFor(unset).c_str(), path.c_str(), 1) != 0) {
    *error = "no free KT58_COMn variable to map " + path + " to";
    return false;
  }
  *number = unset;
  return true;
}
