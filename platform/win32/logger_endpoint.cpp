// Only Win32 specific code: the logger endpoint, WM_COPYDATA to the top-level window of class
// "ZrLoggerEx", looked up anew for every line.
#include <windows.h>

#include "platform/system_services.h"

namespace platform {
namespace {

class WindowLoggerEndpoint final : public LoggerEndpoint {
 public:
  bool Send(uint32_t data, const void* bytes, uint32_t count) override {
    HWND logger = FindWindowA("ZrLoggerEx", nullptr);
    if (logger == nullptr) return false;
    COPYDATASTRUCT block;
    block.dwData = data;
    block.cbData = count;
    block.lpData = const_cast<void*>(bytes);
    // The logger's answer is not looked at: a refused line is simply lost.
    SendMessageA(logger, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block));
    return true;
  }
};

}  // namespace

LoggerEndpoint& SystemLoggerEndpoint() {
  static WindowLoggerEndpoint endpoint;
  return endpoint;
}

}  // namespace platform
