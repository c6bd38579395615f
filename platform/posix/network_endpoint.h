// Only generic POSIX code: the names of serial lines behind a device server, "tcp://HOST:PORT"
// (raw bytes) and "rfc2217://HOST:PORT" (telnet with COM port control), and their parsing.
#pragma once

#include <string>

namespace platform {
namespace posix {

// NetworkEndpoint: a device server's port, and whether it speaks RFC 2217.
struct NetworkEndpoint {
  bool rfc2217 = false;
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::string port;  // digits, 1 to 65535
};

// IsNetworkName: the name begins with "tcp://" or "rfc2217://" (ASCII case ignored).
bool IsNetworkName(const std::string& name);

// ParseNetworkEndpoint: the endpoint of a network name; false with the reason in *error when
// the name is not one, or its HOST:PORT is malformed.
bool ParseNetworkEndpoint(const std::string& name, NetworkEndpoint* endpoint, std::string* error);

}  // namespace posix
}  // namespace platform
