// kt58: the command-line host stand-in for the KT58_2M driver, with its logger, meter
// simulator, registration tool and site gateway. This file only dispatches to the subcommands
// (commands.h) and prints the usage and the versions.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kt58/commands.h"
#include "tools/poll/driver_version.h"
#include "tools/poll/installed_driver.h"

// The first argument decides everything: a help word, --version, or a name looked up in one table.
// That table also feeds the usage text, so an entry added there becomes both runnable and listed.
// The chosen subcommand parses its own options, and its result becomes the exit code of the
// process. Usage that was asked for goes to stdout with 0; after a missing or unknown command it
// goes to stderr with 1.
const char kExitCodesHelp[] =
    "exit codes: 0 success; 1 usage: a bad option, meter address or register name;\n"
    "            2 the meter did not answer, or the driver rejected its reply (values not valid);\n"
    "            3 the port could not be opened; 4 the driver could not be loaded (or its\n"
    "            registration failed); 130 a second Ctrl-C. 'kt58 COMMAND --help' lists the\n"
    "            codes that the command gives.\n";

namespace {

// Command: one subcommand: its name, its entry and its line in the usage text.
struct Command {
  const char* name;
  // Receives the arguments from the subcommand's name onward, so argv[0] is that name.
  int (*run)(int argc, char** argv);
  const char* summary;
};

// The usage lists the entries in this order. Names match exactly, case included, and the help
// words and --version are tested first, so an entry named "help" would never be reached.
const Command kCommands[] = {
    {"read", RunReadCommand, "poll a meter once (or --watch) and print its 29 values"},
    {"scan", RunScanCommand, "find the meters that answer on a line"},
    {"probe", RunProbeCommand, "read raw registers (PT, CT) straight over the line"},
    {"log", RunLogCommand, "be the logger window: print the driver's log lines"},
    {"sim", RunSimCommand, "simulate meters on a pseudo-terminal or serial device"},
    {"serve", RunServeCommand, "a site gateway: poll lines of meters for Prometheus and MQTT"},
    {"export", RunExportCommand, "a meter's polls from a gateway's store, as CSV or JSON"},
    {"seed", RunSeedCommand, "a gateway's store of synthetic polls of a site's meters"},
    {"register", RunRegisterCommand, "register the driver (as regsvr32 does)"},
    {"unregister", RunUnregisterCommand,
     "call the driver's unregistration (which removes nothing)"},
};

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: kt58 COMMAND [OPTIONS]\n       kt58 --version [--dll PATH]\n\n"
               "commands:\n");
  // The longest name, "unregister", has 10 characters; one above 11 would push its summary out of
  // the column.
  for (const Command& command : kCommands)
    std::fprintf(out, "  %-11s %s\n", command.name, command.summary);
  std::fprintf(out,
               "\n'kt58 COMMAND --help' describes a command. 'kt58 --version' prints the\n"
               "version of kt58 and of the driver it uses (the installed one, or --dll PATH).\n"
               "\n%s",
               kExitCodesHelp);
}

// PrintVersions: the tool's version and the driver module's; exit code 4 when the module's
// version cannot be read.
int PrintVersions(int argc, char** argv) {
  // "kt58 --version --dll PATH" gives argc 4; testing the count first keeps argv[2] within the
  // arguments.
  const bool withDll = argc == 4 && std::strcmp(argv[2], "--dll") == 0;
  if (argc != 2 && !withDll) {
    std::fprintf(stderr, "kt58 --version: takes only --dll PATH (see 'kt58 --help')\n");
    return exit_code::kUsage;
  }
  const std::string path = withDll ? argv[3] : InstalledDriverPath();
  // Printed before the driver is read, so the tool's version appears even when that fails.
  std::printf("kt58 %s\n", KT58_TOOL_VERSION);
  std::string version;
  std::string error;
  if (!ReadDriverVersion(path, &version, &error)) {
    // Stdout may be buffered; flushing keeps the version line ahead of the error when both streams
    // share a destination.
    std::fflush(stdout);
    std::fprintf(stderr, "kt58 --version: the driver %s: %s\n", path.c_str(), error.c_str());
    return exit_code::kDriver;
  }
  std::printf("driver KT58_2M %s (%s)\n", version.c_str(), path.c_str());
  return exit_code::kOk;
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
  if (std::strcmp(argv[1], "--version") == 0) return PrintVersions(argc, argv);
  for (const Command& command : kCommands) {
    // For "kt58 read --port X", argc 4 becomes 3 and argv starts at "read".
    if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "kt58: unknown command '%s'\n\n", argv[1]);
  PrintUsage(stderr);
  return 1;
}
