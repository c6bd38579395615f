// Only Win32 specific code: global atoms. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubAtoms final : public Atoms {
 public:
  uint16_t Add(const char*) override { return 0; }
  void Delete(uint16_t) override {}
};
}  // namespace
Atoms& SystemAtoms() { static StubAtoms atoms; return atoms; }
}  // namespace platform
