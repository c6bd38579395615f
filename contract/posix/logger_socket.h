// Only generic POSIX code: the logger wire's address, a contract between the driver and its
// listeners: where the logger's datagram socket lives, for the sending side (platform's logger
// endpoint) and the listening side (hostside's listener and relay, the tools' private logger).
#pragma once

#include <sys/un.h>

#include <string>

namespace logger_wire {

// kLoggerSocketName: the socket's file name, the logger's name on every platform.
constexpr char kLoggerSocketName[] = "ZrLoggerEx";

// LoggerDirectory: the user's private directory for the socket: $XDG_RUNTIME_DIR when it is a
// directory of this user that no one else may enter, otherwise /tmp/kt58-<uid>, made when
// create is true. False when neither is private to the user (never use another's directory).
bool LoggerDirectory(bool create, std::string* directory);

// LoggerSocketAddress: the socket's address in the private directory; false as above, or
// when the path does not fit into a socket address.
bool LoggerSocketAddress(bool create, sockaddr_un* address);

}  // namespace logger_wire
