// The native end-to-end helpers: child processes over pipes, the logger thread with its
// marker, the tag block and the module loading.
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "driver/guids.h"
#include "platform/platform.h"

// Starts the simulator as a child process whose output arrives over pipes, and runs a logger
// thread in the test process that collects the driver's lines. A test waits for the child's first
// output line, polls, then stops the child and reads its error text for the summary. The logger
// thread and Take share the line list, the marker count and the stop flag under one mutex. Take
// sends a marker through the same logger as the driver and waits for it, so that earlier lines are
// in before it answers.
extern char** environ;

namespace e2e {
namespace {

// Limits the wait for each byte of the path line, not for the whole line.
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
// kMarkerTag / kMarkerText: the line the capture sends itself to know the queue is empty.
constexpr uint32_t kMarkerTag = 0xE2E0E2E0u;
constexpr char kMarkerText[] = "kt58 e2e marker ";
constexpr int kMarkerTimeoutMs = 5000;
constexpr int kMarkerResendMs = 100;

// Reads until end of file or an error, so it returns only once no process holds the write end
// open.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// WaitExit: the exit status of pid, waiting at most timeoutMs; kills it after that.
int WaitExit(pid_t pid, int timeoutMs) {
  // Asks every 10 ms, so 5000 ms makes up to 500 tries. After SIGKILL the blocking waitpid reaps
  // the child, and the status then reports signal 9.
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

bool SimProcess::Start(const std::vector<std::string>& args, std::string* error) {
  // Close-on-exec keeps these descriptors out of other spawned children, where a stray write end
  // would hold back end of file. The dup2 copies made for the child do not carry the flag.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return e2e::Failed(error, "pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> words{KT58_TOOL, "sim"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must stay unchanged until the spawn.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, KT58_TOOL, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends, otherwise reading the pipes would never reach end of file.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (spawned != 0) {
    // Keeps the destructor and Stop from signalling a process that was never started.
    pid_ = -1;
    return e2e::Failed(error, std::string("cannot start ") + KT58_TOOL);
  }
  std::string line;
  // Reads one byte at a time up to the newline. If the child exits early, poll reports the hang-up
  // and read returns 0, which ends the start as a failure; the destructor then reaps the child.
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

int SimProcess::Stop(std::string* errors) {
  // A second call answers -1 and leaves errors as it was.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int status = WaitExit(pid_, kStopTimeoutMs);
  pid_ = -1;
  *errors = ReadAll(err_);
  // A child ended by a signal answers 128 plus its number, for example 137 after SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ServedRequests(const std::string& errors) {
  const size_t at = errors.rfind("served ");
  // The last match counts, and 7 is the length of "served ": "served 12 requests" gives 12.
  if (at == std::string::npos) return -1;
  return std::atoi(errors.c_str() + at + 7);
}

LogCapture::~LogCapture() {
  {
    // The lock must be released before the join, because Run needs it to see stop_.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

bool LogCapture::Start(std::string* error) {
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  if (result.status != hostside::ListenerStatus::kListening) return e2e::Failed(error, result.detail);
  // Set before the thread starts, since Run uses it without the lock.
  listener_ = std::move(result.listener);
  thread_ = std::thread(&LogCapture::Run, this);
  return true;
}

void LogCapture::Run() {
  for (;;) {
    hostside::LoggerMessage message;
    // Receives without the lock, so Take can get in meanwhile. The limited wait brings the loop
    // back to stop_ even when no line comes.
    const bool got = listener_->Receive(50, &message);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    if (!got) continue;
    LogLine line{message.data, message.bytes, !message.bytes.empty() && message.bytes.back() == '\0'};
    // Dropping the zero lets Count and Find compare with plain text.
    if (line.zeroTerminated) line.text.pop_back();
    if (line.atom == kMarkerTag && line.text.rfind(kMarkerText, 0) == 0) {
      ++markers_;
    } else {
      lines_.push_back(line);
    }
    arrived_.notify_all();
  }
}

std::vector<LogLine> LogCapture::Take() {
  // Held for the whole call except inside wait_for, which releases it so that Run can store lines
  // and count the marker.
  std::unique_lock<std::mutex> lock(mutex_);
  const int wanted = markers_ + 1;
  const std::string marker = kMarkerText + std::to_string(wanted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMarkerTimeoutMs);
  while (markers_ < wanted && std::chrono::steady_clock::now() < deadline) {
    // A marker that found the queue full is dropped like any line: send it again.
    platform::Current().logger->Send(kMarkerTag, marker.c_str(), static_cast<uint32_t>(marker.size() + 1));
    arrived_.wait_for(lock, std::chrono::milliseconds(kMarkerResendMs), [&] { return markers_ >= wanted; });
  }
  markers_ = wanted;  // later copies of this marker count for nothing
  std::vector<LogLine> taken;
  // Swapped under the lock, so each line is handed out once.
  taken.swap(lines_);
  return taken;
}

int Count(const std::vector<LogLine>& lines, const std::string& text) {
  int count = 0;
  for (const LogLine& line : lines) count += line.text == text ? 1 : 0;
  return count;
}

int Find(const std::vector<LogLine>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == text) return static_cast<int>(i);
  }
  return -1;
}

std::string Dump(const std::vector<LogLine>& lines) {
  std::string text;
  for (const LogLine& line : lines) text += "  [" + std::to_string(line.atom) + "] " + line.text + "\n";
  return text;
}

TagBlock::TagBlock(int32_t address) : tags(), nodes(), block() {
  for (int32_t i = 0; i < kRegisterCount; ++i) {
    tags[i].status = kUntouchedStatus;
    tags[i].registerIndex = i;
    tags[i].value = kUntouchedValue;
    // The 29 nodes form a list in row order: node 0 has no predecessor and node 28 no successor.
    nodes[i].pNext = i + 1 < kRegisterCount ? &nodes[i + 1] : nullptr;
    nodes[i].pPrev = i > 0 ? &nodes[i - 1] : nullptr;
    nodes[i].data = &tags[i];
  }
  block.deviceName = kDriverName;
  block.deviceAddress = address;
  block.tagList.pNodeHead = &nodes[0];
  block.tagList.pNodeTail = &nodes[kRegisterCount - 1];
  block.tagList.nCount = kRegisterCount;
}

bool TagBlock::AllUntouched() const {
  for (const TagItem& tag : tags) {
    if (tag.status != kUntouchedStatus || tag.value != kUntouchedValue) return false;
  }
  return true;
}

bool TagBlock::AllMarkedBad() const {
  for (const TagItem& tag : tags) {
    if (tag.status != 0 || tag.value != kUntouchedValue) return false;
  }
  return true;
}

// The simulator's default registers, read with CT 40: voltages in V, currents in A, powers in
// kW, kvar and kVA, power factors, line voltages and frequencies.
const float kSampleValues[kRegisterCount] = {
    220.0f, 221.0f, 219.0f,          // phase voltages
    200.0f, 200.0f, 200.0f, 0.0f,    // phase currents, zero-phase current
    132.0f, 44.0f, 44.0f, 44.0f,     // active powers
    -40.0f, 0.0f, 0.0f, 0.0f,        // reactive powers
    140.0f, 48.0f, 48.0f, 44.0f,     // apparent powers
    0.98f, 0.98f, 0.98f, 0.98f,      // power factors
    381.0f, 382.0f, 380.0f,          // line voltages
    50.0f, 50.0f, 50.0f,             // frequencies
};

bool LoadDriver(hostside::LoadedDriver* driver, std::string* error) {
  return hostside::LoadDriverFromFile(KT58_DRIVER_MODULE, CLSID_KT58_2MAccess, driver, error);
}

PortSettings Settings(int com, const std::string& path, int timeoutMs) {
  // Replaces an existing value in this process's environment, so call this before the port is
  // opened.
  setenv(("KT58_COM" + std::to_string(com)).c_str(), path.c_str(), 1);
  PortSettings settings{};
  // The port field counts from zero: COM42 is stored as 41.
  settings.port = static_cast<int16_t>(com - 1);
  settings.baudRate = 9600;
  settings.dataBits = 8;
  settings.stopBits = 1;
  settings.parity = 0;
  // The field has 16 bits, so timeoutMs must not exceed 32767.
  settings.timeout = static_cast<int16_t>(timeoutMs);
  return settings;
}

}  // namespace e2e
