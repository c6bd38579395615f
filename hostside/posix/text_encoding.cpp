// Only generic POSIX code: GBK to and from the locale's codeset, over the platform's iconv.
#include "hostside/text_encoding.h"

#include "platform/posix/iconv_text.h"

namespace hostside {
namespace {

// IsAscii: text of bytes below 0x80 only, which GBK and UTF-8 write alike.
bool IsAscii(const std::string& text) {
  for (const unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string GbkToTerminal(const std::string& gbk) {
  return platform::ConvertText(gbk, platform::TerminalCodeset(), "GBK");
}

std::string TerminalToGbk(const std::string& text) {
  return platform::ConvertText(text, "GBK", platform::TerminalCodeset());
}

// GbkToUtf8: ASCII text (most of the driver's log: its frames and dumps) as it is, without a
// converter opened for it.
std::string GbkToUtf8(const std::string& gbk) {
  if (IsAscii(gbk)) return gbk;
  return platform::ConvertText(gbk, "UTF-8", "GBK");
}

}  // namespace hostside
