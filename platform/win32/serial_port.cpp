// Only Win32 specific code: serial ports through the communications API, opened without
// sharing and used synchronously. The wait for input is a read that returns with the first
// byte that arrives; that byte waits in the port's read-ahead until the next Read.
#include <windows.h>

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

// WaitingTimeouts: the port's own time-outs with the documented read time-outs under which one
// ReadFile returns as soon as a byte is there, or after milliseconds without one. The write
// time-outs stay as they are.
COMMTIMEOUTS WaitingTimeouts(const CommTimeouts& own, uint32_t milliseconds) {
  COMMTIMEOUTS timeouts = ToSystem(own);
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = milliseconds;
  return timeouts;
}

// ElapsedMs: milliseconds since a performance counter reading (the tick counter is too coarse
// to tell 5 ms from nothing).
uint32_t ElapsedMs(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint32_t>((now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
}

// PortState: what the port keeps per open handle, with the read-ahead of the byte a wait took.
struct PortState {
  CommTimeouts own{};            // the time-outs SetTimeouts last gave the port
  uint32_t waitingConstant = 0;  // the wait's total time-out now on the port; 0: its own are on
  bool holdsByte = false;        // the wait took a byte that no Read has delivered yet
  uint8_t byte = 0;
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
    return SetCommState(HandleOf(port), &dcb) != FALSE;
  }

  void SetEventMask(PortHandle port, uint32_t mask) override { SetCommMask(HandleOf(port), mask); }

  void Purge(PortHandle port, uint32_t flags) override {
    PurgeComm(HandleOf(port), flags);
    PortState* state = StateOf(port);
    if (state != nullptr && (flags & kPurgeRxClear) != 0) state->holdsByte = false;
  }

  // SetTimeouts: the port's own time-outs, which the waits then leave alone but for the reads.
  void SetTimeouts(PortHandle port, const CommTimeouts& value) override {
    PortState* state = StateOf(port);
    if (state != nullptr) {
      state->own = value;
      state->waitingConstant = 0;
    }
    COMMTIMEOUTS timeouts = ToSystem(value);
    SetCommTimeouts(HandleOf(port), &timeouts);
  }

  // QueuedInput: the byte a wait took, when there is one; else cbInQue of ClearCommError (a
  // failed call leaves the zeroed count).
  uint32_t QueuedInput(PortHandle port) override {
    PortState* state = StateOf(port);
    if (state != nullptr && state->holdsByte) return 1;
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(HandleOf(port), &errors, &status);
    return status.cbInQue;
  }

  // Read: the byte a wait took, when there is one, else what the port has. Once a wait has put
  // its read time-outs on the port, a read of an empty queue would wait as the wait does; the
  // driver reads only what QueuedInput reported, which is there at once.
  bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override {
    PortState* state = StateOf(port);
    if (state != nullptr && state->holdsByte && count > 0) {
      buffer[0] = state->byte;
      state->holdsByte = false;
      *got = 1;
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

  void WaitForInput(PortHandle port, uint32_t milliseconds) override;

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
    if (state.waitingConstant == milliseconds) return true;
    COMMTIMEOUTS timeouts = WaitingTimeouts(state.own, milliseconds);
    if (!SetCommTimeouts(HandleOf(port), &timeouts)) return false;
    state.waitingConstant = milliseconds;
    return true;
  }

  CRITICAL_SECTION lock_;
  std::map<HANDLE, PortState> states_;  // per open handle, made by Open
};

// WaitForInput: a ReadFile of one byte under the waiting time-outs, which then stay on the port
// for the next waits: setting them and the port's own back around every wait would cost two
// more calls per wait. One byte, because Wine ends a longer read under these time-outs only
// when it is full or timed out. A port that refuses them, or a read that fails or comes back
// early with nothing, gets the rest of the time slept, so that the caller never spins.
void Win32SerialPort::WaitForInput(PortHandle port, uint32_t milliseconds) {
  PortState* state = StateOf(port);
  if (state != nullptr && state->holdsByte) return;
  if (milliseconds == 0) return;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (state != nullptr && WaitingTimeoutsOn(port, *state, milliseconds)) {
    DWORD read = 0;
    state->holdsByte = ReadFile(HandleOf(port), &state->byte, 1, &read, nullptr) && read == 1;
    if (state->holdsByte) return;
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
