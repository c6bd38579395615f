// The driver's log texts: the bytes each format gives for a device name and a number, and the
// mark that a reader of the lines finds in them.
#include "log/log_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(LogTextsTest, EachFormatHoldsItsMark) {
  // clang-format off
  const struct {
    const char* format;
    const char* line;  // as the driver logs it for "KT58_2M" and 8
    const char* mark;
  } kCases[] = {
      {kLogSend, "KT58_2M Send 8 characters.", " Send "},
      {kLogSendFailed, "KT58_2M SendData fail. handle=0X00000008", " SendData fail. handle=0X"},
      {kLogNoData, "KT58_2M time Out! No data found.", " time Out! No data found."},
      {kLogPartialReply, "KT58_2M time out, but receive 8 chars: ", " time out, but receive "},
      {kLogReply, "KT58_2M receive 8 Bytes: ", " receive "},
      {kLogRetry, "KT58_2M Retry communication.", " Retry communication."},
      {kLogAddressError, "KT58_2M ADDR Error.", " ADDR Error."},
      {kLogNakError, "KT58_2M NAK Error.", " NAK Error."},
      {kLogCrcError, "KT58_2M CRC error.", " CRC error."},
      {kLogRatioError, "GET PTCT  error.", "GET PTCT  error."},  // no device name
  };
  // clang-format on
  for (const auto& entry : kCases) {
    char line[128];
    if (std::string(entry.format).find('%') == std::string::npos)
      std::snprintf(line, sizeof line, "%s", entry.format);
    else
      std::snprintf(line, sizeof line, entry.format, "KT58_2M", 8u);
    EXPECT_EQ(std::string(line), entry.line) << entry.format;
    EXPECT_EQ(std::string(LogMark(entry.format)), entry.mark) << entry.format;
    EXPECT_NE(std::string(line).find(LogMark(entry.format)), std::string::npos) << entry.format;
  }
}

}  // namespace
