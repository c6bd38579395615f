// What the setup program's tests need from inside Wine, from a Windows program of their own:
//   setup_tool hold PATH READY_FILE
//       loads the DLL at PATH as a host does, creates READY_FILE, and keeps the DLL loaded
//       until READY_FILE is deleted (exit 0); exit 2 when the DLL cannot be loaded.
//   setup_tool volatile-key SUBKEY
//       creates HKEY_CLASSES_ROOT\SUBKEY as a volatile key, under which the registry refuses
//       the ordinary keys that a class registration creates (exit 0; 2 on failure).
//   setup_tool press TITLE BUTTON_ID TIMEOUT_MS
//       waits for the setup's window (a dialog, not a message box, whose title begins with
//       TITLE: the pages add their names) with an enabled button of that id and clicks it.
//   setup_tool answer TITLE BUTTON_ID TIMEOUT_MS OUTFILE
//       waits for a message box so titled with an enabled button of that id, writes its text
//       as UTF-8 to OUTFILE and clicks the button; BUTTON_ID 0: waits for any box, clicks none.
//   setup_tool texts TITLE BUTTON_ID TIMEOUT_MS OUTFILE
//       waits as press does and writes the texts of the window and of every window inside it
//       (the page's labels among them), one a line, as UTF-8 to OUTFILE; clicks nothing.
// Exit 0, or 2 when no such window appeared in time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kPollMs = 20;
constexpr int kMessageTextId = 0xFFFF;  // the static control of a message box

int Hold(const char* path, const char* readyFile) {
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) {
    std::fprintf(stderr, "setup_tool: cannot load %s (error %lu)\n", path, GetLastError());
    return 2;
  }
  HANDLE ready = CreateFileA(readyFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  while (GetFileAttributesA(readyFile) != INVALID_FILE_ATTRIBUTES) Sleep(kPollMs);
  FreeLibrary(module);
  return 0;
}

int VolatileKey(const char* subkey) {
  HKEY key = nullptr;
  const LONG result = RegCreateKeyExA(HKEY_CLASSES_ROOT, subkey, 0, nullptr, REG_OPTION_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "setup_tool: cannot create HKCR\\%s (error %ld)\n", subkey, result);
    return 2;
  }
  RegCloseKey(key);
  return 0;
}

struct DialogSearch {
  const char* title;
  int id;    // the button wanted; 0: none
  bool box;  // a message box (with its text control) is wanted, else a dialog without one
  HWND found;
};

// MatchDialog: EnumWindows' step: a dialog whose title begins with the title searched for and
// which has an enabled, visible button of the id searched for ends the search.
BOOL CALLBACK MatchDialog(HWND window, LPARAM param) {
  DialogSearch& search = *reinterpret_cast<DialogSearch*>(param);
  char className[16] = {}, title[256] = {};
  GetClassNameA(window, className, sizeof className);
  GetWindowTextA(window, title, sizeof title);
  if (std::strcmp(className, "#32770") != 0 ||
      std::strncmp(title, search.title, std::strlen(search.title)) != 0) {
    return TRUE;
  }
  if ((GetDlgItem(window, kMessageTextId) != nullptr) != search.box) return TRUE;
  HWND button = search.id != 0 ? GetDlgItem(window, search.id) : window;
  if (button == nullptr || !IsWindowEnabled(button) || !IsWindowVisible(button)) return TRUE;
  search.found = window;
  return FALSE;
}

// DialogWithButton: the first top-level dialog or box whose title begins with title, with an
// enabled, visible button id.
HWND DialogWithButton(const char* title, int id, bool box) {
  DialogSearch search{title, id, box, nullptr};
  EnumWindows(MatchDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Utf8Text: the window's text as UTF-8.
std::string Utf8Text(HWND window) {
  wchar_t text[1024] = {};
  GetWindowTextW(window, text, sizeof text / sizeof text[0]);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size > 1 ? static_cast<size_t>(size - 1) : 0u, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], size, nullptr, nullptr);
  return utf8;
}

bool WriteOut(const std::string& text, const char* outPath) {
  FILE* out = std::fopen(outPath, "wb");
  if (out == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), out);
  return std::fclose(out) == 0;
}

// WriteText: a message box's text.
bool WriteText(HWND dialog, const char* outPath) {
  return WriteOut(Utf8Text(GetDlgItem(dialog, kMessageTextId)), outPath);
}

BOOL CALLBACK AddText(HWND window, LPARAM param) {
  *reinterpret_cast<std::string*>(param) += Utf8Text(window) + "\n";
  return TRUE;
}

// WriteTexts: the dialog's title and the texts of all windows inside it (EnumChildWindows
// walks every descendant), one a line.
bool WriteTexts(HWND dialog, const char* outPath) {
  std::string texts = Utf8Text(dialog) + "\n";
  EnumChildWindows(dialog, AddText, reinterpret_cast<LPARAM>(&texts));
  return WriteOut(texts, outPath);
}

// Click: waits for the dialog or box, writes its text (a box's message; a dialog's texts when
// only reading) to outPath when given, and clicks the button unless only reading.
int Click(bool box, const char* title, int id, DWORD timeoutMs, const char* outPath,
          bool readOnly = false) {
  const DWORD start = GetTickCount();
  HWND dialog = nullptr;
  while ((dialog = DialogWithButton(title, id, box)) == nullptr) {
    if (GetTickCount() - start > timeoutMs) {
      std::fprintf(stderr, "setup_tool: no dialog titled %s with button %d\n", title, id);
      return 2;
    }
    Sleep(kPollMs);
  }
  if (readOnly) return WriteTexts(dialog, outPath) ? 0 : 3;
  if (outPath != nullptr && !WriteText(dialog, outPath)) return 3;
  if (id != 0) PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "volatile-key") == 0) return VolatileKey(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "press") == 0) {
    return Click(false, argv[2], std::atoi(argv[3]), static_cast<DWORD>(std::atol(argv[4])),
                 nullptr);
  }
  if (argc == 6 && std::strcmp(argv[1], "answer") == 0) {
    return Click(true, argv[2], std::atoi(argv[3]), static_cast<DWORD>(std::atol(argv[4])),
                 argv[5]);
  }
  if (argc == 6 && std::strcmp(argv[1], "texts") == 0) {
    return Click(false, argv[2], std::atoi(argv[3]), static_cast<DWORD>(std::atol(argv[4])),
                 argv[5], true);
  }
  std::fprintf(stderr,
               "usage: setup_tool hold PATH READY_FILE | volatile-key SUBKEY |"
               " press TITLE BUTTON_ID TIMEOUT_MS | answer TITLE BUTTON_ID TIMEOUT_MS OUTFILE |"
               " texts TITLE BUTTON_ID TIMEOUT_MS OUTFILE\n");
  return 1;
}
