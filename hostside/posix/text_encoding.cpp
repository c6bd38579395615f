// Only generic POSIX code: GBK to and from the locale's codeset, over the platform's iconv.
#include "hostside/text_encoding.h"

#include "platform/posix/iconv_text.h"

namespace hostside {

std::string GbkToTerminal(const std::string& gbk) {
  return platform::ConvertText(gbk, platform::TerminalCodeset(), "GBK");
}

std::string TerminalToGbk(const std::string& text) {
  return platform::ConvertText(text, "GBK", platform::TerminalCodeset());
}

std::string GbkToUtf8(const std::string& gbk) { return platform::ConvertText(gbk, "UTF-8", "GBK"); }

}  // namespace hostside
