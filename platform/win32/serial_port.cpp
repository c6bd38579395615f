// Only Win32 specific code: serial ports through the communications API, opened without
// sharing and used synchronously. The wait for input is a read of the bytes the caller still
// expects, which returns when input arrives; what it took waits in the port's read-ahead, with
// the time its last byte arrived, until the next Read.
#include <windows.h>

#include <cstring>
#include <map>

#include "platform/system_services.h"

namespace platform {
namespace {

// HandleOf / PortOf: the handle value and the port as the seam carries it.
HANDLE HandleOf(PortHandle port) { return reinterpret_cast<HANDLE>(port); }
PortHandle PortOf(HANDLE handle) { return reinterpret_cast<PortHandle>(handle); }

// kPurgeRxClear: the PurgeComm flag that empties the input queue, and with it the read-ahead.
constexpr uint32_t kPurgeRxClear = 0x8;

// ToSystem: the seam's time-outs as the system's record.
COMMTIMEOUTS ToSystem(const CommTimeouts& value) {
  return COMMTIMEOUTS{value.readIntervalTimeout, value.readTotalTimeoutMultiplier,
                      value.readTotalTimeoutConstant, value.writeTotalTimeoutMultiplier,
                      value.writeTotalTimeoutConstant};
}

// CharacterMs: the whole milliseconds one character takes on the line (start bit, data bits,
// parity bit, stop bits), at least 1.
uint32_t CharacterMs(const LineSettings& line) {
  if (line.baudRate == 0) return 1;
  const uint32_t bits =
      1 + line.byteSize + (line.parity != 0 ? 1 : 0) + (line.stopBits != 0 ? 2 : 1);
  const uint32_t ms = (bits * 1000 + line.baudRate - 1) / line.baudRate;
  return ms == 0 ? 1 : ms;
}

// WaitingTimeouts: the port's own time-outs with the read time-outs of a wait of milliseconds
// on a line whose character takes characterMs. A read of one byte then ends with that byte or
// after the milliseconds (the constant and one character's multiplier). A read of the rest of
// a reply has a character's time for each byte it asks for, and ends once it is full, or when
// the line pauses for the milliseconds (two characters at least) after a byte. The write
// time-outs stay as they are.
COMMTIMEOUTS WaitingTimeouts(const CommTimeouts& own, uint32_t milliseconds, uint32_t characterMs) {
  COMMTIMEOUTS timeouts = ToSystem(own);
  timeouts.ReadIntervalTimeout = milliseconds > 2 * characterMs ? milliseconds : 2 * characterMs;
  timeouts.ReadTotalTimeoutMultiplier = characterMs;
  timeouts.ReadTotalTimeoutConstant = milliseconds > characterMs ? milliseconds - characterMs : 1;
  return timeouts;
}

// SameReadTimeouts: the read members agree.
bool SameReadTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
  return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
         a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
         a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant;
}

// Now: the performance counter (the tick counter is too coarse to tell 5 ms from nothing).
LARGE_INTEGER Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now;
}

// ElapsedMs: whole milliseconds since a performance counter reading.
uint32_t ElapsedMs(const LARGE_INTEGER& start) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint32_t>((Now().QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
}

// Before: ms milliseconds before a performance counter reading, but not before notBefore.
LARGE_INTEGER Before(LARGE_INTEGER when, uint32_t ms, LARGE_INTEGER notBefore) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  when.QuadPart -= static_cast<LONGLONG>(ms) * frequency.QuadPart / 1000;
  return when.QuadPart < notBefore.QuadPart ? notBefore : when;
}

// kWaitStepMs: the wait that sizes the read time-outs; the exchange waits in steps of 5 ms.
constexpr uint32_t kWaitStepMs = 5;

// kReadAhead: the most one wait takes; a reply of the meter is far shorter, and a longer one
// is taken by the waits and reads that follow.
constexpr uint32_t kReadAhead = 256;

// PortState: what the port keeps per open handle, with the read-ahead of the bytes a wait took.
struct PortState {
  CommTimeouts own{};                // the time-outs SetTimeouts last gave the port
  LineSettings line{9600, 8, 0, 0};  // the settings ApplyLineSettings last put on the port
  COMMTIMEOUTS waitingTimeouts{};    // a wait's time-outs on the port; zero while its own are
  uint32_t aheadStart = 0;           // the first byte of the read-ahead no Read has delivered yet
  uint32_t aheadCount = 0;           // bytes the waits took that no Read has delivered yet
  LARGE_INTEGER aheadArrival{};      // when the read-ahead's last byte arrived
  LARGE_INTEGER deliveredArrival{};  // when the last byte the latest Read delivered arrived
  bool deliveredAhead = false;       // the latest Read's last byte came from the read-ahead
  uint8_t ahead[kReadAhead];
};

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort() { InitializeCriticalSection(&lock_); }
  ~Win32SerialPort() override { DeleteCriticalSection(&lock_); }

  PortHandle Open(const char* devicePath) override {
    HANDLE handle = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return kInvalidPort;
    EnterCriticalSection(&lock_);
    states_[handle] = PortState();
    LeaveCriticalSection(&lock_);
    return PortOf(handle);
  }

  void SetupQueues(PortHandle port, uint32_t inQueue, uint32_t outQueue) override {
    SetupComm(HandleOf(port), inQueue, outQueue);
  }

  // ApplyLineSettings: every member but the four keeps what GetCommState reported.
  bool ApplyLineSettings(PortHandle port, const LineSettings& line) override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(HandleOf(port), &dcb);
    dcb.BaudRate = line.baudRate;
    dcb.ByteSize = line.byteSize;
    dcb.Parity = line.parity;
    dcb.StopBits = line.stopBits;
    if (!SetCommState(HandleOf(port), &dcb)) return false;
    PortState* state = StateOf(port);
    if (state != nullptr) state->line = line;  // the next wait sizes its time-outs by it
    return true;
  }

  void SetEventMask(PortHandle port, uint32_t mask) override { SetCommMask(HandleOf(port), mask); }

  void Purge(PortHandle port, uint32_t flags) override {
    PurgeComm(HandleOf(port), flags);
    PortState* state = StateOf(port);
    if (state != nullptr && (flags & kPurgeRxClear) != 0) state->aheadCount = 0;
  }

  // SetTimeouts: the port's own time-outs, which the waits then leave alone but for the reads.
  void SetTimeouts(PortHandle port, const CommTimeouts& value) override {
    PortState* state = StateOf(port);
    if (state != nullptr) {
      state->own = value;
      state->waitingTimeouts = COMMTIMEOUTS{};
    }
    COMMTIMEOUTS timeouts = ToSystem(value);
    SetCommTimeouts(HandleOf(port), &timeouts);
  }

  // QueuedInput: the bytes a wait took ahead plus cbInQue of ClearCommError (a failed call
  // leaves the zeroed count), so that a chunk is taken whole and a drain empties both.
  uint32_t QueuedInput(PortHandle port) override {
    PortState* state = StateOf(port);
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(HandleOf(port), &errors, &status);
    return (state != nullptr ? state->aheadCount : 0) + status.cbInQue;
  }

  // Read: the bytes a wait took first, then what the port has. Once a wait has put its read
  // time-outs on the port, a read of an empty queue would wait as the wait does; the driver
  // reads only what QueuedInput reported, which is there at once.
  bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override {
    *got = 0;
    PortState* state = StateOf(port);
    if (state != nullptr && state->aheadCount > 0 && count > 0) {
      const uint32_t n = count < state->aheadCount ? count : state->aheadCount;
      std::memcpy(buffer, state->ahead + state->aheadStart, n);
      state->aheadStart += n;
      state->aheadCount -= n;
      state->deliveredArrival = state->aheadArrival;
      state->deliveredAhead = true;
      *got = n;
      if (n == count) return true;
    }
    DWORD read = 0;
    const BOOL ok = ReadFile(HandleOf(port), buffer + *got, count - *got, &read, nullptr);
    if (ok && read > 0 && state != nullptr) state->deliveredAhead = false;
    *got += ok ? read : 0;
    return ok != FALSE || *got > 0;
  }

  // InputAge: for bytes of the read-ahead, the time since the wait saw its last byte arrive;
  // bytes read from the port's queue came since the last wait, just now.
  uint32_t InputAge(PortHandle port) override {
    PortState* state = StateOf(port);
    if (state == nullptr || !state->deliveredAhead) return 0;
    return ElapsedMs(state->deliveredArrival);
  }

  bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t* written) override {
    DWORD done = 0;
    const BOOL ok = WriteFile(HandleOf(port), buffer, count, &done, nullptr);
    *written = ok ? done : 0;
    return ok != FALSE;
  }

  bool Close(PortHandle port) override {
    EnterCriticalSection(&lock_);
    states_.erase(HandleOf(port));
    LeaveCriticalSection(&lock_);
    return CloseHandle(HandleOf(port)) != FALSE;
  }

  void WaitForInput(PortHandle port, const InputWait& wait) override;

 private:
  PortState* StateOf(PortHandle port) {
    EnterCriticalSection(&lock_);
    const auto found = states_.find(HandleOf(port));
    PortState* state = found == states_.end() ? nullptr : &found->second;
    LeaveCriticalSection(&lock_);
    return state;
  }

  // WaitingTimeoutsOn: puts the wait's read time-outs on the port unless they are there
  // already; false when the port refuses them.
  static bool WaitingTimeoutsOn(PortHandle port, PortState& state) {
    COMMTIMEOUTS timeouts = WaitingTimeouts(state.own, kWaitStepMs, CharacterMs(state.line));
    if (SameReadTimeouts(state.waitingTimeouts, timeouts)) return true;  // never zero
    state.waitingTimeouts = COMMTIMEOUTS{};
    if (!SetCommTimeouts(HandleOf(port), &timeouts)) return false;
    state.waitingTimeouts = timeouts;
    return true;
  }

  static void TakeAhead(PortHandle port, PortState& state, const InputWait& wait);

  CRITICAL_SECTION lock_;
  std::map<HANDLE, PortState> states_;  // per open handle, made by Open
};

// RestAsked: the bytes the read after the first one asks for: the rest of what is expected,
// within the read-ahead, and no more than the read's total time-out lets it hold the first
// byte within holdMs (a character's time a byte, plus the constant).
DWORD RestAsked(const COMMTIMEOUTS& timeouts, uint32_t expected, uint32_t holdMs) {
  DWORD rest = (expected < kReadAhead ? (expected > 1 ? expected : 1) : kReadAhead) - 1;
  const uint32_t perByte = timeouts.ReadTotalTimeoutMultiplier;
  if (holdMs < timeouts.ReadTotalTimeoutConstant + perByte) return 0;
  const uint32_t fits = (holdMs - timeouts.ReadTotalTimeoutConstant) / perByte;
  return rest < fits ? rest : fits;
}

// WaitForInput: a ReadFile of one byte under the waiting time-outs, which returns with the
// first byte or after the 5 ms step; then, when more is expected, a ReadFile of the rest,
// which returns once it is all there, the line pauses, or its total time-out (kept within the
// hold) passes. A reply thus costs two reads on Windows and under Wine alike, where a read a
// byte would cost one per byte. The read-ahead notes when its last byte arrived: at the read's
// return, or, when the line paused, the interval time-out before. A wait shorter than the
// first read's own time-out (the last milliseconds before the caller's deadline) is slept,
// so that no read holds a byte past it. The time-outs stay on the port for the next waits:
// setting them and the port's own back around every wait would cost two more calls per wait.
// A port that refuses them, or a read that fails or comes back early with nothing, gets the
// rest of the time slept, so that the caller never spins.
void Win32SerialPort::WaitForInput(PortHandle port, const InputWait& wait) {
  PortState* state = StateOf(port);
  if (state != nullptr && state->aheadCount > 0) return;
  const uint32_t step = wait.milliseconds < kWaitStepMs ? wait.milliseconds : kWaitStepMs;
  if (step == 0) return;
  const LARGE_INTEGER start = Now();
  if (state != nullptr && WaitingTimeoutsOn(port, *state)) {
    const COMMTIMEOUTS& timeouts = state->waitingTimeouts;
    const uint32_t firstTotal =
        timeouts.ReadTotalTimeoutMultiplier + timeouts.ReadTotalTimeoutConstant;
    if (wait.milliseconds >= firstTotal) {
      TakeAhead(port, *state, wait);
      if (state->aheadCount > 0) return;
    }
  }
  const uint32_t spent = ElapsedMs(start);
  if (spent < step) ::Sleep(step - spent);
}

// TakeAhead: the two reads of a wait into the read-ahead.
void Win32SerialPort::TakeAhead(PortHandle port, PortState& state, const InputWait& wait) {
  DWORD first = 0;
  if (!ReadFile(HandleOf(port), state.ahead, 1, &first, nullptr) || first != 1) first = 0;
  state.aheadStart = 0;
  state.aheadCount = first;
  state.aheadArrival = Now();
  if (first != 1) return;
  const COMMTIMEOUTS& timeouts = state.waitingTimeouts;
  const DWORD rest = RestAsked(timeouts, wait.expected, wait.holdMs);
  if (rest == 0) return;
  DWORD more = 0;
  const LARGE_INTEGER restStart = Now();
  if (!ReadFile(HandleOf(port), state.ahead + 1, rest, &more, nullptr) || more > rest) return;
  state.aheadCount += more;
  if (more == 0) return;
  state.aheadArrival = Now();
  const uint32_t total =
      timeouts.ReadTotalTimeoutMultiplier * rest + timeouts.ReadTotalTimeoutConstant;
  // Short of the count before the total time-out: the line paused for the interval time-out
  // after the last byte, which thus arrived that long ago (though not before the read began).
  if (more < rest && ElapsedMs(restStart) < total)
    state.aheadArrival = Before(state.aheadArrival, timeouts.ReadIntervalTimeout, restStart);
}

}  // namespace

SerialPort& SystemSerialPort() {
  static Win32SerialPort port;
  return port;
}

}  // namespace platform
