// What a user does with the windows of the driver's tests under Wine, from a Windows program
// of its own:
//   window_tool find-window CLASS TIMEOUT_MS
//       waits until a top-level window of that class exists (exit 0), or gives up (exit 2).
//   window_tool dismiss TITLE TIMEOUT_MS OUTFILE
//       waits for a message box with that title, writes its text as UTF-8 to OUTFILE, presses
//       its OK button and waits until it has gone (exit 0); exit 2 when none appeared.
//   window_tool short-path PATH
//       prints the short (8.3) form of a path, as the class registration writes it.
//   window_tool hold-window CLASS
//       makes a top-level window of that class, prints "holding" once it exists, and keeps it
//       until the process is ended: another program's window that FindWindow may find first.
// The text is read as Unicode (the static control of a message box has the id 0xFFFF), so it
// is compared independently of the code page of the process that showed the box.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kMessageTextId = 0xFFFF;
constexpr DWORD kPollMs = 20;

// WaitFor: polls find() until it gives a window or timeoutMs have passed.
template <typename Find>
HWND WaitFor(DWORD timeoutMs, Find find) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HWND window = find()) return window;
    if (GetTickCount() - start > timeoutMs) return nullptr;
    Sleep(kPollMs);
  }
}

// Utf8: the UTF-8 form of a UTF-16 text.
std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? static_cast<size_t>(size) : 0u, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], size, nullptr, nullptr);
  if (!bytes.empty()) bytes.pop_back();  // the terminating zero
  return bytes;
}

int FindWindowOfClass(const char* windowClass, DWORD timeoutMs) {
  HWND window = WaitFor(timeoutMs, [&] { return FindWindowA(windowClass, nullptr); });
  if (window == nullptr) {
    std::fprintf(stderr, "no window of class %s\n", windowClass);
    return 2;
  }
  return 0;
}

int Dismiss(const char* title, DWORD timeoutMs, const char* outPath) {
  HWND box = WaitFor(timeoutMs, [&] { return FindWindowA("#32770", title); });
  if (box == nullptr) {
    std::fprintf(stderr, "no message box titled %s\n", title);
    return 2;
  }
  wchar_t text[1024] = {};
  GetDlgItemTextW(box, kMessageTextId, text, sizeof text / sizeof text[0]);
  const std::string utf8 = Utf8(text);
  FILE* out = std::fopen(outPath, "wb");
  if (out == nullptr) return 3;
  std::fwrite(utf8.data(), 1, utf8.size(), out);
  std::fclose(out);
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  const bool gone = WaitFor(timeoutMs, [&] { return IsWindow(box) ? nullptr : box; }) != nullptr;
  return gone ? 0 : 4;
}

// HoldWindow: a hidden window of the class, whose messages (WM_COPYDATA too) go to the default
// procedure, kept while the messages are pumped.
int HoldWindow(const char* windowClass) {
  WNDCLASSA description = {};
  description.lpfnWndProc = DefWindowProcA;
  description.hInstance = GetModuleHandleA(nullptr);
  description.lpszClassName = windowClass;
  if (RegisterClassA(&description) == 0) return 3;
  HWND window = CreateWindowExA(0, windowClass, "another logger", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                100, nullptr, nullptr, description.hInstance, nullptr);
  if (window == nullptr) return 3;
  std::printf("holding\n");
  std::fflush(stdout);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "find-window") == 0) {
    return FindWindowOfClass(argv[2], static_cast<DWORD>(std::atol(argv[3])));
  }
  if (argc == 5 && std::strcmp(argv[1], "dismiss") == 0) {
    return Dismiss(argv[2], static_cast<DWORD>(std::atol(argv[3])), argv[4]);
  }
  if (argc == 3 && std::strcmp(argv[1], "short-path") == 0) {
    char shortPath[MAX_PATH] = {};
    const DWORD length = GetShortPathNameA(argv[2], shortPath, MAX_PATH);
    std::printf("%s\n", length > 0 && length < MAX_PATH ? shortPath : argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "hold-window") == 0) return HoldWindow(argv[2]);
  std::fprintf(
      stderr,
      "usage: window_tool find-window CLASS TIMEOUT_MS | dismiss TITLE TIMEOUT_MS OUTFILE | "
      "short-path PATH | hold-window CLASS\n");
  return 1;
}
