// JSON text, field by field.
#include "tools/poll/json_text.h"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace json_text {
namespace {

using Json = nlohmann::json;

// Plain: a byte that a JSON string holds as it is and the cursor takes: printable ASCII but the
// quote and the backslash.
bool Plain(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

bool Digit(char c) { return c >= '0' && c <= '9'; }

template <typename T>
void AppendChars(std::string* out, T value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, result.ptr);
}

}  // namespace

void AppendText(std::string* out, std::string_view text) {
  for (char c : text) {
    if (!Plain(c)) {  // escapes, UTF-8 and bytes that are not: as the library writes them
      out->append(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
      return;
    }
  }
  *out += '"';
  out->append(text);
  *out += '"';
}

void AppendInteger(std::string* out, long long value) { AppendChars(out, value); }

void AppendUnsigned(std::string* out, unsigned long long value) { AppendChars(out, value); }

void AppendDouble(std::string* out, double value) { out->append(Json(value).dump()); }

void AppendBool(std::string* out, bool value) { out->append(value ? "true" : "false"); }

bool Cursor::Take(char c) {
  if (at_ >= text_.size() || text_[at_] != c) return false;
  ++at_;
  return true;
}

bool Cursor::Text(std::string_view* text) {
  if (!Take('"')) return false;
  const size_t begin = at_;
  while (at_ < text_.size() && Plain(text_[at_])) ++at_;
  if (!Take('"')) return false;  // the end, or a byte of the full parser's
  *text = text_.substr(begin, at_ - 1 - begin);
  return true;
}

// Number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, JSON's grammar of a number.
std::string_view Cursor::Number() {
  const size_t begin = at_;
  const auto digits = [&] {
    const size_t first = at_;
    while (at_ < text_.size() && Digit(text_[at_])) ++at_;
    return at_ - first;
  };
  Take('-');
  const bool zero = at_ < text_.size() && text_[at_] == '0';
  const size_t whole = digits();
  bool good = whole > 0 && !(zero && whole > 1);
  if (good && Take('.')) good = digits() > 0;
  if (good && (Take('e') || Take('E'))) {
    if (!Take('+')) Take('-');
    good = digits() > 0;
  }
  if (!good) return {};
  return text_.substr(begin, at_ - begin);
}

// Double: read by strtod, as the C runtime of every build has it (see ShortestValue).
bool Cursor::Double(double* value) {
  const std::string number(Number());
  if (number.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(number.c_str(), &end);
  return errno != ERANGE && end == number.c_str() + number.size();
}

bool Cursor::Bool(bool* value) {
  for (const bool candidate : {true, false}) {
    const std::string_view word = candidate ? "true" : "false";
    if (text_.substr(at_, word.size()) == word) {
      at_ += word.size();
      *value = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace json_text
