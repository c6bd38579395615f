// Only generic POSIX code: open failures: the device the serial layer opens for COMn (KT58_COMn,
// else /dev/ttyS(n-1)) opened again as it does, exclusively, to read the system's reason; a
// device server's line connected again, as the serial layer connects it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/network_endpoint.h"
#include "platform/posix/network_port.h"
#include "tools/common/open_failure.h"

const char kBusyReason[] = "busy: another program has the port";

std::string SystemErrorText(unsigned long error) { return std::strerror(static_cast<int>(error)); }

namespace {

std::string DeviceTried(int number) {
  const char* mapped = getenv(("KT58_COM" + std::to_string(number)).c_str());
  return mapped != nullptr ? mapped : "/dev/ttyS" + std::to_string(number - 1);
}

std::string SystemReason(int error) {
  if (error == EBUSY) return kBusyReason;
  std::string reason = SystemErrorText(error);
  if (error == EACCES) reason += " (is the user in the group that owns the device, e.g. dialout?)";
  return reason;
}

// ReasonOfOpenDevice: a device that opens: what the serial layer then refuses.
std::string ReasonOfOpenDevice(int fd) {
  struct stat info {};
  termios settings{};
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))
    return "not a character device, so no serial port";
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? kBusyReason : SystemReason(errno);
  if (tcgetattr(fd, &settings) != 0)
    return "not a serial port (" + std::string(std::strerror(errno)) + ")";
  return "the port refused the line settings (--baud, --data-bits, --parity, --stop-bits)";
}

// ReasonOfNetworkLine: why a device server's line did not open: the connect's or the
// negotiation's failure, else the settings it refused (or, for a raw port, none found now).
std::string ReasonOfNetworkLine(const std::string& device) {
  const std::string why = platform::posix::ExplainNetworkOpen(device);
  if (!why.empty()) return why;
  platform::posix::NetworkEndpoint endpoint;
  std::string unused;
  if (platform::posix::ParseNetworkEndpoint(device, &endpoint, &unused) && endpoint.rfc2217)
    return "the device server refused the line settings (--baud, --data-bits, --parity, "
           "--stop-bits)";
  return "it connects now: the device server may take one connection at a time";
}

}  // namespace

std::string OpenFailureReason(const std::string& name, int16_t portNumber) {
  const std::string device = DeviceTried(portNumber + 1);
  if (platform::posix::IsNetworkName(device))
    return (device == name ? "" : device + ": ") + ReasonOfNetworkLine(device);
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const std::string reason = fd < 0 ? SystemReason(errno) : ReasonOfOpenDevice(fd);
  if (fd >= 0) close(fd);
  return (device == name ? "" : device + ": ") + reason;
}
