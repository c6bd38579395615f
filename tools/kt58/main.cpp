// kt58: the command-line host stand-in for the KT58_2M driver, with its logger, meter
// simulator and registration tool. This file only dispatches to the subcommands.
#include <cstdio>
#include <cstring>

#include "tools/kt58/commands.h"

const char kExitCodesHelp[] =
    "exit codes: 0 success; 1 usage: a bad option, meter address or register name;\n"
    "            2 the meter did not answer, or the driver rejected its reply (values not valid);\n"
    "            3 the port could not be opened; 4 the driver could not be loaded (or its\n"
    "            registration failed); 130 a second Ctrl-C. 'kt58 COMMAND --help' lists a\n"
    "            command's own\n";

namespace {

// Command: one subcommand: its name, its entry and its line in the usage text.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

const Command kCommands[] = {
    {"read", RunReadCommand, "poll a meter once (or --watch) and print its 29 values"},
    {"scan", RunScanCommand, "find the meters that answer on a line"},
    {"probe", RunProbeCommand, "read raw registers (PT, CT) straight over the line"},
    {"log", RunLogCommand, "be the logger window: print the driver's log lines"},
    {"sim", RunSimCommand, "simulate meters on a pseudo-terminal or serial device"},
    {"serve", RunServeCommand, "a site gateway: poll lines of meters for Prometheus and MQTT"},
    {"register", RunRegisterCommand, "register the driver (as regsvr32 does)"},
    {"unregister", RunUnregisterCommand,
     "call the driver's unregistration (which removes nothing)"},
};

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: kt58 COMMAND [OPTIONS]\n\ncommands:\n");
  for (const Command& command : kCommands)
    std::fprintf(out, "  %-11s %s\n", command.name, command.summary);
  std::fprintf(out, "\n'kt58 COMMAND --help' describes a command.\n\n%s", kExitCodesHelp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 1;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "kt58: unknown command '%s'\n\n", argv[1]);
  PrintUsage(stderr);
  return 1;
}
