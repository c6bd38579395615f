// Only generic POSIX code: a TCP connect bounded by a time-out, over every address of a host.
#include "platform/posix/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace posix {
namespace {

// kKeepIdleS / kKeepIntervalS / kKeepCount: a silent connection is probed after 5 s, every
// 2 s, and given up after 3 unanswered probes.
constexpr int kKeepIdleS = 5;
constexpr int kKeepIntervalS = 2;
constexpr int kKeepCount = 3;
// kUserTimeoutMs: written data that stays unacknowledged this long ends the connection.
constexpr unsigned kUserTimeoutMs = 10000;

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Tune: the socket options of a serial line over TCP: every request goes out at once, and a
// lost peer ends the connection within seconds instead of hours.
void Tune(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// TimeoutText: the reason of a connect that the time-out ended.
std::string TimeoutText(uint32_t timeoutMs) {
  return "no answer to the connect within " + std::to_string(timeoutMs) +
         " ms (the connect time-out)";
}

// ConnectOne: one address, until deadlineMs; the descriptor, or -1 with why.
int ConnectOne(const addrinfo& address, uint64_t deadlineMs, uint32_t timeoutMs, std::string* why) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  int error = connect(fd, address.ai_addr, address.ai_addrlen) == 0 ? 0 : errno;
  while (error == EINPROGRESS || error == EINTR) {
    const uint64_t now = NowMs();
    pollfd entry{fd, POLLOUT, 0};
    const int ready = now >= deadlineMs ? 0 : poll(&entry, 1, static_cast<int>(deadlineMs - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error = ETIMEDOUT;
      *why = TimeoutText(timeoutMs);
      break;
    }
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) *why = std::strerror(error);
  }
  if (error == 0) {
    Tune(fd);
    return fd;
  }
  if (why->empty()) *why = std::strerror(error);
  close(fd);
  return -1;
}

}  // namespace

int ConnectWithin(const std::string& host, const std::string& port, uint32_t timeoutMs,
                  std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    *why = "cannot find the host " + host + ": " + gai_strerror(resolved);
    return -1;
  }
  const uint64_t deadline = NowMs() + timeoutMs;
  int fd = -1;
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    why->clear();
    fd = ConnectOne(*address, deadline, timeoutMs, why);
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace posix
}  // namespace platform
