// Only Win32 specific code: the logger listener, a hidden top-level window of class
// "ZrLoggerEx" on a thread of its own, whose window procedure queues each WM_COPYDATA block.
// Windows XP's own primitives only: a critical section guards the queue, and a manual-reset
// event is set while the queue holds a line. SendMessage returns once the window procedure
// has queued the line, so a mark queued after a driver call ends comes after all of its lines.
#include "hostside/logger_listener.h"

#include <windows.h>

#include <deque>

namespace hostside {
namespace {

constexpr char kLoggerClass[] = "ZrLoggerEx";

std::string SystemError(const char* what, DWORD error) {
  return std::string(what) + " failed, error " + std::to_string(error);
}

class WindowListener final : public LoggerListener {
 public:
  WindowListener() {
    InitializeCriticalSection(&lock_);
    arrived_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }

  ~WindowListener() override {
    if (thread_ != nullptr) {
      PostMessageA(window_, WM_CLOSE, 0, 0);
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    UnregisterClassA(kLoggerClass, GetModuleHandleA(nullptr));
    if (arrived_ != nullptr) CloseHandle(arrived_);
    DeleteCriticalSection(&lock_);
  }

  // Start: runs the window's thread and waits until the window exists or could not be made.
  bool Start(std::string* detail) {
    if (arrived_ == nullptr) {
      *detail = SystemError("CreateEvent", GetLastError());
      return false;
    }
    ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ready_ != nullptr)
      thread_ = CreateThread(nullptr, 0, &WindowListener::Pump, this, 0, nullptr);
    if (thread_ == nullptr) {
      *detail = SystemError(ready_ == nullptr ? "CreateEvent" : "CreateThread", GetLastError());
      if (ready_ != nullptr) CloseHandle(ready_);
      return false;
    }
    WaitForSingleObject(ready_, INFINITE);
    CloseHandle(ready_);
    if (window_ != nullptr) return true;
    *detail = SystemError("CreateWindowEx", error_);
    WaitForSingleObject(thread_, INFINITE);  // the thread ends at once without a window
    CloseHandle(thread_);
    thread_ = nullptr;
    return false;
  }

  bool Receive(int timeout_ms, LoggerMessage* message) override {
    WaitForSingleObject(arrived_, static_cast<DWORD>(timeout_ms));
    EnterCriticalSection(&lock_);
    const bool received = !queue_.empty();
    if (received) {
      *message = std::move(queue_.front());
      queue_.pop_front();
    }
    if (queue_.empty()) ResetEvent(arrived_);
    LeaveCriticalSection(&lock_);
    return received;
  }

  bool Mark() override {
    Push(LoggerMessage{0, std::string(), true});
    return true;
  }

 private:
  // Pump: the window's thread: makes the window, then pumps its messages until it is closed.
  static DWORD WINAPI Pump(void* parameter) {
    WindowListener* self = static_cast<WindowListener*>(parameter);
    self->window_ = MakeWindow(self);
    self->error_ = self->window_ == nullptr ? GetLastError() : 0;
    SetEvent(self->ready_);
    MSG message;
    while (self->window_ != nullptr && GetMessageA(&message, nullptr, 0, 0) > 0)
      DispatchMessageA(&message);
    return 0;
  }

  static HWND MakeWindow(WindowListener* self) {
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = &WindowListener::Procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = kLoggerClass;
    if (RegisterClassA(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return nullptr;
    return CreateWindowExA(0, kLoggerClass, "KT58 logger", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                           window_class.hInstance, self);
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const CREATESTRUCTA* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    WindowListener* self =
        reinterpret_cast<WindowListener*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      self->Queue(*reinterpret_cast<const COPYDATASTRUCT*>(lparam));
      return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(window, message, wparam, lparam);
  }

  // Queue: copies the block (it lives only for the duration of the message) for Receive.
  void Queue(const COPYDATASTRUCT& block) {
    LoggerMessage message;
    message.data = static_cast<uint32_t>(block.dwData);
    if (block.lpData != nullptr)
      message.bytes.assign(static_cast<const char*>(block.lpData), block.cbData);
    Push(std::move(message));
  }

  // Push: a line or a mark, behind those queued before it.
  void Push(LoggerMessage message) {
    EnterCriticalSection(&lock_);
    queue_.push_back(std::move(message));
    SetEvent(arrived_);
    LeaveCriticalSection(&lock_);
  }

  CRITICAL_SECTION lock_;
  HANDLE arrived_ = nullptr;  // set while queue_ holds a line
  std::deque<LoggerMessage> queue_;
  HANDLE ready_ = nullptr;
  HANDLE thread_ = nullptr;
  HWND window_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace

ListenerResult CreateLoggerListener() {
  if (FindWindowA(kLoggerClass, nullptr) != nullptr) {
    return {ListenerStatus::kAnotherLogger, nullptr, "a window of class ZrLoggerEx exists"};
  }
  auto listener = std::make_unique<WindowListener>();
  std::string detail;
  if (!listener->Start(&detail)) return {ListenerStatus::kFailed, nullptr, detail};
  return {ListenerStatus::kListening, std::move(listener), ""};
}

}  // namespace hostside
