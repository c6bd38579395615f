// File service: the file access of the device library update. A file is opened only if it
// exists, for reading and writing, without sharing: while another opener holds it, the open
// fails (share mode 0 on Windows, an advisory lock on POSIX).
#pragma once

#include <cstdint>

namespace platform {

// FileHandle: an open file; kInvalidFile when none.
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

class Files {
 public:
  virtual ~Files() = default;
  // OpenExclusive: opens an existing file for reading and writing with no sharing.
  virtual FileHandle OpenExclusive(const char* path) = 0;
  // Length: the file's length in bytes; false on failure.
  virtual bool Length(FileHandle file, uint64_t* length) = 0;
  // Seek: moves to an offset from the start; false on failure.
  virtual bool Seek(FileHandle file, uint64_t offset) = 0;
  // Read: reads up to count bytes; false on failure. *got may be less at the end of the file.
  virtual bool Read(FileHandle file, void* buffer, uint32_t count, uint32_t* got) = 0;
  // Write: writes count bytes; false unless all were written.
  virtual bool Write(FileHandle file, const void* buffer, uint32_t count) = 0;
  // Close: closes the file; false on failure.
  virtual bool Close(FileHandle file) = 0;
};

}  // namespace platform
