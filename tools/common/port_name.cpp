// Port names: "COMn" and "\\.\COMn" on every platform; device paths through MapDevicePath.
#include "tools/common/port_name.h"

#include <cctype>

#include "tools/common/option_parser.h"

namespace {

// StripPrefix: the rest of name after prefix (ASCII case ignored), or false.
bool StripPrefix(const std::string& name, const std::string& prefix, std::string* rest) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  *rest = name.substr(prefix.size());
  return true;
}

}  // namespace

bool ParseComName(const std::string& name, int* number) {
  std::string digits;
  if (!StripPrefix(name, "\\\\.\\COM", &digits) && !StripPrefix(name, "COM", &digits)) return false;
  long long value = 0;
  if (digits.empty() || digits[0] == '-' ||
      !ParseWholeNumber(digits.c_str(), 1, kHighestComNumber, &value))
    return false;
  *number = static_cast<int>(value);
  return true;
}

bool ResolvePortNumber(const std::string& name, int16_t* port, std::string* error) {
  int number = 0;
  if (!ParseComName(name, &number) && !MapDevicePath(name, &number, error)) return false;
  *port = static_cast<int16_t>(number - 1);
  return true;
}
