// LibraryFile: positioned whole-buffer access to the device library.
#include "registration/library_file.h"

#include "platform/platform.h"

// Takes the platform's file service once and makes every transfer a seek followed by one read or
// write; files_ is declared ahead of handle_, so it is bound before the open uses it.
LibraryFile::LibraryFile(const char* path)
    : files_(*platform::Current().files), handle_(files_.OpenExclusive(path)) {}

LibraryFile::~LibraryFile() { Close(); }

bool LibraryFile::Length(uint64_t* length) { return IsOpen() && files_.Length(handle_, length); }

bool LibraryFile::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
  uint32_t got = 0;
  return IsOpen() && files_.Seek(handle_, offset) && files_.Read(handle_, buffer, count, &got) &&
         got == count;
}

bool LibraryFile::WriteAt(uint64_t offset, const void* buffer, uint32_t count) {
  return IsOpen() && files_.Seek(handle_, offset) && files_.Write(handle_, buffer, count);
}

bool LibraryFile::Close() {
  if (!IsOpen()) return false;
  platform::FileHandle handle = handle_;
  // Cleared before the close, so that even after a failed close the destructor does not close the
  // handle again.
  handle_ = platform::kInvalidFile;
  return files_.Close(handle);
}
