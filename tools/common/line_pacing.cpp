// Keeping the silence between frames on a serial line.
#include "tools/common/line_pacing.h"

#include <thread>

namespace {

constexpr uint32_t kFixedSilenceAbove = 19200;  // baud
constexpr auto kFixedSilence = std::chrono::microseconds(1750);
constexpr long long kHalfCharacters = 7;  // 3.5 characters, in half characters

}  // namespace

ToolClock::duration FrameSilence(const LineOptions& line) {
  if (line.baud > kFixedSilenceAbove) return kFixedSilence;
  const long long bits = 1 + line.dataBits + (line.parity != 0 ? 1 : 0) + line.stopBits;
  // A baud of 0 counts as 1, which keeps the division below defined.
  const long long baud = line.baud > 0 ? line.baud : 1;
  const long long halfBitsMicros = kHalfCharacters * bits * 1000000;  // over 2 * baud
  // Rounding up keeps the wait from falling short: 9600 baud with 8 data bits, no parity and 1
  // stop bit makes 10 bits, and 70000000 / 19200 = 3645.8 gives 3646 microseconds.
  return std::chrono::microseconds((halfBitsMicros + 2 * baud - 1) / (2 * baud));
}

ToolClock::duration LinePacer::Remaining(ToolClock::time_point now) const {
  // Before the first Ended call ended_ holds no real time, so any_ is tested first.
  if (!any_ || now >= ended_ + silence_) return ToolClock::duration::zero();
  return ended_ + silence_ - now;
}

void LinePacer::AwaitSilence() const {
  const ToolClock::duration left = Remaining(ToolClock::now());
  if (left > ToolClock::duration::zero()) std::this_thread::sleep_for(left);
}
