// The serial port: OpenPort, OpenComm and ClosePort on the driver object's one line, through
// the platform's serial port and clock services.
#include "serial/port.h"

#include <cstdio>
#include <cstring>

#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "log/log_channel.h"
#include "platform/platform.h"
#include "serial/exchange.h"

namespace {

// kReopenPauseMs: the pause between closing an open port and opening the next.
constexpr uint32_t kReopenPauseMs = 100;
// kQueueSize: the input and output queue sizes asked of the port: a read's chunk.
constexpr uint32_t kQueueSize = kChunkSize;
// kEventMask: EV_RXFLAG | EV_BREAK; set for the port, never waited for.
constexpr uint32_t kEventMask = 0x42;
// kPurgeAll: PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR.
constexpr uint32_t kPurgeAll = 0x0F;
// kTwoStopBits / kOneStopBit: the stop bit coding of the line settings.
constexpr uint8_t kTwoStopBits = 2;
constexpr uint8_t kOneStopBit = 0;
// kSlowLineBaud: up to this rate a written byte may take 50 ms, above it 10 ms.
constexpr uint32_t kSlowLineBaud = 9600;
// kDevicePathSize: room for "\\.\COM" and any int number with its terminating zero.
constexpr size_t kDevicePathSize = 32;

// LineFrom: the four line members the settings record selects.
platform::LineSettings LineFrom(const PortSettings& settings) {
  platform::LineSettings line{};
  line.baudRate = settings.baudRate;
  line.byteSize = settings.dataBits;
  line.parity = settings.parity;
  line.stopBits = settings.stopBits == 2 ? kTwoStopBits : kOneStopBit;
  return line;
}

// TimeoutsFor: reads return at once with what has arrived; writes get a time per byte.
platform::CommTimeouts TimeoutsFor(uint32_t baudRate) {
  platform::CommTimeouts timeouts{};
  timeouts.readIntervalTimeout = 0xFFFFFFFFu;
  timeouts.readTotalTimeoutMultiplier = 0;
  timeouts.readTotalTimeoutConstant = 0;
  timeouts.writeTotalTimeoutMultiplier = baudRate <= kSlowLineBaud ? 50 : 10;
  timeouts.writeTotalTimeoutConstant = 0;
  return timeouts;
}

// Configure: queues, line settings, events, purge and time-outs of a freshly opened port;
// false when the device refuses the line settings.
bool Configure(platform::SerialPort& serial, platform::PortHandle port,
               const PortSettings& settings) {
  serial.SetupQueues(port, kQueueSize, kQueueSize);
  if (!serial.ApplyLineSettings(port, LineFrom(settings))) return false;
  serial.SetEventMask(port, kEventMask);
  serial.Purge(port, kPurgeAll);
  serial.SetTimeouts(port, TimeoutsFor(settings.baudRate));
  return true;
}

}  // namespace

int32_t OpenPort(DriverState& state, const PortSettings* settings) {
  if (settings == nullptr) {
    state.m_nLastError = ERR_BAD_ARGUMENT;
    return 0;
  }
  std::memcpy(&state.m_PortSettings, settings, sizeof state.m_PortSettings);
  return OpenComm(state, state.m_PortSettings);
}

int32_t OpenComm(DriverState& state, const PortSettings& settings) {
  platform::Services& system = platform::Current();
  if (state.m_hComPort != platform::kInvalidPort) {
    ClosePort(state);
    system.clock->Sleep(kReopenPauseMs);
  }
  state.m_nRecvTimeout = settings.timeout;
  const int portNumber = settings.port + 1;
  char path[kDevicePathSize];
  std::snprintf(path, sizeof path, "\\\\.\\COM%d", portNumber);
  const platform::PortHandle port = system.serial->Open(path);
  if (port == platform::kInvalidPort) {
    LogMessage("%s打开 COM%d 失败.", kDriverName, portNumber);
    state.m_nLastError = ERR_OPEN_PORT;
    return 0;
  }
  if (!Configure(*system.serial, port, settings)) {
    system.serial->Close(port);
    LogMessage("%s SetCommDcb %s 失败.", kDriverName, path);
    state.m_nLastError = ERR_OPEN_PORT;
    return 0;
  }
  state.m_hComPort = port;
  LogMessage("%s打开 COM%d 成功(0X%08X).", kDriverName, portNumber, static_cast<unsigned>(port));
  return 1;
}

int32_t ClosePort(DriverState& state) {
  if (state.m_hComPort == platform::kInvalidPort) return 1;
  const bool closed = platform::Current().serial->Close(state.m_hComPort);
  state.m_hComPort = platform::kInvalidPort;
  return closed ? 1 : 0;
}
