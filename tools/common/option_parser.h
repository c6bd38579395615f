// A small table-driven command-line parser for the subcommands: each command lists its options
// as data (name, whether a value follows, what it sets) and gets "--name value" and
// "--name=value" parsed, "--help"/"-h" recognised and every error explained on stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>

#include "tools/common/exit_codes.h"

// OptionSpec: one option of a command. set returns false with the reason in *error.
template <typename OptionsType>
struct OptionSpec {
  using Options = OptionsType;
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

// Found: an option of a table, its setter bound to the options it sets.
struct Found {
  bool takesValue = false;
  std::function<bool(const char* value, std::string* error)> set;
};

// Finder: looks an option's name up; false for a name no table has.
using Finder = std::function<bool(const std::string& name, Found* found)>;

// ParseWith: the loop over argv[1..argc), each option looked up by find.
ParseResult ParseWith(const char* command, int argc, char** argv, const Finder& find);

// SpecOptions: the options type of a table of OptionSpecs (an array or a vector).
template <typename Specs>
using SpecOptions = typename std::decay_t<decltype(*std::begin(std::declval<Specs&>()))>::Options;

template <typename Specs, typename Options>
bool Find(const Specs& specs, const std::string& name, Options* options, Found* found) {
  for (const OptionSpec<Options>& spec : specs) {
    if (name != spec.name) continue;
    found->takesValue = spec.takesValue;
    found->set = [&spec, options](const char* value, std::string* error) {
      return spec.set(value, options, error);
    };
    return true;
  }
  return false;
}

}  // namespace option_parser_detail

// ParseOptions: argv[1..argc) into *options; errors are printed as "kt58 COMMAND: ...".
template <typename Options, size_t N>
ParseResult ParseOptions(const char* command, int argc, char** argv,
                         const OptionSpec<Options> (&specs)[N], Options* options) {
  using option_parser_detail::Found;
  return option_parser_detail::ParseWith(
      command, argc, argv, [&](const std::string& name, Found* found) {
        return option_parser_detail::Find(specs, name, options, found);
      });
}

// ParseOptions with a shared table: the command's own table joined by shared (an array or a
// vector of OptionSpecs), the options of a base of Options that several commands take (the line
// options, line_options.h). joined, when given, runs before each option of the shared table is
// set.
template <typename Options, size_t N, typename SharedSpecs>
ParseResult ParseOptions(const char* command, int argc, char** argv,
                         const OptionSpec<Options> (&specs)[N], const SharedSpecs& shared,
                         Options* options, void (*joined)(Options*) = nullptr) {
  using option_parser_detail::Found;
  using Shared = option_parser_detail::SpecOptions<const SharedSpecs>;
  return option_parser_detail::ParseWith(
      command, argc, argv, [&](const std::string& name, Found* found) {
        if (option_parser_detail::Find(specs, name, options, found)) return true;
        Shared* base = options;
        if (!option_parser_detail::Find(shared, name, base, found)) return false;
        if (joined == nullptr) return true;
        found->set = [set = found->set, joined, options](const char* value, std::string* error) {
          joined(options);
          return set(value, error);
        };
        return true;
      });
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
