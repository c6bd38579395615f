// The soak poller's resource figures of its own process: open file descriptors (natively) or
// handles (Windows), memory in use, and the global atom table, with the driver name's atom.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

struct Resources {
  int64_t handles;    // open descriptors or handles
  int64_t memoryKb;   // resident set or working set, KiB
  int64_t atoms;      // string atoms in the global table; -1 where there is no system table
  bool driverAtom;    // the driver name is registered as an atom (false where none exists)
  std::string kinds;  // the handles by type, "Event:12,File:4" (Windows; "-" natively)
};

// Measure: the figures now.
Resources Measure(const char* driverName);

}  // namespace soak
