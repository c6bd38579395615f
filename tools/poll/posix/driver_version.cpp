// Only generic POSIX code: the version of the shared library, found by its marker in the file.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/poll/driver_version.h"

namespace {

// kMarker: what precedes the version in the module's bytes.
const char kMarker[] = "KT58_2M module version ";

}  // namespace

bool ReadDriverVersion(const std::string& path, std::string* version, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The marker followed by digits: a file may hold the marker alone (this tool's own search).
  for (size_t at = bytes.find(kMarker); at != std::string::npos; at = bytes.find(kMarker, at + 1)) {
    const size_t start = at + sizeof kMarker - 1;
    const size_t end = bytes.find_first_not_of("0123456789.", start);
    if (end == start || end == std::string::npos) continue;
    *version = bytes.substr(start, end - start);
    return true;
  }
  *error = "no version in the file (not a KT58_2M driver module?)";
  return false;
}
