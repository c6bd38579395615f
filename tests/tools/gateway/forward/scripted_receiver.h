// A scripted HTTP receiver on 127.0.0.1 for the forwarder's tests: each request takes the next
// act of the script (the last one repeats): an answer with its status (and Retry-After), a
// hang that never answers, or a close after half the body. It keeps the bodies it answered 2xx.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace forward_test {

// Act: what the receiver does with one request.
struct Act {
  enum Kind { kAnswer, kHang, kCloseMidBody };
  // Every argument has a default, so {} in a script is a 204 with an empty body, and
  // {Act::kAnswer, 503} sets the status alone.
  Act(Kind kind = kAnswer, int status = 204, std::string retryAfter = "", std::string body = "")
      : kind(kind), status(status), retryAfter(std::move(retryAfter)), body(std::move(body)) {}
  Kind kind;
  int status;
  std::string retryAfter;  // the header's value, if any
  std::string body;
};

class ScriptedReceiver {
 public:
  // The script needs at least one act, since NextAct counts back from its size. The port stays 0
  // in the bind, so the kernel picks a free one and getsockname reads it back for url(). The
  // thread starts last, once the listener is ready.
  explicit ScriptedReceiver(std::vector<Act> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a thread blocked in accept, which ends Serve. It does not wake a recv on an
  // open connection, so the client must have closed its own or the join waits. hung_ needs no lock
  // after the join.
  ~ScriptedReceiver() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    for (int fd : hung_) close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/write"; }
  std::vector<std::string> accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  size_t requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::string lastHeaders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      while (Handle(fd)) {
      }
    }
  }
  // Handle: one request on the connection; false once the connection is done with.
  bool Handle(int fd) {
    std::string data;
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
      if (!Receive(fd, &data)) return Close(fd);
    const std::string headers = data.substr(0, end);
    const size_t at = headers.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(headers.substr(at + 16));
    // The act is taken once the headers are in, before the body, so a hang or a cut body also
    // counts in requests().
    const Act act = NextAct(headers);
    // The descriptor stays open until the destructor: closing it here would show the client a
    // closed connection instead of a silent one.
    if (act.kind == Act::kHang) {
      hung_.push_back(fd);
      return false;
    }
    // The 4 skips the blank line after the headers. With a length of 1000, a mid-body close waits
    // for at least 500 bytes.
    while (data.size() < end + 4 + (act.kind == Act::kCloseMidBody ? length / 2 : length))
      if (!Receive(fd, &data)) return Close(fd);
    if (act.kind == Act::kCloseMidBody) return Close(fd);
    const std::string body = data.substr(end + 4, length);
    // The body is stored before the reply goes out, so a client that has its 2xx finds it in
    // accepted().
    if (act.status / 100 == 2) {
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_.push_back(body);
    }
    std::string reply = "HTTP/1.1 " + std::to_string(act.status) +
                        " Scripted\r\nContent-Length: " + std::to_string(act.body.size()) + "\r\n";
    if (!act.retryAfter.empty()) reply += "Retry-After: " + act.retryAfter + "\r\n";
    reply += "\r\n" + act.body;
    return send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0 || Close(fd);
  }
  bool Receive(int fd, std::string* data) {
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data->append(buffer, got);
    return true;
  }
  bool Close(int fd) {
    close(fd);
    return false;
  }
  Act NextAct(const std::string& headers) {
    std::lock_guard<std::mutex> lock(mutex_);
    headers_ = headers;
    // With two acts, requests 0, 1 and 2 take acts 0, 1 and 1.
    const size_t index = std::min(requests_++, script_.size() - 1);
    return script_[index];
  }

  std::vector<Act> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> accepted_;
  std::vector<int> hung_;
  size_t requests_ = 0;
  std::string headers_;
};

}  // namespace forward_test
