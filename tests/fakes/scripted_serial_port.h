// ScriptedSerialPort: a serial port whose input arrives on a FakeClock's schedule. A test
// scripts arrivals ("these bytes reach the input queue 30 ms from now"), or answers each
// written frame through onWrite, and reads back every call the code under test made. Waiting
// for input advances the fake clock, to the next arrival when that comes first, so exchanges
// with time-outs run without real sleeping. A holding port waits as the Win32 port does: after
// the first byte it goes on while bytes keep coming, and hands them over late, saying when the
// last of them arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "tests/fakes/fake_platform.h"

namespace fakes {

using Bytes = std::vector<uint8_t>;

class ScriptedSerialPort final : public platform::SerialPort {
 public:
  explicit ScriptedSerialPort(FakeClock& clock) : clock_(clock) {}

  // Arrive: bytes that reach the input queue delayMs after the clock's current time.
  void Arrive(uint32_t delayMs, const Bytes& bytes);
  // Pending: bytes scripted or queued that the code has not read yet.
  size_t Pending() const;

  // onWrite: called after every successful write with the bytes written.
  std::function<void(const Bytes&)> onWrite;

  // Failure switches.
  bool failOpen = false;   // Open answers kInvalidPort
  bool exclusive = false;  // Open answers kInvalidPort while a handle is open (no sharing)
  bool failApply = false;  // ApplyLineSettings answers false
  bool failWrite = false;  // Write answers false
  size_t failWriteAfter = SIZE_MAX;      // Write answers false once this many writes went out
  bool failRead = false;                 // Read answers false (input stays queued)
  size_t failReadAfterBytes = SIZE_MAX;  // Read answers false once this many bytes were read
  uint32_t emptyReads = 0;               // this many Reads answer true with nothing read
  bool holding = false;                  // waits take the rest of a reply, as on Win32
  uint32_t holdGapMs = 5;                // a holding wait ends once the line pauses this long
  bool failClose = false;                // Close answers false (the handle is gone all the same)
  uint32_t writeLimit = UINT32_MAX;      // most bytes one Write accepts (a write time-out)

  // What the code did.
  std::vector<std::string> calls;     // one line per call, e.g. "Open \\.\COM1", "Purge 15"
  std::vector<Bytes> writes;          // every frame written
  platform::LineSettings line{};      // the last line settings applied
  platform::CommTimeouts timeouts{};  // the last time-outs set
  int openCount = 0;                  // handles open now
  uint32_t waits = 0;                 // calls of WaitForInput
  std::vector<uint32_t> expected;     // the count each wait was told to expect
  std::vector<platform::InputWait> waitsTold;  // what each wait was told
  uint32_t reads = 0;                          // calls of Read

  // SerialPort
  platform::PortHandle Open(const char* devicePath) override;
  void SetupQueues(platform::PortHandle port, uint32_t inQueue, uint32_t outQueue) override;
  bool ApplyLineSettings(platform::PortHandle port, const platform::LineSettings& line) override;
  void SetEventMask(platform::PortHandle port, uint32_t mask) override;
  void Purge(platform::PortHandle port, uint32_t flags) override;
  void SetTimeouts(platform::PortHandle port, const platform::CommTimeouts& timeouts) override;
  uint32_t QueuedInput(platform::PortHandle port) override;
  bool Read(platform::PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override;
  bool Write(platform::PortHandle port, const uint8_t* buffer, uint32_t count,
             uint32_t* written) override;
  bool Close(platform::PortHandle port) override;
  void WaitForInput(platform::PortHandle port, const platform::InputWait& wait) override;
  uint32_t InputAge(platform::PortHandle port) override;

 private:
  struct Arrival {
    uint32_t at;  // clock time of arrival
    Bytes bytes;
  };
  bool IsOpen(platform::PortHandle port) const;
  void Deliver();                                  // moves arrivals that are due into the queue
  void HoldRest(const platform::InputWait& wait);  // a holding wait after the first byte

  FakeClock& clock_;
  std::deque<Arrival> scripted_;   // in order of arrival time
  Bytes queue_;                    // arrived, not yet read
  std::vector<uint32_t> queueAt_;  // when each byte of queue_ arrived
  uint32_t deliveredAt_ = 0;       // when the last byte the latest Read delivered arrived
  size_t bytesRead_ = 0;           // bytes all Reads delivered
  std::vector<platform::PortHandle> open_;
  platform::PortHandle next_ = 3;
};

}  // namespace fakes
