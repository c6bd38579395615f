// The Windows logger endpoint against a logger window of the caller's own thread, whose window
// procedure runs inside SendMessage: a line that this logger answers with 0 is delivered once,
// whatever last error the caller or the window procedure left.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_channel.h"
#include "platform/platform.h"

namespace {

constexpr char kLoggerClass[] = "ZrLoggerEx";

// SameThreadLogger: a hidden top-level "ZrLoggerEx" window of this thread that records every
// WM_COPYDATA line and answers 0, as a logger that refuses or ignores lines does.
class SameThreadLogger {
 public:
  SameThreadLogger() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &SameThreadLogger::Procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kLoggerClass;
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, kLoggerClass, "same-thread logger", WS_OVERLAPPEDWINDOW, 0, 0, 10,
                              10, nullptr, nullptr, windowClass.hInstance, nullptr);
    current_ = this;
  }
  ~SameThreadLogger() {
    current_ = nullptr;
    if (window_ != nullptr) DestroyWindow(window_);
    UnregisterClassA(kLoggerClass, GetModuleHandleA(nullptr));
  }
  SameThreadLogger(const SameThreadLogger&) = delete;
  SameThreadLogger& operator=(const SameThreadLogger&) = delete;

  bool exists() const { return window_ != nullptr; }

  std::vector<std::string> lines;
  // leaveError: the last error the window procedure sets; ERROR_SUCCESS: it sets none.
  DWORD leaveError = ERROR_SUCCESS;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA && current_ != nullptr) {
      const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      current_->lines.emplace_back(static_cast<const char*>(block->lpData));
      if (current_->leaveError != ERROR_SUCCESS) SetLastError(current_->leaveError);
      return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  static SameThreadLogger* current_;
  HWND window_ = nullptr;
};

SameThreadLogger* SameThreadLogger::current_ = nullptr;

// RefusingCase: the last error around a send that the logger answers with 0.
struct RefusingCase {
  const char* label;
  DWORD callerError;  // set by the caller before each line
  DWORD leaveError;   // set by the window procedure
};

TEST(LoggerEndpointWin32Test, ALoggerOfTheSameThreadThatAnswersZeroGetsEachLineOnce) {
  const RefusingCase cases[] = {
      {"no error anywhere", ERROR_SUCCESS, ERROR_SUCCESS},
      {"the caller's stale error says the window is gone", ERROR_INVALID_WINDOW_HANDLE,
       ERROR_SUCCESS},
      {"the window procedure leaves that error", ERROR_SUCCESS, ERROR_INVALID_WINDOW_HANDLE},
  };
  const platform::ScopedServices system(platform::System());
  for (const RefusingCase& c : cases) {
    SCOPED_TRACE(c.label);
    SameThreadLogger logger;
    ASSERT_TRUE(logger.exists());
    logger.leaveError = c.leaveError;
    // The first line finds the window; the later ones go to the window the endpoint kept.
    for (int line = 1; line <= 3; ++line) {
      SetLastError(c.callerError);
      EXPECT_TRUE(LogMessage("line %d", line));
    }
    EXPECT_EQ(logger.lines, (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  }
}

}  // namespace
