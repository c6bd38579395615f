// Only generic POSIX code: the registry. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubRegistry final : public Registry {
 public:
  bool ClassesValueExists(const char*) override { return false; }
  bool SetClassesValue(const char*, const char*) override { return false; }
  bool ReadMachineValue(const char*, const char*, char*, uint32_t) override { return false; }
};
}  // namespace
Registry& SystemRegistry() { static StubRegistry registry; return registry; }
}  // namespace platform
