// Only generic POSIX code: the logger listener, the user's datagram socket "ZrLoggerEx".
// A lock file beside the socket, held for the listener's lifetime, tells a live logger from
// the socket file of a dead one, which is replaced. The listener announces itself in the
// presence file once its socket is bound and withdraws before closing it, so that senders
// know without a system call whether to send. A mark is a datagram that the socket sends to
// itself: a datagram is in the socket's queue when its send returns, behind those queued
// before, and only this socket sends from its own address.
#include "hostside/logger_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "contract/posix/logger_presence.h"
#include "contract/posix/logger_socket.h"

namespace hostside {

namespace {

// kMaxDatagram: the tag and the longest block accepted; longer datagrams arrive cut.
constexpr size_t kMaxDatagram = 4 + 65536;

std::string SystemError(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

class SocketListener final : public LoggerListener {
 public:
  SocketListener(int lock_fd, int socket_fd, const sockaddr_un& address,
                 std::unique_ptr<logger_wire::PresenceWord> presence)
      : lock_fd_(lock_fd),
        socket_fd_(socket_fd),
        address_(address),
        presence_(std::move(presence)),
        buffer_(kMaxDatagram) {
    presence_->Announce();
  }

  ~SocketListener() override {
    presence_->Withdraw();
    close(socket_fd_);
    unlink(address_.sun_path);  // before the lock goes, so a successor's socket is never removed
    close(lock_fd_);
  }

  bool Receive(int timeout_ms, LoggerMessage* message) override {
    pollfd ready = {socket_fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return false;
    sockaddr_un sender = {};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = recvfrom(socket_fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) return false;
    if (IsOwnAddress(sender, senderLength)) {
      *message = LoggerMessage{0, std::string(), true};
      return true;
    }
    if (received < 4) return false;  // not a line of ours
    const unsigned char* tag = buffer_.data();
    message->data = tag[0] | tag[1] << 8 | tag[2] << 16 | static_cast<uint32_t>(tag[3]) << 24;
    message->bytes.assign(reinterpret_cast<const char*>(tag + 4),
                          static_cast<size_t>(received) - 4);
    message->mark = false;
    return true;
  }

  // Mark: one byte to the socket's own name, without waiting (a full queue refuses it).
  bool Mark() override {
    const char byte = 0;
    return sendto(socket_fd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 1;
  }

 private:
  // IsOwnAddress: the datagram came from this socket (a mark); the driver's sockets are unbound.
  bool IsOwnAddress(const sockaddr_un& sender, socklen_t length) const {
    const size_t offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset || sender.sun_family != AF_UNIX) return false;
    const size_t senderLength = strnlen(sender.sun_path, length - offset);
    return senderLength == std::strlen(address_.sun_path) &&
           std::memcmp(sender.sun_path, address_.sun_path, senderLength) == 0;
  }

  int lock_fd_;
  int socket_fd_;
  sockaddr_un address_;  // the socket's name, which it gives up when destroyed
  std::unique_ptr<logger_wire::PresenceWord> presence_;  // mapped; announced while this listens
  std::vector<unsigned char> buffer_;
};

// TakeLock: the lock that only one live listener holds; -1 with the result filled when not.
int TakeLock(const std::string& socket_path, ListenerResult* result) {
  const std::string lock_path = socket_path + ".lock";
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    *result = {ListenerStatus::kFailed, nullptr, SystemError(lock_path.c_str(), errno)};
    return -1;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return lock_fd;
  const int error = errno;
  close(lock_fd);
  if (error == EWOULDBLOCK) {
    *result = {ListenerStatus::kAnotherLogger, nullptr,
               socket_path + " is held by a live listener"};
  } else {
    *result = {ListenerStatus::kFailed, nullptr, SystemError(lock_path.c_str(), error)};
  }
  return -1;
}

// BindSocket: replaces a dead logger's socket file and binds a new one, for this user only.
int BindSocket(const sockaddr_un& address, ListenerResult* result) {
  unlink(address.sun_path);
  const int socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_fd >= 0 &&
      bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    chmod(address.sun_path, 0600);
    return socket_fd;
  }
  *result = {ListenerStatus::kFailed, nullptr, SystemError(address.sun_path, errno)};
  if (socket_fd >= 0) close(socket_fd);
  return -1;
}

}  // namespace

ListenerResult CreateLoggerListener() {
  ListenerResult result = {ListenerStatus::kFailed, nullptr, ""};
  sockaddr_un address;
  if (!logger_wire::LoggerSocketAddress(true, &address)) {
    result.detail =
        "no private directory for the logger socket ($XDG_RUNTIME_DIR or /tmp/kt58-<uid>)";
    return result;
  }
  const int lock_fd = TakeLock(address.sun_path, &result);
  if (lock_fd < 0) return result;
  auto presence = std::make_unique<logger_wire::PresenceWord>();
  if (!presence->Map(address.sun_path)) {
    close(lock_fd);
    result.detail = SystemError(
        (std::string(address.sun_path) + logger_wire::kLoggerPresenceSuffix).c_str(), errno);
    return result;
  }
  const int socket_fd = BindSocket(address, &result);
  if (socket_fd < 0) {
    close(lock_fd);
    return result;
  }
  result.status = ListenerStatus::kListening;
  result.listener =
      std::make_unique<SocketListener>(lock_fd, socket_fd, address, std::move(presence));
  return result;
}

}  // namespace hostside
