// Only generic POSIX code: the logger wire's announcement, a contract between the driver (the
// sending side, platform's logger endpoint) and its listeners (hostside's listener and relay). A
// small file beside the logger's socket, "ZrLoggerEx.presence", holds one 32-bit generation word
// that the logger and every sender map once. The logger makes the word odd once its socket is bound
// and even again before it closes the socket, so a sender tells from memory, without a system call,
// whether anyone listens. A logger that died leaves an odd word behind; its successor starts the
// next odd generation.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace logger_wire {

// kLoggerPresenceSuffix: appended to the socket's path to name the presence file.
constexpr char kLoggerPresenceSuffix[] = ".presence";

class PresenceWord {
 public:
  PresenceWord() = default;
  ~PresenceWord() { Unmap(); }
  PresenceWord(const PresenceWord&) = delete;
  PresenceWord& operator=(const PresenceWord&) = delete;

  // Map: maps the presence file of the socket at socketPath, making it when missing; false,
  // with errno, when it is no regular file of this user, its blocks cannot be reserved (ENOSPC
  // on a full file system) or it cannot be mapped. Does not allocate.
  bool Map(const char* socketPath);
  void Unmap();
  // IsMappedAt: the presence file of the socket at socketPath is the file mapped now (one
  // lstat). False when nothing is mapped, or that file was removed or replaced, as it is with
  // its directory. The mapping keeps its file alive, so another file cannot take its identity.
  bool IsMappedAt(const char* socketPath) const;
  // Load: the generation; 0 (no logger) while nothing is mapped.
  uint32_t Load() const;
  // Announce: starts a new odd generation: a logger listens. Only the lock's holder calls it.
  void Announce();
  // Withdraw: makes the generation even: no logger listens any more.
  void Withdraw();

 private:
  uint32_t* word_ = nullptr;  // in the shared mapping of the presence file
  dev_t device_ = 0;          // the mapped file's identity, while word_ is set
  ino_t inode_ = 0;
};

// IsListening: an odd generation.
inline bool IsListening(uint32_t generation) { return (generation & 1u) != 0; }

}  // namespace logger_wire
