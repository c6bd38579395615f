// kt58 log: stands in for the host's logger. Takes the logger's name "ZrLoggerEx" and prints
// every line the driver sends, stamped with the local time and converted from GBK to the
// terminal's encoding, until stopped or until --count lines were printed. Once it holds the name
// it says so on stderr, so that whoever started it knows from when on no line is lost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hostside/logger_listener.h"
#include "hostside/text_encoding.h"
#include "tools/common/stop_request.h"
#include "tools/kt58/commands.h"

namespace {

// kWaitSliceMs: how long one wait for a line lasts before the stop request is looked at again.
constexpr int kWaitSliceMs = 200;

const char kUsage[] =
    "usage: kt58 log [--atoms] [--count N]\n"
    "\n"
    "Be the driver's logger: take the logger name \"ZrLoggerEx\" and print each line that the\n"
    "driver sends, as \"HH:MM:SS.mmm TEXT\", until Ctrl-C. Once it holds the name it prints\n"
    "\"kt58 log: listening\" on stderr: from then on every line the driver sends is printed.\n"
    "\n"
    "options:\n"
    "  --atoms     show the atom sent with each line, e.g. \"[0xC001]\", before its text\n"
    "  --count N   stop after N lines\n"
    "  --help      show this text\n"
    "\n"
    "exit codes: 0 stopped, 1 usage, 3 the logger name is taken (another logger is running)\n"
    "            or could not be created\n";

struct LogOptions {
  bool atoms = false;
  long count = 0;  // lines to print before stopping; 0: until stopped
};

enum class Parsed { kRun, kHelp, kUsage };

// ParseCount: a positive decimal number of lines.
bool ParseCount(const char* text, long* count) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) return false;
  *count = value;
  return true;
}

Parsed ParseOptions(int argc, char** argv, LogOptions* options) {
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0)
      return Parsed::kHelp;
    if (std::strcmp(argument, "--atoms") == 0) {
      options->atoms = true;
    } else if (std::strcmp(argument, "--count") == 0 && index + 1 < argc) {
      if (!ParseCount(argv[++index], &options->count)) {
        std::fprintf(stderr, "kt58 log: --count wants a positive number, not '%s'\n", argv[index]);
        return Parsed::kUsage;
      }
    } else {
      std::fprintf(stderr, "kt58 log: unknown or incomplete option '%s'\n", argument);
      return Parsed::kUsage;
    }
  }
  return Parsed::kRun;
}

// Timestamp: the local time of day with milliseconds, "16:31:02.117".
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm* local = std::localtime(&seconds);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03lld", local ? local->tm_hour : 0,
                local ? local->tm_min : 0, local ? local->tm_sec : 0, milliseconds);
  return stamp;
}

// PrintMessage: one received line; its text ends at the first zero byte (the terminator).
void PrintMessage(const LogOptions& options, const hostside::LoggerMessage& message) {
  std::string text = message.bytes.substr(0, message.bytes.find('\0'));
  std::string line = Timestamp() + " ";
  if (options.atoms) {
    char atom[24];
    std::snprintf(atom, sizeof atom, "[0x%04X] ", static_cast<unsigned>(message.data));
    line += atom;
  }
  line += hostside::GbkToTerminal(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Listen: prints lines until a stop is requested or the count is reached. A line the driver
// delivered before the stop is printed too: the lines already received are taken without
// waiting before the logger goes away.
void Listen(const LogOptions& options, hostside::LoggerListener& listener) {
  long printed = 0;
  hostside::LoggerMessage message;
  auto wanted = [&] { return options.count == 0 || printed < options.count; };
  while (!StopRequested() && wanted()) {
    if (!listener.Receive(kWaitSliceMs, &message)) continue;
    PrintMessage(options, message);
    ++printed;
  }
  while (wanted() && listener.Receive(0, &message)) {
    PrintMessage(options, message);
    ++printed;
  }
}

}  // namespace

int RunLogCommand(int argc, char** argv) {
  LogOptions options;
  switch (ParseOptions(argc, argv, &options)) {
    case Parsed::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case Parsed::kUsage:
      std::fputs(kUsage, stderr);
      return 1;
    case Parsed::kRun:
      break;
  }
  InstallStopRequestHandler("");
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  if (result.status != hostside::ListenerStatus::kListening) {
    const bool taken = result.status == hostside::ListenerStatus::kAnotherLogger;
    std::fprintf(stderr, "kt58 log: %s: %s\n",
                 taken ? "another logger is already running" : "cannot create the logger",
                 result.detail.c_str());
    return 3;
  }
  std::fputs("kt58 log: listening\n", stderr);
  std::fflush(stderr);
  Listen(options, *result.listener);
  return 0;
}
