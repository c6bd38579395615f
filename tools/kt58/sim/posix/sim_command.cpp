// Only generic POSIX code: kt58 sim, the command line, help and exit codes of the simulated meter,
// which the simulator's line server (tools/sim/line_server.h) serves on a pseudo-terminal or tty
// device.
#include <grp.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/kt58/commands.h"
#include "tools/sim/line_server.h"
#include "tools/sim/sim_options.h"

namespace {

const char kSimExitHelp[] =
    "\nexit codes: 0 stopped by SIGINT or SIGTERM, 1 usage (a bad option or profile),\n"
    "            3 the pseudo-terminal or --device could not be opened\n";

// ResolveGroup: --group's name or number into options->groupId; false for a group this machine
// does not have.
bool ResolveGroup(sim::SimOptions* options, std::string* error) {
  if (options->group.empty()) return true;
  const group* named = getgrnam(options->group.c_str());
  if (named != nullptr) {
    options->groupId = named->gr_gid;
    return true;
  }
  char* end = nullptr;
  const unsigned long long number = std::strtoull(options->group.c_str(), &end, 10);
  if (*end == '\0' && std::isdigit(static_cast<unsigned char>(options->group[0])) &&
      number < 0xFFFFFFFFull) {
    options->groupId = static_cast<long long>(number);
    return true;
  }
  *error = "--group: no group '" + options->group + "' on this machine";
  return false;
}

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
  } else if (ResolveGroup(options, &error) && sim::LoadProfileRegisters(options, &error)) {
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
