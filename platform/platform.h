// The platform seam: every service of the operating system that the driver uses, gathered
// in one record of interfaces. The portable code reaches the system only through
// platform::Current(); the build compiles exactly one implementation set (posix/ or win32/),
// and tests install fakes with ScopedServices.
#pragma once

#include "platform/atoms.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/logger_endpoint.h"
#include "platform/message_dialog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/serial_port.h"

namespace platform {

// Services: one pointer per service; none is ever null.
struct Services {
  SerialPort* serial;
  Clock* clock;
  Atoms* atoms;
  LoggerEndpoint* logger;
  Registry* registry;
  Paths* paths;
  MessageDialog* dialogs;
  Files* files;
};

// System: the real services of this build's platform.
const Services& System();

// Current: the services in use; the system's unless a test has installed others.
Services& Current();

// ScopedServices: installs a set of services for its lifetime (tests), then restores the old.
class ScopedServices {
 public:
  explicit ScopedServices(const Services& services) : saved_(Current()) { Current() = services; }
  ~ScopedServices() { Current() = saved_; }
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

 private:
  Services saved_;
};

}  // namespace platform
