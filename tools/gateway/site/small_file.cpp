// Reading a small regular file whole, without waiting on a FIFO.
#include "tools/gateway/site/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gateway {
namespace {

// FileKind: what a file that is not regular is.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Checked: the fault of an opened file (fd, or -1 when open failed) before it is read.
FileRead Checked(int fd, size_t cap) {
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) return {FileFault::kCannotOpen, errno, ""};
  if (!S_ISREG(status.st_mode)) return {FileFault::kNotRegular, 0, FileKind(status.st_mode)};
  if (static_cast<unsigned long long>(status.st_size) > cap) return {FileFault::kTooLarge, 0, ""};
  return {};
}

// ReadAll: the rest of the file into *text.
FileRead ReadAll(int fd, size_t cap, std::string* text) {
  char block[65536];
  ssize_t got = 0;
  while ((got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text->append(block, static_cast<size_t>(got));
    if (text->size() > cap) return {FileFault::kGrew, 0, ""};
  }
  if (got < 0) return {FileFault::kCannotRead, errno, ""};
  return {};
}

}  // namespace

FileRead ReadSmallFile(const std::string& path, size_t cap, std::string* text) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  FileRead read = Checked(fd, cap);
  if (read.fault == FileFault::kNone) read = ReadAll(fd, cap, text);
  if (fd >= 0) close(fd);
  return read;
}

}  // namespace gateway
