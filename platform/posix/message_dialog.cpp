// Only generic POSIX code: message boxes, written to standard error as "CAPTION: text" in the
// terminal's encoding; nothing waits for the user.
#include <cstdio>
#include <string>

#include "platform/posix/iconv_text.h"
#include "platform/system_services.h"

namespace platform {
namespace {

class StderrMessageDialog final : public MessageDialog {
 public:
  void Show(const char* text, const char* caption) override {
    const std::string codeset = TerminalCodeset();
    std::string line = ConvertText(caption != nullptr ? caption : "", codeset, "GBK") + ": " +
                       ConvertText(text != nullptr ? text : "", codeset, "GBK") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

MessageDialog& SystemMessageDialog() {
  static StderrMessageDialog dialog;
  return dialog;
}

}  // namespace platform
