// What the setup program's tests need from inside Wine, from a Windows program of their own:
//   setup_tool hold PATH READY_FILE
//       loads the DLL at PATH as a host does, creates READY_FILE, and keeps the DLL loaded
//       until READY_FILE is deleted (exit 0); exit 2 when the DLL cannot be loaded.
//   setup_tool volatile-key SUBKEY
//       creates HKEY_CLASSES_ROOT\SUBKEY as a volatile key, under which the registry refuses
//       the ordinary keys that a class registration creates (exit 0; 2 on failure).
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kPollMs = 20;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "volatile-key") == 0) return VolatileKey(argv[2]);
  std::fprintf(stderr, "usage: setup_tool hold PATH READY_FILE | volatile-key SUBKEY\n");
  return 1;
}
