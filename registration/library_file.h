// LibraryFile: the device library file opened for reading and writing without sharing, over
// platform::Files; closed when the object goes, unless Close() already did.
#pragma once

#include <cstdint>

#include "platform/files.h"

class LibraryFile {
 public:
  // Opens an existing file; IsOpen() tells whether that worked.
  explicit LibraryFile(const char* path);
  ~LibraryFile();
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;

  bool IsOpen() const { return handle_ != platform::kInvalidFile; }
  // Length: the file's length in bytes; false on failure.
  bool Length(uint64_t* length);
  // ReadAt: reads exactly count bytes at offset; false on failure or fewer bytes.
  bool ReadAt(uint64_t offset, void* buffer, uint32_t count);
  // WriteAt: writes count bytes at offset in one write; false unless all were written.
  bool WriteAt(uint64_t offset, const void* buffer, uint32_t count);
  // Close: closes the file now; false when closing fails or it was not open.
  bool Close();

 private:
  platform::Files& files_;
  platform::FileHandle handle_;
};
