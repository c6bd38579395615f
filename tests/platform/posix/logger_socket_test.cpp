// The POSIX logger socket: its wire format, a full queue that drops lines without blocking the
// driver long, the stale socket and presence of a dead listener, loggers in runtime directories
// made or replaced after the first line, and the choice of a private directory.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/posix/logger_presence.h"
#include "contract/posix/logger_socket.h"
#include "hostside/logger_listener.h"
#include "log/driver_atom.h"
#include "log/log_channel.h"
#include "platform/platform.h"
#include "tests/platform/private_runtime_dir.h"

namespace {

class LoggerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_atom_ = g_DriverAtom; }
  void TearDown() override {
    if (raw_ >= 0) close(raw_);
    presence_.Withdraw();
    unlink(SocketPath().c_str());
    g_DriverAtom = saved_atom_;
  }

  static std::string SocketPath() { return testing_log::PrivateRuntimeDir() + "/ZrLoggerEx"; }

  // BindRaw: a plain datagram socket in the logger's place, read by the test itself, and
  // announced as a logger announces itself.
  void BindRaw() {
    sockaddr_un address;
    ASSERT_TRUE(logger_wire::LoggerSocketAddress(false, &address));
    ASSERT_EQ(std::string(address.sun_path), SocketPath());
    raw_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(raw_, 0);
    ASSERT_EQ(bind(raw_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(presence_.Map(address.sun_path));
    presence_.Announce();
  }

  platform::ScopedServices system_{platform::System()};
  logger_wire::PresenceWord presence_;
  int raw_ = -1;
  uint16_t saved_atom_ = 0;
};

TEST_F(LoggerSocketTest, DatagramIsTheLittleEndianAtomThenTheLine) {
  BindRaw();
  g_DriverAtom = 0xC0DE;
  ASSERT_TRUE(LogMessage("%s Send %d characters.", "KT58_2M", 8));
  char datagram[128];
  const ssize_t size = recv(raw_, datagram, sizeof datagram, MSG_DONTWAIT);
  ASSERT_EQ(size, 4 + 27);
  EXPECT_EQ(std::string(datagram, 4), std::string("\xDE\xC0\x00\x00", 4));
  EXPECT_EQ(std::string(datagram + 4, 27), std::string("KT58_2M Send 8 characters.\0", 27));
}

// A logger that does not read: its queue fills, lines are dropped, and the sender waits for it
// once (the delivery time-out), not for every line.
TEST_F(LoggerSocketTest, FullQueueDropsLinesWithoutBlocking) {
  BindRaw();
  for (int line = 0; line < 300; ++line) EXPECT_TRUE(LogMessage("line %d", line)) << line;
  char datagram[128];
  int queued = 0;
  while (recv(raw_, datagram, sizeof datagram, MSG_DONTWAIT) > 0) ++queued;
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 300);
}

// A logger that reads more slowly than the driver writes loses no line: delivery waits for
// room in its queue, as a window message waits for the window.
TEST_F(LoggerSocketTest, ASlowReaderLosesNoLine) {
  BindRaw();
  constexpr int kLines = 200;
  const timeval patience = {5, 0};  // a lost line fails the test instead of hanging it
  ASSERT_EQ(setsockopt(raw_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::thread reader([this] {
    char datagram[128];
    for (int line = 0; line < kLines; ++line) {
      if (line % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const ssize_t size = recv(raw_, datagram, sizeof datagram, 0);
      ASSERT_GT(size, 4);
      EXPECT_EQ(std::string(datagram + 4), "line " + std::to_string(line));
    }
  });
  for (int line = 0; line < kLines; ++line) EXPECT_TRUE(LogMessage("line %d", line));
  reader.join();
}

TEST_F(LoggerSocketTest, StaleSocketOfADeadListenerMeansNoLoggerAndIsReplaced) {
  BindRaw();
  close(raw_);  // the file and the announcement stay behind, nobody listens
  raw_ = -1;
  EXPECT_FALSE(LogMessage("to nobody"));
  EXPECT_FALSE(LogMessage("to nobody, known dead"));
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  ASSERT_EQ(result.status, hostside::ListenerStatus::kListening) << result.detail;
  EXPECT_TRUE(LogMessage("to the new listener"));
  hostside::LoggerMessage message;
  ASSERT_TRUE(result.listener->Receive(1000, &message));
  EXPECT_EQ(message.bytes, std::string("to the new listener\0", 20));
}

// A mark is what the listener's socket sent to itself: the same byte from any other socket,
// unbound as the driver's or bound to a name of its own, is neither a mark nor a line.
TEST_F(LoggerSocketTest, OnlyTheListenersOwnDatagramIsAMark) {
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  ASSERT_EQ(result.status, hostside::ListenerStatus::kListening) << result.detail;
  sockaddr_un listener;
  ASSERT_TRUE(logger_wire::LoggerSocketAddress(false, &listener));
  sockaddr_un other = listener;
  ASSERT_LT(std::snprintf(other.sun_path, sizeof other.sun_path, "%s.other", listener.sun_path),
            static_cast<int>(sizeof other.sun_path));
  const int unbound = socket(AF_UNIX, SOCK_DGRAM, 0);
  const int bound = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(unbound, 0);
  ASSERT_GE(bound, 0);
  ASSERT_EQ(bind(bound, reinterpret_cast<const sockaddr*>(&other), sizeof other), 0);
  const char byte = 0;
  for (const int sender : {unbound, bound}) {
    ASSERT_EQ(
        sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&listener), sizeof listener),
        1);
  }
  close(unbound);
  close(bound);
  unlink(other.sun_path);
  ASSERT_TRUE(LogMessage("a line"));
  ASSERT_TRUE(result.listener->Mark());
  hostside::LoggerMessage message;
  std::vector<std::string> received;
  for (int look = 0; look < 4; ++look) {  // each stray byte ends one look empty
    if (result.listener->Receive(100, &message))
      received.push_back(message.mark ? "mark" : message.bytes);
  }
  const std::vector<std::string> expected = {std::string("a line\0", 7), "mark"};
  EXPECT_EQ(received, expected);
}

// The sender looks the logger up again when XDG_RUNTIME_DIR names another directory, and
// finds no one there until a logger starts in it.
TEST_F(LoggerSocketTest, AnotherRuntimeDirectoryHasItsOwnLogger) {
  const std::string base = testing_log::PrivateRuntimeDir();
  const std::string other = base + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  hostside::ListenerResult here = hostside::CreateLoggerListener();
  ASSERT_EQ(here.status, hostside::ListenerStatus::kListening) << here.detail;
  EXPECT_TRUE(LogMessage("to the logger here"));
  setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
  EXPECT_FALSE(LogMessage("to nobody there"));
  hostside::ListenerResult there = hostside::CreateLoggerListener();
  ASSERT_EQ(there.status, hostside::ListenerStatus::kListening) << there.detail;
  EXPECT_TRUE(LogMessage("to the logger there"));
  hostside::LoggerMessage message;
  ASSERT_TRUE(there.listener->Receive(1000, &message));
  EXPECT_EQ(message.bytes, std::string("to the logger there\0", 20));
  there.listener.reset();
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  ASSERT_TRUE(here.listener->Receive(1000, &message));
  EXPECT_EQ(message.bytes, std::string("to the logger here\0", 19));
  EXPECT_FALSE(here.listener->Receive(0, &message));
  unlink((other + "/ZrLoggerEx.lock").c_str());
  unlink((other + "/ZrLoggerEx.presence").c_str());
  rmdir(other.c_str());
}

// ScopedRuntime: XDG_RUNTIME_DIR names path for the scope, then the test program's directory
// again; a logger directory made in it is removed with the logger's files.
class ScopedRuntime {
 public:
  explicit ScopedRuntime(const std::string& path) : path_(path) {
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~ScopedRuntime() {
    Remove();
    setenv("XDG_RUNTIME_DIR", testing_log::PrivateRuntimeDir().c_str(), 1);
  }
  ScopedRuntime(const ScopedRuntime&) = delete;
  ScopedRuntime& operator=(const ScopedRuntime&) = delete;

  bool Make() const { return mkdir(path_.c_str(), 0700) == 0; }
  void Remove() const {
    for (const char* name : {"/ZrLoggerEx", "/ZrLoggerEx.lock", "/ZrLoggerEx.presence"})
      unlink((path_ + name).c_str());
    rmdir(path_.c_str());
  }

 private:
  std::string path_;
};

// ExpectDelivered: a line that the listener receives.
void ExpectDelivered(hostside::LoggerListener& listener, const std::string& line) {
  EXPECT_TRUE(LogMessage("%s", line.c_str())) << line;
  hostside::LoggerMessage message;
  ASSERT_TRUE(listener.Receive(1000, &message)) << line;
  EXPECT_EQ(message.bytes, line + std::string(1, '\0'));
}

// XDG_RUNTIME_DIR names a directory that does not exist yet when the first line goes out (the
// fallback directory serves meanwhile); a logger that starts in it once it is made gets the
// next line.
TEST_F(LoggerSocketTest, ALoggerInARuntimeDirectoryMadeLaterGetsTheNextLine) {
  const ScopedRuntime later(testing_log::PrivateRuntimeDir() + "/later");
  LogMessage("before the directory exists");
  ASSERT_TRUE(later.Make());
  LogMessage("before the logger starts");
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  ASSERT_EQ(result.status, hostside::ListenerStatus::kListening) << result.detail;
  ExpectDelivered(*result.listener, "to the logger in the new directory");
}

// The runtime directory is removed and made again (as at a new login): the presence file seen
// before is gone with it, and a logger that starts in the new directory gets the next line,
// whether or not one ran in the old directory.
TEST_F(LoggerSocketTest, ALoggerInAReplacedRuntimeDirectoryGetsTheNextLine) {
  for (const bool loggerBefore : {true, false}) {
    SCOPED_TRACE(loggerBefore ? "a logger ran in the old directory" : "no logger ran there");
    const ScopedRuntime replaced(testing_log::PrivateRuntimeDir() + "/replaced");
    ASSERT_TRUE(replaced.Make());
    if (loggerBefore) {
      hostside::ListenerResult old = hostside::CreateLoggerListener();
      ASSERT_EQ(old.status, hostside::ListenerStatus::kListening) << old.detail;
      ExpectDelivered(*old.listener, "to the logger in the old directory");
    }
    EXPECT_FALSE(LogMessage("to nobody in the old directory"));
    replaced.Remove();
    ASSERT_TRUE(replaced.Make());
    EXPECT_FALSE(LogMessage("to nobody in the new directory"));
    hostside::ListenerResult fresh = hostside::CreateLoggerListener();
    ASSERT_EQ(fresh.status, hostside::ListenerStatus::kListening) << fresh.detail;
    ExpectDelivered(*fresh.listener, "to the logger in the new directory");
    fresh.listener.reset();
    EXPECT_FALSE(LogMessage("to nobody once it has gone"));
  }
}

TEST_F(LoggerSocketTest, SocketIsForTheUserOnly) {
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  ASSERT_EQ(result.status, hostside::ListenerStatus::kListening) << result.detail;
  struct stat info;
  ASSERT_EQ(stat(SocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 077, 0u);
}

// XDG_RUNTIME_DIR is used only when it is a real directory of this user closed to others.
TEST(LoggerDirectoryTest, UsesTheRuntimeDirectoryOnlyWhenPrivate) {
  const std::string base = testing_log::PrivateRuntimeDir();
  const std::string open_dir = base + "/open", private_dir = base + "/private",
                    link = base + "/link";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0750), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0750), 0);
  ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink(private_dir.c_str(), link.c_str()), 0);
  struct Case {
    std::string runtime;
    bool used;
  };
  const Case cases[] = {{private_dir, true},
                        {open_dir, false},
                        {link, false},
                        {base + "/missing", false},
                        {"private", false}};
  for (const Case& c : cases) {
    setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    std::string chosen;
    logger_wire::LoggerDirectory(false, &chosen);
    EXPECT_EQ(chosen == c.runtime, c.used) << c.runtime;
    if (!c.used) {
      EXPECT_EQ(chosen, "/tmp/kt58-" + std::to_string(geteuid())) << c.runtime;
    }
  }
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  unlink(link.c_str());
  rmdir(open_dir.c_str());
  rmdir(private_dir.c_str());
}

}  // namespace
