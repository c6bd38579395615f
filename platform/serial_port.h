// Serial port service: the handful of port operations the serial link needs, in the terms of
// the Win32 communications API (device path "\\.\COMn", queue sizes, line settings, purge and
// time-outs). The POSIX implementation maps them onto termios.
#pragma once

#include <cstdint>

namespace platform {

// PortHandle: an open port; the Win32 handle value, or a file descriptor on POSIX.
using PortHandle = intptr_t;
// kInvalidPort: no port open (all bits set, like INVALID_HANDLE_VALUE).
constexpr PortHandle kInvalidPort = -1;

// LineSettings: the four line parameters the driver sets; the port keeps all others.
struct LineSettings {
  uint32_t baudRate;
  uint8_t byteSize;  // data bits, 5 to 8
  uint8_t parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits;  // 0 one stop bit, 2 two stop bits (the Win32 coding)
};

// CommTimeouts: the five time-outs of a Win32 port, in milliseconds.
struct CommTimeouts {
  uint32_t readIntervalTimeout;
  uint32_t readTotalTimeoutMultiplier;
  uint32_t readTotalTimeoutConstant;
  uint32_t writeTotalTimeoutMultiplier;
  uint32_t writeTotalTimeoutConstant;
};

// InputWait: what a wait for input is told by the exchange that waits.
struct InputWait {
  uint32_t milliseconds;  // the most the wait may last: the time left to the caller's deadline
  uint32_t expected;      // the bytes still expected (0 counts as 1)
  uint32_t holdMs;        // the longest a wait may hold a byte it took before it returns
};

// SerialPort: the port operations. Handles come from Open and go back through Close.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Open: opens "\\.\COMn" for reading and writing without sharing; kInvalidPort on failure.
  virtual PortHandle Open(const char* devicePath) = 0;
  // SetupQueues: sizes of the input and output queues (SetupComm); result not reported.
  virtual void SetupQueues(PortHandle port, uint32_t inQueue, uint32_t outQueue) = 0;
  // ApplyLineSettings: reads the current settings, replaces the four members, applies them;
  // false when the device refuses them (SetCommState fails).
  virtual bool ApplyLineSettings(PortHandle port, const LineSettings& line) = 0;
  // SetEventMask: the events to watch (SetCommMask); result not reported.
  virtual void SetEventMask(PortHandle port, uint32_t mask) = 0;
  // Purge: abandons pending work and empties queues (PurgeComm flags); result not reported.
  virtual void Purge(PortHandle port, uint32_t flags) = 0;
  // SetTimeouts: read and write time-outs (SetCommTimeouts); result not reported.
  virtual void SetTimeouts(PortHandle port, const CommTimeouts& timeouts) = 0;
  // QueuedInput: every byte that has arrived and is unread: those a wait took ahead plus those
  // the system's input queue holds (ClearCommError's cbInQue); 0 on any error.
  virtual uint32_t QueuedInput(PortHandle port) = 0;
  // Read: reads up to count of the bytes QueuedInput reported, without waiting; false when the
  // read fails. (After a wait, a Win32 read of an empty queue may take as long as that wait.)
  virtual bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) = 0;
  // Write: writes count bytes under the write time-out; false when the write fails.
  virtual bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t* written) = 0;
  // Close: closes the handle (CloseHandle); false when that fails.
  virtual bool Close(PortHandle port) = 0;
  // WaitForInput: returns once input has come, at once while input is unread, and at the
  // latest after wait.milliseconds; it may return with none after at most 5 ms. It may take
  // the rest of the reply (wait.expected bytes) first, holding no byte longer than
  // wait.holdMs; QueuedInput then counts what came, and InputAge says when. How each platform
  // waits, and why: the README's "How a reply is collected".
  virtual void WaitForInput(PortHandle port, const InputWait& wait) = 0;
  // InputAge: milliseconds since the last byte that the latest Read delivered reached the
  // port, as far as the port can tell; 0 when it arrived just now or the port cannot tell.
  virtual uint32_t InputAge(PortHandle port) = 0;
};

}  // namespace platform
