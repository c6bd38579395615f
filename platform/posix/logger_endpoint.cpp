// Only generic POSIX code: the logger endpoint, one datagram per line to the user's socket
// "ZrLoggerEx": the 32-bit tag (little-endian), then the line's bytes. Whether a logger listens
// is read from its presence word, mapped once per presence file; a send that finds no logger
// after all looks again.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "contract/posix/logger_presence.h"
#include "contract/posix/logger_socket.h"
#include "platform/system_services.h"

namespace platform {
namespace {

// IsRefusedDelivery: the logger exists but did not take the line (its queue is full); the
// line is dropped like a refused window message. Any other failure means there is no logger.
bool IsRefusedDelivery(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EMSGSIZE ||
         error == EINTR;
}

// kDeliveryTimeout: how long a line may wait for a busy logger to take it. Delivery is
// synchronous, like a window message, so a logger that keeps reading loses no line. A logger
// that stops reading delays the driver once by at most this: its line is dropped, and later
// lines are offered without waiting until the logger takes one again.
constexpr timeval kDeliveryTimeout = {0, 100 * 1000};

// OpenSendingSocket: an unbound datagram socket with the delivery time-out; -1 when none.
int OpenSendingSocket() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kDeliveryTimeout, sizeof kDeliveryTimeout);
  return fd;
}

// LoggerView: the logger's socket address and presence word for the directory that
// XDG_RUNTIME_DIR selects, and the announced generation that took no line, if any. While a
// logger is announced a line costs no system call. While none is, each line checks with one
// lstat that the mapped presence file is still the one in the directory, so that a logger in a
// directory made or replaced since the last look is found at the next line; and while the
// variable names a directory that cannot be used yet (the fallback serves meanwhile), each
// line looks the directory up again. Nothing here allocates: it runs for every line.
class LoggerView {
 public:
  // Listening: the generation of a logger to send to, with its socket's address in *address;
  // false when none is announced, or the announced one is known to be dead.
  bool Listening(sockaddr_un* address, uint32_t* generation) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!looked_ || !SameRuntime(runtime) || (!Announced() && !StillCurrent())) LookUp(runtime);
    return Current(address, generation);
  }

  // LookAgain: after the logger of generation took no line: looks the directory and its
  // presence file up anew (they may have been replaced), so that a new logger there is found;
  // else that generation is dead until the logger that comes next.
  bool LookAgain(uint32_t failed, sockaddr_un* address, uint32_t* generation) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::lock_guard<std::mutex> lock(mutex_);
    LookUp(runtime);
    if (found_ && presence_.Load() == failed) dead_ = failed;
    return Current(address, generation);
  }

 private:
  bool Current(sockaddr_un* address, uint32_t* generation) const {
    *generation = found_ ? presence_.Load() : 0;
    *address = address_;
    return logger_wire::IsListening(*generation) && *generation != dead_;
  }

  // Announced: a live logger's generation is in the mapped word.
  bool Announced() const {
    const uint32_t generation = found_ ? presence_.Load() : 0;
    return logger_wire::IsListening(generation) && generation != dead_;
  }

  // StillCurrent: the directory is the one the variable will keep selecting, and the mapped
  // presence file is still the one in it.
  bool StillCurrent() const { return settled_ && presence_.IsMappedAt(address_.sun_path); }

  bool SameRuntime(const char* runtime) const {
    if (runtime == nullptr || !hasRuntime_) return runtime == nullptr && !hasRuntime_;
    return std::strcmp(runtime, runtime_) == 0;
  }

  // IsChosenRuntime: the socket lies in the directory the variable names, or the variable
  // cannot name one (unset, or not an absolute path): the choice will not change by itself.
  static bool IsChosenRuntime(const char* runtime, const char* socketPath) {
    if (runtime == nullptr || runtime[0] != '/') return true;
    const size_t length = std::strlen(runtime);
    return std::strncmp(socketPath, runtime, length) == 0 && socketPath[length] == '/' &&
           std::strcmp(socketPath + length + 1, logger_wire::kLoggerSocketName) == 0;
  }

  // LookUp: the private directory (made when it is the fallback and missing), the socket's
  // address in it and the mapped presence word, kept with the dead generation while it is
  // still the file in that directory. A variable too long to remember is looked up for every
  // line, which is correct, only slower.
  void LookUp(const char* runtime) {
    hasRuntime_ = runtime != nullptr && std::strlen(runtime) < sizeof runtime_;
    looked_ = runtime == nullptr || hasRuntime_;
    if (hasRuntime_) std::strcpy(runtime_, runtime);
    sockaddr_un address;
    if (!logger_wire::LoggerSocketAddress(true, &address)) {
      presence_.Unmap();
      found_ = settled_ = false;
      dead_ = 0;
      return;
    }
    if (!found_ || !presence_.IsMappedAt(address.sun_path)) {
      found_ = presence_.Map(address.sun_path);
      dead_ = 0;
    }
    address_ = address;
    settled_ = found_ && IsChosenRuntime(runtime, address_.sun_path);
  }

  std::mutex mutex_;
  bool looked_ = false;      // the view belongs to the variable's value in runtime_
  bool hasRuntime_ = false;  // XDG_RUNTIME_DIR was set
  char runtime_[PATH_MAX] = {};
  bool found_ = false;    // address_ and presence_ are usable
  bool settled_ = false;  // found_, in the directory that the variable will keep selecting
  sockaddr_un address_ = {};
  logger_wire::PresenceWord presence_;
  uint32_t dead_ = 0;  // an announced generation that took no line (0: none)
};

// SocketLoggerEndpoint: the module's endpoint. Its one sending socket is opened with the first
// line that has a logger to go to, and closed when the module is unloaded (or the process
// ends), with the endpoint itself.
class SocketLoggerEndpoint final : public LoggerEndpoint {
 public:
  SocketLoggerEndpoint() = default;
  ~SocketLoggerEndpoint() override {
    if (socket_ >= 0) close(socket_);
  }
  SocketLoggerEndpoint(const SocketLoggerEndpoint&) = delete;
  SocketLoggerEndpoint& operator=(const SocketLoggerEndpoint&) = delete;

  // Send: no system call unless a logger's generation is announced and not known to be dead.
  bool Send(uint32_t data, const void* bytes, uint32_t count) override {
    sockaddr_un address;
    uint32_t generation = 0;
    if (!view_.Listening(&address, &generation)) return false;
    if (Deliver(address, data, bytes, count)) return true;
    // Announced, yet nobody took the line: the logger died, or its directory was replaced.
    if (!view_.LookAgain(generation, &address, &generation)) return false;
    return Deliver(address, data, bytes, count);
  }

 private:
  // Deliver: one datagram; true when the logger took it or exists but refused it.
  bool Deliver(const sockaddr_un& address, uint32_t data, const void* bytes, uint32_t count) {
    const int socket_fd = SendingSocket();
    if (socket_fd < 0) return false;
    unsigned char tag[4] = {static_cast<unsigned char>(data), static_cast<unsigned char>(data >> 8),
                            static_cast<unsigned char>(data >> 16),
                            static_cast<unsigned char>(data >> 24)};
    iovec parts[2] = {{tag, sizeof tag}, {const_cast<void*>(bytes), count}};
    msghdr message = {};
    message.msg_name = const_cast<sockaddr_un*>(&address);
    message.msg_namelen = sizeof address;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const int flags = stalled_.load() ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
    const bool sent = sendmsg(socket_fd, &message, flags) >= 0;
    const int error = errno;
    stalled_.store(!sent && (error == EAGAIN || error == EWOULDBLOCK));
    return sent || IsRefusedDelivery(error);
  }

  // SendingSocket: the one unbound socket; the logger is still found by its name for every
  // line, as sendmsg resolves the address each time.
  int SendingSocket() {
    std::call_once(opened_, [this] { socket_ = OpenSendingSocket(); });
    return socket_;
  }

  LoggerView view_;
  std::once_flag opened_;
  int socket_ = -1;
  std::atomic<bool> stalled_{false};  // the logger let the last line time out
};

}  // namespace

LoggerEndpoint& SystemLoggerEndpoint() {
  static SocketLoggerEndpoint endpoint;
  return endpoint;
}

}  // namespace platform
