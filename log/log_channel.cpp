// The diagnostic log channel: formats a line on the caller's stack and hands it, with its
// terminating zero and the driver's atom, to the logger endpoint of the platform.
#include "log/log_channel.h"

#include <cstdarg>
#include <cstdio>

#include "log/driver_atom.h"
#include "platform/platform.h"

namespace {

// kHexDumpLineLimit: a hex dump line is sent once it grows beyond this many characters, so
// that every full line holds 21 bytes ("%02X " each).
constexpr int kHexDumpLineLimit = 60;

// kHexDumpLineSize: room for the longest hex dump line and its terminating zero.
constexpr int kHexDumpLineSize = 128;

// FormattedLength: the length of the text that vsnprintf left in a buffer of kLogBufferSize
// bytes; a longer line is cut at the buffer's end, a formatting failure leaves an empty line.
uint32_t FormattedLength(int written, char* line) {
  if (written < 0) {
    line[0] = '\0';
    return 0;
  }
  return written < kLogBufferSize ? static_cast<uint32_t>(written) : kLogBufferSize - 1;
}

}  // namespace

bool LogMessage(const char* format, ...) {
  char line[kLogBufferSize];
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  const uint32_t length = FormattedLength(written, line);
  return platform::Current().logger->Send(g_DriverAtom.load(std::memory_order_relaxed), line,
                                          length + 1);
}

// LogHexDump writes each byte as "%02X " by hand: a poll dumps 71 bytes, and formatting them one
// snprintf at a time costs more than the rest of the line's delivery.
void LogHexDump(const uint8_t* bytes, int32_t count) {
  if (bytes == nullptr) return;
  char line[kHexDumpLineSize];
  int length = 0;
  for (int32_t index = 0; index < count; ++index) {
    static const char kDigits[] = "0123456789ABCDEF";
    line[length++] = kDigits[bytes[index] >> 4];
    line[length++] = kDigits[bytes[index] & 0x0F];
    line[length++] = ' ';
    line[length] = '\0';
    if (length > kHexDumpLineLimit) {
      LogMessage("%s", line);
      length = 0;
    }
  }
  if (length > 0) LogMessage("%s", line);
}
