// End to end through the system's logger endpoint and the tools' listener (a datagram socket
// natively, a real "ZrLoggerEx" window under Windows): what LogMessage sends arrives byte for
// byte with its atom, and without a listener LogMessage answers false.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostside/logger_listener.h"
#include "log/driver_atom.h"
#include "log/log_channel.h"
#include "platform/platform.h"

namespace {

// kTestAtom: the tag of this program's lines; other programs may log to the same logger.
constexpr uint16_t kTestAtom = 0xC0DE;

class LoggerEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_atom_ = g_DriverAtom;
    g_DriverAtom = kTestAtom;
  }
  void TearDown() override { g_DriverAtom = saved_atom_; }

  // Listen: the listener, which must be the only one.
  std::unique_ptr<hostside::LoggerListener> Listen() {
    hostside::ListenerResult result = hostside::CreateLoggerListener();
    EXPECT_EQ(result.status, hostside::ListenerStatus::kListening) << result.detail;
    return std::move(result.listener);
  }

  // ReceiveOurs: the next line tagged with this program's atom; false after five seconds.
  static bool ReceiveOurs(hostside::LoggerListener& listener, hostside::LoggerMessage* message) {
    for (int slice = 0; slice < 50; ++slice) {
      if (listener.Receive(100, message) && message->data == kTestAtom) return true;
    }
    return false;
  }

  platform::ScopedServices system_{platform::System()};
  uint16_t saved_atom_ = 0;
};

TEST_F(LoggerEndpointTest, DeliversTheLineItsZeroAndTheAtom) {
  auto listener = Listen();
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(LogMessage("%s Send %d characters.", "KT58_2M", 8));
  hostside::LoggerMessage message;
  ASSERT_TRUE(ReceiveOurs(*listener, &message));
  EXPECT_EQ(message.data, kTestAtom);
  EXPECT_EQ(message.bytes.size(), 27u);  // the block's byte count: 26 characters and the zero
  EXPECT_EQ(message.bytes, std::string("KT58_2M Send 8 characters.\0", 27));
}

TEST_F(LoggerEndpointTest, LinesArriveInOrderAsTheirBytes) {
  auto listener = Listen();
  ASSERT_NE(listener, nullptr);
  const std::string gbk = "A相电压";  // GBK bytes travel unconverted
  const uint8_t frame[22] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3, 0x80, 0xFF, 0x7F};
  LogMessage("%s %08X", gbk.c_str(), 0xDEADBEEFu);
  LogHexDump(frame, 22);
  LogMessage("%s", std::string(5000, 'y').c_str());
  const std::vector<std::string> expected = {
      gbk + " DEADBEEF" + std::string(1, '\0'),
      "01 03 00 00 00 1D 85 C3 80 FF 7F 00 00 00 00 00 00 00 00 00 00 " + std::string(1, '\0'),
      "00 " + std::string(1, '\0'),
      std::string(4095, 'y') + std::string(1, '\0'),
  };
  for (const std::string& bytes : expected) {
    hostside::LoggerMessage message;
    ASSERT_TRUE(ReceiveOurs(*listener, &message));
    EXPECT_EQ(message.bytes, bytes);
  }
}

TEST_F(LoggerEndpointTest, WithoutListenerLogMessageAnswersFalse) {
  EXPECT_FALSE(LogMessage("%s Send %d characters.", "KT58_2M", 8));
  Listen().reset();  // a listener that came and went leaves nothing behind
  EXPECT_FALSE(LogMessage("%s Send %d characters.", "KT58_2M", 8));
}

// The endpoint keeps the logger it found: a logger that goes away and a new one in its place
// must not cost a line once the new one listens, and a logger that starts after lines went
// nowhere gets the next line.
TEST_F(LoggerEndpointTest, AReplacedListenerGetsEveryLaterLine) {
  EXPECT_FALSE(LogMessage("before any listener"));
  for (int generation = 1; generation <= 3; ++generation) {
    auto listener = Listen();
    ASSERT_NE(listener, nullptr);
    for (int line = 1; line <= 3; ++line) {
      EXPECT_TRUE(LogMessage("listener %d line %d", generation, line));
      hostside::LoggerMessage message;
      ASSERT_TRUE(ReceiveOurs(*listener, &message)) << generation << " " << line;
      EXPECT_EQ(message.bytes, "listener " + std::to_string(generation) + " line " +
                                   std::to_string(line) + std::string(1, '\0'));
    }
    listener.reset();
    // Listener 2 gets its first line while the endpoint still knows listener 1; listener 3 gets
    // its first after a line that found no one.
    if (generation == 2) {
      EXPECT_FALSE(LogMessage("between listeners"));
    }
  }
}

TEST_F(LoggerEndpointTest, ASecondListenerIsRefusedWhileTheFirstLives) {
  auto first = Listen();
  ASSERT_NE(first, nullptr);
  hostside::ListenerResult second = hostside::CreateLoggerListener();
  EXPECT_EQ(second.status, hostside::ListenerStatus::kAnotherLogger);
  EXPECT_EQ(second.listener, nullptr);
  EXPECT_FALSE(second.detail.empty());
  first.reset();
  EXPECT_NE(Listen(), nullptr);  // the name was given up
}

TEST_F(LoggerEndpointTest, ReceiveTimesOutWithoutLines) {
  auto listener = Listen();
  ASSERT_NE(listener, nullptr);
  hostside::LoggerMessage message = {1, "unchanged"};
  EXPECT_FALSE(listener->Receive(20, &message));
  EXPECT_EQ(message.bytes, "unchanged");
}

// A mark queued after lines were sent comes after all of them, each mark once; lines sent after
// it come after it. The marks alone, with no line between them, are each handed over. (Fewer
// lines than a datagram queue holds by default, 10, as nothing reads until all are sent.)
TEST_F(LoggerEndpointTest, AMarkComesAfterEveryLineSentBeforeIt) {
  auto listener = Listen();
  ASSERT_NE(listener, nullptr);
  for (int line = 1; line <= 6; ++line) ASSERT_TRUE(LogMessage("before the mark %d", line));
  ASSERT_TRUE(listener->Mark());
  ASSERT_TRUE(LogMessage("after the mark"));
  ASSERT_TRUE(listener->Mark());
  ASSERT_TRUE(listener->Mark());
  std::vector<std::string> received;  // this program's lines, and "mark" for each mark
  hostside::LoggerMessage message;
  for (int slice = 0; slice < 50 && received.size() < 10; ++slice) {
    while (received.size() < 10 && listener->Receive(100, &message)) {
      if (message.mark) {
        EXPECT_TRUE(message.bytes.empty());
        received.push_back("mark");
      } else if (message.data == kTestAtom) {
        received.push_back(message.bytes.substr(0, message.bytes.find('\0')));
      }
    }
  }
  std::vector<std::string> expected;
  for (int line = 1; line <= 6; ++line)
    expected.push_back("before the mark " + std::to_string(line));
  expected.insert(expected.end(), {"mark", "after the mark", "mark", "mark"});
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(listener->Receive(20, &message));  // nothing more, no mark twice
}

}  // namespace
