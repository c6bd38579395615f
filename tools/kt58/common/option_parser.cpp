// Number parsing for the command-line options.
#include "tools/kt58/common/option_parser.h"

#include <charconv>

bool ParseWholeNumber(const char* text, long long low, long long high, long long* value) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  long long parsed = 0;
  const auto result = std::from_chars(text, end, parsed);
  // ec catches overflow and text without a leading number, ptr a tail as in "12a"; on failure
  // *value keeps what it held.
  if (result.ec != std::errc() || result.ptr != end || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}
