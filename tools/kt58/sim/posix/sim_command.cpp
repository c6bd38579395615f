// Only generic POSIX code: kt58 sim, the command line, help and exit codes of the simulated meter,
// which the simulator's line server (tools/sim/line_server.h) serves on a pseudo-terminal or tty
// device.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "tools/kt58/commands.h"
#include "tools/sim/line_server.h"
#include "tools/sim/sim_options.h"

namespace {

const char kSimExitHelp[] =
    "\nexit codes: 0 stopped by SIGINT or SIGTERM, 1 usage (a bad option or profile),\n"
    "            3 the pseudo-terminal or --device could not be opened\n";

// ParseCommandLine: options and values; the exit code when the command ends here, else -1.
int ParseCommandLine(int argc, char** argv, sim::SimOptions* options) {
  std::string error;
  if (!sim::ParseSimOptions(argc, argv, options, &error)) {
  } else if (options->help) {
    std::fputs(sim::kSimUsage, stdout);
    std::fputs(kSimExitHelp, stdout);
    return exit_code::kOk;
  } else if (!options->device.empty() && options->baud != 0 && !sim::IsTtySpeed(options->baud)) {
    error = "--baud " + std::to_string(options->baud) + " is no speed of a tty device";
  } else if (sim::LoadProfileRegisters(options, &error)) {
    return -1;
  }
  std::fprintf(stderr, "kt58 sim: %s\n(kt58 sim --help lists the options)\n", error.c_str());
  return exit_code::kUsage;
}

}  // namespace

int RunSimCommand(int argc, char** argv) {
  sim::SimOptions options;
  const int early = ParseCommandLine(argc, argv, &options);
  if (early >= 0) return early;
  std::string error;
  uint64_t served = 0;
  if (!sim::ServeMeter(options, &served, &error)) {
    std::fprintf(stderr, "kt58 sim: %s\n", error.c_str());
    return exit_code::kPort;
  }
  std::fprintf(stderr, "served %" PRIu64 " requests\n", served);
  return exit_code::kOk;
}
