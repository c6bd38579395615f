// The command-line parser's loop over the arguments, and its number parsing.
#include "tools/common/option_parser.h"

#include <charconv>

bool ParseWholeNumber(const char* text, long long low, long long high, long long* value) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  long long parsed = 0;
  const auto result = std::from_chars(text, end, parsed);
  // from_chars skips no spaces and takes no plus sign. Stopping short of end refuses "12x", and a
  // number too big for long long comes back as an error. *value changes only on success.
  if (result.ec != std::errc() || result.ptr != end || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

namespace option_parser_detail {

ParseResult ParseWith(const char* command, int argc, char** argv, const Finder& find) {
  for (int index = 1; index < argc; ++index) {
    std::string name = argv[index];
    if (name == "--help" || name == "-h") return ParseResult::kHelp;
    // Only the first '=' splits, so "--dll=a=b" gives the value "a=b".
    const size_t equals = name.find('=');
    std::string value = equals == std::string::npos ? std::string() : name.substr(equals + 1);
    if (equals != std::string::npos) name.resize(equals);
    Found found;
    std::string error;
    if (!find(name, &found)) {
      error = "unknown option '" + name + "'";
    } else if (found.takesValue && equals == std::string::npos && index + 1 >= argc) {
      error = name + " wants a value";
    } else if (!found.takesValue && equals != std::string::npos) {
      error = name + " takes no value";
    } else {
      // The next argument is taken as the value even if it looks like an option; ++index keeps the
      // loop from reading it again.
      if (found.takesValue && equals == std::string::npos) value = argv[++index];
      // The first failure ends the parse, with the options before it already set.
      if (found.set(value.c_str(), &error)) continue;
      error = name + ": " + error;
    }
    std::fprintf(stderr, "kt58 %s: %s (see 'kt58 %s --help')\n", command, error.c_str(), command);
    return ParseResult::kUsage;
  }
  return ParseResult::kRun;
}

}  // namespace option_parser_detail
