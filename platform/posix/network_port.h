// Only generic POSIX code: the serial port service for lines behind a serial device server,
// reached by TCP as "tcp://HOST:PORT" (raw bytes) or "rfc2217://HOST:PORT" (telnet with COM
// port control, which sets the server's line to the driver's settings). Each call keeps the
// contract of platform/serial_port.h as the terminal port does, so the exchange above cannot
// tell the two apart; a connection that ends is a line that failed: the next write fails.
#pragma once

#include <cstdint>
#include <string>

#include "platform/serial_port.h"

namespace platform {
namespace posix {

// kConnectTimeoutMs: the connect time-out, the longest an open waits for the TCP connection.
constexpr uint32_t kConnectTimeoutMs = 3000;
// kNegotiationTimeoutMs: the negotiation time-out, the longest an RFC 2217 server may take to
// agree to COM port control at the open, and to acknowledge the line settings.
constexpr uint32_t kNegotiationTimeoutMs = 2000;

// NetworkPort: the port operations on device server connections, by descriptor.
class NetworkPort : public SerialPort {
 public:
  // Owns: the handle is one of this service's connections.
  virtual bool Owns(PortHandle port) = 0;
};

// SystemNetworkPort: the process's one network port service.
NetworkPort& SystemNetworkPort();

// ExplainNetworkOpen: opens a network name as Open does and says why that fails: a malformed
// name, the connect's failure, or the RFC 2217 negotiation's; "" when it opens now.
std::string ExplainNetworkOpen(const std::string& name);

}  // namespace posix
}  // namespace platform
