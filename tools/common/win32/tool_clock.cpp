// Only Win32 specific code: the tools' monotonic clock over the performance counter (Windows
// 2000 and later); a system without one counts the tick counter's milliseconds.
#include <windows.h>

#include "tools/common/tool_clock.h"

ToolClock::time_point ToolClock::now() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    return QueryPerformanceFrequency(&value) ? value.QuadPart : 0;
  }();
  LARGE_INTEGER counts;
  if (frequency <= 0 || !QueryPerformanceCounter(&counts)) {
    return time_point(std::chrono::milliseconds(GetTickCount()));
  }
  return time_point(duration(CountsToNanoseconds(counts.QuadPart, frequency)));
}
