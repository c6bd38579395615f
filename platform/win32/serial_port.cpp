// Only Win32 specific code: serial ports through the communications API, opened without
// sharing and used synchronously.
#include <windows.h>

#include "platform/system_services.h"

namespace platform {
namespace {

// HandleOf / PortOf: the handle value and the port as the seam carries it.
HANDLE HandleOf(PortHandle port) { return reinterpret_cast<HANDLE>(port); }
PortHandle PortOf(HANDLE handle) { return reinterpret_cast<PortHandle>(handle); }

class Win32SerialPort final : public SerialPort {
 public:
  PortHandle Open(const char* devicePath) override {
    HANDLE handle = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? kInvalidPort : PortOf(handle);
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

  void Purge(PortHandle port, uint32_t flags) override { PurgeComm(HandleOf(port), flags); }

  void SetTimeouts(PortHandle port, const CommTimeouts& value) override {
    COMMTIMEOUTS timeouts{value.readIntervalTimeout, value.readTotalTimeoutMultiplier,
                          value.readTotalTimeoutConstant, value.writeTotalTimeoutMultiplier,
                          value.writeTotalTimeoutConstant};
    SetCommTimeouts(HandleOf(port), &timeouts);
  }

  // QueuedInput: cbInQue of ClearCommError; a failed call leaves the zeroed count.
  uint32_t QueuedInput(PortHandle port) override {
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(HandleOf(port), &errors, &status);
    return status.cbInQue;
  }

  bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override {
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

  bool Close(PortHandle port) override { return CloseHandle(HandleOf(port)) != FALSE; }

  void WaitForInput(PortHandle, uint32_t milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

SerialPort& SystemSerialPort() {
  static Win32SerialPort port;
  return port;
}

}  // namespace platform
