// kt58 register and kt58 unregister: call the driver module's DllRegisterServer or
// DllUnregisterServer as regsvr32 does, with the driver's log taken in-process, and print what
// the log said (stdout) and the result. Message boxes of the registration are the platform's:
// natively they are printed on stderr, on Windows they are shown.
#include <cstdio>
#include <string>

#include "hostside/driver_loader.h"
#include "tools/common/option_parser.h"
#include "tools/common/platform_help.h"
#include "tools/kt58/commands.h"
#include "tools/kt58/register/library_access.h"
#include "tools/poll/log_glossary.h"
#include "tools/poll/log_tap.h"

namespace {

// Runs the registration or unregistration entry of a driver module and turns the outcome into an
// exit code. Two constant records hold all that differs between the commands, and both go through
// the same path: options are parsed, a module path is settled, and the entry is called between the
// start and the stop of a log tap. For a registration the captured messages are then searched as
// well, because S_OK alone does not tell whether the device library was updated.
struct RegisterOptions {
  std::string dll;
};

// An empty path is refused here because Run reads an empty dll as "option not given" and would
// quietly take the default module instead.
bool SetDllPath(const char* value, RegisterOptions* options, std::string* error) {
  options->dll = value;
  if (!options->dll.empty()) return true;
  *error = "the path is empty";
  return false;
}

const OptionSpec<RegisterOptions> kRegisterOptions[] = {
    {"--dll", true, SetDllPath},
};

// Registration: what differs between the two commands.
struct Registration {
  const char* command;
  const char* entry;
  bool registering;
  // Completes the usage sentence that begins "The driver", so it starts with a verb and carries no
  // full stop; PrintUsage adds that.
  const char* what;
};

const Registration kRegister = {
    "register", "DllRegisterServer", true,
    "writes its COM class entries into the registry and adds the device to the\n"
    "host's device library: rawdev.lib in the directory that the registry value\n"
    "HKLM\\SoftWare\\Talvon InstallPath names, else beside the calling program"};
const Registration kUnregister = {
    "unregister", "DllUnregisterServer", false,
    "leaves the registry and the host's device library as they are: its\n"
    "unregistration removes nothing (delete the HKCR entries by hand)"};

void PrintUsage(const Registration& registration, FILE* out) {
  std::fprintf(
      out,
      "usage: kt58 %s [--dll PATH]\n"
      "\n"
      "Call %s of the driver module, as regsvr32 does. The driver\n%s.\n"
      "The driver's log lines are printed on stdout, with the English of the Chinese ones,\n"
      "then the result. %s"
      "\n"
      "options:\n"
      "  --dll PATH          the driver module (default: the one beside kt58)\n"
      "\n"
      "exit codes: 0 success; 1 usage: a bad option; 4 the module could not be loaded, %s\n"
      "            did not return S_OK%s\n",
      registration.command, registration.entry, registration.what, kRegistrationPlatformHelp,
      registration.entry,
      registration.registering
          ? ",\n            or the device library was not updated (not found, the name\n"
            "            taken, a file that cannot be opened, or a library shorter than 512\n"
            "            bytes; the reason is printed)"
          : "");
}

// CallEntry: the registration call with the log taken around it.
int CallEntry(const Registration& registration, const std::string& path) {
  LogTap log(stdout, true);
  std::string error;
  const bool listening = log.Start(&error);
  if (!listening)
    std::fprintf(stderr, "kt58 %s: no log: %s\n", registration.command, error.c_str());
  // Starts as a failure, so the variable never holds S_OK unless the call put it there.
  HRESULT result = E_FAIL;
  const bool called = hostside::CallRegistration(path, registration.registering, &result, &error);
  // The tap ends before either outcome is reported, and before TakeMessages collects what it
  // captured.
  log.Stop();
  if (!called) {
    std::fprintf(stderr, "kt58 %s: %s\n", registration.command, error.c_str());
    return exit_code::kDriver;
  }
  std::printf("%s returned 0x%08X%s\n", registration.entry, static_cast<unsigned>(result),
              result == S_OK ? " (S_OK)" : " (failed)");
  // Any code but S_OK fails, other success codes too: S_FALSE would print as 0x00000001 (failed)
  // and exit with kDriver.
  if (result != S_OK) return exit_code::kDriver;
  // Without a tap there are no messages to judge by, so S_OK then decides alone.
  if (!registration.registering || !listening) return exit_code::kOk;
  const std::string notUpdated = LibraryNotUpdated(log.TakeMessages(), LibraryOpenFailure);
  if (notUpdated.empty()) return exit_code::kOk;
  // Flushed so that the result line comes before the reason on stderr when both streams go to one
  // place.
  std::fflush(stdout);
  std::fprintf(stderr, "kt58 %s: the device library was not updated: %s\n", registration.command,
               notUpdated.c_str());
  return exit_code::kDriver;
}

int Run(const Registration& registration, int argc, char** argv) {
  RegisterOptions options;
  const int early =
      EarlyExit(ParseOptions(registration.command, argc, argv, kRegisterOptions, &options),
                [&](FILE* out) { PrintUsage(registration, out); });
  // A negative value means that parsing asked for no exit; zero or more is the exit code itself.
  if (early >= 0) return early;
  return CallEntry(registration, options.dll.empty() ? hostside::DefaultDriverPath() : options.dll);
}

}  // namespace

int RunRegisterCommand(int argc, char** argv) { return Run(kRegister, argc, argv); }

int RunUnregisterCommand(int argc, char** argv) { return Run(kUnregister, argc, argv); }
