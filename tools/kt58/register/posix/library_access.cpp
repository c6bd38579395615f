// Only generic POSIX code: the device library opened as the driver's file service opens it,
// for reading and writing, a regular file, under an exclusive advisory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/common/open_failure.h"
#include "tools/kt58/register/library_access.h"

namespace {

// KindOf: what a file that is not a regular one is.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// OpenError: the system's reason for a refused open, with the likely cause of EPERM.
std::string OpenError(int error) {
  std::string reason = SystemErrorText(error);
  if (error == EPERM) reason += " (an immutable or append-only file? see lsattr)";
  return reason;
}

}  // namespace

std::string LibraryOpenFailure(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return SystemErrorText(errno);
  if (!S_ISREG(info.st_mode)) return std::string("it is ") + KindOf(info.st_mode);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return OpenError(errno);
  std::string reason;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    reason = errno == EWOULDBLOCK ? "another program holds it open (locked)" : OpenError(errno);
  close(fd);
  return reason;
}
