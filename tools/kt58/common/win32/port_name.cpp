// Only Win32 specific code: no device paths as ports, which are named COMn only.
#include <string>

#include "tools/kt58/common/port_name.h"

bool MapDevicePath(const std::string& path, int* number, std::string* error) {
  (void)number;
  *error = "'" + path + "' is not a port name: use COM1, COM2, ...";
  return false;
}
