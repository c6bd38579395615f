// Only generic POSIX code: the tools' monotonic clock over the standard library's steady clock.
#include "tools/common/tool_clock.h"

ToolClock::time_point ToolClock::now() {
  return time_point(
      std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
}
