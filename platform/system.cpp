// The real services of this build, gathered from the platform files CMake compiled.
#include "platform/system_services.h"

namespace platform {

const Services& System() {
  static const Services services = {
      &SystemSerialPort(), &SystemClock(), &SystemAtoms(),         &SystemLoggerEndpoint(),
      &SystemRegistry(),   &SystemPaths(), &SystemMessageDialog(), &SystemFiles(),
  };
  return services;
}

}  // namespace platform
