// JSON text written and read field by field, without building the JSON library's object first,
// for what a poll writes on its way (the gateway's worker channel, its MQTT state). What the
// writer gives is byte for byte the library's own dump of the same values (compact, UTF-8 as it
// is, bad UTF-8 replaced). The cursor reads only that form (no white space, strings of
// printable ASCII without escapes, plain numbers) and says false for anything else, so that
// its caller can hand such text to the full parser, which then decides.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace json_text {

// AppendText: text as a JSON string.
void AppendText(std::string* out, std::string_view text);
void AppendInteger(std::string* out, long long value);
void AppendUnsigned(std::string* out, unsigned long long value);
// AppendDouble: the shortest digits that read back as value, as the library writes a double
// ("0.0625", "-1.0", "1e-05"); null when it is not finite.
void AppendDouble(std::string* out, double value);
void AppendBool(std::string* out, bool value);

// Cursor: a reader over JSON text in the writer's form, from its first byte on.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Take: steps over c when it comes next.
  bool Take(char c);
  // Key: a string and its colon.
  bool Key(std::string_view* key) { return Text(key) && Take(':'); }
  // Text: a string of printable ASCII without escapes; its bytes, unquoted.
  bool Text(std::string_view* text);
  // Integer: plain digits (a minus for signed types, no leading zero) in T's range.
  template <typename T>
  bool Integer(T* value);
  bool Double(double* value);
  bool Bool(bool* value);
  bool AtEnd() const { return at_ == text_.size(); }

 private:
  // Number: the text of a JSON number from here, stepped over; empty when none comes.
  std::string_view Number();

  std::string_view text_;
  size_t at_ = 0;
};

template <typename T>
bool Cursor::Integer(T* value) {
  const std::string_view digits = Number();
  if (digits.empty() || digits.find_first_of(".eE") != std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  return error == std::errc{} && end == digits.data() + digits.size();
}

}  // namespace json_text
