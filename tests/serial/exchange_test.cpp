// Tests of SendData, ReadAvailable and SendAndReceive against the scripted port on the fake
// clock: replies in chunks, slow and absent meters, the reply cap, a wrapping tick counter.
#include "serial/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/scripted_serial_port.h"

namespace {

using fakes::Bytes;
using Texts = std::vector<std::string>;

// kRequest: a poll request of 8 bytes.
const Bytes kRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3};
// kGuard: the fill beyond the request, to see what the exchange overwrites.
constexpr uint8_t kGuard = 0xAA;
// kBufferSize: larger than the 2048 bytes the exchange may touch.
constexpr size_t kBufferSize = 4096;

// Counting: n bytes first, first + 1, ... (mod 256).
Bytes Counting(size_t n, uint8_t first = 0) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// The fixture: a driver state with the scripted port open as handle 3, a request of 8 bytes
// at the start of a guarded buffer. Table cases call Rewire() for a fresh port and clock.
class SerialExchangeTest : public ::testing::Test {
 protected:
  SerialExchangeTest() : buffer_(kBufferSize, kGuard) { Rewire(); }

  // Rewire: a fresh fake platform and port, installed, the port open, the buffer reset.
  void Rewire() {
    installed_.reset();
    port_.reset();
    fake_ = std::make_unique<fakes::FakePlatform>();
    port_ = std::make_unique<fakes::ScriptedSerialPort>(fake_->clock);
    fake_->services.serial = port_.get();
    installed_ = std::make_unique<platform::ScopedServices>(fake_->services);
    state_.m_hComPort = port_->Open("\\\\.\\COM1");
    port_->calls.clear();
    std::fill(buffer_.begin(), buffer_.end(), kGuard);
    std::copy(kRequest.begin(), kRequest.end(), buffer_.begin());
  }
  // Exchange: SendAndReceive of the request in the buffer.
  int32_t Exchange(int32_t expectCount, int32_t sendCount = 8) {
    received_ = -99;
    return SendAndReceive(state_, deviceName_, buffer_.data(), sendCount, expectCount, &received_);
  }
  // ReplyOnWrite: each chunk arrives at its delay after the request is written.
  void ReplyOnWrite(std::vector<std::pair<uint32_t, Bytes>> chunks) {
    fakes::ScriptedSerialPort* port = port_.get();
    port_->onWrite = [port, chunks](const Bytes&) {
      for (const auto& chunk : chunks) port->Arrive(chunk.first, chunk.second);
    };
  }
  Bytes Reply(size_t n) const { return Bytes(buffer_.begin(), buffer_.begin() + n); }
  bool ZeroFrom(size_t from, size_t to = 2048) const {
    return std::all_of(buffer_.begin() + from, buffer_.begin() + to,
                       [](uint8_t b) { return b == 0; });
  }
  bool GuardFrom(size_t from) const {
    return std::all_of(buffer_.begin() + from, buffer_.end(),
                       [](uint8_t b) { return b == kGuard; });
  }
  Texts Lines() const { return fake_->logger.Texts(); }

  std::unique_ptr<fakes::FakePlatform> fake_;
  std::unique_ptr<fakes::ScriptedSerialPort> port_;
  std::unique_ptr<platform::ScopedServices> installed_;
  DriverState state_;
  const char* deviceName_ = "KT58_2M";
  std::vector<uint8_t> buffer_;
  int32_t received_ = -99;
};

TEST_F(SerialExchangeTest, NothingExpectedSendsOnly) {
  for (int32_t expect : {0, -1, INT32_MIN}) {
    Rewire();
    EXPECT_EQ(Exchange(expect), 1) << expect;
    EXPECT_EQ(received_, 0);
    EXPECT_EQ(port_->writes, std::vector<Bytes>{kRequest});
    EXPECT_EQ(port_->reads, 0u);
    EXPECT_EQ(Reply(8), kRequest) << "the buffer keeps the request";
    EXPECT_TRUE(GuardFrom(8));
    EXPECT_EQ(Lines(), (Texts{"KT58_2M Send 8 characters.", "01 03 00 00 00 1D 85 C3 "}));
  }
}

TEST_F(SerialExchangeTest, ReplyInOneChunk) {
  const Bytes reply = Counting(63, 0x10);
  ReplyOnWrite({{40, reply}});
  state_.m_nLastError = ERR_OPEN_PORT;
  EXPECT_EQ(Exchange(63), 1);
  EXPECT_EQ(received_, 63);
  EXPECT_EQ(Reply(63), reply);
  EXPECT_TRUE(ZeroFrom(63));
  EXPECT_TRUE(GuardFrom(2048)) << "only the first 2048 bytes are cleared";
  EXPECT_EQ(state_.m_nLastError, ERR_OPEN_PORT) << "a success leaves the last error as it was";
  const Texts texts = Lines();
  ASSERT_EQ(texts.size(), 6u);  // send line, its dump, receive line, three dump lines
  EXPECT_EQ(texts[2], "KT58_2M receive 63 Bytes: ");
  EXPECT_EQ(texts[3].substr(0, 6), "10 11 ");
  EXPECT_EQ(texts[3].size(), 63u);
  EXPECT_EQ(texts[5].size(), 63u);
  EXPECT_TRUE(fake_->clock.sleeps.empty()) << "empty polls wait on the port, never sleep";
  EXPECT_GT(port_->waits, 0u);
}

TEST_F(SerialExchangeTest, NothingSentStillWaitsForTheReply) {
  port_->Arrive(30, Counting(5));
  EXPECT_EQ(Exchange(5, 0), 1);
  EXPECT_TRUE(port_->writes.empty());
  EXPECT_EQ(received_, 5);
  EXPECT_EQ(Reply(5), Counting(5));
  EXPECT_EQ(Lines(),
            (Texts{"KT58_2M Send 0 characters.", "KT58_2M receive 5 Bytes: ", "00 01 02 03 04 "}));
}

TEST_F(SerialExchangeTest, BytesAlreadyQueuedStartTheReply) {
  port_->Arrive(0, {0xF0, 0xF1, 0xF2});
  ReplyOnWrite({{20, Counting(5)}});
  EXPECT_EQ(Exchange(8), 1);
  EXPECT_EQ(received_, 8);
  EXPECT_EQ(Reply(8), (Bytes{0xF0, 0xF1, 0xF2, 0, 1, 2, 3, 4}));
}

// GapCase: a reply in three chunks of 21 bytes, gap ms apart, against the receive time-out.
struct GapCase {
  int32_t timeout;
  uint32_t gap;
  int32_t result;
  int32_t received;
};

TEST_F(SerialExchangeTest, TimeoutRunsFromTheLastChunk) {
  // clang-format off
  const GapCase cases[] = {
      {400, 300, 1, 63},  // 600 ms in all, longer than the time-out, each gap within it
      {400, 399, 1, 63},
      {400, 400, 1, 63},  // exactly the time-out has passed, which is not more than it
      {400, 401, 0, 21},  // the second chunk comes too late
      {0, 1, 0, 21},      // a time-out of 0 still takes what has already arrived
  };
  // clang-format on
  for (const GapCase& c : cases) {
    Rewire();
    state_.m_nRecvTimeout = c.timeout;
    port_->Arrive(0, Counting(21, 0));
    port_->Arrive(c.gap, Counting(21, 21));
    port_->Arrive(2 * c.gap, Counting(21, 42));
    EXPECT_EQ(Exchange(63), c.result) << c.timeout << "/" << c.gap;
    EXPECT_EQ(received_, c.received) << c.timeout << "/" << c.gap;
    EXPECT_EQ(Reply(static_cast<size_t>(c.received)), Counting(static_cast<size_t>(c.received)));
    EXPECT_TRUE(ZeroFrom(static_cast<size_t>(c.received)));
  }
}

// A time-out of 0 takes what the first look finds and ends after the deadline's millisecond,
// on a counter of 1 ms as on one of 16 ms, where the tick has not moved by then: a reply 1 ms
// after the request comes too late on both builds.
TEST_F(SerialExchangeTest, TimeoutOfZeroEndsAfterItsMillisecondWhateverTheTick) {
  // clang-format off
  const struct {
    uint32_t tickMs;
    uint32_t replyAt;  // ms after the request
    int32_t result;
    int32_t received;
  } cases[] = {
      {1, 0, 1, 63},
      {16, 0, 1, 63},
      {1, 1, 0, 0},
      {16, 1, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    Rewire();
    fake_->clock.tickMs = c.tickMs;
    state_.m_nRecvTimeout = 0;
    ReplyOnWrite({{c.replyAt, Counting(63)}});
    const std::string label =
        std::to_string(c.tickMs) + " ms tick, reply at " + std::to_string(c.replyAt) + " ms";
    EXPECT_EQ(Exchange(63), c.result) << label;
    EXPECT_EQ(received_, c.received) << label;
    EXPECT_LE(fake_->clock.now, 1u) << label;
  }
}

// Arrival: when a byte of a scripted reply arrives, after the request is written.
struct Timed {
  uint32_t at;
  size_t count;  // bytes arriving together at that time
};

// Paced: n bytes, one every `every` ms from `first`.
std::vector<Timed> Paced(size_t n, uint32_t first, uint32_t every) {
  std::vector<Timed> arrivals;
  for (size_t i = 0; i < n; ++i) arrivals.push_back({first + static_cast<uint32_t>(i) * every, 1});
  return arrivals;
}

// LineCase: one row of the exchange's cases: what the meter sends and when, the receive
// time-out, and what the host must see: result, bytes, the line after the request's dump,
// and the window in which the exchange ends (ms after the request).
struct LineCase {
  const char* name;
  int32_t timeout;
  std::vector<Timed> arrivals;
  int32_t result;
  int32_t received;
  const char* line;
  uint32_t endFrom;
  uint32_t endTo;
};

// clang-format off
const LineCase kLineCases[] = {
    {"paced at 300 baud", 1000, Paced(63, 40, 34), 1, 63, "KT58_2M receive 63 Bytes: ", 2148, 2148},
    {"paced at 9600 baud", 50, Paced(63, 10, 1), 1, 63, "KT58_2M receive 63 Bytes: ", 72, 72},
    {"paced at 115200 baud", 50, {{2, 63}}, 1, 63, "KT58_2M receive 63 Bytes: ", 2, 2},
    {"bytes 2 ms apart, longer than the time-out", 50, Paced(63, 10, 2), 1, 63, "KT58_2M receive 63 Bytes: ", 134, 134},
    {"chunks longer than the time-out", 50, {{10, 21}, {55, 21}, {100, 21}}, 1, 63, "KT58_2M receive 63 Bytes: ", 100, 100},
    {"a lone byte", 100, {{10, 1}}, 0, 1, "KT58_2M time out, but receive 1 chars: ", 111, 115},
    {"longer than expected in one chunk", 100, {{10, 100}}, 1, 100, "KT58_2M receive 100 Bytes: ", 10, 10},
    {"a tail after the time-out", 100, {{10, 30}, {160, 33}}, 0, 30, "KT58_2M time out, but receive 30 chars: ", 111, 115},
    {"no reply", 100, {}, 0, 0, "KT58_2M time Out! No data found.", 101, 105},
};
// clang-format on

// The same cases on a port whose waits return on each arrival (POSIX) and on one whose waits
// take the rest of a reply and hand it over late (Win32): the host sees the same either way.
TEST_F(SerialExchangeTest, LineCasesOnBothKindsOfWait) {
  for (bool holding : {false, true}) {
    for (const LineCase& c : kLineCases) {
      Rewire();
      port_->holding = holding;
      state_.m_nRecvTimeout = c.timeout;
      std::vector<std::pair<uint32_t, Bytes>> chunks;
      size_t total = 0;
      for (const Timed& t : c.arrivals) {
        chunks.push_back({t.at, Counting(t.count, static_cast<uint8_t>(total))});
        total += t.count;
      }
      ReplyOnWrite(chunks);
      const std::string label = std::string(c.name) + (holding ? " (holding waits)" : "");
      EXPECT_EQ(Exchange(63), c.result) << label;
      EXPECT_EQ(received_, c.received) << label;
      EXPECT_EQ(Reply(static_cast<size_t>(c.received)), Counting(static_cast<size_t>(c.received)))
          << label;
      ASSERT_GE(Lines().size(), 3u) << label;
      EXPECT_EQ(Lines()[2], c.line) << label;
      EXPECT_GE(fake_->clock.now, c.endFrom) << label;
      EXPECT_LE(fake_->clock.now, c.endTo) << label;
      for (const platform::InputWait& wait : port_->waitsTold) {
        EXPECT_LE(wait.holdMs, static_cast<uint32_t>(c.timeout)) << label;
        EXPECT_GT(wait.milliseconds, 0u) << label;
      }
    }
  }
}

TEST_F(SerialExchangeTest, LongChunkIsKeptWhole) {
  ReplyOnWrite({{10, Counting(100)}});
  EXPECT_EQ(Exchange(8), 1);
  EXPECT_EQ(received_, 100);
  EXPECT_EQ(Reply(100), Counting(100));
}

// MissingCase: chunks 3 ms apart, and the count each wait is told to expect.
struct MissingCase {
  int32_t expect;
  std::vector<size_t> chunks;
  std::vector<uint32_t> told;
};

// Every wait is told the bytes still missing, so that a port can collect the rest of the reply
// in one call; the count stops at the reply cap.
TEST_F(SerialExchangeTest, EachWaitIsToldTheBytesStillMissing) {
  const MissingCase cases[] = {
      {63, {21, 21, 21}, {63, 42, 21}},
      {63, {60, 3}, {63, 3}},
      {5000, {2000, 47}, {2047, 47}},
  };
  for (const MissingCase& c : cases) {
    Rewire();
    std::vector<std::pair<uint32_t, Bytes>> chunks;
    size_t total = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      chunks.push_back(
          {static_cast<uint32_t>(3 * (i + 1)), Counting(c.chunks[i], static_cast<uint8_t>(total))});
      total += c.chunks[i];
    }
    ReplyOnWrite(chunks);
    EXPECT_EQ(Exchange(c.expect), 1) << c.expect;
    EXPECT_EQ(received_, static_cast<int32_t>(total));
    EXPECT_EQ(port_->expected, c.told) << c.expect;
  }
}

// CapCase: chunks that reach or pass the cap of 2047 bytes.
struct CapCase {
  std::vector<size_t> chunks;
  int32_t expect;
  size_t leftQueued;  // bytes the exchange never read
};

TEST_F(SerialExchangeTest, ReplyIsCutAtTheCap) {
  const CapCase cases[] = {
      {{3000}, 63, 3000 - 2048},    // one read takes 2048 bytes, the last of them dropped
      {{3000}, 5000, 3000 - 2048},  // the cap ends the reply whatever is expected
      {{2000, 100}, 5000, 0},       // 47 bytes of the second chunk kept
      {{2047}, 3000, 0},            // reaching the cap exactly
      {{2046, 1}, 2048, 0},
  };
  for (const CapCase& c : cases) {
    Rewire();
    size_t total = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      port_->Arrive(static_cast<uint32_t>(10 * (i + 1)),
                    Counting(c.chunks[i], static_cast<uint8_t>(total)));
      total += c.chunks[i];
    }
    EXPECT_EQ(Exchange(c.expect), 1);
    EXPECT_EQ(received_, 2047);
    EXPECT_EQ(Reply(2047), Counting(2047));
    EXPECT_EQ(buffer_[2047], 0) << "the byte after the cap stays zero";
    EXPECT_TRUE(GuardFrom(2048));
    EXPECT_EQ(port_->Pending(), c.leftQueued);
    ASSERT_GE(Lines().size(), 3u);
    EXPECT_EQ(Lines()[2], "KT58_2M receive 2047 Bytes: ");
  }
}

TEST_F(SerialExchangeTest, NoReplyTimesOut) {
  EXPECT_EQ(Exchange(63), 0);
  EXPECT_EQ(received_, 0);
  EXPECT_EQ(state_.m_nLastError, ERR_NO_RESPONSE);
  EXPECT_GT(fake_->clock.now, 1000u);
  EXPECT_LE(fake_->clock.now, 1005u);
  EXPECT_TRUE(ZeroFrom(0));
  EXPECT_EQ(Lines(), (Texts{"KT58_2M Send 8 characters.", "01 03 00 00 00 1D 85 C3 ",
                            "KT58_2M time Out! No data found."}));
}

TEST_F(SerialExchangeTest, PartialReplyTimesOutWithTheBytesKept) {
  ReplyOnWrite({{50, Counting(10, 0x30)}});
  EXPECT_EQ(Exchange(63), 0);
  EXPECT_EQ(received_, 10);
  EXPECT_EQ(state_.m_nLastError, ERR_NO_RESPONSE);
  EXPECT_EQ(Reply(10), Counting(10, 0x30));
  EXPECT_TRUE(ZeroFrom(10));
  EXPECT_EQ(Lines(),
            (Texts{"KT58_2M Send 8 characters.", "01 03 00 00 00 1D 85 C3 ",
                   "KT58_2M time out, but receive 10 chars: ", "30 31 32 33 34 35 36 37 38 39 "}));
}

TEST_F(SerialExchangeTest, WrappingTickCounterWaitsTheFullTimeout) {
  fake_->clock.now = 0xFFFFFF00u;
  EXPECT_EQ(Exchange(63), 0);
  const uint32_t waited = fake_->clock.now - 0xFFFFFF00u;
  EXPECT_GT(waited, 1000u);
  EXPECT_LE(waited, 1005u);

  // A reply whose chunks straddle the wrap is collected whole.
  Rewire();
  fake_->clock.now = 0xFFFFFF00u;
  ReplyOnWrite({{200, Counting(30)}, {500, Counting(33, 30)}});
  EXPECT_EQ(Exchange(63), 1);
  EXPECT_EQ(Reply(63), Counting(63));
}

TEST_F(SerialExchangeTest, NegativeTimeoutEndsBeforeAnyRead) {
  for (int32_t timeout : {-1, INT32_MIN}) {
    Rewire();
    state_.m_nRecvTimeout = timeout;
    state_.m_nLastError = -1;
    port_->Arrive(0, Counting(63));
    EXPECT_EQ(Exchange(63), 0);
    EXPECT_EQ(port_->reads, 0u);
    EXPECT_EQ(received_, 0);
    EXPECT_EQ(state_.m_nLastError, ERR_NO_RESPONSE);
    EXPECT_EQ(Lines().back(), "KT58_2M time Out! No data found.");
  }
}

TEST_F(SerialExchangeTest, FailedReadsCountAsNothingArrived) {
  port_->failRead = true;
  ReplyOnWrite({{10, Counting(63)}});
  EXPECT_EQ(Exchange(63), 0);
  EXPECT_EQ(state_.m_nLastError, ERR_NO_RESPONSE);
  EXPECT_GT(port_->reads, 100u) << "the exchange keeps polling";
  EXPECT_EQ(Lines().back(), "KT58_2M time Out! No data found.");
}

TEST_F(SerialExchangeTest, FailedWriteNamesTheHandle) {
  const std::pair<bool, const char*> cases[] = {
      {true, "KT58_2M SendData fail. handle=0X00000003"},
      {false, "KT58_2M SendData fail. handle=0XFFFFFFFF"},  // no port open
  };
  for (const auto& c : cases) {
    Rewire();
    if (c.first) {
      port_->failWrite = true;
    } else {
      state_.m_hComPort = platform::kInvalidPort;
    }
    state_.m_nLastError = -1;
    EXPECT_EQ(Exchange(63), 0);
    EXPECT_EQ(received_, 0);
    EXPECT_EQ(state_.m_nLastError, ERR_PORT_FAULT);
    EXPECT_EQ(port_->reads, 0u);
    EXPECT_EQ(Reply(8), kRequest);
    EXPECT_EQ(Lines(), (Texts{"KT58_2M Send 8 characters.", "01 03 00 00 00 1D 85 C3 ", c.second}));
  }
}

TEST_F(SerialExchangeTest, SendDataCounts) {
  const struct {
    int32_t count;
    uint32_t limit;
    int32_t result;
    size_t writes;
  } cases[] = {
      {8, UINT32_MAX, 8, 1}, {8, 3, 3, 1},  // a write time-out leaves a short count
      {0, UINT32_MAX, 0, 0}, {-1, UINT32_MAX, 0, 0}, {INT32_MIN, UINT32_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    port_->writes.clear();
    port_->writeLimit = c.limit;
    EXPECT_EQ(SendData(state_, buffer_.data(), c.count), c.result) << c.count;
    EXPECT_EQ(port_->writes.size(), c.writes);
    EXPECT_EQ(state_.m_nLastError, -1);
  }
  port_->failWrite = true;
  EXPECT_EQ(SendData(state_, buffer_.data(), 8), -1);
  EXPECT_EQ(state_.m_nLastError, ERR_PORT_FAULT);
}

TEST_F(SerialExchangeTest, ReadAvailableTakesOnlyWhatIsQueued) {
  const struct {
    size_t queued;
    uint32_t capacity;
    int32_t result;
    int32_t received;
  } cases[] = {{10, 4, 1, 4}, {3, 10, 1, 3}, {0, 4, 0, 0}, {10, 0, 0, 0}, {2048, 2048, 1, 2048}};
  for (const auto& c : cases) {
    Rewire();
    std::fill(buffer_.begin(), buffer_.end(), kGuard);
    port_->Arrive(0, Counting(c.queued));
    int32_t received = -99;
    EXPECT_EQ(ReadAvailable(state_, buffer_.data(), c.capacity, &received), c.result);
    EXPECT_EQ(received, c.received);
    EXPECT_EQ(Reply(static_cast<size_t>(c.received)), Counting(static_cast<size_t>(c.received)));
    EXPECT_TRUE(GuardFrom(static_cast<size_t>(c.received)));
    EXPECT_EQ(port_->Pending(), c.queued - static_cast<size_t>(c.received));
    EXPECT_EQ(port_->waits, 0u) << "it never waits";
  }
}

TEST_F(SerialExchangeTest, ReadAvailableWithoutAPortOrWithAFailedRead) {
  port_->Arrive(0, Counting(5));
  port_->failRead = true;
  int32_t received = -99;
  EXPECT_EQ(ReadAvailable(state_, buffer_.data(), 16, &received), 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(port_->Pending(), 5u);
  port_->failRead = false;
  state_.m_hComPort = platform::kInvalidPort;
  received = -99;
  EXPECT_EQ(ReadAvailable(state_, buffer_.data(), 16, &received), 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(port_->Pending(), 5u);
}

}  // namespace
