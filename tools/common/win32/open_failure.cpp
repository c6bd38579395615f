// Only Win32 specific code: open failures: the port opened again as the driver opens it,
// exclusively, to read the system's reason.
#include <windows.h>

#include <string>

#include "tools/common/open_failure.h"

const char kBusyReason[] = "busy: another program has the port";

std::string SystemErrorText(unsigned long error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "system error " + std::to_string(error) : message;
}

namespace {

// ReasonOfOpenPort: a port that opens: what the serial layer then refuses. A name mapped to a
// file, or (under Wine) to a path that does not exist, opens but is no serial port.
std::string ReasonOfOpenPort(HANDLE port) {
  if (GetFileType(port) == FILE_TYPE_DISK)
    return "the name opens a file on disk, not a serial port";
  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (!GetCommState(port, &settings)) {
    return "the name opens no serial port (GetCommState: " + SystemErrorText(GetLastError()) +
           "), as when it is mapped to a missing device";
  }
  return "the port refused the line settings (--baud, --data-bits, --parity, --stop-bits)";
}

}  // namespace

std::string OpenFailureReason(const std::string& name, int16_t portNumber) {
  const std::string device = "\\\\.\\COM" + std::to_string(portNumber + 1);
  const HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (port != INVALID_HANDLE_VALUE) {
    const std::string reason = ReasonOfOpenPort(port);
    CloseHandle(port);
    return reason;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) return kBusyReason;
  if (error == ERROR_FILE_NOT_FOUND) return "no such port on this computer";
  (void)name;
  return SystemErrorText(error);
}
