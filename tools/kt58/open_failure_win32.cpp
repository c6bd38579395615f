// Open failures on Windows: the port opened again as the driver opens it, exclusively, to read
// the system's reason.
#include <windows.h>

#include <string>

#include "tools/kt58/open_failure.h"

// Turns the outcome of a trial open into one phrase: busy, missing, the system's own text or, when
// the open succeeds, a refusal of the line settings. The trial handle is closed at once.
const char kBusyReason[] = "busy: another program has the port";

std::string SystemErrorText(unsigned long error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  // System messages usually end in a full stop and a line break, which would break up the caller's
  // sentence.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "system error " + std::to_string(error) : message;
}

std::string OpenFailureReason(const std::string& name, int16_t portNumber) {
  // portNumber counts from zero, so 0 gives COM1; the device prefix is required from COM10
  // upwards.
  const std::string device = "\\\\.\\COM" + std::to_string(portNumber + 1);
  const HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (port != INVALID_HANDLE_VALUE) {
    CloseHandle(port);
    return "the port refused the line settings (--baud, --data-bits, --parity, --stop-bits)";
  }
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) return kBusyReason;
  if (error == ERROR_FILE_NOT_FOUND) return "no such port on this computer";
  (void)name;
  return SystemErrorText(error);
}
