// Only Win32 specific code: the tick counter (GetTickCount) and sleeping (Sleep).
#include <windows.h>

#include "platform/system_services.h"

namespace platform {
namespace {

class Win32Clock final : public Clock {
 public:
  uint32_t TickCount() override { return GetTickCount(); }
  void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}

}  // namespace platform
