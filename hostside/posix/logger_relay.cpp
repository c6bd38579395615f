// Only generic POSIX code: the relay to the user's logger socket "ZrLoggerEx" of the directory
// that XDG_RUNTIME_DIR selected when the relay was made: one datagram per line, the 32-bit tag
// (little-endian) and the line's bytes, as the driver's endpoint sends them. Whether a logger
// listens is read from its presence word, so a line costs no system call while none does.
#include "hostside/logger_relay.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "contract/posix/logger_presence.h"
#include "contract/posix/logger_socket.h"

namespace hostside {

namespace {

// kDeliveryTimeout: how long a line may wait for a busy logger, as for the driver's lines.
constexpr timeval kDeliveryTimeout = {0, 100 * 1000};

// OpenSocket: the relay's unbound datagram socket, with the delivery time-out; -1 on failure.
int OpenSocket() {
  const int socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_fd >= 0)
    setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &kDeliveryTimeout, sizeof kDeliveryTimeout);
  return socket_fd;
}

class SocketRelay final : public LoggerRelay {
 public:
  explicit SocketRelay(const sockaddr_un& address) : address_(address) {
    presence_.Map(address_.sun_path);
  }
  ~SocketRelay() override {
    if (socket_ >= 0) close(socket_);
  }

  // Forward: the socket is made for the first line that a logger listens for, so a tool with
  // no logger holds no descriptor for it. After a line that timed out, later lines are offered
  // without waiting until the logger takes one again.
  bool Forward(const LoggerMessage& message) override {
    if (!logger_wire::IsListening(presence_.Load())) return false;
    if (socket_ < 0) socket_ = OpenSocket();
    if (socket_ < 0) return false;
    unsigned char tag[4] = {static_cast<unsigned char>(message.data),
                            static_cast<unsigned char>(message.data >> 8),
                            static_cast<unsigned char>(message.data >> 16),
                            static_cast<unsigned char>(message.data >> 24)};
    iovec parts[2] = {{tag, sizeof tag},
                      {const_cast<char*>(message.bytes.data()), message.bytes.size()}};
    msghdr datagram = {};
    datagram.msg_name = &address_;
    datagram.msg_namelen = sizeof address_;
    datagram.msg_iov = parts;
    datagram.msg_iovlen = 2;
    const bool sent =
        sendmsg(socket_, &datagram, stalled_ ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL) >= 0;
    stalled_ = !sent && (errno == EAGAIN || errno == EWOULDBLOCK);
    return sent;
  }

 private:
  sockaddr_un address_;
  int socket_ = -1;
  logger_wire::PresenceWord presence_;  // the shared logger's; announced while it listens
  bool stalled_ = false;                // the logger let the last line time out
};

}  // namespace

std::unique_ptr<LoggerRelay> CreateLoggerRelay() {
  sockaddr_un address;
  if (!logger_wire::LoggerSocketAddress(true, &address)) return nullptr;
  return std::make_unique<SocketRelay>(address);
}

}  // namespace hostside
