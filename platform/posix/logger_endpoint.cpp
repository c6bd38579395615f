// Only generic POSIX code: the logger endpoint, one datagram per line to the user's socket
// "ZrLoggerEx": the 32-bit tag (little-endian), then the line's bytes.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/logger_socket.h"
#include "platform/system_services.h"

namespace platform {
namespace {

// IsRefusedDelivery: the logger exists but did not take the line (its queue is full); the
// line is dropped like a refused window message. Any other failure means there is no logger.
bool IsRefusedDelivery(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EMSGSIZE || error == EINTR;
}

// kDeliveryTimeout: how long a line may wait for a busy logger to take it. Delivery is
// synchronous, like a window message, so a logger that keeps reading loses no line. A logger
// that stops reading delays the driver once by at most this: its line is dropped, and later
// lines are offered without waiting until the logger takes one again.
constexpr timeval kDeliveryTimeout = {0, 100 * 1000};

// SendingSocket: one unbound datagram socket for the life of the process; the logger is still
// found by its name for every line, as sendmsg resolves the address each time.
int SendingSocket() {
  static const int socket_fd = [] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kDeliveryTimeout, sizeof kDeliveryTimeout);
    return fd;
  }();
  return socket_fd;
}

class SocketLoggerEndpoint final : public LoggerEndpoint {
 public:
  bool Send(uint32_t data, const void* bytes, uint32_t count) override {
    sockaddr_un address;
    if (!posix::LoggerSocketAddress(false, &address)) return false;
    const int socket_fd = SendingSocket();
    if (socket_fd < 0) return false;
    unsigned char tag[4] = {static_cast<unsigned char>(data), static_cast<unsigned char>(data >> 8),
                            static_cast<unsigned char>(data >> 16), static_cast<unsigned char>(data >> 24)};
    iovec parts[2] = {{tag, sizeof tag}, {const_cast<void*>(bytes), count}};
    msghdr message = {};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const int flags = stalled_.load() ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
    const bool sent = sendmsg(socket_fd, &message, flags) >= 0;
    const int error = errno;
    stalled_.store(!sent && (error == EAGAIN || error == EWOULDBLOCK));
    return sent || IsRefusedDelivery(error);
  }

 private:
  std::atomic<bool> stalled_{false};  // the logger let the last line time out
};

}  // namespace

LoggerEndpoint& SystemLoggerEndpoint() {
  static SocketLoggerEndpoint endpoint;
  return endpoint;
}

}  // namespace platform
