// Only generic POSIX code: serial lines behind a device server, over TCP. A connection keeps
// the line data it has taken from the socket in an input buffer, as the terminal port keeps
// what a wait took ahead, noted with the time it was taken; an RFC 2217 connection passes what
// it receives through the telnet parser first, answers the option negotiation and escapes what
// it writes. The peer's close or a socket error marks the connection lost: from then on the
// line holds nothing and every write fails, as an unplugged adapter's does.
#include "platform/posix/network_port.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/posix/line_timing.h"
#include "platform/posix/network_endpoint.h"
#include "platform/posix/tcp_connect.h"
#include "platform/posix/telnet_codec.h"

namespace platform {
namespace posix {
namespace {

// kPurgeTxClear / kPurgeRxClear: the PurgeComm flags that empty the queues.
constexpr uint32_t kPurgeTxClear = 0x4;
constexpr uint32_t kPurgeRxClear = 0x8;
// kStepUs: the longest pause of the line within a reply that a wait sits through.
constexpr uint64_t kStepUs = 5000;
// kPullBytes: the most one look at the socket takes from it, so that a server that sends without
// a pause (options, subnegotiations or data) cannot keep a wait from its deadline.
constexpr size_t kPullBytes = 16384;
// kWriteChunk: the line bytes escaped and sent at a time.
constexpr size_t kWriteChunk = 256;
// kAllLineAcks: the answers of SET-BAUDRATE, SET-DATASIZE, SET-PARITY and SET-STOPSIZE.
constexpr uint8_t kAllLineAcks = 1u << telnet::kSetBaudRate | 1u << telnet::kSetDataSize |
                                 1u << telnet::kSetParity | 1u << telnet::kSetStopSize;

// SendOutcome: how a send of a whole buffer ended.
enum class SendOutcome { kSent, kTimedOut, kFailed };

// PollFor: waits up to us for the events on fd; true when one came (or the wait was cut short
// by a signal, for the caller to look again).
bool PollFor(int fd, short events, uint64_t us) {
  pollfd entry{fd, events, 0};
  const timespec limit{static_cast<time_t>(us / 1000000u),
                       static_cast<long>(us % 1000000u) * 1000L};
  const int ready = ppoll(&entry, 1, &limit, nullptr);
  return ready > 0 || (ready < 0 && errno == EINTR);
}

// SendAll: sends the bytes until all are out or deadlineUs passes (0: no deadline).
SendOutcome SendAll(int fd, const uint8_t* bytes, size_t count, uint64_t deadlineUs) {
  size_t sent = 0;
  while (sent < count) {
    const ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SendOutcome::kFailed;
    const uint64_t now = NowUs();
    if (deadlineUs != 0 && now >= deadlineUs) return SendOutcome::kTimedOut;
    PollFor(fd, POLLOUT, deadlineUs == 0 ? 1000000u : deadlineUs - now);
  }
  return SendOutcome::kSent;
}

// SupportedLine: the four settings have a meaning on a serial line (as the terminal takes them).
bool SupportedLine(const LineSettings& line) {
  return line.baudRate != 0 && line.byteSize >= 5 && line.byteSize <= 8 && line.parity <= 4 &&
         (line.stopBits == 0 || line.stopBits == 2);
}

// Connection: one device server connection and what it has received.
class Connection final : public telnet::CommandSink {
 public:
  Connection(int fd, bool rfc2217) : fd_(fd), rfc2217_(rfc2217) {}
  ~Connection() override { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Negotiate(const std::string& rawName, std::string* why);
  bool SetLine(const LineSettings& line);
  uint32_t Pull(uint64_t deadlineUs);
  uint32_t Take(uint8_t* buffer, uint32_t count);
  void Wait(const InputWait& wait);
  bool Write(const uint8_t* buffer, uint32_t count, uint32_t* written);
  void Purge(uint32_t flags);
  uint32_t Age() const;

  uint32_t Buffered() const { return end_ - begin_; }
  bool lost() const { return lost_; }
  int fd() const { return fd_; }
  void set_timeouts(const CommTimeouts& timeouts) { timeouts_ = timeouts; }

 private:
  void OnNegotiation(uint8_t verb, uint8_t option) override;
  void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size) override;
  bool Control(const uint8_t* bytes, size_t count, uint64_t deadlineUs);
  bool AwaitUntil(uint64_t deadlineUs, bool (*done)(const Connection&));
  void Compact();
  void TakeRest(const InputWait& wait);

  int fd_;
  bool rfc2217_;
  bool lost_ = false;
  bool heard_ = false;  // the server has sent a telnet command
  // The deadline of the look at the socket under way, which also bounds its answers.
  uint64_t pullDeadlineUs_ = 0;
  telnet::TelnetParser parser_;
  telnet::TelnetOptions options_;
  telnet::LineAck ack_;
  CommTimeouts timeouts_{};
  uint64_t characterUs_ = 0;
  // The input buffer: more than the largest read the driver makes (2063 bytes).
  uint8_t data_[4096];
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  uint64_t arrivalUs_ = 0;           // when the buffer's last byte was taken from the socket
  uint64_t deliveredArrivalUs_ = 0;  // when the last byte the latest read delivered was
};

// Negotiate: offers binary transmission both ways, suppress go ahead and COM port control, and
// waits for the server's answer to the last: agreed (true), refused, or none in time; a server
// that sent no telnet command at all is no telnet server, and rawName names its port raw.
bool Connection::Negotiate(const std::string& rawName, std::string* why) {
  uint8_t out[15];
  size_t size = 0;
  size += options_.Request(telnet::kWill, telnet::kBinary, out + size);
  size += options_.Request(telnet::kDo, telnet::kBinary, out + size);
  size += options_.Request(telnet::kWill, telnet::kSuppressGoAhead, out + size);
  size += options_.Request(telnet::kDo, telnet::kSuppressGoAhead, out + size);
  size += options_.Request(telnet::kWill, telnet::kComPort, out + size);
  const uint64_t deadline = NowUs() + kNegotiationTimeoutMs * 1000ull;
  const bool settled =
      Control(out, size, deadline) && AwaitUntil(deadline, [](const Connection& c) {
        return c.options_.Local(telnet::kComPort) != telnet::Side::kWantYes;
      });
  if (settled && options_.Local(telnet::kComPort) == telnet::Side::kYes) return true;
  if (lost_) {
    *why = "the device server closed the connection during the RFC 2217 negotiation";
  } else if (settled) {
    *why = "the device server refused COM port control (RFC 2217): use tcp:// for a raw port";
  } else if (!heard_) {
    *why =
        "the device server does not speak RFC 2217: it answered none of the telnet "
        "negotiation within " +
        std::to_string(kNegotiationTimeoutMs) +
        " ms (the negotiation time-out); a raw TCP port is " + rawName;
  } else {
    *why = "the device server did not agree to COM port control (RFC 2217) within " +
           std::to_string(kNegotiationTimeoutMs) + " ms (the negotiation time-out)";
  }
  return false;
}

// SetLine: notes the line's character time; by RFC 2217 also sends the four settings and waits
// for the server to acknowledge each with the value asked for. A raw port takes any line.
bool Connection::SetLine(const LineSettings& line) {
  if (!SupportedLine(line)) return false;
  characterUs_ = CharacterUs(line);
  if (!rfc2217_) return !lost_;
  uint8_t out[4 * telnet::kMaxComPortCommand];
  size_t size = telnet::EncodeComPortCommand(telnet::kSetBaudRate, line.baudRate, 4, out);
  size += telnet::EncodeComPortCommand(telnet::kSetDataSize, line.byteSize, 1, out + size);
  size += telnet::EncodeComPortCommand(telnet::kSetParity, telnet::ParityCode(line.parity), 1,
                                       out + size);
  size += telnet::EncodeComPortCommand(telnet::kSetStopSize, telnet::StopSizeCode(line.stopBits), 1,
                                       out + size);
  ack_ = telnet::LineAck{};
  const uint64_t deadline = NowUs() + kNegotiationTimeoutMs * 1000ull;
  if (!Control(out, size, deadline) ||
      !AwaitUntil(deadline, [](const Connection& c) { return c.ack_.answered == kAllLineAcks; }))
    return false;
  return ack_.baudRate == line.baudRate && ack_.dataSize == line.byteSize &&
         ack_.parity == telnet::ParityCode(line.parity) &&
         ack_.stopSize == telnet::StopSizeCode(line.stopBits);
}

// Pull: takes what the socket holds without waiting, at most kPullBytes, through the telnet
// parser on an RFC 2217 connection, into the input buffer; the data bytes it added. The
// answers to the server's options wait at most until the deadline. An end of stream or a
// socket error marks the connection lost.
uint32_t Connection::Pull(uint64_t deadlineUs) {
  uint32_t added = 0;
  pullDeadlineUs_ = deadlineUs;
  for (size_t taken = 0; !lost_ && taken < kPullBytes;) {
    Compact();
    const size_t room = std::min(sizeof data_ - end_, kPullBytes - taken);
    if (room == 0) break;
    uint8_t raw[sizeof data_];
    const ssize_t n = recv(fd_, raw, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      lost_ = true;
      break;
    }
    const size_t got = static_cast<size_t>(n);
    taken += got;
    const size_t data = rfc2217_ ? parser_.Feed(raw, got, data_ + end_, *this)
                                 : (std::memcpy(data_ + end_, raw, got), got);
    end_ += static_cast<uint32_t>(data);
    added += static_cast<uint32_t>(data);
    if (data > 0) arrivalUs_ = NowUs();
  }
  return added;
}

// Compact: moves unread bytes to the front of the buffer, so that its room is all at the end.
void Connection::Compact() {
  if (begin_ == 0) return;
  std::memmove(data_, data_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

// Take: up to count buffered bytes, after one more look at the socket when the buffer holds
// fewer; the bytes delivered.
uint32_t Connection::Take(uint8_t* buffer, uint32_t count) {
  if (Buffered() < count) Pull(NowUs() + kStepUs);
  const uint32_t got = std::min(count, Buffered());
  std::memcpy(buffer, data_ + begin_, got);
  begin_ += got;
  if (got > 0) deliveredArrivalUs_ = arrivalUs_;
  return got;
}

// Age: the time since the last byte the latest read delivered was taken from the socket.
uint32_t Connection::Age() const {
  const uint64_t now = NowUs();
  return now > deliveredArrivalUs_ ? static_cast<uint32_t>((now - deliveredArrivalUs_) / 1000u) : 0;
}

// Wait: returns at once with input unread; otherwise waits, up to the milliseconds, for the
// first line data (telnet commands alone do not end it), then sits through the rest of the
// reply as TakeRest allows. A lost connection holds nothing, so its wait sleeps the time out,
// as a hung-up terminal's does, rather than let the caller spin.
void Connection::Wait(const InputWait& wait) {
  if (Buffered() > 0) return;
  const uint64_t deadline = NowUs() + wait.milliseconds * 1000ull;
  while (Buffered() == 0) {
    const uint64_t now = NowUs();
    if (now >= deadline) return;
    if (lost_) {
      SleepUs(deadline - now);
      return;
    }
    if (!PollFor(fd_, POLLIN, deadline - now)) return;
    Pull(deadline);
  }
  TakeRest(wait);
}

// TakeRest: after the first bytes of a reply, more of it while it keeps coming: for at most the
// wire time of all but the last missing byte and the hold, and until a step of 5 ms brings
// nothing (the line paused), so that the time-out runs from within a step of the last arrival.
void Connection::TakeRest(const InputWait& wait) {
  const uint32_t expected = wait.expected > 0 ? wait.expected : 1;
  if (characterUs_ == 0 || Buffered() + 1 >= expected) return;
  const uint64_t planned =
      std::min<uint64_t>(characterUs_ * (expected - Buffered() - 1), wait.holdMs * 1000ull);
  const uint64_t begun = NowUs();
  while (Buffered() < expected && !lost_ && end_ < sizeof data_) {
    const uint64_t spent = NowUs() - begun;
    if (spent >= planned) return;
    if (!PollFor(fd_, POLLIN, std::min(kStepUs, planned - spent))) return;
    Pull(begun + planned);
  }
}

// Write: the bytes, escaped on an RFC 2217 connection, under the write's total time-out; a
// time-out is no failure, the count written says how far it got. A connection found lost
// (also by the look at the socket first) fails.
bool Connection::Write(const uint8_t* buffer, uint32_t count, uint32_t* written) {
  *written = 0;
  Pull(NowUs() + kStepUs);
  if (lost_) return false;
  const uint64_t totalMs = static_cast<uint64_t>(timeouts_.writeTotalTimeoutMultiplier) * count +
                           timeouts_.writeTotalTimeoutConstant;
  const uint64_t deadline = totalMs == 0 ? 0 : NowUs() + totalMs * 1000u;
  while (*written < count) {
    const uint32_t chunk = std::min<uint32_t>(count - *written, kWriteChunk);
    uint8_t escaped[2 * kWriteChunk];
    const size_t size = rfc2217_ ? telnet::EscapeData(buffer + *written, chunk, escaped)
                                 : (std::memcpy(escaped, buffer + *written, chunk), chunk);
    const SendOutcome outcome = SendAll(fd_, escaped, size, deadline);
    if (outcome == SendOutcome::kFailed) lost_ = true;
    if (outcome != SendOutcome::kSent) return outcome == SendOutcome::kTimedOut;
    *written += chunk;
  }
  return true;
}

// Purge: the received bytes dropped, those still in the socket with them; by RFC 2217 the
// server is asked to empty its buffers too.
void Connection::Purge(uint32_t flags) {
  const bool tx = (flags & kPurgeTxClear) != 0;
  const bool rx = (flags & kPurgeRxClear) != 0;
  if (rx) {
    Pull(NowUs() + kStepUs);
    begin_ = end_ = 0;
  }
  if (!rfc2217_ || !(tx || rx)) return;
  uint8_t out[telnet::kMaxComPortCommand];
  const uint32_t which = tx && rx ? telnet::kPurgeBoth : (rx ? 1u : 2u);
  const size_t size = telnet::EncodeComPortCommand(telnet::kPurgeData, which, 1, out);
  Control(out, size, NowUs() + kNegotiationTimeoutMs * 1000ull);
}

// OnNegotiation: the parser's negotiation command, answered as the option table says, within
// a step and the look's deadline (past it, only if the socket takes the answer at once).
void Connection::OnNegotiation(uint8_t verb, uint8_t option) {
  heard_ = true;
  uint8_t answer[3];
  const size_t size = options_.Receive(verb, option, answer);
  if (size > 0) Control(answer, size, std::min(NowUs() + kStepUs, pullDeadlineUs_));
}

// OnSubnegotiation: a COM-PORT-OPTION answer is noted; other subnegotiations mean nothing here.
void Connection::OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size) {
  heard_ = true;
  if (option == telnet::kComPort) telnet::ReadComPortReply(payload, size, &ack_);
}

// Control: telnet commands to the server, sent whole by the deadline; false (and the connection
// lost) when the socket fails.
bool Connection::Control(const uint8_t* bytes, size_t count, uint64_t deadlineUs) {
  if (lost_) return false;
  const SendOutcome outcome = SendAll(fd_, bytes, count, deadlineUs);
  if (outcome == SendOutcome::kFailed) lost_ = true;
  return outcome == SendOutcome::kSent;
}

// AwaitUntil: reads from the socket until done holds, the deadline passes or the connection
// is lost; whether done holds. The answer awaited may come behind more line data than the
// buffer holds, which no read takes before the line is set up (and the open purges): a full
// buffer is emptied, so that the answer is read.
bool Connection::AwaitUntil(uint64_t deadlineUs, bool (*done)(const Connection&)) {
  while (!done(*this)) {
    const uint64_t now = NowUs();
    if (lost_ || now >= deadlineUs) return false;
    if (Buffered() == sizeof data_) begin_ = end_ = 0;
    if (PollFor(fd_, POLLIN, deadlineUs - now)) Pull(deadlineUs);
  }
  return true;
}

// OpenConnection: the connection a network name names, connected and, for RFC 2217, agreed to
// COM port control; null with the reason in *why.
std::unique_ptr<Connection> OpenConnection(const std::string& name, std::string* why) {
  NetworkEndpoint endpoint;
  if (!ParseNetworkEndpoint(name, &endpoint, why)) return nullptr;
  const int fd = ConnectWithin(endpoint.host, endpoint.port, kConnectTimeoutMs, why);
  if (fd < 0) return nullptr;
  std::unique_ptr<Connection> connection(new Connection(fd, endpoint.rfc2217));
  if (endpoint.rfc2217 && !connection->Negotiate("tcp" + name.substr(name.find("://")), why))
    return nullptr;
  return connection;
}

class SystemNetwork final : public NetworkPort {
 public:
  PortHandle Open(const char* devicePath) override {
    std::string why;
    std::unique_ptr<Connection> connection = OpenConnection(devicePath, &why);
    if (!connection) return kInvalidPort;
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = connection->fd();
      connections_[fd] = std::move(connection);
    }
    return static_cast<PortHandle>(fd);
  }

  bool Owns(PortHandle port) override { return Find(port) != nullptr; }

  // A connection's buffers are the socket's; there is nothing to size.
  void SetupQueues(PortHandle, uint32_t, uint32_t) override {}

  bool ApplyLineSettings(PortHandle port, const LineSettings& line) override {
    Connection* connection = Find(port);
    return connection != nullptr && connection->SetLine(line);
  }

  // The driver never waits for port events; the mask has no counterpart here.
  void SetEventMask(PortHandle, uint32_t) override {}

  void Purge(PortHandle port, uint32_t flags) override {
    if (Connection* connection = Find(port)) connection->Purge(flags);
  }

  void SetTimeouts(PortHandle port, const CommTimeouts& timeouts) override {
    if (Connection* connection = Find(port)) connection->set_timeouts(timeouts);
  }

  // QueuedInput: every data byte that has arrived: the buffer, after a look at the socket.
  uint32_t QueuedInput(PortHandle port) override {
    Connection* connection = Find(port);
    if (connection == nullptr) return 0;
    connection->Pull(NowUs() + kStepUs);
    return connection->Buffered();
  }

  bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override {
    *got = 0;
    Connection* connection = Find(port);
    if (connection == nullptr) return false;
    *got = connection->Take(buffer, count);
    return *got > 0 || !connection->lost();
  }

  bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t* written) override {
    *written = 0;
    Connection* connection = Find(port);
    return connection != nullptr && connection->Write(buffer, count, written);
  }

  bool Close(PortHandle port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.erase(static_cast<int>(port)) == 1;
  }

  void WaitForInput(PortHandle port, const InputWait& wait) override {
    if (Connection* connection = Find(port)) connection->Wait(wait);
  }

  // InputAge: every byte passes through the buffer, so the connection always knows when.
  uint32_t InputAge(PortHandle port) override {
    Connection* connection = Find(port);
    return connection == nullptr ? 0 : connection->Age();
  }

 private:
  Connection* Find(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(static_cast<int>(port));
    return found == connections_.end() ? nullptr : found->second.get();
  }

  std::mutex mutex_;
  std::map<int, std::unique_ptr<Connection>> connections_;  // by socket descriptor
};

}  // namespace

NetworkPort& SystemNetworkPort() {
  static SystemNetwork port;
  return port;
}

std::string ExplainNetworkOpen(const std::string& name) {
  std::string why;
  OpenConnection(name, &why);
  return why;
}

}  // namespace posix
}  // namespace platform
