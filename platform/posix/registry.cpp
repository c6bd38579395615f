// Only generic POSIX code: the registry, as a file-backed stand-in for the system registry.
//
// The stand-in is the file named by $KT58_REGISTRY, else $XDG_CONFIG_HOME/kt58/registry, else
// $HOME/.config/kt58/registry. It holds one value a line:
//   HIVE\KEY\PATH=DATA         the default (unnamed) value of the key
//   HIVE\KEY\PATH|NAME=DATA    the value NAME of the key
// HIVE is HKCR (HKEY_CLASSES_ROOT) or HKLM (HKEY_LOCAL_MACHINE). In the key path, the name and
// the data, the bytes '%', '|', '=' and every byte below 0x20 (line breaks) are written as %XX
// with two upper-case hex digits; every other byte, the backslash included, stands as it is.
// Examples:
//   HKLM\SoftWare\Talvon|InstallPath=/opt/host
//   HKCR\KT58_2M.KT58_2MAccess\CLSID={13AA5A8B-291C-4145-8BDB-D721E9AECD4F}
// Empty lines, lines starting with '#' and lines that do not parse are kept and ignored. Keys
// and value names compare without regard to ASCII case, as in the system registry; a key
// exists while any value lies in it or below it. Every write replaces the whole file
// atomically: a temporary file beside it, then a rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system_services.h"

namespace platform {
namespace {

constexpr char kClassesHive[] = "HKCR";
constexpr char kMachineHive[] = "HKLM";
constexpr size_t kClassesQuerySize = 256;  // the buffer of a default-value query

// Entry: one value of the stand-in.
struct Entry {
  std::string hive, key, name, data;
};

// Line: one line of the file as it stands, and its value when it holds one.
struct Line {
  std::string raw;
  bool isValue = false;
  Entry entry;
};

std::string StandInPath() {
  const char* explicitPath = std::getenv("KT58_REGISTRY");
  if (explicitPath != nullptr && *explicitPath != '\0') return explicitPath;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') return std::string(config) + "/kt58/registry";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/kt58/registry";
  return std::string();
}

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '%' || c == '|' || c == '='; }

std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Unescape: false on a malformed escape or a zero byte, which no registry text holds.
bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// ParseLine: "HIVE\KEY[|NAME]=DATA"; false for comments and anything else.
bool ParseLine(const std::string& raw, Entry* entry) {
  if (raw.empty() || raw[0] == '#') return false;
  size_t equals = raw.find('=');
  size_t hiveEnd = raw.find('\\');
  if (equals == std::string::npos || hiveEnd == std::string::npos || hiveEnd > equals) return false;
  std::string path = raw.substr(0, equals);
  size_t bar = path.find('|');
  std::string key =
      path.substr(hiveEnd + 1, bar == std::string::npos ? std::string::npos : bar - hiveEnd - 1);
  std::string name = bar == std::string::npos ? std::string() : path.substr(bar + 1);
  if (bar != std::string::npos && bar < hiveEnd) return false;
  entry->hive = raw.substr(0, hiveEnd);
  return Unescape(key, &entry->key) && Unescape(name, &entry->name) &&
         Unescape(raw.substr(equals + 1), &entry->data);
}

std::string FormatLine(const Entry& entry) {
  std::string line = entry.hive + "\\" + Escape(entry.key);
  if (!entry.name.empty()) line += "|" + Escape(entry.name);
  return line + "=" + Escape(entry.data);
}

std::vector<Line> Load(const std::string& path) {
  std::vector<Line> lines;
  FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) return lines;
  std::string content;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
  std::fclose(file);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    Line line;
    line.raw = content.substr(start, end - start);
    if (!line.raw.empty() && line.raw.back() == '\r') line.raw.pop_back();
    line.isValue = ParseLine(line.raw, &line.entry);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// MakeParents: creates the missing folders above the file, as the default path may need.
void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Store: writes the lines to a temporary file beside the stand-in and renames it over it.
bool Store(const std::string& path, const std::vector<Line>& lines) {
  if (path.empty()) return false;
  MakeParents(path);
  std::string content;
  for (const Line& line : lines) content += line.raw + "\n";
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool SameValue(const Entry& entry, const char* hive, const std::string& key,
               const std::string& name) {
  return entry.hive == hive && SameText(entry.key, key) && SameText(entry.name, name);
}

// KeyExists: some value lies in the key or in a key below it.
bool KeyExists(const std::vector<Line>& lines, const char* hive, const std::string& key) {
  for (const Line& line : lines) {
    if (!line.isValue || line.entry.hive != hive) continue;
    const std::string& held = line.entry.key;
    if (SameText(held, key)) return true;
    if (held.size() > key.size() && held[key.size()] == '\\' &&
        SameText(held.substr(0, key.size()), key)) {
      return true;
    }
  }
  return false;
}

const Entry* FindValue(const std::vector<Line>& lines, const char* hive, const std::string& key,
                       const std::string& name) {
  for (const Line& line : lines) {
    if (line.isValue && SameValue(line.entry, hive, key, name)) return &line.entry;
  }
  return nullptr;
}

class StandInRegistry final : public Registry {
 public:
  bool ClassesValueExists(const char* key) override {
    if (key == nullptr) return false;
    std::vector<Line> lines = Load(StandInPath());
    const Entry* value = FindValue(lines, kClassesHive, key, std::string());
    if (value != nullptr) return value->data.size() < kClassesQuerySize;
    return KeyExists(lines, kClassesHive, key);
  }

  bool SetClassesValue(const char* key, const char* value) override {
    if (key == nullptr || value == nullptr) return false;
    std::string path = StandInPath();
    std::vector<Line> lines = Load(path);
    Entry entry{kClassesHive, key, std::string(), value};
    Line* held = nullptr;
    for (Line& line : lines) {
      if (line.isValue && SameValue(line.entry, kClassesHive, key, std::string())) {
        held = &line;
        break;
      }
    }
    if (held == nullptr) {
      lines.push_back(Line{});
      held = &lines.back();
      held->isValue = true;
    } else {
      entry.key = held->entry.key;  // the key keeps the spelling it was created with
    }
    held->entry = entry;
    held->raw = FormatLine(entry);
    return Store(path, lines);
  }

  bool ReadMachineValue(const char* key, const char* name, char* buffer, uint32_t size) override {
    if (key == nullptr || buffer == nullptr) return false;
    std::vector<Line> lines = Load(StandInPath());
    const Entry* value = FindValue(lines, kMachineHive, key, name == nullptr ? "" : name);
    if (value == nullptr || value->data.size() + 1 > size) return false;
    std::memcpy(buffer, value->data.c_str(), value->data.size() + 1);
    return true;
  }
};

}  // namespace

Registry& SystemRegistry() {
  static StandInRegistry registry;
  return registry;
}

}  // namespace platform
