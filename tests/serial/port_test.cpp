// Tests of OpenPort, OpenComm and ClosePort against the scripted port and the fake clock.
#include "serial/port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/port_settings.h"
#include "tests/fakes/scripted_serial_port.h"

namespace {

using fakes::Settings;

using Calls = std::vector<std::string>;

// CallLogClock: the fake clock, with each sleep also entered in the port's call log, so that
// a test sees where the pause falls between the port calls.
class CallLogClock final : public platform::Clock {
 public:
  // Both arguments are kept as references, so the fake clock and the call log must outlive this
  // object.
  CallLogClock(fakes::FakeClock& clock, Calls& calls) : clock_(clock), calls_(calls) {}
  uint32_t TickCount() override { return clock_.TickCount(); }
  void Sleep(uint32_t milliseconds) override {
    // The entry goes in before the fake clock moves on, so the log keeps the order in which the
    // code under test made its calls.
    calls_.push_back("Sleep " + std::to_string(milliseconds));
    clock_.Sleep(milliseconds);
  }

 private:
  fakes::FakeClock& clock_;
  Calls& calls_;
};

// ScriptedPlatform: the fake platform with a scripted port, installed for its lifetime.
struct ScriptedPlatform {
  ScriptedPlatform() : port(fake.clock) {
    fake.services.serial = &port;
    installed = std::make_unique<platform::ScopedServices>(fake.services);
  }
  // Members are built in this order and destroyed in reverse: port needs fake.clock, and installed
  // goes first, while the services it refers to still exist.
  fakes::FakePlatform fake;
  fakes::ScriptedSerialPort port;
  std::unique_ptr<platform::ScopedServices> installed;
};

// Fixture with the scripted port and the logging clock installed together, so port calls and
// pauses land in one list, port_.calls, that a test can compare as a sequence.
class SerialPortTest : public ::testing::Test {
 protected:
  // clock_ binds to port_.calls, so port_ has to stay declared before clock_, and fake_ before
  // both.
  SerialPortTest() : port_(fake_.clock), clock_(fake_.clock, port_.calls) {
    fake_.services.serial = &port_;
    fake_.services.clock = &clock_;
    installed_ = std::make_unique<platform::ScopedServices>(fake_.services);
  }

  fakes::FakePlatform fake_;
  fakes::ScriptedSerialPort port_;
  CallLogClock clock_;
  std::unique_ptr<platform::ScopedServices> installed_;
  DriverState state_;
};

TEST_F(SerialPortTest, OpenCommConfiguresThePortInOrder) {
  ASSERT_EQ(OpenComm(state_, Settings(0, 9600, 8, 1, 2, 500)), 1);
  // The list has commas inside braces, which the preprocessor would take as separators between
  // macro arguments; the outer parentheses keep it one argument. Parity comes before the stop bits
  // here, the reverse of Settings: stop bits 1 and parity 2 are logged as "2 0".
  EXPECT_EQ(port_.calls,
            (Calls{"Open \\\\.\\COM1", "SetupQueues 2048 2048", "ApplyLineSettings 9600 8 2 0",
                   "SetEventMask 66", "Purge 15", "SetTimeouts 4294967295 0 0 50 0"}));
  EXPECT_EQ(state_.m_hComPort, 3);
  EXPECT_EQ(state_.m_nRecvTimeout, 500);
  EXPECT_EQ(state_.m_nLastError, -1) << "a success leaves the last error as it was";
  // This check and the byte-wise one below can both hold only if the compiler encodes narrow
  // string literals as GBK.
  ASSERT_EQ(fake_.logger.Texts(), Calls{"KT58_2M打开 COM1 成功(0X00000003)."});
  // The line is GBK: 打开 B4 F2 BF AA, 成功 B3 C9 B9 A6.
  EXPECT_EQ(fake_.logger.Texts()[0], "KT58_2M\xB4\xF2\xBF\xAA COM1 \xB3\xC9\xB9\xA6(0X00000003).");
}

struct PortNameCase {
  int16_t port;
  const char* path;
  const char* line;
};

// The COM number is the record's port plus one, worked out in a type wider than int16_t: 32767
// gives COM32768 instead of wrapping to a negative number, and -32768 gives COM-32767.
// Out-of-range numbers are still passed to the port, not rejected beforehand.
TEST(SerialPortNames, PortNumberCountsFromZero) {
  const PortNameCase cases[] = {
      {0, "\\\\.\\COM1", "KT58_2M打开 COM1 成功(0X00000003)."},
      {9, "\\\\.\\COM10", "KT58_2M打开 COM10 成功(0X00000003)."},
      {-1, "\\\\.\\COM0", "KT58_2M打开 COM0 成功(0X00000003)."},
      {-32768, "\\\\.\\COM-32767", "KT58_2M打开 COM-32767 成功(0X00000003)."},
      {32767, "\\\\.\\COM32768", "KT58_2M打开 COM32768 成功(0X00000003)."},
  };
  for (const PortNameCase& c : cases) {
    // A new platform per case restarts the handle numbers and empties the logger, which is why
    // each expected line ends in 0X00000003 and stands alone in the log.
    ScriptedPlatform scripted;
    DriverState state;
    EXPECT_EQ(OpenComm(state, Settings(c.port)), 1) << c.port;
    ASSERT_FALSE(scripted.port.calls.empty());
    EXPECT_EQ(scripted.port.calls[0], std::string("Open ") + c.path);
    EXPECT_EQ(scripted.fake.logger.Texts(), Calls{c.line}) << c.port;
  }
}

struct LineCase {
  uint32_t baud;
  uint8_t dataBits;
  int16_t stopBits;
  uint8_t parity;
  uint8_t expectStopBits;
  uint32_t expectWriteMultiplier;
};

TEST_F(SerialPortTest, LineSettingsAndWriteTimeoutFollowTheRecord) {
  // The rows sit on the edges of two choices. A stop-bit count of 2 gives code 2, and the other
  // counts tried (1, 0, 3, -2) give 0. The write multiplier is 50 up to 9600 baud and 10 from
  // 9601. The last row shows that baud is compared unsigned: 0xFFFFFFFF read as -1 would fall in
  // the slow range and give 50.
  const LineCase cases[] = {
      {9600, 8, 1, 0, 0, 50},        {9601, 8, 1, 0, 0, 10},   {1200, 7, 2, 1, 2, 50},
      {19200, 8, 0, 2, 0, 10},       {115200, 5, 3, 3, 0, 10}, {0, 6, -2, 4, 0, 50},
      {0xFFFFFFFFu, 8, 2, 9, 2, 10},
  };
  for (const LineCase& c : cases) {
    DriverState state;
    ASSERT_EQ(OpenComm(state, Settings(0, c.baud, c.dataBits, c.stopBits, c.parity)), 1);
    EXPECT_EQ(port_.line.baudRate, c.baud);
    EXPECT_EQ(port_.line.byteSize, c.dataBits);
    EXPECT_EQ(port_.line.parity, c.parity) << "parity passes through unchanged";
    EXPECT_EQ(port_.line.stopBits, c.expectStopBits) << "stopBits " << c.stopBits;
    // With the Win32 meaning of these fields, a maximum interval and two zero totals make a read
    // return at once with whatever has already arrived, so waiting for a reply is left to the
    // caller.
    EXPECT_EQ(port_.timeouts.readIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(port_.timeouts.readTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(port_.timeouts.readTotalTimeoutConstant, 0u);
    EXPECT_EQ(port_.timeouts.writeTotalTimeoutMultiplier, c.expectWriteMultiplier) << c.baud;
    EXPECT_EQ(port_.timeouts.writeTotalTimeoutConstant, 0u);
    // port_ is shared by the cases while state is new in each, so the handle must be given back
    // here before its owner goes away.
    ClosePort(state);
  }
}

TEST_F(SerialPortTest, TimeoutIsWidenedWithItsSign) {
  // The field is a signed 16-bit value: the bits 0xFFFF must arrive as -1, not as 65535.
  const std::pair<int16_t, int32_t> cases[] = {
      {static_cast<int16_t>(0xFFFF), -1}, {0, 0}, {32767, 32767}, {-32768, -32768}, {250, 250}};
  for (const auto& c : cases) {
    DriverState state;
    OpenComm(state, Settings(0, 9600, 8, 1, 0, c.first));
    EXPECT_EQ(state.m_nRecvTimeout, c.second);
    ClosePort(state);
  }
}

TEST_F(SerialPortTest, ReopenClosesTheOldPortAndPausesFirst) {
  // Port 0 is the one already open and port 4 is a different one; the close and the pause are
  // expected either way.
  for (int16_t next : {int16_t{0}, int16_t{4}}) {
    DriverState state;
    ASSERT_EQ(OpenComm(state, Settings(0)), 1);
    // Saved now because the second OpenComm overwrites the handle in the state.
    const platform::PortHandle old = state.m_hComPort;
    port_.calls.clear();
    ASSERT_EQ(OpenComm(state, Settings(next)), 1);
    ASSERT_GE(port_.calls.size(), 3u);
    EXPECT_EQ(port_.calls[0], "Close " + std::to_string(old));
    EXPECT_EQ(port_.calls[1], "Sleep 100");
    EXPECT_EQ(port_.calls[2], "Open \\\\.\\COM" + std::to_string(next + 1));
    EXPECT_NE(state.m_hComPort, old);
    EXPECT_EQ(port_.openCount, 1);
    ClosePort(state);
  }
}

TEST_F(SerialPortTest, FailedOpenLeavesNoPortOpen) {
  ASSERT_EQ(OpenComm(state_, Settings(1)), 1);
  // Set after the first open has succeeded, so the failure meets a state that holds a port. The
  // old port is closed before the new one is tried, hence a failure leaves neither open.
  port_.failOpen = true;
  fake_.logger.lines.clear();
  port_.calls.clear();
  EXPECT_EQ(OpenComm(state_, Settings(2, 9600, 8, 1, 0, 250)), 0);
  EXPECT_EQ(port_.calls, (Calls{"Close 3", "Sleep 100", "Open \\\\.\\COM3"}));
  EXPECT_EQ(state_.m_hComPort, platform::kInvalidPort);
  EXPECT_EQ(port_.openCount, 0);
  EXPECT_EQ(state_.m_nLastError, ERR_OPEN_PORT);
  EXPECT_EQ(state_.m_nRecvTimeout, 250) << "the time-out is set before the open can fail";
  ASSERT_EQ(fake_.logger.Texts(), Calls{"KT58_2M打开 COM3 失败."});
  // The last four escapes are 失败 in GBK. A hex escape swallows any hex digits that follow it, so
  // the character after such a run must not be one; here it is a full stop.
  EXPECT_EQ(fake_.logger.Texts()[0], "KT58_2M\xB4\xF2\xBF\xAA COM3 \xCA\xA7\xB0\xDC.");
}

TEST_F(SerialPortTest, RefusedLineSettingsCloseTheNewHandle) {
  // The open itself succeeds and yields handle 3; the refusal comes two calls later. OpenComm must
  // then close that handle itself, skip the remaining set-up calls and log the device path in
  // place of a success line.
  port_.failApply = true;
  EXPECT_EQ(OpenComm(state_, Settings(1, 9600, 9)), 0);
  EXPECT_EQ(port_.calls, (Calls{"Open \\\\.\\COM2", "SetupQueues 2048 2048",
                                "ApplyLineSettings 9600 9 0 0", "Close 3"}));
  EXPECT_EQ(port_.openCount, 0);
  EXPECT_EQ(state_.m_hComPort, platform::kInvalidPort);
  EXPECT_EQ(state_.m_nLastError, ERR_OPEN_PORT);
  EXPECT_EQ(fake_.logger.Texts(), Calls{"KT58_2M SetCommDcb \\\\.\\COM2 失败."});
}

TEST_F(SerialPortTest, ClosePortWithNoPortOpenChangesNothing) {
  // A code planted beforehand, so that any write to the last error by ClosePort would show.
  state_.m_nLastError = ERR_NO_RESPONSE;
  EXPECT_EQ(ClosePort(state_), 1);
  EXPECT_TRUE(port_.calls.empty());
  EXPECT_EQ(state_.m_nLastError, ERR_NO_RESPONSE);
  EXPECT_EQ(state_.m_hComPort, platform::kInvalidPort);
}

TEST_F(SerialPortTest, SecondCloseAnswersOne) {
  ASSERT_EQ(OpenComm(state_, Settings(0)), 1);
  port_.calls.clear();
  EXPECT_EQ(ClosePort(state_), 1);
  EXPECT_EQ(ClosePort(state_), 1);
  // One Close for two calls: the first resets the handle to kInvalidPort, and the second then has
  // nothing to pass to the port.
  EXPECT_EQ(port_.calls, Calls{"Close 3"});
  EXPECT_EQ(state_.m_hComPort, platform::kInvalidPort);
  EXPECT_EQ(port_.openCount, 0);
}

TEST_F(SerialPortTest, FailedCloseAnswersZeroAndForgetsTheHandle) {
  ASSERT_EQ(OpenComm(state_, Settings(0)), 1);
  state_.m_nLastError = ERR_NO_RESPONSE;
  port_.failClose = true;
  EXPECT_EQ(ClosePort(state_), 0);
  EXPECT_EQ(state_.m_hComPort, platform::kInvalidPort);
  EXPECT_EQ(state_.m_nLastError, ERR_NO_RESPONSE) << "a failed close stores no code";
  // failClose is still set, so an answer of 1 shows that the forgotten handle was not tried again.
  EXPECT_EQ(ClosePort(state_), 1);
}

TEST_F(SerialPortTest, OpenPortStoresTheSettingsEvenWhenTheOpenFails) {
  PortSettings settings = Settings(6, 4800, 7, 2, 2, 300);
  std::memset(settings.unused16, 0x5A, sizeof settings.unused16);  // copied too, though unread
  port_.failOpen = true;
  EXPECT_EQ(OpenPort(state_, &settings), 0);
  // The comparison covers the whole record, so the 0x5A filler has to be copied along with the
  // fields in use.
  EXPECT_EQ(std::memcmp(&state_.m_PortSettings, &settings, sizeof settings), 0);
  EXPECT_EQ(state_.m_nLastError, ERR_OPEN_PORT);
  port_.failOpen = false;
  EXPECT_EQ(OpenComm(state_, state_.m_PortSettings), 1) << "a later retry uses the stored copy";
  // SetTimeouts is the last step of a successful open, and its 50 follows from the stored 4800
  // baud, which is below the 9600 limit.
  EXPECT_EQ(port_.calls.back(), "SetTimeouts 4294967295 0 0 50 0");
  EXPECT_EQ(port_.line.byteSize, 7);
}

TEST_F(SerialPortTest, OpenPortWithoutSettingsIsABadArgument) {
  EXPECT_EQ(OpenPort(state_, nullptr), 0);
  EXPECT_EQ(state_.m_nLastError, ERR_BAD_ARGUMENT);
  EXPECT_TRUE(port_.calls.empty());
  const PortSettings zero = {};
  EXPECT_EQ(std::memcmp(&state_.m_PortSettings, &zero, sizeof zero), 0);
  // A missing record is not treated as an empty one: that would have set the time-out to 0, as the
  // next test shows.
  EXPECT_EQ(state_.m_nRecvTimeout, 1000);
}

TEST_F(SerialPortTest, NeverOpenedSettingsNameComOneAtBaudZero) {
  // A retry before any OpenPort works from the all-zero copy of a new object.
  ASSERT_EQ(OpenComm(state_, state_.m_PortSettings), 1);
  EXPECT_EQ(port_.calls[0], "Open \\\\.\\COM1");
  // The scripted port accepts baud 0, whereas the real port in the pseudo-terminal tests refuses
  // it and the open fails with ERR_OPEN_PORT.
  EXPECT_EQ(port_.line.baudRate, 0u);
  EXPECT_EQ(state_.m_nRecvTimeout, 0);
}

}  // namespace
