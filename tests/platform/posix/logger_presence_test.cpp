// The logger's presence file on a full file system: each case runs in a child process with a
// mount namespace of its own, on a tiny tmpfs filled to the last block, so that a store into a
// page without a block shows as the child's SIGBUS instead of killing the tests. The presence
// file then cannot be mapped, the listener says why, and the driver runs without a logger.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "contract/posix/logger_presence.h"
#include "hostside/logger_listener.h"
#include "log/log_channel.h"
#include "platform/platform.h"

namespace {

// kSkipped: the child's exit code when it may not mount (no CAP_SYS_ADMIN).
constexpr int kSkipped = 77;

// ChildOutcome: how a case's child ended and what it said went wrong ("" when nothing did).
struct ChildOutcome {
  int status = 0;
  std::string problem;
};

// FillUp: writes into a file of the directory until the file system has no block left.
bool FillUp(const std::string& directory) {
  const int fd = open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

// MountFullTmpfs: a private mount namespace with a 16 KiB tmpfs on mountPoint, filled up, and
// in it the 0700 directory "run", the logger's runtime directory; false when not allowed.
bool MountFullTmpfs(const std::string& mountPoint) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) return false;
  return mkdir((mountPoint + "/run").c_str(), 0700) == 0 && FillUp(mountPoint);
}

// RunInChild: runs body in a child on the full tmpfs; the text body returns comes back.
ChildOutcome RunInChild(const std::function<std::string(const std::string& run)>& body) {
  char pattern[] = "/tmp/kt58-presence-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {-1, "no mount point"};
  int channel[2];
  if (pipe(channel) != 0) return {-1, "no pipe"};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    if (!MountFullTmpfs(pattern)) _exit(kSkipped);
    const std::string problem = body(std::string(pattern) + "/run");
    if (write(channel[1], problem.data(), problem.size()) < 0) _exit(2);
    _exit(problem.empty() ? 0 : 1);
  }
  close(channel[1]);
  ChildOutcome outcome;
  char text[512];
  for (ssize_t got; (got = read(channel[0], text, sizeof text)) > 0;)
    outcome.problem.append(text, got);
  close(channel[0]);
  waitpid(child, &outcome.status, 0);
  rmdir(pattern);
  return outcome;
}

// ExpectCleanExit: the child ended by itself, with nothing wrong; skipped where it may not mount.
void ExpectCleanExit(const ChildOutcome& outcome) {
  if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kSkipped) {
    GTEST_SKIP() << "no tmpfs can be mounted here (needs CAP_SYS_ADMIN)";
  }
  ASSERT_FALSE(WIFSIGNALED(outcome.status)) << "killed by signal " << WTERMSIG(outcome.status);
  EXPECT_EQ(outcome.problem, "");
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
}

// MapAndAnnounce: what a logger does with the presence word; "" when Map refuses with ENOSPC.
std::string MapAndAnnounce(const std::string& run) {
  logger_wire::PresenceWord word;
  const std::string socket = run + "/ZrLoggerEx";
  errno = 0;
  if (word.Map(socket.c_str())) {
    word.Announce();  // before the blocks were reserved: SIGBUS here
    return "mapped on a full file system";
  }
  return errno == ENOSPC ? "" : std::string("Map failed with ") + std::strerror(errno);
}

TEST(LoggerPresenceFullDisk, NewFileIsRefusedWithNoSpace) {
  ExpectCleanExit(RunInChild(MapAndAnnounce));
}

// A presence file only sized, as an older build left it, has no block for its word either.
TEST(LoggerPresenceFullDisk, SizedFileWithoutBlocksIsRefused) {
  ExpectCleanExit(RunInChild([](const std::string& run) {
    const int fd = open((run + "/ZrLoggerEx.presence").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return std::string("cannot size the file");
    close(fd);
    return MapAndAnnounce(run);
  }));
}

// The listener says which file and why; the driver's line then finds no logger, and goes on.
TEST(LoggerPresenceFullDisk, ListenerFailsByNameAndTheDriverRunsWithoutIt) {
  ExpectCleanExit(RunInChild([](const std::string& run) {
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    platform::ScopedServices system{platform::System()};
    hostside::ListenerResult result = hostside::CreateLoggerListener();
    if (result.status != hostside::ListenerStatus::kFailed) return std::string("listening");
    const std::string wanted = run + "/ZrLoggerEx.presence: " + std::strerror(ENOSPC);
    if (result.detail.find(wanted) == std::string::npos) return "detail: " + result.detail;
    if (LogMessage("%s Send %d characters.", "KT58_2M", 8)) return std::string("line delivered");
    return std::string();
  }));
}

// Reserving keeps what is there: a second mapping of an announced word sees it still odd.
TEST(LoggerPresence, MappingAgainKeepsTheAnnouncedWord) {
  char pattern[] = "/tmp/kt58-presence-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string socket = std::string(pattern) + "/ZrLoggerEx";
  {
    logger_wire::PresenceWord logger;
    ASSERT_TRUE(logger.Map(socket.c_str()));
    logger.Announce();
    logger_wire::PresenceWord sender;
    ASSERT_TRUE(sender.Map(socket.c_str()));
    EXPECT_TRUE(logger_wire::IsListening(sender.Load()));
    EXPECT_EQ(sender.Load(), logger.Load());
  }
  unlink((socket + logger_wire::kLoggerPresenceSuffix).c_str());
  rmdir(pattern);
}

}  // namespace
