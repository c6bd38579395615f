// `kt58 log` as a user runs it: the tool is started in this test's private runtime directory,
// the test sends lines through the real log channel and reads what the tool prints.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "hostside/logger_listener.h"
#include "log/driver_atom.h"
#include "log/log_channel.h"
#include "platform/platform.h"

extern char** environ;

namespace {

struct Finished {
  int exit_code;  // -1 unless the tool exited normally
  std::string out;
  std::string err;
};

// Tool: one run of kt58 with the given arguments, its output read through pipes.
class Tool {
 public:
  explicit Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KT58_TOOL);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    EXPECT_EQ(posix_spawn(&pid_, KT58_TOOL, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  void Signal(int number) { kill(pid_, number); }

  // WaitForErr: reads stderr until it holds the text; false when the tool closed it first or
  // said nothing for ten seconds (a tool that never says it would otherwise hang the test).
  bool WaitForErr(const std::string& text) {
    char chunk[512];
    while (err_text_.find(text) == std::string::npos) {
      pollfd ready = {err_, POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) return false;
      const ssize_t size = read(err_, chunk, sizeof chunk);
      if (size <= 0) return false;
      err_text_.append(chunk, size);
    }
    return true;
  }

  Finished Finish() {
    Finished finished = {-1, ReadAll(out_), err_text_ + ReadAll(err_)};
    int status = 0;
    waitpid(pid_, &status, 0);
    if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
    return finished;
  }

 private:
  static std::string ReadAll(int fd) {
    std::string text;
    char chunk[512];
    ssize_t size;
    while ((size = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size);
    close(fd);
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string err_text_;  // what WaitForErr has read so far
};

// IsStamp: "HH:MM:SS.mmm " with digits in their places.
bool IsStamp(const std::string& text) {
  const std::string shape = "00:00:00.000 ";
  if (text.size() != shape.size()) return false;
  for (size_t index = 0; index < shape.size(); ++index) {
    const bool digit = text[index] >= '0' && text[index] <= '9';
    if (shape[index] == '0' ? !digit : text[index] != shape[index]) return false;
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class LogCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_atom_ = g_DriverAtom;
    g_DriverAtom = 0xC001;
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override { g_DriverAtom = saved_atom_; }

  // SendFirstLine: waits for the tool to say it listens, then sends the first line, which it
  // must take at once.
  static bool SendFirstLine(Tool& tool) {
    return tool.WaitForErr("kt58 log: listening\n") &&
           LogMessage("%s Send %d characters.", "KT58_2M", 8);
  }

  platform::ScopedServices system_{platform::System()};
  uint16_t saved_atom_ = 0;
};

TEST_F(LogCommandTest, UsageAndHelp) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    bool on_stdout;
    std::string says;
  };
  const Case cases[] = {
      {{"log", "--help"}, 0, true, "usage: kt58 log"},
      {{"log", "--bogus"}, 1, false, "unknown or incomplete option '--bogus'"},
      {{"log", "--count"}, 1, false, "unknown or incomplete option '--count'"},
      {{"log", "--count", "0"}, 1, false, "--count wants a positive number"},
      {{"log", "--count", "3x"}, 1, false, "--count wants a positive number"},
  };
  for (const Case& c : cases) {
    Finished finished = Tool(c.arguments).Finish();
    EXPECT_EQ(finished.exit_code, c.exit_code) << c.arguments[1];
    const std::string& stream = c.on_stdout ? finished.out : finished.err;
    EXPECT_NE(stream.find(c.says), std::string::npos) << c.arguments[1] << ": " << stream;
  }
}

TEST_F(LogCommandTest, PrintsEachLineStampedAndConverted) {
  Tool tool({"log", "--count", "3"});
  ASSERT_TRUE(SendFirstLine(tool));
  LogMessage("%s %d", "A相电压", 220);
  const uint8_t frame[] = {0x0A, 0xFF};
  LogHexDump(frame, 2);
  Finished finished = tool.Finish();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  const std::vector<std::string> texts = {"KT58_2M Send 8 characters.", u8"A相电压 220", "0A FF "};
  const std::vector<std::string> lines = Lines(finished.out);
  ASSERT_EQ(lines.size(), texts.size()) << finished.out;
  for (size_t index = 0; index < lines.size(); ++index) {
    ASSERT_GT(lines[index].size(), 13u) << lines[index];
    EXPECT_TRUE(IsStamp(lines[index].substr(0, 13))) << lines[index];
    EXPECT_EQ(lines[index].substr(13), texts[index]);
  }
}

TEST_F(LogCommandTest, AtomsOptionShowsTheAtom) {
  Tool tool({"log", "--atoms", "--count", "1"});
  ASSERT_TRUE(SendFirstLine(tool));
  Finished finished = tool.Finish();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  const std::vector<std::string> lines = Lines(finished.out);
  ASSERT_EQ(lines.size(), 1u) << finished.out;
  EXPECT_TRUE(IsStamp(lines[0].substr(0, 13))) << lines[0];
  EXPECT_EQ(lines[0].substr(13), "[0xC001] KT58_2M Send 8 characters.");
}

TEST_F(LogCommandTest, InterruptOrTerminateStopsCleanlyAndGivesTheNameUp) {
  for (int number : {SIGINT, SIGTERM}) {
    Tool tool({"log"});
    ASSERT_TRUE(SendFirstLine(tool));
    tool.Signal(number);
    Finished finished = tool.Finish();
    EXPECT_EQ(finished.exit_code, 0) << number << ": " << finished.err;
    EXPECT_EQ(Lines(finished.out).size(), 1u) << finished.out;
    EXPECT_FALSE(LogMessage("after the logger stopped")) << number;
  }
}

// Every line sent while `kt58 log` listens is printed, in order: by a logger that starts after
// the driver has logged to nobody, by the same after it stopped and started again, and by the
// successor of one that was killed and could not withdraw its announcement.
TEST_F(LogCommandTest, NoLineIsLostWhileALoggerListens) {
  EXPECT_FALSE(LogMessage("before any logger"));
  constexpr int kLines = 200;
  struct Case {
    const char* what;
    bool killFirst;  // a logger is killed before this one starts
  };
  const Case cases[] = {
      {"first start", false}, {"restart", false}, {"after a killed logger", true}};
  for (const Case& c : cases) {
    if (c.killFirst) {
      Tool killed({"log"});
      ASSERT_TRUE(SendFirstLine(killed)) << c.what;
      killed.Signal(SIGKILL);
      killed.Finish();
      EXPECT_FALSE(LogMessage("to the killed logger")) << c.what;
    }
    Tool tool({"log", "--count", std::to_string(kLines + 1)});
    ASSERT_TRUE(SendFirstLine(tool)) << c.what;
    for (int line = 0; line < kLines; ++line) ASSERT_TRUE(LogMessage("line %d", line)) << c.what;
    Finished finished = tool.Finish();
    EXPECT_EQ(finished.exit_code, 0) << c.what << ": " << finished.err;
    const std::vector<std::string> lines = Lines(finished.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines + 1)) << c.what;
    for (int line = 0; line < kLines; ++line) {
      EXPECT_EQ(lines[line + 1].substr(13), "line " + std::to_string(line)) << c.what;
    }
    EXPECT_FALSE(LogMessage("after the logger stopped")) << c.what;
  }
}

TEST_F(LogCommandTest, RefusesToStartBesideAnotherLogger) {
  hostside::ListenerResult other = hostside::CreateLoggerListener();
  ASSERT_EQ(other.status, hostside::ListenerStatus::kListening) << other.detail;
  Finished finished = Tool({"log", "--count", "1"}).Finish();
  EXPECT_EQ(finished.exit_code, 3);
  EXPECT_NE(finished.err.find("another logger is already running"), std::string::npos)
      << finished.err;
  EXPECT_EQ(finished.err.find("listening"), std::string::npos) << finished.err;
  EXPECT_TRUE(finished.out.empty());
}

}  // namespace
