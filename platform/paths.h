// Paths service: the executable's and the driver module's file names, short names, the
// existence test and the directory separator of the platform.
#pragma once

#include <cstdint>

namespace platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // ExecutablePath: full file name of the host process's executable; false on failure.
  virtual bool ExecutablePath(char* buffer, uint32_t size) = 0;
  // ModulePath: full file name of the driver module (DLL or shared library); false on failure.
  virtual bool ModulePath(char* buffer, uint32_t size) = 0;
  // ShortPath: the short (8.3) form of a path (GetShortPathNameA); false when it fails.
  // On POSIX the path is its own short form.
  virtual bool ShortPath(const char* path, char* buffer, uint32_t size) = 0;
  // Exists: whether the path, made absolute against the current directory, names an
  // existing file or directory; an empty path or one ending in the separator does not.
  virtual bool Exists(const char* path) = 0;
  // Separator: the directory separator, '\\' on Windows and '/' on POSIX.
  virtual char Separator() = 0;
};

}  // namespace platform
