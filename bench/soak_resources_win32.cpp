// Resource figures on Windows: the process's handle count, its working set, and the string
// atoms of the global atom table (0xC000 and up), with a look-up of the driver name. Memory is
// the working set, which Wine reports from the process's resident set.
#include <windows.h>
#include <psapi.h>

#include "bench/soak_resources.h"

namespace soak {
namespace {

// Handles: the handle values 4, 8, ... below 64 Ki that name an open handle (Wine's
// GetProcessHandleCount answers 0).
int64_t Handles() {
  int64_t count = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

int64_t PrivateKb() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
    return -1;
  }
  return static_cast<int64_t>(counters.WorkingSetSize / 1024);
}

int64_t GlobalAtoms() {
  int64_t count = 0;
  char name[256];
  for (unsigned atom = 0xC000; atom <= 0xFFFF; ++atom) {
    if (GlobalGetAtomNameA(static_cast<ATOM>(atom), name, sizeof name) != 0) ++count;
  }
  return count;
}

}  // namespace

Resources Measure(const char* driverName) {
  return Resources{Handles(), PrivateKb(), GlobalAtoms(), GlobalFindAtomA(driverName) != 0};
}

}  // namespace soak
