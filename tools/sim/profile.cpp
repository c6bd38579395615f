// Profile parsing: a small JSON object reader and a key=value reader over one entry setter.
#include "tools/sim/profile.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace sim {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// ParseNumber: a whole token as a finite decimal number (JSON's form; no "inf", "nan", hex).
bool ParseNumber(std::string_view token, double* value) {
  if (token.empty() || token.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
  const char* end = token.data() + token.size();
  const auto result = std::from_chars(token.data(), end, *value);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

// RegisterNumber: the measurement row of a key given as "0" to "28", or -1.
int RegisterNumber(std::string_view key) {
  int row = -1;
  const auto result = std::from_chars(key.data(), key.data() + key.size(), row);
  if (result.ec != std::errc() || result.ptr != key.data() + key.size() || key[0] == '-') return -1;
  return row < kMeasurementCount ? row : -1;
}

bool SetRatio(std::optional<uint16_t>* ratio, std::string_view key, double value, std::string* error) {
  if (*ratio) {
    *error = std::string(key) + " set twice";
    return false;
  }
  if (value < 0 || value > 65535 || value != std::floor(value)) {
    *error = std::string(key) + " must be a whole number from 0 to 65535";
    return false;
  }
  *ratio = static_cast<uint16_t>(value);
  return true;
}

// Located: prefixes an error with the source name and line.
bool Located(std::string_view sourceName, int line, std::string* error) {
  *error = std::string(sourceName) + ":" + std::to_string(line) + ": " + *error;
  return false;
}

// JsonReader: the one flat object a JSON profile is, read with line numbers.
class JsonReader {
 public:
  JsonReader(std::string_view text, Profile* profile) : text_(text), profile_(profile) {}

  // Read: the whole text; false with the reason in error and the line in line().
  bool Read(std::string* error);
  int line() const { return line_; }

 private:
  void SkipBlanks();
  bool Expect(char c, std::string* error);
  bool ReadKey(std::string* key, std::string* error);
  bool ReadMember(std::string* error);

  std::string_view text_;
  Profile* profile_;
  size_t at_ = 0;
  int line_ = 1;
};

void JsonReader::SkipBlanks() {
  while (at_ < text_.size() && IsBlank(text_[at_])) {
    if (text_[at_] == '\n') ++line_;
    ++at_;
  }
}

bool JsonReader::Expect(char c, std::string* error) {
  SkipBlanks();
  if (at_ < text_.size() && text_[at_] == c) {
    ++at_;
    return true;
  }
  *error = std::string("expected '") + c + "'" + (at_ < text_.size() ? "" : " before the end");
  return false;
}

bool JsonReader::ReadKey(std::string* key, std::string* error) {
  if (!Expect('"', error)) return false;
  const size_t close = text_.find_first_of("\"\\\n", at_);
  if (close == std::string_view::npos || text_[close] != '"') {
    *error = "unterminated key (escapes are not used in keys)";
    return false;
  }
  *key = std::string(text_.substr(at_, close - at_));
  at_ = close + 1;
  return true;
}

// ReadMember: "key": number.
bool JsonReader::ReadMember(std::string* error) {
  std::string key;
  if (!ReadKey(&key, error) || !Expect(':', error)) return false;
  SkipBlanks();
  const size_t end = text_.find_first_of(",} \t\r\n", at_);
  const std::string_view token = text_.substr(at_, end == std::string_view::npos ? text_.size() - at_ : end - at_);
  double value = 0;
  if (!ParseNumber(token, &value)) {
    *error = "the value of '" + key + "' is not a number";
    return false;
  }
  at_ += token.size();
  return SetProfileEntry(key, value, profile_, error);
}

bool JsonReader::Read(std::string* error) {
  if (!Expect('{', error)) return false;
  SkipBlanks();
  if (at_ < text_.size() && text_[at_] == '}') {
    ++at_;
  } else {
    for (;;) {
      if (!ReadMember(error)) return false;
      SkipBlanks();
      if (at_ == text_.size() || text_[at_] != ',') break;
      ++at_;
    }
    if (!Expect('}', error)) return false;
  }
  SkipBlanks();
  if (at_ == text_.size()) return true;
  *error = "text after the closing '}'";
  return false;
}

// ReadKeyValueLine: one line of the key=value form; blank lines and '#' comments pass.
bool ReadKeyValueLine(std::string_view line, Profile* profile, std::string* error) {
  line = Trim(line.substr(0, line.find('#')));
  if (line.empty()) return true;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    *error = "expected key = value";
    return false;
  }
  const std::string_view key = Trim(line.substr(0, equals));
  double value = 0;
  if (!ParseNumber(Trim(line.substr(equals + 1)), &value)) {
    *error = "the value of '" + std::string(key) + "' is not a number";
    return false;
  }
  return SetProfileEntry(key, value, profile, error);
}

}  // namespace

bool SetProfileEntry(std::string_view key, double value, Profile* profile, std::string* error) {
  if (key == "pt") return SetRatio(&profile->pt, key, value, error);
  if (key == "ct") return SetRatio(&profile->ct, key, value, error);
  const int row = key.empty() ? -1 : (FindMeasurement(key) >= 0 ? FindMeasurement(key) : RegisterNumber(key));
  if (row < 0) {
    *error = "unknown key '" + std::string(key) + "'";
    return false;
  }
  if (profile->values[row]) {
    *error = "register " + std::to_string(row) + " (" + kMeasurements[row].key + ") set twice";
    return false;
  }
  profile->values[row] = value;
  return true;
}

bool ParseProfile(std::string_view text, std::string_view sourceName, Profile* profile, std::string* error) {
  const std::string_view trimmed = Trim(text);
  if (!trimmed.empty() && trimmed.front() == '{') {
    JsonReader reader(text, profile);
    return reader.Read(error) || Located(sourceName, reader.line(), error);
  }
  int line = 1;
  for (size_t start = 0; start <= text.size(); ++line) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (!ReadKeyValueLine(text.substr(start, end - start), profile, error)) return Located(sourceName, line, error);
    start = end + 1;
  }
  return true;
}

}  // namespace sim
