// Only Win32 specific code: the device library opened as the driver's file service opens it,
// for reading and writing with share mode 0.
#include <windows.h>

#include "tools/common/open_failure.h"
#include "tools/kt58/register/library_access.h"

namespace {

// DeniedReason: access denied, told apart by the file's attributes.
std::string DeniedReason(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) return "it is read-only";
  return "access denied (registering needs administrator rights)";
}

}  // namespace

std::string LibraryOpenFailure(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return SystemErrorText(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a directory";
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return "";
  }
  const DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION) return "another program holds it open";
  if (error == ERROR_ACCESS_DENIED) return DeniedReason(attributes);
  return SystemErrorText(error);
}
