// The silence between frames: 3.5 character times of the line's own settings up to 19200 baud
// and 1.75 ms above; the pacer waits out what is left of it after an exchange, and nothing
// before the first.
#include "tools/common/line_pacing.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;

TEST(LinePacingTest, TheSilenceIsThreeAndAHalfCharacters) {
  // clang-format off
  const struct {
    uint32_t baud;
    uint8_t dataBits;
    uint8_t parity;
    int16_t stopBits;
    long long micros;
  } kCases[] = {
      {9600, 8, 0, 1, 3646},  // 10 bits a character: 3.5 * 10 / 9600 s, rounded up
      {9600, 8, 2, 1, 4011},  // with a parity bit, 11
      {9600, 8, 0, 2, 4011},  // with two stop bits, 11
      {1200, 7, 1, 2, 32084},  // 11 bits at 1200 baud
      {19200, 8, 0, 1, 1823},  // the last speed that counts characters
      {38400, 8, 0, 1, 1750},  // above 19200: fixed
      {115200, 8, 2, 1, 1750},
  };
  // clang-format on
  for (const auto& c : kCases) {
    LineOptions line;
    line.baud = c.baud;
    line.dataBits = c.dataBits;
    line.parity = c.parity;
    line.stopBits = c.stopBits;
    EXPECT_EQ(FrameSilence(line), microseconds(c.micros)) << c.baud << " baud";
  }
}

TEST(LinePacingTest, ThePacerWaitsOutWhatIsLeft) {
  LineOptions line;  // 9600 8N1: 3646 us
  LinePacer pacer(line);
  const ToolClock::time_point ended{std::chrono::seconds(100)};
  EXPECT_EQ(pacer.Remaining(ended), ToolClock::duration::zero());  // no exchange yet
  pacer.Ended(ended);
  // clang-format off
  const struct {
    long long after;
    long long left;
  } kCases[] = {
      {0, 3646},
      {1000, 2646},
      {3645, 1},
      {3646, 0},
      {50000, 0},
  };
  // clang-format on
  for (const auto& c : kCases)
    EXPECT_EQ(pacer.Remaining(ended + microseconds(c.after)), microseconds(c.left)) << c.after;
}

}  // namespace
