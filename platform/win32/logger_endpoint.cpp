// Only Win32 specific code: the logger endpoint, WM_COPYDATA to the top-level window of class
// "ZrLoggerEx". The window found is kept for the next lines and looked up again only when a
// send finds it gone; while none is known, every line looks it up, so that a logger started
// later gets the next line.
#include <windows.h>

#include <atomic>

#include "platform/system_services.h"

namespace platform {
namespace {

constexpr char kLoggerClass[] = "ZrLoggerEx";

class WindowLoggerEndpoint final : public LoggerEndpoint {
 public:
  bool Send(uint32_t data, const void* bytes, uint32_t count) override {
    COPYDATASTRUCT block;
    block.dwData = data;
    block.cbData = count;
    block.lpData = const_cast<void*>(bytes);
    const HWND known = window_.load(std::memory_order_relaxed);
    if (known != nullptr && Deliver(known, block)) return true;
    const HWND found = FindWindowA(kLoggerClass, nullptr);
    window_.store(found, std::memory_order_relaxed);
    if (found == nullptr) return false;
    Deliver(found, block);
    return true;
  }

 private:
  // Deliver: one WM_COPYDATA; false only when the window no longer exists. The logger's answer
  // is not looked at beyond that: a line it refuses is simply lost, as a line it takes is kept.
  // The last error is cleared first, so that a stale one is not read as the send's; and since
  // a logger of the caller's own thread runs inside SendMessage and may leave any last error
  // behind, a window said to be gone is asked whether it still exists before the line is sent
  // again to the window found anew.
  static bool Deliver(HWND window, COPYDATASTRUCT& block) {
    SetLastError(0);
    if (SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block)) != 0) return true;
    return GetLastError() != ERROR_INVALID_WINDOW_HANDLE || IsWindow(window);
  }

  std::atomic<HWND> window_{nullptr};  // the logger window last found; null: look it up
};

}  // namespace

LoggerEndpoint& SystemLoggerEndpoint() {
  static WindowLoggerEndpoint endpoint;
  return endpoint;
}

}  // namespace platform
