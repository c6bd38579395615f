// Holds the services in use, which start as the system's.
#include "platform/platform.h"

namespace platform {

Services& Current() {
  static Services current = System();
  return current;
}

}  // namespace platform
