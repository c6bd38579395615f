// The descriptors a site needs, and the process's limit raised to hold them: the gateway's own
// files, a share per line for its worker's pipes (while one worker ends and the next starts) and
// room kept for HTTP clients. A site the limit cannot hold is refused, with the numbers, before
// anything starts; the HTTP side takes only what is left (ConnectionCap in http_server.h).
#pragma once

#include <cstddef>
#include <string>

namespace gateway {

constexpr unsigned kReservedFds = 24;        // the gateway's own files, the broker, a listener
constexpr unsigned kReservedFdsPerLine = 8;  // a worker's pipes, while it starts as after
constexpr unsigned kMinConnections = 8;      // the HTTP clients a site always has room for

// kSelectableFds: the descriptors a select() loop can watch (FD_SETSIZE), as libmosquitto's loop
// does with the broker's socket; the soft limit is raised past it only for a site that needs more.
constexpr unsigned long long kSelectableFds = 1024;

// DescriptorsNeeded: what a site of that many lines needs at least.
unsigned long long DescriptorsNeeded(size_t lines);

// SoftLimitFor: the soft limit to ask for: the hard one, but no more than kSelectableFds unless
// the site needs more; never below the soft limit already set.
unsigned long long SoftLimitFor(unsigned long long soft, unsigned long long hard,
                                unsigned long long needed);

// RaiseDescriptorLimit: raises RLIMIT_NOFILE's soft limit (SoftLimitFor); false, with what the
// site needs and what the limits are in *error, when it still cannot hold the site.
bool RaiseDescriptorLimit(size_t lines, std::string* error);

}  // namespace gateway
