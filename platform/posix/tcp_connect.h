// Only generic POSIX code: the TCP connection to a device server, made within a time-out.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
namespace posix {

// ConnectWithin: a connection to host and port, tried on each of the host's addresses within
// timeoutMs in all; the descriptor (non-blocking, close-on-exec, no Nagle delay, keep-alive
// probes and a time-out for unacknowledged data, so that a peer that vanished is noticed), or
// -1 with the reason in *why.
int ConnectWithin(const std::string& host, const std::string& port, uint32_t timeoutMs,
                  std::string* why);

}  // namespace posix
}  // namespace platform
