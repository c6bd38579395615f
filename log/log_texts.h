// The driver's log texts that its listeners read back: each is the printf format the driver
// logs with, and LogMark gives the fixed text that a reader of the lines looks for. ASCII only:
// the GBK step rewrites the literals of .cpp files, never of headers, so Chinese text here
// would reach the driver as UTF-8 (IsAsciiText checks each at compile time).
#pragma once

#include <string_view>

// kLogSend: a request about to be written, its hex dump after it (the device name, the bytes).
constexpr char kLogSend[] = "%s Send %d characters.";
// kLogSendFailed: the port refused the write (the device name, the port's handle).
constexpr char kLogSendFailed[] = "%s SendData fail. handle=0X%08X";
// kLogNoData: the receive time-out passed with no byte of the reply.
constexpr char kLogNoData[] = "%s time Out! No data found.";
// kLogPartialReply: the time-out passed with part of the reply, dumped after it (the count).
constexpr char kLogPartialReply[] = "%s time out, but receive %d chars: ";
// kLogReply: a whole reply, dumped after it (the device name, the count).
constexpr char kLogReply[] = "%s receive %d Bytes: ";
// kLogRetry: an attempt failed; the next one follows after a pause.
constexpr char kLogRetry[] = "%s Retry communication.";
// kLogAddressError, kLogNakError, kLogCrcError: the reply rejected: another meter's address,
// the exception flag, a failed CRC.
constexpr char kLogAddressError[] = "%s ADDR Error.";
constexpr char kLogNakError[] = "%s NAK Error.";
constexpr char kLogCrcError[] = "%s CRC error.";
// kLogRatioError: the meter's PT and CT ratios could not be read; the line names no device.
constexpr char kLogRatioError[] = "GET PTCT  error.";

// LogMark: the fixed text of a format from after its leading "%s" (the device name) up to its
// next conversion: " Send " of kLogSend; the whole text of a format without conversions.
constexpr std::string_view LogMark(std::string_view format) {
  if (format.substr(0, 2) == "%s") format.remove_prefix(2);
  return format.substr(0, format.find('%'));
}

// IsAsciiText: no byte of text is outside 7-bit ASCII.
constexpr bool IsAsciiText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

static_assert(IsAsciiText(kLogSend) && IsAsciiText(kLogSendFailed) && IsAsciiText(kLogNoData) &&
                  IsAsciiText(kLogPartialReply) && IsAsciiText(kLogReply) &&
                  IsAsciiText(kLogRetry) && IsAsciiText(kLogAddressError) &&
                  IsAsciiText(kLogNakError) && IsAsciiText(kLogCrcError) &&
                  IsAsciiText(kLogRatioError),
              "a log text in a header must be ASCII");
