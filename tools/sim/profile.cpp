// Profile parsing: JSON through nlohmann-json and a key=value reader over one entry setter.
#include "tools/sim/profile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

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
  if (token.empty() || token.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
    return false;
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

bool SetRatio(std::optional<uint16_t>* ratio, std::string_view key, double value,
              std::string* error) {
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

// JsonProgress: how far the parser has read (its line) and what the members did.
struct JsonProgress {
  int line = 1;     // the line the parser has read to
  int keyLine = 1;  // the line of the latest key
  bool failed = false;
};

// LineCountingIterator: the profile's characters for the parser, counting the lines it reads.
class LineCountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  LineCountingIterator(const char* at, JsonProgress* progress) : at_(at), progress_(progress) {}
  reference operator*() const { return *at_; }
  LineCountingIterator& operator++() {
    if (*at_++ == '\n') ++progress_->line;
    return *this;
  }
  LineCountingIterator operator++(int) {
    LineCountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LineCountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const LineCountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  JsonProgress* progress_;
};

// JsonMembers: the parser's callback for a JSON profile: sets each member of the top-level
// object as it is parsed, in the order they stand, so that a key given twice is caught. A key's
// string has been read to its closing quote when the callback sees it, so its line is known.
class JsonMembers {
 public:
  using Event = nlohmann::json::parse_event_t;
  JsonMembers(Profile* profile, std::string* error, JsonProgress* progress)
      : profile_(profile), error_(error), progress_(progress) {}

  // operator(): false once a member failed (the parser then drops what follows).
  bool operator()(int depth, Event event, nlohmann::json& parsed) {
    if (progress_->failed || depth != 1 || event == Event::object_end ||
        event == Event::array_end) {
      return !progress_->failed;
    }
    if (event == Event::key) {
      *key_ = parsed.get<std::string>();
      progress_->keyLine = progress_->line;
    } else if (event == Event::value && parsed.is_number()) {
      progress_->failed = !SetProfileEntry(*key_, parsed.get<double>(), profile_, error_);
    } else {
      const char* type = event == Event::object_start  ? "object"
                         : event == Event::array_start ? "array"
                                                       : parsed.type_name();
      *error_ = "the value of '" + *key_ + "' is not a number (" + type + ")";
      progress_->failed = true;
    }
    return !progress_->failed;
  }

 private:
  Profile* profile_;
  std::string* error_;
  JsonProgress* progress_;
  // key_: the latest key, shared by the copies the parser makes of its callback.
  std::shared_ptr<std::string> key_ = std::make_shared<std::string>();
};

// kJsonLine, kJsonColumn and kJsonContext: the parts of nlohmann-json's syntax error messages,
// "[json.exception.parse_error.101] parse error at line 3, column 1: syntax error while parsing
// object key - unexpected '}'; expected string literal".
constexpr std::string_view kJsonLine = " at line ";
constexpr std::string_view kJsonColumn = ", column ";
constexpr std::string_view kJsonContext = "syntax error while parsing ";

// WithoutTag: the message after the library's "[json.exception.NAME] " tag.
std::string_view WithoutTag(std::string_view message) {
  const size_t tag = message.find("] ");
  return !message.empty() && message.front() == '[' && tag != std::string_view::npos
             ? message.substr(tag + 2)
             : message;
}

// SyntaxErrorLine: the line the library names in its message, else the line it had read to.
int SyntaxErrorLine(std::string_view message, int readTo) {
  const size_t at = message.find(kJsonLine);
  int line = 0;
  if (at == std::string_view::npos) return readTo;
  const char* digits = message.data() + at + kJsonLine.size();
  std::from_chars(digits, message.data() + message.size(), line);
  return line > 0 ? line : readTo;
}

// SyntaxError: the library's message said as the profile's other errors are: what was found
// and what was expected, then the column and what was being parsed:
// "unexpected '}'; expected string literal (column 1, while parsing object key)".
std::string SyntaxError(std::string_view message) {
  message = WithoutTag(message);
  const size_t column = message.find(kJsonColumn);
  const size_t context = message.find(kJsonContext);
  const size_t dash = message.find(" - ", context);
  if (column == std::string_view::npos || context == std::string_view::npos ||
      dash == std::string_view::npos)
    return std::string(message);
  const size_t columnStart = column + kJsonColumn.size();
  const std::string_view columnText =
      message.substr(columnStart, message.find(':', columnStart) - columnStart);
  const size_t contextStart = context + kJsonContext.size();
  return std::string(message.substr(dash + 3)) + " (column " + std::string(columnText) +
         ", while parsing " + std::string(message.substr(contextStart, dash - contextStart)) + ")";
}

// ReadJson: the one flat object a JSON profile is, parsed by nlohmann-json: a syntax error is
// named with its line, what was expected and its column; a member the profile refuses is named with
// the line of its key.
bool ReadJson(std::string_view text, std::string_view sourceName, Profile* profile,
              std::string* error) {
  JsonProgress progress;
  const LineCountingIterator begin(text.data(), &progress);
  const LineCountingIterator end(text.data() + text.size(), &progress);
  try {
    const nlohmann::json kept =
        nlohmann::json::parse(begin, end, JsonMembers(profile, error, &progress));
    static_cast<void>(kept);
  } catch (const nlohmann::json::exception& e) {
    if (!progress.failed) {
      *error = SyntaxError(e.what());
      return Located(sourceName, SyntaxErrorLine(e.what(), progress.line), error);
    }
  }
  return !progress.failed || Located(sourceName, progress.keyLine, error);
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

// kLoadKeys: the prefixes of a load's points, "step.T" and "ramp.T" (T: seconds, 0 or more).
const struct {
  std::string_view prefix;
  bool ramp;
} kLoadKeys[] = {{"step.", false}, {"ramp.", true}};

// SetLoadPoint: a "step.T" or "ramp.T" key's point, kept in time order; 1 when set, 0 when the
// key is no load's, -1 on an error.
int SetLoadPoint(std::string_view key, double value, Profile* profile, std::string* error) {
  for (const auto& entry : kLoadKeys) {
    if (key.substr(0, entry.prefix.size()) != entry.prefix) continue;
    double seconds = 0;
    if (!ParseNumber(key.substr(entry.prefix.size()), &seconds) || seconds < 0) {
      *error = "'" + std::string(key) + "': the time after '" + std::string(entry.prefix) +
               "' is not a number of seconds, 0 or more";
      return -1;
    }
    Load& load = profile->load;
    const auto at = std::lower_bound(load.begin(), load.end(), seconds,
                                     [](const LoadPoint& p, double s) { return p.seconds < s; });
    if (at != load.end() && at->seconds == seconds) {
      *error =
          "the load's point at " + std::string(key.substr(entry.prefix.size())) + " s set twice";
      return -1;
    }
    load.insert(at, LoadPoint{seconds, value, entry.ramp});
    return 1;
  }
  return 0;
}

}  // namespace

bool SetProfileEntry(std::string_view key, double value, Profile* profile, std::string* error) {
  if (key == "pt") return SetRatio(&profile->pt, key, value, error);
  if (key == "ct") return SetRatio(&profile->ct, key, value, error);
  const int load = SetLoadPoint(key, value, profile, error);
  if (load != 0) return load > 0;
  const int row =
      key.empty() ? -1 : (FindMeasurement(key) >= 0 ? FindMeasurement(key) : RegisterNumber(key));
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

bool ParseProfile(std::string_view text, std::string_view sourceName, Profile* profile,
                  std::string* error) {
  const std::string_view trimmed = Trim(text);
  if (!trimmed.empty() && trimmed.front() == '{') {
    return ReadJson(text, sourceName, profile, error);
  }
  int line = 1;
  for (size_t start = 0; start <= text.size(); ++line) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (!ReadKeyValueLine(text.substr(start, end - start), profile, error))
      return Located(sourceName, line, error);
    start = end + 1;
  }
  return true;
}

}  // namespace sim
