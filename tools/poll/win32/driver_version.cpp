// Only Win32 specific code: the file version of the module's version resource.
#include <windows.h>

#include <vector>

#include "tools/common/open_failure.h"
#include "tools/poll/driver_version.h"

namespace {

// VersionText: "1.2.2.1" from the fixed part of a version resource.
std::string VersionText(const VS_FIXEDFILEINFO& info) {
  return std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
         std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info.dwFileVersionLS)) + "." +
         std::to_string(LOWORD(info.dwFileVersionLS));
}

}  // namespace

bool ReadDriverVersion(const std::string& path, std::string* version, std::string* error) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  std::vector<char> block(size);
  void* fixed = nullptr;
  UINT length = 0;
  if (size == 0 || !GetFileVersionInfoA(path.c_str(), 0, size, block.data()) ||
      !VerQueryValueA(block.data(), "\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    *error = "no version resource (" + SystemErrorText(GetLastError()) + ")";
    return false;
  }
  *version = VersionText(*static_cast<const VS_FIXEDFILEINFO*>(fixed));
  return true;
}
