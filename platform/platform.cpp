// The services record: the real services of this build, gathered from the platform files CMake
// compiled, and the services in use, which start as the system's.
#include "platform/platform.h"

#include "platform/system_services.h"

namespace platform {

const Services& System() {
  static const Services services = {
      &SystemSerialPort(), &SystemClock(), &SystemAtoms(),         &SystemLoggerEndpoint(),
      &SystemRegistry(),   &SystemPaths(), &SystemMessageDialog(), &SystemFiles(),
  };
  return services;
}

Services& Current() {
  static Services current = System();
  return current;
}

}  // namespace platform
