// Only generic POSIX code: file access. An exclusive open takes an advisory lock
// (flock LOCK_EX | LOCK_NB), so a second opener that also locks fails while the first holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_services.h"

namespace platform {
namespace {

int Descriptor(FileHandle file) { return static_cast<int>(file); }

class PosixFiles final : public Files {
 public:
  FileHandle OpenExclusive(const char* path) override {
    if (path == nullptr) return kInvalidFile;
    // Without O_CREAT a missing file fails the open. O_CLOEXEC keeps the descriptor, and with it
    // the lock, from passing to a program started by exec.
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return kInvalidFile;
    struct stat status;
    // Devices, pipes and other non-regular files are refused before locking. LOCK_NB makes a held
    // lock fail at once instead of waiting for its holder.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return kInvalidFile;
    }
    return fd;
  }

  bool Length(FileHandle file, uint64_t* length) override {
    struct stat status;
    if (::fstat(Descriptor(file), &status) != 0) return false;
    *length = static_cast<uint64_t>(status.st_size);
    return true;
  }

  bool Seek(FileHandle file, uint64_t offset) override {
    // A larger offset would turn negative in the signed off_t. An offset past the end of the file
    // is accepted.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::lseek(Descriptor(file), static_cast<off_t>(offset), SEEK_SET) >= 0;
  }

  bool Read(FileHandle file, void* buffer, uint32_t count, uint32_t* got) override {
    *got = 0;
    // One read may return less than asked, so it repeats until count or the end of the file. With
    // count 4096 and 1000 bytes left, *got ends at 1000 and the result is true.
    while (*got < count) {
      ssize_t n = ::read(Descriptor(file), static_cast<char*>(buffer) + *got, count - *got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;  // end of file
      *got += static_cast<uint32_t>(n);
    }
    return true;
  }

  bool Write(FileHandle file, const void* buffer, uint32_t count) override {
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::write(Descriptor(file), static_cast<const char*>(buffer) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as failure too, since retrying it could loop forever. Bytes written before a
      // failure stay in the file, and the position has moved past them.
      if (n <= 0) return false;
      done += static_cast<uint32_t>(n);
    }
    return true;
  }

  // Closing also gives up the flock taken by OpenExclusive, once no duplicate of the descriptor
  // remains.
  bool Close(FileHandle file) override { return ::close(Descriptor(file)) == 0; }
};

}  // namespace

Files& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace platform
