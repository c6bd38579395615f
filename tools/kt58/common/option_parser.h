// A small table-driven command-line parser for the subcommands: each command lists its options
// as data (name, whether a value follows, what it sets) and gets "--name value" and
// "--name=value" parsed, "--help"/"-h" recognised and every error explained on stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kt58/commands.h"

// OptionSpec: one option of a command. set returns false with the reason in *error.
template <typename Options>
struct OptionSpec {
  const char* name;
  bool takesValue;
  bool (*set)(const char* value, Options* options, std::string* error);
};

enum class ParseResult { kRun, kHelp, kUsage };

// ParseWholeNumber: a whole decimal number from low to high, nothing before or after it.
bool ParseWholeNumber(const char* text, long long low, long long high, long long* value);

// SetNumber: ParseWholeNumber into *target, with a readable error.
template <typename T>
bool SetNumber(const char* text, long long low, long long high, T* target, std::string* error) {
  long long value = 0;
  if (!ParseWholeNumber(text, low, high, &value)) {
    *error = std::string("'") + text + "' is not a number from " + std::to_string(low) + " to " +
             std::to_string(high);
    return false;
  }
  *target = static_cast<T>(value);
  return true;
}

namespace option_parser_detail {

template <typename Options, size_t N>
const OptionSpec<Options>* Find(const OptionSpec<Options> (&specs)[N], const std::string& name) {
  for (const OptionSpec<Options>& spec : specs) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

}  // namespace option_parser_detail

// ParseOptions: argv[1..argc) into *options; errors are printed as "kt58 COMMAND: ...".
template <typename Options, size_t N>
ParseResult ParseOptions(const char* command, int argc, char** argv,
                         const OptionSpec<Options> (&specs)[N], Options* options) {
  for (int index = 1; index < argc; ++index) {
    std::string name = argv[index];
    if (name == "--help" || name == "-h") return ParseResult::kHelp;
    const size_t equals = name.find('=');
    std::string value = equals == std::string::npos ? std::string() : name.substr(equals + 1);
    if (equals != std::string::npos) name.resize(equals);
    const OptionSpec<Options>* spec = option_parser_detail::Find(specs, name);
    std::string error;
    if (spec == nullptr) {
      error = "unknown option '" + name + "'";
    } else if (spec->takesValue && equals == std::string::npos && index + 1 >= argc) {
      error = name + " wants a value";
    } else if (!spec->takesValue && equals != std::string::npos) {
      error = name + " takes no value";
    } else {
      if (spec->takesValue && equals == std::string::npos) value = argv[++index];
      if (spec->set(value.c_str(), options, &error)) continue;
      error = name + ": " + error;
    }
    std::fprintf(stderr, "kt58 %s: %s (see 'kt58 %s --help')\n", command, error.c_str(), command);
    return ParseResult::kUsage;
  }
  return ParseResult::kRun;
}

// EarlyExit: what a command does before its work: prints its help and answers 0, or answers 1
// for a usage error (already printed); -1 when the command goes on.
template <typename PrintHelp>
int EarlyExit(ParseResult result, PrintHelp printHelp) {
  if (result == ParseResult::kHelp) {
    printHelp(stdout);
    return exit_code::kOk;
  }
  return result == ParseResult::kUsage ? exit_code::kUsage : -1;
}
