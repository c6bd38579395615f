// End-to-end tests of the serial link on a real pseudo-terminal: the driver opens the slave
// through KT58_COM7, and the test plays the meter on the master side.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/error_codes.h"
#include "platform/platform.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/port_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fakes::Settings;
using Clock = std::chrono::steady_clock;

// kPort: COM7, port number 6 of the settings record.
constexpr int16_t kPort = 6;
// kTimeout: the receive time-out of these tests, milliseconds.
constexpr int16_t kTimeout = 500;

// ReadExactly: n bytes from the master within the time limit (fewer when it passes).
Bytes ReadExactly(int fd, size_t n, int limitMs) {
  Bytes bytes;
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (bytes.size() < n && Clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 10) <= 0) continue;
    uint8_t chunk[256];
    const ssize_t got = read(fd, chunk, std::min(sizeof chunk, n - bytes.size()));
    if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

// The fixture: a pseudo-terminal whose slave is COM7, the real serial port and clock, and a
// capturing logger.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(master_, &raw), 0);
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
    slave_ = ptsname(master_);
    setenv("KT58_COM7", slave_.c_str(), 1);
    fake_.services.clock = platform::System().clock;
    installed_ = std::make_unique<platform::ScopedServices>(fake_.services);
  }
  void TearDown() override {
    if (meter_.joinable()) meter_.join();
    ClosePort(state_);
    installed_.reset();
    unsetenv("KT58_COM7");
    if (master_ >= 0) close(master_);
  }
  // Meter: answers the next request of requestSize bytes with the reply, in two parts.
  void Meter(size_t requestSize, Bytes reply) {
    meter_ = std::thread([this, requestSize, reply] {
      request_ = ReadExactly(master_, requestSize, 2000);
      const size_t half = reply.size() / 2;
      ASSERT_EQ(write(master_, reply.data(), half), static_cast<ssize_t>(half));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(write(master_, reply.data() + half, reply.size() - half),
                static_cast<ssize_t>(reply.size() - half));
    });
  }
  std::vector<std::string> Lines() const { return fake_.logger.Texts(); }

  int master_ = -1;
  std::string slave_;
  fakes::FakePlatform fake_;
  std::unique_ptr<platform::ScopedServices> installed_;
  DriverState state_;
  std::thread meter_;
  Bytes request_;
};

// LineCase: settings and the control flags they stand for.
struct LineCase {
  uint32_t baud;
  uint8_t dataBits;
  uint8_t parity;
  int16_t stopBits;
  speed_t speed;  // B0: an arbitrary rate, set through termios2
  tcflag_t flags;
};

// kLineFlags: the control flags of data bits, parity and stop bits.
constexpr tcflag_t kLineFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// PtyKeeps: whether this kernel's pseudo-terminal keeps the line flags (recent kernels force
// 8 data bits without parity on a pseudo-terminal); asked of the slave directly.
bool PtyKeeps(const std::string& slave, tcflag_t flags) {
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios settings{};
  if (fd < 0 || tcgetattr(fd, &settings) != 0) return false;
  settings.c_cflag = (settings.c_cflag & ~kLineFlags) | flags;
  const bool kept = tcsetattr(fd, TCSANOW, &settings) == 0 && tcgetattr(fd, &settings) == 0 &&
                    (settings.c_cflag & kLineFlags) == flags;
  close(fd);
  return kept;
}

TEST_F(PtyTest, OpenAppliesTheLineSettingsOrRefusesWhatDidNotTake) {
  const LineCase cases[] = {
      {9600, 8, 0, 1, B9600, CS8},
      {250000, 8, 0, 1, B0, CS8},
      {19200, 7, 2, 2, B19200, CS7 | PARENB | CSTOPB},
      {1200, 5, 1, 1, B1200, CS5 | PARENB | PARODD},
      {115200, 8, 3, 1, B115200, CS8 | PARENB | PARODD | CMSPAR},
      {57600, 6, 4, 2, B57600, CS6 | PARENB | CMSPAR | CSTOPB},
  };
  ASSERT_TRUE(PtyKeeps(slave_, CS8));
  for (const LineCase& c : cases) {
    const bool kept = PtyKeeps(slave_, c.flags);
    PortSettings settings = Settings(kPort, c.baud, c.dataBits, c.stopBits, c.parity, kTimeout);
    ASSERT_EQ(OpenPort(state_, &settings), kept ? 1 : 0) << c.baud;
    if (!kept) {
      EXPECT_EQ(state_.m_nLastError, ERR_OPEN_PORT);
      EXPECT_EQ(Lines().back(), "KT58_2M SetCommDcb \\\\.\\COM7 失败.");
      continue;
    }
    EXPECT_EQ(Lines().back().rfind("KT58_2M打开 COM7 成功(0X", 0), 0u) << Lines().back();
    termios current{};
    ASSERT_EQ(tcgetattr(static_cast<int>(state_.m_hComPort), &current), 0);
    EXPECT_EQ(current.c_cflag & kLineFlags, c.flags) << c.baud;
    EXPECT_EQ(current.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(current.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(current.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
    EXPECT_EQ(current.c_iflag & (IXON | IXOFF), 0u) << "no flow control";
    if (c.speed != B0) {
      EXPECT_EQ(cfgetospeed(&current), c.speed) << c.baud;
    }
    EXPECT_EQ(ClosePort(state_), 1);
  }
}

TEST_F(PtyTest, OpenNamesTheDescriptorAndDropsStaleInput) {
  const uint8_t stale[] = {0xEE, 0xEE, 0xEE};
  ASSERT_EQ(write(master_, stale, sizeof stale), 3);
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  char expected[64];
  std::snprintf(expected, sizeof expected, "KT58_2M打开 COM7 成功(0X%08X).",
                static_cast<unsigned>(state_.m_hComPort));
  EXPECT_EQ(Lines(), std::vector<std::string>{expected});
  uint8_t buffer[16];
  int32_t received = -1;
  EXPECT_EQ(ReadAvailable(state_, buffer, sizeof buffer, &received), 0)
      << "the open purges the input";
  EXPECT_EQ(received, 0);
}

TEST_F(PtyTest, PollExchange) {
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  Bytes reply(63);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(0x40 + i);
  Meter(8, reply);
  std::vector<uint8_t> buffer(2048, 0);
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3};
  std::copy(request.begin(), request.end(), buffer.begin());
  int32_t received = 0;
  EXPECT_EQ(SendAndReceive(state_, "KT58_2M", buffer.data(), 8, 63, &received), 1);
  meter_.join();
  EXPECT_EQ(request_, request);
  EXPECT_EQ(received, 63);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 63), reply);
  EXPECT_EQ(Lines()[3], "KT58_2M receive 63 Bytes: ");
}

TEST_F(PtyTest, AbsentMeterTimesOut) {
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, 50);
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  std::vector<uint8_t> buffer(2048, 0);
  int32_t received = -1;
  const auto start = Clock::now();
  EXPECT_EQ(SendAndReceive(state_, "KT58_2M", buffer.data(), 8, 63, &received), 0);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 50);
  EXPECT_LT(waited, 1000);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(state_.m_nLastError, ERR_NO_RESPONSE);
  EXPECT_EQ(Lines().back(), "KT58_2M time Out! No data found.");
  EXPECT_EQ(ReadExactly(master_, 8, 500).size(), 8u) << "the request went out";
}

TEST_F(PtyTest, WriteToAMeterThatDoesNotReadEndsAtTheWriteTimeout) {
  PortSettings settings =
      Settings(kPort, 9600, 8, 1, 0, kTimeout);  // 50 ms per byte: 400 ms for a request of 8
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  const int fd = static_cast<int>(state_.m_hComPort);
  // Fill the line until it stays full: the pseudo-terminal moves data on in the background.
  const std::vector<uint8_t> fill(4096, 0x55);
  for (int quiet = 0; quiet < 5;) {
    if (write(fd, fill.data(), fill.size()) > 0) {
      quiet = 0;
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "the output queue is full";
    ++quiet;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint8_t request[8] = {1, 3, 0, 0, 0, 0x1D, 0x85, 0xC3};
  const auto start = Clock::now();
  const int32_t sent = SendData(state_, request, 8);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(sent, 0) << "a write time-out is no failure";
  EXPECT_LT(sent, 8);
  EXPECT_GE(waited, 390);  // the deadline is kept in whole milliseconds
  EXPECT_LT(waited, 2000);
  EXPECT_EQ(state_.m_nLastError, -1);
}

// QueuedUntil: asks the port for its queued count until it is at least want, for at most
// 2 s (the pseudo-terminal hands the master's bytes to the slave in the background).
uint32_t QueuedUntil(platform::PortHandle port, uint32_t want) {
  const auto end = Clock::now() + std::chrono::seconds(2);
  uint32_t queued = 0;
  while ((queued = platform::Current().serial->QueuedInput(port)) < want && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return queued;
}

TEST_F(PtyTest, QueuedInputCountsTheReadAheadAndWhatTheTerminalStillHolds) {
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  const platform::PortHandle port = state_.m_hComPort;
  Bytes sent(10);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(write(master_, sent.data(), sent.size()), 10);
  ASSERT_EQ(QueuedUntil(port, 10), 10u);
  uint8_t buffer[2048];
  int32_t received = 0;
  ASSERT_EQ(ReadAvailable(state_, buffer, 4, &received), 1);
  ASSERT_EQ(received, 4);  // six stay taken ahead

  // Five more arrive while six wait in the read-ahead buffer: the count is all eleven.
  const Bytes more = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
  ASSERT_EQ(write(master_, more.data(), more.size()), 5);
  const auto end = Clock::now() + std::chrono::seconds(2);
  int held = 0;
  while (ioctl(static_cast<int>(port), FIONREAD, &held) == 0 && held < 5 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(held, 5) << "the terminal holds the five";
  EXPECT_EQ(platform::Current().serial->QueuedInput(port), 11u);

  // A read of what is queued takes all of it, in order.
  ASSERT_EQ(ReadAvailable(state_, buffer, sizeof buffer, &received), 1);
  Bytes expected(sent.begin() + 4, sent.end());
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(Bytes(buffer, buffer + received), expected);
  EXPECT_EQ(platform::Current().serial->QueuedInput(port), 0u);
}

// The wait wakes on input and leaves it to the next look, which counts and reads all of it;
// on a hung-up line (the master closed) it sleeps its time instead of letting the caller spin.
TEST_F(PtyTest, WaitWakesOnInputAndSleepsOnAHungUpLine) {
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  const platform::PortHandle port = state_.m_hComPort;
  platform::SerialPort& serial = *platform::Current().serial;
  const Bytes sent = {0xC1, 0xC2, 0xC3};
  ASSERT_EQ(write(master_, sent.data(), sent.size()), 3);
  auto start = Clock::now();
  serial.WaitForInput(port, {10000, 3, 10000});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the wait ignored the input";
  ASSERT_EQ(QueuedUntil(port, 3), 3u);
  uint8_t buffer[16];
  int32_t received = 0;
  ASSERT_EQ(ReadAvailable(state_, buffer, sizeof buffer, &received), 1);
  EXPECT_EQ(Bytes(buffer, buffer + received), sent);

  close(master_);
  master_ = -1;
  start = Clock::now();
  serial.WaitForInput(port, {200, 1, 200});
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_EQ(ReadAvailable(state_, buffer, sizeof buffer, &received), 0);
}

TEST_F(PtyTest, ReopenPausesAndTheNewPortWorks) {
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  const auto start = Clock::now();
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            100);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(write(master_, bytes, sizeof bytes), 3);
  uint8_t buffer[8];
  int32_t received = 0;
  for (int i = 0; i < 100 && received == 0; ++i) {
    if (ReadAvailable(state_, buffer, sizeof buffer, &received) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(received, 3);
}

TEST_F(PtyTest, SecondOpenerIsRefusedWhileTheFirstHoldsThePort) {
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  ASSERT_EQ(OpenPort(state_, &settings), 1);
  DriverState second;
  EXPECT_EQ(OpenPort(second, &settings), 0);
  EXPECT_EQ(second.m_nLastError, ERR_OPEN_PORT);
  EXPECT_EQ(second.m_hComPort, platform::kInvalidPort);
  EXPECT_EQ(Lines().back(), "KT58_2M打开 COM7 失败.");
  ASSERT_EQ(ClosePort(state_), 1);
  EXPECT_EQ(OpenPort(second, &settings), 1) << "free again once closed";
  EXPECT_EQ(ClosePort(second), 1);
}

TEST_F(PtyTest, RefusedSettingFailsAndReleasesThePort) {
  const struct {
    uint8_t dataBits;
    uint8_t parity;
    uint32_t baud;
  } refused[] = {{9, 0, 9600}, {4, 0, 9600}, {8, 5, 9600}, {8, 0, 0}};
  for (const auto& c : refused) {
    PortSettings settings = Settings(kPort, c.baud, c.dataBits, 1, c.parity, kTimeout);
    EXPECT_EQ(OpenPort(state_, &settings), 0)
        << int{c.dataBits} << "/" << int{c.parity} << "/" << c.baud;
    EXPECT_EQ(state_.m_nLastError, ERR_OPEN_PORT);
    EXPECT_EQ(state_.m_hComPort, platform::kInvalidPort);
    EXPECT_EQ(Lines().back(), "KT58_2M SetCommDcb \\\\.\\COM7 失败.");
  }
  PortSettings good = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  EXPECT_EQ(OpenPort(state_, &good), 1) << "the refused opens closed their handles";
}

TEST_F(PtyTest, MissingDeviceFailsToOpen) {
  setenv("KT58_COM7", "/nonexistent/tty", 1);
  PortSettings settings = Settings(kPort, 9600, 8, 1, 0, kTimeout);
  EXPECT_EQ(OpenPort(state_, &settings), 0);
  EXPECT_EQ(state_.m_nLastError, ERR_OPEN_PORT);
  EXPECT_EQ(Lines(), std::vector<std::string>{"KT58_2M打开 COM7 失败."});
  setenv("KT58_COM7", "/dev/null", 1);  // a character device, but no terminal to hold
  EXPECT_EQ(OpenPort(state_, &settings), 0);
  EXPECT_EQ(Lines().back(), "KT58_2M打开 COM7 失败.");
}

}  // namespace
