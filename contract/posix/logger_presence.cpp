// Only generic POSIX code: the logger wire's mapped generation word of the presence file, its
// blocks reserved before it is mapped.
#include "contract/posix/logger_presence.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace logger_wire {
namespace {

// kPresenceSize: the file's size, one page; only its first word is used.
constexpr off_t kPresenceSize = 4096;

// PresencePath: the presence file's path for the socket at socketPath; false when too long.
bool PresencePath(const char* socketPath, char (&path)[PATH_MAX]) {
  const int length = std::snprintf(path, sizeof path, "%s%s", socketPath, kLoggerPresenceSuffix);
  return length > 0 && static_cast<size_t>(length) < sizeof path;
}

// ReserveBlocks: the file's blocks allocated for its whole size, errno set when they cannot be
// (ENOSPC on a full file system). A stored word then always has its block: a file only sized
// (ftruncate) has none, and a store through the mapping into a page that the file system cannot
// allocate kills the process with SIGBUS. The contents already there are kept, so a word that
// another process announced meanwhile stays.
bool ReserveBlocks(int fd) {
  const int error = posix_fallocate(fd, 0, kPresenceSize);
  if (error == 0) return true;
  errno = error;
  return false;
}

// OpenPresence: the presence file of this user, made when missing, with its blocks reserved
// and its identity in *info; -1 when it cannot be (errno says why), or is not a regular file
// of this user (the directory is private, so only this user could have put anything else
// there).
int OpenPresence(const char* path, struct stat* info) {
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool owned = fstat(fd, info) == 0 && S_ISREG(info->st_mode) && info->st_uid == geteuid();
  if (owned && ReserveBlocks(fd)) return fd;
  const int error = owned ? errno : EPERM;
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

bool PresenceWord::Map(const char* socketPath) {
  Unmap();
  char path[PATH_MAX];
  if (!PresencePath(socketPath, path)) return false;
  struct stat info;
  const int fd = OpenPresence(path, &info);
  if (fd < 0) return false;
  void* mapping = mmap(nullptr, kPresenceSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int error = errno;
  close(fd);
  errno = error;
  if (mapping == MAP_FAILED) return false;
  word_ = static_cast<uint32_t*>(mapping);
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return true;
}

bool PresenceWord::IsMappedAt(const char* socketPath) const {
  char path[PATH_MAX];
  struct stat info;
  if (word_ == nullptr || !PresencePath(socketPath, path) || lstat(path, &info) != 0) return false;
  return info.st_dev == device_ && info.st_ino == inode_;
}

void PresenceWord::Unmap() {
  if (word_ != nullptr) munmap(word_, kPresenceSize);
  word_ = nullptr;
}

uint32_t PresenceWord::Load() const {
  return word_ != nullptr ? __atomic_load_n(word_, __ATOMIC_ACQUIRE) : 0;
}

// Announce: (old + 1) | 1 is odd and differs from an odd word that a dead logger left.
void PresenceWord::Announce() {
  if (word_ == nullptr) return;
  const uint32_t old = __atomic_load_n(word_, __ATOMIC_ACQUIRE);
  __atomic_store_n(word_, (old + 1) | 1u, __ATOMIC_RELEASE);
}

void PresenceWord::Withdraw() {
  if (word_ == nullptr) return;
  const uint32_t old = __atomic_load_n(word_, __ATOMIC_ACQUIRE);
  if (IsListening(old)) __atomic_store_n(word_, old + 1, __ATOMIC_RELEASE);
}

}  // namespace logger_wire
