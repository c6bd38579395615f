// kt58: the command-line host stand-in for the KT58_2M driver, with its logger, meter
// simulator and registration tool. This file only dispatches to the subcommands.
#include <cstdio>
#include <cstring>

#include "tools/kt58/commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

const Command kCommands[] = {
    {"read", RunReadCommand, "poll a meter once (or --watch) and print its 29 values"},
    {"scan", RunScanCommand, "find the meters that answer on a line"},
    {"log", RunLogCommand, "be the logger window: print the driver's log lines"},
    {"sim", RunSimCommand, "simulate meters on a pseudo-terminal or serial device"},
    {"register", RunRegisterCommand, "register the driver (as regsvr32 does)"},
    {"unregister", RunUnregisterCommand, "unregister the driver (changes nothing)"},
};

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: kt58 COMMAND [OPTIONS]\n\ncommands:\n");
  for (const Command& command : kCommands) std::fprintf(out, "  %-11s %s\n", command.name, command.summary);
  std::fprintf(out,
               "\n'kt58 COMMAND --help' describes a command.\n"
               "exit codes: 0 success, 1 usage, 2 the meter did not answer or the reply was rejected,\n"
               "            3 the port could not be opened\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 1;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0) {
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
