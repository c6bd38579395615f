// Only Win32 specific code: file access. An exclusive open uses share mode 0, so it fails
// while any other handle to the file is open.
#include <windows.h>

#include "platform/system_services.h"

namespace platform {
namespace {

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

class Win32Files final : public Files {
 public:
  FileHandle OpenExclusive(const char* path) override {
    // OPEN_EXISTING never creates a file, so a missing path gives kInvalidFile just as a file
    // already open elsewhere does.
    HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(file);
  }

  // On failure *length keeps whatever the caller had in it.
  bool Length(FileHandle file, uint64_t* length) override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(Handle(file), &size)) return false;
    *length = static_cast<uint64_t>(size.QuadPart);
    return true;
  }

  bool Seek(FileHandle file, uint64_t offset) override {
    LARGE_INTEGER distance;
    // The system takes a signed distance: an offset of 2^63 or more turns negative here and is
    // refused before the call. An offset past the end is accepted and does not by itself lengthen
    // the file.
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return distance.QuadPart >= 0 &&
           ::SetFilePointerEx(Handle(file), distance, nullptr, FILE_BEGIN);
  }

  bool Read(FileHandle file, void* buffer, uint32_t count, uint32_t* got) override {
    DWORD read = 0;
    BOOL ok = ::ReadFile(Handle(file), buffer, count, &read, nullptr);
    *got = read;
    // At the end of the file ReadFile succeeds with nothing read, so true with *got at 0 means the
    // end, and a short count is no failure.
    return ok != FALSE;
  }

  bool Write(FileHandle file, const void* buffer, uint32_t count) override {
    DWORD written = 0;
    // A partial write counts as failure: 100 of 512 bytes written gives false, though those 100
    // may already be in the file.
    return ::WriteFile(Handle(file), buffer, count, &written, nullptr) && written == count;
  }

  bool Close(FileHandle file) override { return ::CloseHandle(Handle(file)) != FALSE; }
};

}  // namespace

Files& SystemFiles() {
  static Win32Files files;
  return files;
}

}  // namespace platform
