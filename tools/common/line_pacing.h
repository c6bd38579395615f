// The silence a serial line keeps between frames: Modbus RTU ends a frame with at least 3.5
// character times of silence (a fixed 1.75 ms above 19200 baud), so a host's next request must
// not start sooner after the reply before it. The driver times its own exchanges (the PT/CT
// ratio request after a poll keeps its wait); LinePacer keeps the silence between the polls a
// tool makes one after another ('kt58 read --watch', 'kt58 scan', the gateway's workers).
#pragma once

#include "tools/common/line_options.h"
#include "tools/common/tool_clock.h"

// FrameSilence: 3.5 character times of the line's settings (a start bit, the data bits, the
// parity bit if any and the stop bits), rounded up to the microsecond; 1.75 ms above 19200 baud.
ToolClock::duration FrameSilence(const LineOptions& line);

// LinePacer: remembers when the last exchange on the line ended and waits out the silence
// before the next one.
class LinePacer {
 public:
  explicit LinePacer(const LineOptions& line) : silence_(FrameSilence(line)) {}

  // Ended: an exchange ended at now.
  void Ended(ToolClock::time_point now) {
    ended_ = now;
    any_ = true;
  }
  void Ended() { Ended(ToolClock::now()); }

  // Remaining: how much of the silence is still due at now; zero before the first exchange.
  ToolClock::duration Remaining(ToolClock::time_point now) const;

  // AwaitSilence: sleeps for what Remaining says.
  void AwaitSilence() const;

 private:
  ToolClock::duration silence_;
  ToolClock::time_point ended_{};
  bool any_ = false;
};
