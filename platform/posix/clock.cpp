// Only generic POSIX code: the tick counter and sleeping. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubClock final : public Clock {
 public:
  uint32_t TickCount() override { return 0; }
  void Sleep(uint32_t) override {}
};
}  // namespace
Clock& SystemClock() { static StubClock clock; return clock; }
}  // namespace platform
