// Only Win32 specific code: message boxes. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubMessageDialog final : public MessageDialog {
 public:
  void Show(const char*, const char*) override {}
};
}  // namespace
MessageDialog& SystemMessageDialog() { static StubMessageDialog dialog; return dialog; }
}  // namespace platform
