// Only generic POSIX code: where the logger's datagram socket lives, shared by the sending
// side (logger_endpoint.cpp) and the listening side (logger_listener.cpp).
#pragma once

#include <sys/un.h>

#include <string>

namespace platform {
namespace posix {

// kLoggerSocketName: the socket's file name, the logger's name on every platform.
constexpr char kLoggerSocketName[] = "ZrLoggerEx";

// LoggerDirectory: the user's private directory for the socket: $XDG_RUNTIME_DIR when it is a
// directory of this user that no one else may enter, otherwise /tmp/kt58-<uid>, made when
// create is true. False when neither is private to the user (never use another's directory).
bool LoggerDirectory(bool create, std::string* directory);

// LoggerSocketAddress: the socket's address in the private directory; false as above, or
// when the path does not fit into a socket address.
bool LoggerSocketAddress(bool create, sockaddr_un* address);

}  // namespace posix
}  // namespace platform
