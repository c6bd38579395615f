// Resource figures on Windows: the process's handle count, its working set, and the string
// atoms of the global atom table (0xC000 and up), with a look-up of the driver name. Memory is
// the working set, which Wine reports from the process's resident set.
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <map>
#include <string>

#include "bench/soak_resources.h"

namespace soak {
namespace {

// TypeOf: the object type name of a handle, in ASCII.
std::string TypeOf(HANDLE handle) {
  alignas(8) unsigned char buffer[512] = {};
  ULONG length = 0;
  if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer - 2, &length) != 0)
    return "?";
  const UNICODE_STRING& name =
      reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer)->TypeName;
  std::string text;
  for (USHORT i = 0; name.Buffer != nullptr && i < name.Length / 2; ++i)
    text += static_cast<char>(name.Buffer[i]);
  return text;
}

// Handles: the handle values 4, 8, ... below 64 Ki that name an open handle (Wine's
// GetProcessHandleCount answers 0), counted by type into *kinds.
int64_t Handles(std::string* kinds) {
  std::map<std::string, int> byType;
  int64_t count = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (!GetHandleInformation(handle, &flags)) continue;
    ++count;
    ++byType[TypeOf(handle)];
  }
  for (const auto& entry : byType)
    *kinds += (kinds->empty() ? "" : ",") + entry.first + ":" + std::to_string(entry.second);
  return count;
}

int64_t PrivateKb() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(),
                               reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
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
  Resources figures{};
  figures.handles = Handles(&figures.kinds);
  figures.memoryKb = PrivateKb();
  figures.atoms = GlobalAtoms();
  figures.driverAtom = GlobalFindAtomA(driverName) != 0;
  return figures;
}

}  // namespace soak
