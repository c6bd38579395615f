// The one reader of the small files that a site names: the site file, the web config and the
// certificate and key it names, and password files. A file is opened without waiting for a
// FIFO's writer, refused unless it is a regular file within a cap, and read whole; each caller
// says in its own words why one was refused.
#pragma once

#include <cstddef>
#include <string>

namespace gateway {

// FileFault: why a small file was not read.
enum class FileFault {
  kNone,
  kCannotOpen,  // open or fstat failed (error: errno)
  kNotRegular,  // a directory, a FIFO, a socket, a device (kind names it)
  kTooLarge,    // larger than the cap when opened
  kCannotRead,  // a read failed (error: errno)
  kGrew,        // past the cap while it was read
};

// FileRead: how the read went.
struct FileRead {
  FileFault fault = FileFault::kNone;
  int error = 0;          // errno of kCannotOpen and kCannotRead
  const char* kind = "";  // kNotRegular: "a directory", "a FIFO", "a socket", "a device", ...
};

// ReadSmallFile: the whole of the regular file at path, at most cap bytes, into *text.
FileRead ReadSmallFile(const std::string& path, size_t cap, std::string* text);

}  // namespace gateway
