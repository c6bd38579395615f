// The Windows DLL's poll under Wine: loads KT58_2M.dll from its file as a host does, opens
// COM<n> (mapped by bench/run to `kt58 sim` on a pseudo-terminal) and times ReadDevice of the
// 29 tags of meter 1, poll by poll. Prints one line of figures for bench/run:
//   polls N median_ms M p10_ms A p90_ms B cpu_ms C server_cpu_ms S
// cpu_ms is this process's CPU per poll; server_cpu_ms the wineserver's (given its pid), read
// from its /proc entry through drive Z:, since every port call under Wine is a server call.
// With --listen a logger window of this program takes the DLL's lines during the polls (its
// thread's CPU counts in cpu_ms).
//   kt58_wine_poll --dll PATH --com N --baud B --polls P [--server-pid PID] [--listen 1]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/poll_stats.h"
#include "bench/sample_block.h"
#include "contract/device_driver.h"
#include "driver/guids.h"
#include "hostside/driver_loader.h"
#include "hostside/logger_listener.h"

namespace {

constexpr int16_t kReceiveTimeoutMs = 1000;

struct Options {
  std::string dll;
  int com = 9;
  uint32_t baud = 115200;
  int polls = 200;
  long serverPid = 0;   // 0: the server's CPU is not read
  bool listen = false;  // a logger window takes the lines
};

double NowMs() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) * 1e3 / static_cast<double>(frequency.QuadPart);
}

// ProcessCpuMs: user and kernel time of this process.
double ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ms = [](const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
           1e4;
  };
  return ms(kernel) + ms(user);
}

// ServerCpuMs: utime + stime of the Linux process pid, from /proc/pid/stat (clock ticks of
// 10 ms); -1 when it cannot be read.
double ServerCpuMs(long pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "Z:\\proc\\%ld\\stat", pid);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  char text[1024] = {};
  const size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const char* fields = std::strrchr(text, ')');  // the command name may hold blanks
  if (size == 0 || fields == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  // After ") ": state, then fields 4..13, then utime (14) and stime (15).
  if (std::sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) * 10.0;
}

PortSettings Settings(const Options& options) {
  PortSettings settings{};
  settings.port = static_cast<int16_t>(options.com - 1);
  settings.baudRate = options.baud;
  settings.dataBits = 8;
  settings.stopBits = 1;
  settings.parity = 0;
  settings.timeout = kReceiveTimeoutMs;
  return settings;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--dll")
      options.dll = value;
    else if (arg == "--com")
      options.com = std::atoi(value);
    else if (arg == "--baud")
      options.baud = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    else if (arg == "--polls")
      options.polls = std::atoi(value);
    else if (arg == "--server-pid")
      options.serverPid = std::atol(value);
    else if (arg == "--listen")
      options.listen = std::atoi(value) != 0;
    else
      return false;
  }
  return argc % 2 == 1 && !options.dll.empty() && options.com > 0 && options.polls > 0;
}

// Figures: what the timed polls measured.
struct Figures {
  std::vector<double> wallMs;
  double cpuMs = 0;      // this process, all polls
  double serverMs = -1;  // the wineserver, all polls; -1: not read
};

// TimedPolls: the polls after the first (which fetches the ratios); false at a failed poll.
bool TimedPolls(IDeviceDriver* driver, const Options& options, Figures& figures) {
  bench::SampleBlock sample;
  if (driver->ReadDevice(&sample.block) != 1 || !sample.HoldsSampleValues()) return false;
  const double server0 = ServerCpuMs(options.serverPid);
  const double cpu0 = ProcessCpuMs();
  for (int i = 0; i < options.polls; ++i) {
    sample.Clear();
    const double wall0 = NowMs();
    const int32_t result = driver->ReadDevice(&sample.block);
    figures.wallMs.push_back(NowMs() - wall0);
    if (result != 1 || !sample.HoldsSampleValues()) return false;
  }
  figures.cpuMs = ProcessCpuMs() - cpu0;
  const double server1 = ServerCpuMs(options.serverPid);
  if (server0 >= 0 && server1 >= 0) figures.serverMs = server1 - server0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: kt58_wine_poll --dll PATH --com N --baud B --polls P [--server-pid PID] "
                 "[--listen 1]\n");
    return 1;
  }
  hostside::ListenerResult logger;
  if (options.listen) {
    logger = hostside::CreateLoggerListener();
    if (logger.status != hostside::ListenerStatus::kListening) {
      std::printf("error no logger window: %s\n", logger.detail.c_str());
      return 5;
    }
  }
  hostside::LoadedDriver driver;
  std::string error;
  if (!hostside::LoadDriverFromFile(options.dll, CLSID_KT58_2MAccess, &driver, &error)) {
    std::printf("error loading %s: %s\n", options.dll.c_str(), error.c_str());
    return 2;
  }
  const PortSettings settings = Settings(options);
  if (driver->OpenPort(&settings) != 1) {
    std::printf("error OpenPort of COM%d failed\n", options.com);
    return 3;
  }
  Figures figures;
  const bool polled = TimedPolls(driver.get(), options, figures);
  driver->ClosePort();
  if (!polled) {
    std::printf("error ReadDevice failed after %zu polls\n", figures.wallMs.size());
    return 4;
  }
  const double polls = static_cast<double>(figures.wallMs.size());
  std::printf("polls %zu median_ms %.3f p10_ms %.3f p90_ms %.3f cpu_ms %.4f server_cpu_ms %.4f\n",
              figures.wallMs.size(), bench::Percentile(figures.wallMs, 0.5),
              bench::Percentile(figures.wallMs, 0.1), bench::Percentile(figures.wallMs, 0.9),
              figures.cpuMs / polls, figures.serverMs < 0 ? -1.0 : figures.serverMs / polls);
  return 0;
}
