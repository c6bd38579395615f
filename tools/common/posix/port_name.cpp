// Only generic POSIX code: device paths as ports: the path gets the number n of an existing
// KT58_COMn that names it, or of the first unset one, which is then set to the path for the
// driver's serial layer. A line behind a device server, tcp://HOST:PORT or rfc2217://HOST:PORT,
// is mapped the same way.
#include <stdlib.h>

#include <string>

#include "platform/posix/network_endpoint.h"
#include "tools/common/port_name.h"

namespace {

std::string VariableFor(int number) { return "KT58_COM" + std::to_string(number); }

}  // namespace

bool MapDevicePath(const std::string& path, int* number, std::string* error) {
  platform::posix::NetworkEndpoint endpoint;
  if (platform::posix::IsNetworkName(path) &&
      !platform::posix::ParseNetworkEndpoint(path, &endpoint, error))
    return false;
  if (!platform::posix::IsNetworkName(path) && (path.empty() || path[0] != '/')) {
    *error = "'" + path +
             "' is neither COMn, a device path beginning with /, tcp://HOST:PORT nor "
             "rfc2217://HOST:PORT";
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
