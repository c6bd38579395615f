// Only generic POSIX code: message boxes, written to standard error as "CAPTION: text" in the
// terminal's encoding; nothing waits for the user.
#include <cstdio>
#include <string>

#include "platform/system_services.h"
#include "platform/text_encoding.h"

namespace platform {
namespace {

class StderrMessageDialog final : public MessageDialog {
 public:
  void Show(const char* text, const char* caption) override {
    std::string line = GbkToTerminal(caption != nullptr ? caption : "") + ": " +
                       GbkToTerminal(text != nullptr ? text : "") + "\n";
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
