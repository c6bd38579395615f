// Poll latency: one ReadDevice of the 29 tags of meter 1 against `kt58 sim` on a
// pseudo-terminal, measured poll by poll next to libmodbus's read of the same 29 registers
// from the same simulator, unpaced and at paced line rates. Both masters share one simulator
// and take turns in blocks (the driver locks its port, so only one master has the line at a
// time); the first master of each round alternates. Prints one row per master and line rate
// with the latency spread, the CPU time, the ratios to the wire time and to libmodbus, the
// driver's heap allocations per poll, and PASS/GAP against the targets.
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/poll_stats.h"
#include "bench/sample_block.h"
#include "catalogue/register_table.h"
#include "platform/platform.h"
#include "protocol/read_cycle.h"
#include "serial/port.h"
#include "state/driver_state.h"

namespace {

// Line: one line rate to measure; baud 0 leaves the simulator unpaced.
struct Line {
  uint32_t baud;
  int polls;  // polls per master
};

// kDefaultLines: the rates and the default number of polls of each.
constexpr Line kDefaultLines[] = {{0, 200}, {9600, 60}, {115200, 200}};

// Targets a driver row is shown against.
constexpr double kMaxRatioToLibmodbus = 1.00;
constexpr double kMaxCpuRatio = 1.10;
constexpr double kMaxWireRatio9600 = 1.01;
constexpr double kMaxWireRatioOther = 1.02;

// kWireChars: characters of one poll on the line: the request, 3.5 characters of silence
// before the reply, the reply; 10 bits each (start, 8 data, stop).
constexpr double kWireChars = 8 + 3.5 + 63;
constexpr double kBitsPerChar = 10;

// kUnpacedBaud: the rate both masters configure when the simulator is unpaced.
constexpr uint32_t kUnpacedBaud = 115200;
constexpr int kReceiveTimeoutMs = 1000;
// kMaxFailures: a master that fails this often on one line is given up for that line.
constexpr int kMaxFailures = 3;

struct Options {
  std::string simPath;
  int polls = 0;       // 0: each line's default
  int blockSize = 10;  // polls of one master before the other takes the line
  int comNumber = 9;   // the driver opens \\.\COM<n>, mapped through KT58_COM<n>
  bool verbose = false;
  bool runDriver = true;  // --only libmodbus clears it
  bool runModbus = true;  // --only driver clears it
  std::vector<Line> lines;
  std::vector<std::string> loggers = {"idle", "listening", "null"};  // logger situations to run
};

// Series: the measurements of one master on one line.
struct Series {
  std::vector<double> wallMs;
  std::vector<double> cpuMs;
  int failures = 0;
  uint64_t allocations = 0;
  bool givenUp = false;
  std::string note;
};

double NowMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// ---- child processes: the simulator and the logger ----

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout, when piped
};

// ReadLine: the next line of fd, waiting at most timeoutMs in all; empty on time-out or EOF.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const double deadline = NowMs(CLOCK_MONOTONIC) + timeoutMs;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(deadline - NowMs(CLOCK_MONOTONIC));
    if (left <= 0 || poll(&p, 1, left) <= 0) return std::string();
    char c = 0;
    if (read(fd, &c, 1) != 1) return std::string();
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// StopChild: asks the child to stop, then makes sure it has.
void StopChild(Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    for (int i = 0; i < 200 && waitpid(child.pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(child.pid, nullptr, WNOHANG) == 0) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
    }
  }
  if (child.out >= 0) close(child.out);
  child = Child();
}

// StartChild: runs `kt58 <args>`; its stdout is piped to child.out or dropped, its stderr
// dropped unless verbose.
bool StartChild(const Options& options, std::vector<std::string> args, bool pipeStdout,
                Child& child) {
  int pipeFds[2] = {-1, -1};
  if (pipeStdout && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  args.insert(args.begin(), options.simPath);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(pipeStdout ? pipeFds[1] : devNull, STDOUT_FILENO);
    if (!options.verbose) dup2(devNull, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pipeStdout) close(pipeFds[1]);
  child.pid = pid;
  child.out = pipeFds[0];
  return pid > 0;
}

struct Simulator {
  Child process;
  std::string ptyPath;
};

// StartSimulator: runs `kt58 sim --baud N` and reads the pseudo-terminal path it prints first.
bool StartSimulator(const Options& options, uint32_t baud, Simulator& sim) {
  if (!StartChild(options, {"sim", "--baud", std::to_string(baud)}, true, sim.process))
    return false;
  sim.ptyPath = ReadLine(sim.process.out, 5000);
  return !sim.ptyPath.empty() && sim.ptyPath[0] == '/';
}

// LoggerRun: the logger situation of one run: a private directory for the logger's socket
// (as XDG_RUNTIME_DIR), with `kt58 log` listening there or no one.
struct LoggerRun {
  std::string directory;
  Child listener;
};

// DroppingLogger: an endpoint that takes every line and sends it nowhere; the "null" runs
// use it to show what a poll costs apart from the delivery of its log lines.
class DroppingLogger final : public platform::LoggerEndpoint {
 public:
  bool Send(uint32_t, const void*, uint32_t) override { return true; }
};

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// StartLoggerRun: makes the directory and, when listening, starts the logger and waits for
// its socket.
bool StartLoggerRun(const Options& options, bool listening, LoggerRun& run) {
  char pattern[] = "/tmp/kt58-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  run.directory = pattern;
  setenv("XDG_RUNTIME_DIR", run.directory.c_str(), 1);
  if (!listening) return true;
  if (!StartChild(options, {"log"}, false, run.listener)) return false;
  for (int i = 0; i < 300 && !FileExists(run.directory + "/ZrLoggerEx"); ++i) usleep(10000);
  return FileExists(run.directory + "/ZrLoggerEx");
}

void StopLoggerRun(LoggerRun& run) {
  StopChild(run.listener);
  for (const char* name : {"/ZrLoggerEx", "/ZrLoggerEx.lock", "/ZrLoggerEx.presence"}) {
    unlink((run.directory + name).c_str());
  }
  if (!run.directory.empty()) rmdir(run.directory.c_str());
  run = LoggerRun();
}

// ---- the two masters ----

PortSettings DriverSettings(const Options& options, uint32_t baud) {
  PortSettings settings{};
  settings.port = static_cast<int16_t>(options.comNumber - 1);
  settings.baudRate = baud;
  settings.dataBits = 8;
  settings.stopBits = 1;
  settings.parity = 0;
  settings.timeout = kReceiveTimeoutMs;
  return settings;
}

// DriverPoll: one timed ReadDevice; false when it failed or gave other values.
bool DriverPoll(DriverState& driver, bench::SampleBlock& sample, Series& series) {
  sample.Clear();
  const uint64_t allocationsBefore = bench::CountedAllocations();
  const double cpu0 = NowMs(CLOCK_PROCESS_CPUTIME_ID);
  const double wall0 = NowMs(CLOCK_MONOTONIC);
  bench::ArmAllocCounter();
  const int32_t result = ReadDevice(driver, &sample.block);
  bench::DisarmAllocCounter();
  const double wall1 = NowMs(CLOCK_MONOTONIC);
  const double cpu1 = NowMs(CLOCK_PROCESS_CPUTIME_ID);
  if (result != 1 || !sample.HoldsSampleValues()) return false;
  series.wallMs.push_back(wall1 - wall0);
  series.cpuMs.push_back(cpu1 - cpu0);
  series.allocations += bench::CountedAllocations() - allocationsBefore;
  return true;
}

// DriverBlock: opens the driver's port, runs count polls (or fewer after failures), closes.
void DriverBlock(DriverState& driver, const PortSettings& settings, int count, Series& series) {
  bench::SampleBlock sample;
  if (OpenPort(driver, &settings) != 1) {
    series.givenUp = true;
    series.note = "OpenPort failed";
    return;
  }
  for (int i = 0; i < count && !series.givenUp; ++i) {
    if (!DriverPoll(driver, sample, series) && ++series.failures >= kMaxFailures) {
      series.givenUp = true;
      series.note = "ReadDevice failed";
    }
  }
  ClosePort(driver);
}

// PrimeDriver: the first poll of meter 1 fetches its ratios (a fixed 1 s wait); not measured.
void PrimeDriver(DriverState& driver, const PortSettings& settings, Series& series) {
  bench::SampleBlock sample;
  if (OpenPort(driver, &settings) != 1) {
    series.givenUp = true;
    series.note = "OpenPort failed";
    return;
  }
  if (ReadDevice(driver, &sample.block) != 1 || !sample.HoldsSampleValues()) {
    series.givenUp = true;
    series.note = "first ReadDevice failed";
  }
  ClosePort(driver);
}

// ModbusPoll: one timed read of the 29 registers; false when it failed.
bool ModbusPoll(modbus_t* ctx, Series& series) {
  uint16_t registers[bench::kSampleReplySize] = {};
  const double cpu0 = NowMs(CLOCK_PROCESS_CPUTIME_ID);
  const double wall0 = NowMs(CLOCK_MONOTONIC);
  const int got = modbus_read_registers(ctx, 0, kRegisterCount, registers);
  const double wall1 = NowMs(CLOCK_MONOTONIC);
  const double cpu1 = NowMs(CLOCK_PROCESS_CPUTIME_ID);
  if (got != kRegisterCount || registers[0] != 0x0898) return false;
  series.wallMs.push_back(wall1 - wall0);
  series.cpuMs.push_back(cpu1 - cpu0);
  return true;
}

// ModbusBlock: connects libmodbus to the line, runs count polls, disconnects.
void ModbusBlock(const std::string& path, uint32_t baud, int count, Series& series) {
  modbus_t* ctx = modbus_new_rtu(path.c_str(), static_cast<int>(baud), 'N', 8, 1);
  if (ctx == nullptr || modbus_set_slave(ctx, bench::kSampleAddress) != 0 ||
      modbus_connect(ctx) != 0) {
    if (ctx != nullptr) modbus_free(ctx);
    series.givenUp = true;
    series.note = "modbus_connect failed";
    return;
  }
  modbus_set_response_timeout(ctx, kReceiveTimeoutMs / 1000, 0);
  for (int i = 0; i < count && !series.givenUp; ++i) {
    if (!ModbusPoll(ctx, series) && ++series.failures >= kMaxFailures) {
      series.givenUp = true;
      series.note = "modbus_read_registers failed";
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

// ---- one line rate ----

struct LineResult {
  std::string logger;  // "idle": the logger's directory exists, no one listens; "listening"
  Line line;
  Series driver;
  Series modbus;
  std::string note;  // why nothing was measured
};

// MeasureOn: alternates the masters in blocks until each has its polls or gave up.
void MeasureOn(const Options& options, const Simulator& sim, LineResult& result) {
  const uint32_t baud = result.line.baud == 0 ? kUnpacedBaud : result.line.baud;
  const PortSettings settings = DriverSettings(options, baud);
  DriverState driver;
  result.driver.givenUp = !options.runDriver;
  result.modbus.givenUp = !options.runModbus;
  if (options.runDriver) PrimeDriver(driver, settings, result.driver);
  Series warmUp;
  if (options.runModbus) ModbusBlock(sim.ptyPath, baud, 1, warmUp);
  for (int round = 0;; ++round) {
    const int driverLeft = result.line.polls - static_cast<int>(result.driver.wallMs.size());
    const int modbusLeft = result.line.polls - static_cast<int>(result.modbus.wallMs.size());
    const bool driverDone = result.driver.givenUp || driverLeft <= 0;
    const bool modbusDone = result.modbus.givenUp || modbusLeft <= 0;
    if (driverDone && modbusDone) return;
    const auto driverTurn = [&] {
      if (!driverDone)
        DriverBlock(driver, settings, std::min(driverLeft, options.blockSize), result.driver);
    };
    const auto modbusTurn = [&] {
      if (!modbusDone)
        ModbusBlock(sim.ptyPath, baud, std::min(modbusLeft, options.blockSize), result.modbus);
    };
    if (round % 2 == 0) {
      driverTurn();
      modbusTurn();
    } else {
      modbusTurn();
      driverTurn();
    }
  }
}

LineResult MeasureLine(const Options& options, const std::string& logger, const Line& line) {
  LineResult result;
  result.logger = logger;
  result.line = line;
  if (options.polls > 0) result.line.polls = options.polls;
  Simulator sim;
  if (!StartSimulator(options, line.baud, sim)) {
    result.note = "simulator did not start (" + options.simPath + ")";
    StopChild(sim.process);
    return result;
  }
  const std::string variable = "KT58_COM" + std::to_string(options.comNumber);
  setenv(variable.c_str(), sim.ptyPath.c_str(), 1);
  MeasureOn(options, sim, result);
  StopChild(sim.process);
  return result;
}

// ---- statistics and the table ----

using bench::Mean;
using bench::Percentile;

double WireMs(uint32_t baud) { return baud == 0 ? 0 : kWireChars * kBitsPerChar * 1000.0 / baud; }

std::string LineName(uint32_t baud) { return baud == 0 ? "unpaced" : std::to_string(baud); }

const char* Verdict(bool pass) { return pass ? "PASS" : "GAP"; }

void PrintHeader() {
  std::printf("%-9s %-8s %-9s %5s %9s %9s %9s %9s %7s %7s %7s %8s  %-11s %-13s %-11s %-8s\n",
              "logger", "line", "master", "polls", "median_ms", "p10_ms", "p90_ms", "cpu_ms",
              "/wire", "/lib", "cpu/lib", "alloc/p", "lib<=1.00", "wire", "cpu<=1.1", "alloc=0");
}

// PrintSeries: one row; the driver row carries the ratios and the verdicts.
void PrintSeries(const LineResult& r, const char* master, const Series& s, const Series* lib) {
  const double median = Percentile(s.wallMs, 0.5);
  const double cpu = Mean(s.cpuMs);
  const double wire = WireMs(r.line.baud);
  std::printf("%-9s %-8s %-9s %5zu %9.3f %9.3f %9.3f %9.4f ", r.logger.c_str(),
              LineName(r.line.baud).c_str(), master, s.wallMs.size(), median,
              Percentile(s.wallMs, 0.1), Percentile(s.wallMs, 0.9), cpu);
  if (wire > 0)
    std::printf("%7.3f ", median / wire);
  else
    std::printf("%7s ", "-");
  if (lib == nullptr || lib->wallMs.empty() || s.wallMs.empty()) {
    std::printf("%7s %7s %8s%s%s\n", "-", "-", "-", s.note.empty() ? "" : "  ", s.note.c_str());
    return;
  }
  const double libMedian = Percentile(lib->wallMs, 0.5);
  const double libCpu = Mean(lib->cpuMs);
  const double allocs = static_cast<double>(s.allocations) / s.wallMs.size();
  const double wireLimit = r.line.baud == 9600 ? kMaxWireRatio9600 : kMaxWireRatioOther;
  const std::string wireVerdict = wire > 0 ? std::string(Verdict(median / wire <= wireLimit)) +
                                                 "(<=" + (r.line.baud == 9600 ? "1.01)" : "1.02)")
                                           : "-";
  const bool counted = bench::AllocCounterAvailable();
  char allocText[16] = "n/a";
  if (counted) std::snprintf(allocText, sizeof allocText, "%.2f", allocs);
  std::printf("%7.3f %7.3f %8s  %-11s %-13s %-11s %-8s%s%s\n", median / libMedian, cpu / libCpu,
              allocText, Verdict(median <= kMaxRatioToLibmodbus * libMedian), wireVerdict.c_str(),
              Verdict(cpu <= kMaxCpuRatio * libCpu), counted ? Verdict(s.allocations == 0) : "-",
              s.note.empty() ? "" : "  ", s.note.c_str());
}

void PrintResult(const LineResult& r) {
  if (!r.note.empty()) {
    std::printf("%-9s %-8s %s\n", r.logger.c_str(), LineName(r.line.baud).c_str(), r.note.c_str());
    return;
  }
  PrintSeries(r, "driver", r.driver, &r.modbus);
  PrintSeries(r, "libmodbus", r.modbus, nullptr);
}

// ---- options ----

// DefaultSimPath: kt58 next to this program (both land in the build's bin/).
std::string DefaultSimPath(const char* argv0) {
  std::string self = argv0;
  const size_t slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/../bin/kt58";
}

void PrintUsage() {
  std::printf(
      "usage: kt58_poll_latency [--sim PATH] [--polls N] [--block K] [--lines 0,9600,115200]\n"
      "                         [--com N] [--logger idle,listening,null] [--only "
      "driver|libmodbus]\n"
      "                         [--verbose]\n"
      "  --sim PATH   the kt58 program (default: ../bin/kt58 next to this program)\n"
      "  --polls N    polls per master and line (default 200 unpaced, 60 at 9600, 200 at 115200)\n"
      "  --block K    polls of one master before the other takes the line (default 10)\n"
      "  --lines L    comma-separated line rates; 0 is unpaced\n"
      "  --com N      the driver opens COM<N>, mapped to the simulator through KT58_COM<N> "
      "(default 9)\n"
      "  --logger L   logger situations: idle (the logger's directory exists, no one listens: "
      "lines\n"
      "               are dropped), listening (`kt58 log` receives them), null (the endpoint\n"
      "               replaced by one that drops every line); default idle,listening,null\n"
      "  --only M     measure one master only (for profiling); no ratios are shown\n"
      "  --verbose    let the simulator write to stderr\n");
}

// ParseLines: "0,9600" into lines with the default poll counts of known rates.
bool ParseLines(const char* text, std::vector<Line>& lines) {
  lines.clear();
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long baud = std::strtoul(p, &end, 10);
    if (end == p || (*end != ',' && *end != '\0')) return false;
    Line line{static_cast<uint32_t>(baud), 200};
    for (const Line& known : kDefaultLines) {
      if (known.baud == line.baud) line.polls = known.polls;
    }
    lines.push_back(line);
    p = *end == ',' ? end + 1 : end;
  }
  return !lines.empty();
}

// ParseLoggers: a comma-separated list of "idle", "listening" and "null".
bool ParseLoggers(const std::string& text, std::vector<std::string>& loggers) {
  loggers.clear();
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, comma - start);
    if (name != "idle" && name != "listening" && name != "null") return false;
    loggers.push_back(name);
    start = comma + 1;
  }
  return true;
}

// ParseOnly: "driver" or "libmodbus", the one master to measure.
bool ParseOnly(const std::string& master, Options& options) {
  options.runDriver = master == "driver";
  options.runModbus = master == "libmodbus";
  return options.runDriver || options.runModbus;
}

// ParseOptions: false on a usage error (already reported).
bool ParseOptions(int argc, char** argv, Options& options) {
  options.simPath = DefaultSimPath(argv[0]);
  options.lines.assign(std::begin(kDefaultLines), std::end(kDefaultLines));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      std::exit(0);
    }
    if (arg == "--sim" && ok)
      options.simPath = value;
    else if (arg == "--polls" && ok)
      ok = (options.polls = std::atoi(value)) > 0;
    else if (arg == "--block" && ok)
      ok = (options.blockSize = std::atoi(value)) > 0;
    else if (arg == "--com" && ok)
      ok = (options.comNumber = std::atoi(value)) > 0 && options.comNumber < 256;
    else if (arg == "--lines" && ok)
      ok = ParseLines(value, options.lines);
    else if (arg == "--only" && ok)
      ok = ParseOnly(value, options);
    else if (arg == "--logger" && ok)
      ok = ParseLoggers(value, options.loggers);
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "kt58_poll_latency: bad option '%s'\n", arg.c_str());
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    PrintUsage();
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<LineResult> results;
  for (const std::string& logger : options.loggers) {
    DroppingLogger dropping;
    platform::Services services = platform::Current();
    if (logger == "null") services.logger = &dropping;
    const platform::ScopedServices scoped(services);
    LoggerRun run;
    const bool started = StartLoggerRun(options, logger == "listening", run);
    for (const Line& line : options.lines) {
      std::fprintf(stderr, "poll latency: logger %s, %s ...\n", logger.c_str(),
                   LineName(line.baud).c_str());
      if (started) {
        results.push_back(MeasureLine(options, logger, line));
      } else {
        results.push_back(LineResult{logger, line, Series(), Series(), "the logger did not start"});
      }
    }
    StopLoggerRun(run);
  }
  std::printf(
      "# poll latency: ReadDevice (meter 1, type 0, 29 tags) vs modbus_read_registers(0, 29);\n"
      "# median/p10/p90 wall ms per poll, cpu_ms = mean process CPU per poll, /wire = median / "
      "wire\n"
      "# time, /lib and cpu/lib = driver / libmodbus, alloc/p = driver heap allocations per poll;\n"
      "# logger: idle = the logger's socket directory exists but no one listens, listening = kt58 "
      "log,\n"
      "# null = the logger endpoint replaced by one that drops the lines at once\n");
  PrintHeader();
  for (const LineResult& r : results) PrintResult(r);
  return 0;
}
