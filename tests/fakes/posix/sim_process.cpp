// Only generic POSIX code: `kt58 sim` spawned with pipes on its stdout and stderr.
#include "tests/fakes/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fakes {
namespace {

// kStartTimeoutMs: how long the simulator may take to print its line's path.
constexpr int kStartTimeoutMs = 10000;
// kStopTimeoutMs: how long it may take to exit after the signal.
constexpr int kStopTimeoutMs = 10000;

// ReadAll: what is left in a pipe until its writer is gone.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// WaitExit: the exit status of pid, waiting at most timeoutMs; kills it after that.
int WaitExit(pid_t pid, int timeoutMs) {
  int status = 0;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool SimProcess::Spawn(const std::vector<std::string>& args, std::string* error) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> words{tool_, "sim"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, tool_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (spawned == 0) return true;
  pid_ = -1;
  *error = "cannot start " + tool_;
  return false;
}

bool SimProcess::Start(const std::vector<std::string>& args, std::string* error) {
  if (!Spawn(args, error)) return false;
  std::string line;
  for (char c = 0; c != '\n';) {
    pollfd readable{out_, POLLIN, 0};
    if (poll(&readable, 1, kStartTimeoutMs) != 1 || read(out_, &c, 1) != 1) {
      *error = "kt58 sim printed no path: " + line;
      return false;
    }
    if (c != '\n') line += c;
  }
  path_ = line;
  return true;
}

int SimProcess::Stop(int signal, std::string* errors) {
  if (pid_ <= 0) return -1;
  if (signal != 0) kill(pid_, signal);
  const int status = WaitExit(pid_, kStopTimeoutMs);
  pid_ = -1;
  *errors = ReadAll(err_);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace fakes
