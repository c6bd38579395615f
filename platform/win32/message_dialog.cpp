// Only Win32 specific code: message boxes with no owner window and one OK button.
#include <windows.h>

#include "platform/system_services.h"

namespace platform {
namespace {

class Win32MessageDialog final : public MessageDialog {
 public:
  void Show(const char* text, const char* caption) override {
    ::MessageBoxA(nullptr, text, caption, MB_OK);
  }
};

}  // namespace

MessageDialog& SystemMessageDialog() {
  static Win32MessageDialog dialog;
  return dialog;
}

}  // namespace platform
