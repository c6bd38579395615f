// The HTTP side's listening socket, made by the gateway itself rather than by the HTTP library,
// so that a busy port is refused (no SO_REUSEPORT: a second gateway on the port must not start
// and share it) and every failure says why.
#pragma once

#include <string>

namespace gateway {

// OpenListener: a socket listening on host:port (port 0: any free one), close-on-exec and
// non-blocking; -1 with "cannot listen on HOST:PORT: why" in *error. *bound: the port bound.
int OpenListener(const std::string& host, int port, int* bound, std::string* error);

}  // namespace gateway
