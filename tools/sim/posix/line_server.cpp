// Only generic POSIX code: the simulated meter served on a line. Opens a new pseudo-terminal or
// a tty device, plays the meter's reply plans at the simulated line rate, and stops on
// SIGINT/SIGTERM. The slave side of the pseudo-terminal stays open here too, so the master never
// sees a hang-up when a client closes the port, and the client can reopen it. Also reads the
// profile file that the command line names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/sim/line_server.h"

#include "tools/sim/meter_model.h"
#include "tools/sim/profile.h"
#include "tools/sim/sim_options.h"

namespace {

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kIdleRetryNs = 20 * kNsPerMs;  // re-poll pause after a hang-up or I/O error
constexpr int kWriteStallMs = 1000;              // a reply nobody reads is dropped after this
constexpr int64_t kBitsPerByte = 10;             // start bit, 8 data bits, stop bit

volatile sig_atomic_t g_stopRequested = 0;

void OnStopSignal(int) { g_stopRequested = 1; }

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// Line: the descriptor served, and for a pseudo-terminal the slave side held open.
struct Line {
  int fd = -1;
  int heldSlave = -1;
  std::string path;
  bool pseudoTerminal = false;
};

// Session: one run of the command.
struct Session {
  sim::SimOptions options;
  Line line;
  sigset_t waitMask;  // the signal mask while waiting: SIGINT and SIGTERM let through
  int64_t startNs = 0;
  bool linkMade = false;  // the symlink is ours to remove
};

// kSpeeds: the termios speeds a --device line can be set to.
const struct {
  uint32_t baud;
  speed_t speed;
} kSpeeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
               {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
               {230400, B230400}, {460800, B460800}, {921600, B921600}};

bool FindSpeed(uint32_t baud, speed_t* speed) {
  for (const auto& entry : kSpeeds) {
    if (entry.baud != baud) continue;
    *speed = entry.speed;
    return true;
  }
  return false;
}

// InstallStopSignals: SIGINT and SIGTERM set the stop flag; they stay blocked except while the
// command waits, so none is lost between a check of the flag and the wait.
void InstallStopSignals(Session* session) {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &session->waitMask);
  sigdelset(&session->waitMask, SIGINT);
  sigdelset(&session->waitMask, SIGTERM);
}

// SleepUntil: waits for the monotonic deadline; false when a stop was asked for.
bool SleepUntil(const Session& session, int64_t deadlineNs) {
  const timespec deadline{static_cast<time_t>(deadlineNs / kNsPerSecond),
                          static_cast<long>(deadlineNs % kNsPerSecond)};
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &session.waitMask, &blocked);
  while (!g_stopRequested &&
         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  return !g_stopRequested;
}

// MakeRaw: raw 8N1 bytes, no echo, no modem control; the speed when one is given.
bool MakeRaw(int fd, const speed_t* speed) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (speed != nullptr &&
      (cfsetispeed(&settings, *speed) != 0 || cfsetospeed(&settings, *speed) != 0))
    return false;
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

bool OpenPseudoTerminal(Line* line, std::string* error) {
  line->pseudoTerminal = true;
  line->fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (line->fd < 0 || grantpt(line->fd) != 0 || unlockpt(line->fd) != 0 ||
      ptsname(line->fd) == nullptr ||
      fcntl(line->fd, F_SETFL, fcntl(line->fd, F_GETFL) | O_NONBLOCK) != 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  line->path = ptsname(line->fd);
  line->heldSlave = open(line->path.c_str(), O_RDWR | O_NOCTTY);
  if (line->heldSlave < 0 || !MakeRaw(line->heldSlave, nullptr)) {
    *error = "cannot set up " + line->path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// GrantAccess: the pseudo-terminal's group and permissions as --group and --mode ask, so that
// a service of another user (the gateway's unit: a dynamic user in the dialout group) can open
// it; nothing when neither is given.
bool GrantAccess(const sim::SimOptions& options, const Line& line, std::string* error) {
  if (options.groupId >= 0 &&
      chown(line.path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(options.groupId)) != 0) {
    *error =
        "cannot give " + line.path + " the group " + options.group + ": " + std::strerror(errno);
    return false;
  }
  if (options.mode >= 0 && chmod(line.path.c_str(), static_cast<mode_t>(options.mode)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(options.mode));
    *error = "cannot give " + line.path + " the mode " + mode + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool OpenDevice(const std::string& path, uint32_t baud, Line* line, std::string* error) {
  speed_t speed{};
  line->path = path;
  line->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (line->fd < 0 || !MakeRaw(line->fd, baud != 0 && FindSpeed(baud, &speed) ? &speed : nullptr)) {
    *error = "cannot open the tty " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// MakeLink: the symlink to the line; an old symlink in its place is replaced, nothing else.
bool MakeLink(Session* session, std::string* error) {
  const std::string& link = session->options.link;
  struct stat old {};
  if (lstat(link.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) unlink(link.c_str());
  session->linkMade = symlink(session->line.path.c_str(), link.c_str()) == 0;
  if (session->linkMade) return true;
  *error = "cannot make the link " + link + ": " + std::strerror(errno);
  return false;
}

void CloseLine(const Session& session) {
  if (session.linkMade) unlink(session.options.link.c_str());
  if (session.line.heldSlave >= 0) close(session.line.heldSlave);
  if (session.line.fd >= 0) close(session.line.fd);
}

void LogFrame(const Session& session, const char* what, const std::vector<uint8_t>& bytes) {
  if (!session.options.verbose) return;
  const int64_t elapsed = NowNs() - session.startNs;
  std::string hex;
  for (uint8_t byte : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, " %02X", byte);
    hex += text;
  }
  std::fprintf(stderr, "[%4" PRId64 ".%06" PRId64 "] %s%s\n", elapsed / kNsPerSecond,
               elapsed % kNsPerSecond / 1000, what, hex.c_str());
}

// CharacterNs: the wire time of one byte at the simulated rate; 0 when unpaced.
int64_t CharacterNs(const Session& session) {
  return session.options.baud ? kBitsPerByte * kNsPerSecond / session.options.baud : 0;
}

// WriteBytes: all of them, waiting while the line's queue is full; false when it stays full
// or fails.
bool WriteBytes(const Session& session, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(session.line.fd, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd writable{session.line.fd, POLLOUT, 0};
    if (poll(&writable, 1, kWriteStallMs) <= 0) return false;
  }
  return true;
}

// PlayBytes: one step's bytes from startNs on; at a line rate byte i leaves when its ten bits
// would have arrived, written in slices of the bytes that are due. Returns when the last is due.
int64_t PlayBytes(const Session& session, const std::vector<uint8_t>& bytes, int64_t startNs,
                  bool* ok) {
  const int64_t charNs = CharacterNs(session);
  size_t sent = 0;
  while (*ok && sent < bytes.size()) {
    if (!SleepUntil(session, startNs + static_cast<int64_t>(sent + 1) * charNs)) {
      *ok = false;
      break;
    }
    size_t due = bytes.size();
    if (charNs > 0) due = std::min(bytes.size(), static_cast<size_t>((NowNs() - startNs) / charNs));
    due = std::max(due, sent + 1);
    *ok = WriteBytes(session, bytes.data() + sent, due - sent);
    sent = due;
  }
  return startNs + static_cast<int64_t>(bytes.size()) * charNs;
}

// PlayReply: the plan after the turnaround: at a line rate, 3.5 characters of silence, and on a
// pseudo-terminal first the request's own wire time, which nothing else simulates there.
void PlayReply(const Session& session, const sim::ReplyPlan& plan, size_t requestLength) {
  const int64_t charNs = CharacterNs(session);
  int64_t at = NowNs() + charNs * 7 / 2;
  if (session.line.pseudoTerminal) at += static_cast<int64_t>(requestLength) * charNs;
  bool ok = true;
  for (const sim::ReplyStep& step : plan) {
    at += static_cast<int64_t>(step.delayUs) * kNsPerUs;
    at = PlayBytes(session, step.bytes, at, &ok);
    if (charNs == 0) at = NowNs();  // unpaced: the next delay counts from the write
    if (!ok) break;
    LogFrame(session, "tx", step.bytes);
  }
  if (!ok && !g_stopRequested) LogFrame(session, "reply dropped: the line does not take it", {});
}

// Serve: the frames the bytes complete, answered with the load as of the meter's clock now.
void Serve(Session* session, sim::MeterModel* meter, const uint8_t* bytes, size_t count) {
  meter->SetClock(static_cast<double>(NowNs() - session->startNs) / kNsPerSecond);
  for (const sim::Served& served : meter->Receive(bytes, count)) {
    LogFrame(*session, served.forThisMeter ? "rx" : "rx (another address)", served.request);
    if (served.forThisMeter && served.reply.empty()) LogFrame(*session, "silence", {});
    PlayReply(*session, served.reply, served.request.size());
  }
}

// ReadAndServe: everything waiting on the line; false after a hang-up or an error, which the
// caller waits out (a client may reopen the port).
bool ReadAndServe(Session* session, sim::MeterModel* meter) {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = read(session->line.fd, buffer, sizeof buffer);
    if (got > 0) {
      Serve(session, meter, buffer, static_cast<size_t>(got));
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

void ServeUntilStopped(Session* session, sim::MeterModel* meter) {
  while (!g_stopRequested) {
    pollfd readable{session->line.fd, POLLIN, 0};
    const int ready = ppoll(&readable, 1, nullptr, &session->waitMask);
    if (ready < 0 && errno == EINTR) continue;
    const bool fine = ready > 0 && (readable.revents & POLLIN) && ReadAndServe(session, meter);
    if (!fine && !g_stopRequested) SleepUntil(*session, NowNs() + kIdleRetryNs);
  }
}

// ProfileFileProblem: why path is no readable regular file (a directory reads as nothing, a
// FIFO would wait for a writer); empty when it is one.
std::string ProfileFileProblem(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "a directory, not a file";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "";
}

// ReadProfileFile: the whole text of the profile; false with the reason in *error.
bool ReadProfileFile(const std::string& path, std::string* text, std::string* error) {
  std::string problem = ProfileFileProblem(path);
  if (problem.empty()) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    if (file) contents << file.rdbuf();
    if (!file || file.bad()) problem = "it could not be read";
    *text = contents.str();
  }
  if (problem.empty()) return true;
  *error = "cannot read the profile " + path + ": " + problem;
  return false;
}

}  // namespace

namespace sim {

bool LoadProfileRegisters(SimOptions* options, std::string* error) {
  sim::Profile profile;
  std::string text;
  if (!options->profilePath.empty()) {
    if (!ReadProfileFile(options->profilePath, &text, error)) return false;
    if (!sim::ParseProfile(text, options->profilePath, &profile, error)) return false;
  }
  options->meter.registers = sim::BuildRegisters(profile, options->registerOverrides);
  options->meter.load = profile.load;
  return true;
}

bool IsTtySpeed(uint32_t baud) {
  speed_t speed{};
  return FindSpeed(baud, &speed);
}

bool ServeMeter(const SimOptions& options, uint64_t* served, std::string* error) {
  Session session;
  session.options = options;
  InstallStopSignals(&session);
  const bool open =
      session.options.device.empty()
          ? OpenPseudoTerminal(&session.line, error)
          : OpenDevice(session.options.device, session.options.baud, &session.line, error);
  if (!open || !GrantAccess(session.options, session.line, error) ||
      (!session.options.link.empty() && !MakeLink(&session, error))) {
    CloseLine(session);
    return false;
  }
  std::printf("%s\n", session.line.path.c_str());
  std::fflush(stdout);
  session.startNs = NowNs();
  MeterModel meter(session.options.meter);
  ServeUntilStopped(&session, &meter);
  CloseLine(session);
  *served = meter.requestsServed();
  return true;
}

}  // namespace sim
