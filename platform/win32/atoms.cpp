// Only Win32 specific code: the system's global atom table.
#include <windows.h>

#include "platform/system_services.h"

namespace platform {
namespace {

class GlobalAtoms final : public Atoms {
 public:
  uint16_t Add(const char* text) override { return text == nullptr ? 0 : GlobalAddAtomA(text); }
  void Delete(uint16_t atom) override { GlobalDeleteAtom(atom); }
};

}  // namespace

Atoms& SystemAtoms() {
  static GlobalAtoms atoms;
  return atoms;
}

}  // namespace platform
