// Tests of the serial port service's device server lines (tcp://, rfc2217://) against a peer on
// 127.0.0.1 that the test plays byte by byte: only line data counts as input, 0xFF is escaped
// both ways, the line settings go out as COM-PORT-OPTION commands and must come back
// acknowledged, a purge reaches the server, and a closed connection is a failed line. Hostile
// peers: telnet commands without end keep no wait from its time-out, an answer behind more
// line data than the buffer holds is still read, and a server that speaks no telnet is named.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/network_port.h"
#include "platform/posix/telnet_codec.h"
#include "platform/serial_port.h"
#include "platform/system_services.h"

namespace {

namespace telnet = platform::posix::telnet;
using Bytes = std::vector<uint8_t>;

// kLine: 9600 8N1 in the service's coding; kEvenLine: 19200 7E2.
constexpr platform::LineSettings kLine{9600, 8, 0, 0};
constexpr platform::LineSettings kEvenLine{19200, 7, 2, 2};
// kPurgeAll: the purge flags the driver's open uses.
constexpr uint32_t kPurgeAll = 0x0F;
// kWait: a wait told to expect n bytes within a second.
platform::InputWait Expecting(uint32_t n) { return {1000, n, 1000}; }

// Sb: IAC SB COM-PORT-OPTION body IAC SE, as the server sends it.
Bytes Sb(Bytes body) {
  Bytes out = {telnet::kIac, telnet::kSb, telnet::kComPort};
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), {telnet::kIac, telnet::kSe});
  return out;
}

// Join: the parts one after another.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Peer: the device server's end of one connection, on a listener of its own.
class Peer {
 public:
  Peer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }

  std::string Name(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  // Accept: the client's connection, then the greeting.
  void Accept(const Bytes& greeting) {
    connection_ = accept(listener_, nullptr, nullptr);
    Send(greeting);
  }

  void Send(const Bytes& bytes) {
    if (bytes.empty()) return;
    ASSERT_EQ(send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Receive: n bytes, or fewer when two seconds pass first.
  Bytes Receive(size_t n) {
    Bytes bytes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (bytes.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd entry{connection_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      uint8_t chunk[256];
      const ssize_t got = recv(connection_, chunk, std::min(sizeof chunk, n - bytes.size()), 0);
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }

  // Flood: sends the burst again and again, never waiting for the client to read (a burst the
  // socket cannot take now is tried again), until stop is set.
  void Flood(const Bytes& burst, const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd entry{connection_, POLLOUT, 0};
      if (poll(&entry, 1, 10) <= 0) continue;
      if (send(connection_, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        return;
    }
  }

  void Hang() {
    close(connection_);
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
};

// kAgree: a server's agreement to COM port control; kRefuse: its refusal.
const Bytes kAgree = {telnet::kIac, telnet::kDo, telnet::kComPort};
const Bytes kRefuse = {telnet::kIac, telnet::kDont, telnet::kComPort};
// kOffer: what the client says first: binary and suppress go ahead both ways, COM port control.
const Bytes kOffer = {255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44};

class NetworkPortTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (port_ != platform::kInvalidPort) serial_.Close(port_);
  }

  // Open: the name opened while the peer accepts and greets, then what the client sent first.
  platform::PortHandle Open(const std::string& name, const Bytes& greeting, size_t offer) {
    std::thread server([&] { peer_.Accept(greeting); });
    port_ = serial_.Open(name.c_str());
    server.join();
    if (offer > 0) {
      EXPECT_EQ(peer_.Receive(offer), kOffer);
    }
    return port_;
  }

  // Answered: runs the call while the peer reads n bytes and then sends the answer.
  Bytes Answered(const std::function<void()>& call, size_t n, const Bytes& answer) {
    Bytes got;
    std::thread server([&] {
      got = peer_.Receive(n);
      peer_.Send(answer);
    });
    call();
    server.join();
    return got;
  }

  // Received: what a wait and a look find, read whole.
  Bytes Received(uint32_t expected) {
    serial_.WaitForInput(port_, Expecting(expected));
    Bytes bytes(serial_.QueuedInput(port_));
    uint32_t got = 0;
    EXPECT_TRUE(serial_.Read(port_, bytes.data(), static_cast<uint32_t>(bytes.size()), &got));
    bytes.resize(got);
    return bytes;
  }

  platform::SerialPort& serial_ = platform::SystemSerialPort();
  platform::PortHandle port_ = platform::kInvalidPort;
  Peer peer_;
};

TEST_F(NetworkPortTest, ARawLinePassesEveryByteAsItIs) {
  ASSERT_NE(Open(peer_.Name("tcp"), {}, 0), platform::kInvalidPort);
  ASSERT_TRUE(serial_.ApplyLineSettings(port_, kLine));
  const Bytes request = {0x01, 0xFF, 0x00, 0xFF};
  uint32_t written = 0;
  ASSERT_TRUE(serial_.Write(port_, request.data(), 4, &written));
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(peer_.Receive(4), request);
  peer_.Send({0xFF, 0xFD, 0x2C, 0x07});
  EXPECT_EQ(Received(4), (Bytes{0xFF, 0xFD, 0x2C, 0x07}));
}

TEST_F(NetworkPortTest, RfcLineDataIsEscapedAndCommandsAreNoInput) {
  ASSERT_NE(Open(peer_.Name("rfc2217"), kAgree, kOffer.size()), platform::kInvalidPort);
  const Bytes request = {0x01, 0xFF, 0x02};
  uint32_t written = 0;
  ASSERT_TRUE(serial_.Write(port_, request.data(), 3, &written));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(peer_.Receive(4), (Bytes{0x01, 0xFF, 0xFF, 0x02}));
  // A reply with an option request, a notification and an escaped 0xFF among its bytes.
  Bytes reply = {0x01, telnet::kIac, telnet::kDo, 99, 0xFF, 0xFF};
  const Bytes note = Sb({107, 0x30});
  reply.insert(reply.end(), note.begin(), note.end());
  reply.push_back(0x02);
  peer_.Send(reply);
  EXPECT_EQ(Received(3), (Bytes{0x01, 0xFF, 0x02}));
  EXPECT_EQ(peer_.Receive(3), (Bytes{telnet::kIac, telnet::kWont, 99}));  // refused, once
}

TEST_F(NetworkPortTest, LineSettingsMustComeBackAcknowledged) {
  // clang-format off
  const struct { const char* what; Bytes acks; bool taken; } kCases[] = {
      {"all four as asked", Join({Sb({101, 0, 0, 0x4B, 0}), Sb({102, 7}), Sb({103, 3}), Sb({104, 2})}), true},
      {"in another order, among data", Join({Sb({104, 2}), {0x33}, Sb({103, 3}), Sb({102, 7}), Sb({101, 0, 0, 0x4B, 0})}), true},
      {"another parity", Join({Sb({101, 0, 0, 0x4B, 0}), Sb({102, 7}), Sb({103, 1}), Sb({104, 2})}), false},
      {"another baud rate", Join({Sb({101, 0, 0, 0x25, 0x80}), Sb({102, 7}), Sb({103, 3}), Sb({104, 2})}), false},
      {"no stop size, so the negotiation time-out", Join({Sb({101, 0, 0, 0x4B, 0}), Sb({102, 7}), Sb({103, 3})}), false},
  };
  // clang-format on
  const Bytes asked = Join({Sb({1, 0, 0, 0x4B, 0}), Sb({2, 7}), Sb({3, 3}), Sb({4, 2})});
  for (const auto& c : kCases) {
    Peer peer;
    std::thread server([&] { peer.Accept(kAgree); });
    const platform::PortHandle port = serial_.Open(peer.Name("rfc2217").c_str());
    server.join();
    ASSERT_NE(port, platform::kInvalidPort) << c.what;
    peer.Receive(kOffer.size());
    bool taken = false;
    Bytes got;
    std::thread acker([&] {
      got = peer.Receive(asked.size());
      peer.Send(c.acks);
    });
    taken = serial_.ApplyLineSettings(port, kEvenLine);
    acker.join();
    EXPECT_EQ(got, asked) << c.what;
    EXPECT_EQ(taken, c.taken) << c.what;
    serial_.Close(port);
  }
}

TEST_F(NetworkPortTest, APurgeDropsWhatCameAndReachesTheServer) {
  ASSERT_NE(Open(peer_.Name("rfc2217"), kAgree, kOffer.size()), platform::kInvalidPort);
  peer_.Send({0x10, 0x11, 0x12});
  serial_.WaitForInput(port_, Expecting(3));
  serial_.Purge(port_, kPurgeAll);
  EXPECT_EQ(serial_.QueuedInput(port_), 0u);
  EXPECT_EQ(peer_.Receive(7), Sb({telnet::kPurgeData, telnet::kPurgeBoth}));
}

TEST_F(NetworkPortTest, AClosedConnectionIsAFailedLine) {
  for (const char* scheme : {"tcp", "rfc2217"}) {
    Peer peer;
    std::thread server([&] { peer.Accept(std::string(scheme) == "tcp" ? Bytes{} : kAgree); });
    const platform::PortHandle port = serial_.Open(peer.Name(scheme).c_str());
    server.join();
    ASSERT_NE(port, platform::kInvalidPort) << scheme;
    peer.Send({0x05});
    peer.Hang();
    serial_.WaitForInput(port, {20, 1, 20});
    uint8_t byte = 0;
    uint32_t got = 0;
    EXPECT_EQ(serial_.QueuedInput(port), 1u) << scheme << ": what came before the close stays";
    EXPECT_TRUE(serial_.Read(port, &byte, 1, &got)) << scheme;
    EXPECT_EQ(byte, 0x05) << scheme;
    EXPECT_EQ(serial_.QueuedInput(port), 0u) << scheme;
    EXPECT_FALSE(serial_.Read(port, &byte, 1, &got)) << scheme;
    uint32_t written = 7;
    EXPECT_FALSE(serial_.Write(port, &byte, 1, &written)) << scheme;
    EXPECT_EQ(written, 0u) << scheme;
    EXPECT_TRUE(serial_.Close(port)) << scheme;
  }
}

TEST_F(NetworkPortTest, AServerThatRefusesComPortControlDoesNotOpen) {
  EXPECT_EQ(Open(peer_.Name("rfc2217"), kRefuse, kOffer.size()), platform::kInvalidPort);
}

TEST_F(NetworkPortTest, TelnetCommandsWithoutEndKeepNoWaitFromItsTimeOut) {
  const Bytes options = Join({{telnet::kIac, telnet::kWill, 1, telnet::kIac, telnet::kDo, 24}});
  const Bytes notes = Join(
      {Sb({107, 0x30}), {telnet::kIac, telnet::kSb, 200, 'x', 'y'}, {telnet::kIac, telnet::kSe}});
  // Binary turned on and off again: each turn is answered, and the peer never reads the answers.
  const Bytes turns = {telnet::kIac, telnet::kWill, telnet::kBinary,
                       telnet::kIac, telnet::kWont, telnet::kBinary};
  const Bytes mixed = Join({options, notes, {telnet::kIac, 241}, turns});
  const struct {
    const char* what;
    Bytes burst;
  } kCases[] = {
      {"options refused once", options},
      {"subnegotiations", notes},
      {"options that are answered each time, unread", turns},
      {"all of them mixed with NOPs", mixed},
  };
  for (const auto& c : kCases) {
    Peer peer;
    std::thread server([&] { peer.Accept(kAgree); });
    const platform::PortHandle port = serial_.Open(peer.Name("rfc2217").c_str());
    server.join();
    ASSERT_NE(port, platform::kInvalidPort) << c.what;
    Bytes burst;
    while (burst.size() < 4096) burst.insert(burst.end(), c.burst.begin(), c.burst.end());
    std::atomic<bool> stop{false};
    std::thread flooder([&] { peer.Flood(burst, stop); });
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      serial_.WaitForInput(port, {300, 63, 300});
      waited = true;
    });
    // The wait ends at its time-out, give or take; ten seconds is the sign that it hangs.
    for (int i = 0; i < 1000 && !waited; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waited) << c.what;
    stop = true;
    flooder.join();
    peer.Hang();  // ends a wait that never ended, so that the test can fail rather than hang
    waiter.join();
    uint8_t byte = 0;
    uint32_t got = 0;
    serial_.Read(port, &byte, 1, &got);
    EXPECT_EQ(got, 0u) << c.what << ": commands are no line data";
    serial_.Close(port);
  }
}

TEST_F(NetworkPortTest, AnAnswerBehindMoreLineDataThanTheBufferHoldsIsRead) {
  const Bytes chatter(6000, 0x41);
  ASSERT_NE(Open(peer_.Name("rfc2217"), Join({chatter, kAgree}), kOffer.size()),
            platform::kInvalidPort);
  const Bytes acks = Join({Sb({101, 0, 0, 0x4B, 0}), Sb({102, 7}), Sb({103, 3}), Sb({104, 2})});
  bool taken = false;
  Answered([&] { taken = serial_.ApplyLineSettings(port_, kEvenLine); }, 1, Join({chatter, acks}));
  EXPECT_TRUE(taken);
}

TEST_F(NetworkPortTest, AServerThatSpeaksNoTelnetIsNamedApartFromOneThatNeverAgrees) {
  const struct {
    const char* what;
    Bytes greeting;
    const char* reason;
  } kCases[] = {
      {"silent, as a raw port before a quiet line",
       {},
       "the device server does not speak RFC 2217: it answered none of the telnet negotiation "
       "within 2000 ms (the negotiation time-out); a raw TCP port is tcp://127.0.0.1:"},
      {"line data only, as a raw port",
       {0x01, 0x03, 0x02},
       "the device server does not speak RFC 2217"},
      {"telnet, but no word on COM port control",
       {telnet::kIac, telnet::kDo, telnet::kBinary, telnet::kIac, telnet::kWill, telnet::kBinary},
       "the device server did not agree to COM port control (RFC 2217) within 2000 ms (the "
       "negotiation time-out)"},
  };
  for (const auto& c : kCases) {
    Peer peer;
    std::thread server([&] { peer.Accept(c.greeting); });
    const std::string why = platform::posix::ExplainNetworkOpen(peer.Name("rfc2217"));
    server.join();
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.what << ": " << why;
  }
}

}  // namespace
