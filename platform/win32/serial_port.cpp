// Only Win32 specific code: serial ports through the communications API, opened without
// sharing and used synchronously. The wait for input is a read of the bytes the caller still
// expects, which returns when input arrives; what it took waits in the port's read-ahead until
// the next Read.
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

// ElapsedMs: milliseconds since a performance counter reading (the tick counter is too coarse
// to tell 5 ms from nothing).
uint32_t ElapsedMs(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint32_t>((now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
}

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

  // QueuedInput: the bytes a wait took, when there are any (what came since is counted once
  // they are read); else cbInQue of ClearCommError (a failed call leaves the zeroed count).
  uint32_t QueuedInput(PortHandle port) override {
    PortState* state = StateOf(port);
    if (state != nullptr && state->aheadCount > 0) return state->aheadCount;
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(HandleOf(port), &errors, &status);
    return status.cbInQue;
  }

  // Read: the bytes a wait took, when there are any, else what the port has. Once a wait has
  // put its read time-outs on the port, a read of an empty queue would wait as the wait does;
  // the driver reads only what QueuedInput reported, which is there at once.
  bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override {
    PortState* state = StateOf(port);
    if (state != nullptr && state->aheadCount > 0 && count > 0) {
      const uint32_t n = count < state->aheadCount ? count : state->aheadCount;
      std::memcpy(buffer, state->ahead + state->aheadStart, n);
      state->aheadStart += n;
      state->aheadCount -= n;
      *got = n;
      return true;
    }
    DWORD read = 0;
    const BOOL ok = ReadFile(HandleOf(port), buffer, count, &read, nullptr);
    *got = ok ? read : 0;
    return ok != FALSE;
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

  void WaitForInput(PortHandle port, uint32_t milliseconds, uint32_t expected) override;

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
  static bool WaitingTimeoutsOn(PortHandle port, PortState& state, uint32_t milliseconds) {
    COMMTIMEOUTS timeouts = WaitingTimeouts(state.own, milliseconds, CharacterMs(state.line));
    if (SameReadTimeouts(state.waitingTimeouts, timeouts)) return true;  // never zero
    state.waitingTimeouts = COMMTIMEOUTS{};
    if (!SetCommTimeouts(HandleOf(port), &timeouts)) return false;
    state.waitingTimeouts = timeouts;
    return true;
  }

  CRITICAL_SECTION lock_;
  std::map<HANDLE, PortState> states_;  // per open handle, made by Open
};

// WaitForInput: a ReadFile of one byte under the waiting time-outs, which returns with the
// first byte or after the milliseconds; then, when more is expected, a ReadFile of the rest,
// which returns once it is all there or the line pauses. A reply thus costs two reads on
// Windows and under Wine alike, where a read a byte would cost one per byte. (A lone byte
// followed by silence keeps the second read for its total time-out, about a reply's time.)
// The time-outs stay on the port for the next waits: setting them and the port's own back
// around every wait would cost two more calls per wait. A port that refuses them, or a read
// that fails or comes back early with nothing, gets the rest of the time slept, so that the
// caller never spins.
void Win32SerialPort::WaitForInput(PortHandle port, uint32_t milliseconds, uint32_t expected) {
  PortState* state = StateOf(port);
  if (state != nullptr && state->aheadCount > 0) return;
  if (milliseconds == 0) return;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (state != nullptr && WaitingTimeoutsOn(port, *state, milliseconds)) {
    DWORD first = 0;
    if (!ReadFile(HandleOf(port), state->ahead, 1, &first, nullptr) || first != 1) first = 0;
    state->aheadStart = 0;
    state->aheadCount = first;
    if (first == 1) {
      if (expected > 1) {
        const DWORD rest = (expected < kReadAhead ? expected : kReadAhead) - 1;
        DWORD more = 0;
        if (ReadFile(HandleOf(port), state->ahead + 1, rest, &more, nullptr) && more <= rest)
          state->aheadCount += more;
      }
      return;
    }
  }
  const uint32_t spent = ElapsedMs(start);
  if (spent < milliseconds) ::Sleep(milliseconds - spent);
}

}  // namespace

SerialPort& SystemSerialPort() {
  static Win32SerialPort port;
  return port;
}

}  // namespace platform
