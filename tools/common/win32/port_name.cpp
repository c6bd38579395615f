// Only Win32 specific code: no device paths as ports, which are named COMn only; a device
// server's port is reached through the COMn that the server's own virtual COM driver makes.
#include <string>

#include "tools/common/port_name.h"

bool MapDevicePath(const std::string& path, int* number, std::string* error) {
  (void)number;
  *error = "'" + path + "' is not a port name: use COM1, COM2, ...";
  if (path.find("://") != std::string::npos)
    *error += " (for a device server, the COMn of its virtual COM driver)";
  return false;
}
