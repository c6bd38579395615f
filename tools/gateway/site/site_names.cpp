// The names of a site (UTF-8 fit for a topic, a label and the page) and its caps: the memory
// its lines and meters need.
#include "tools/gateway/site/site_reader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace gateway {
namespace {

// kGatewayBytes, kLineBytes, kMeterBytes: the memory of a site, from bench/serve_memory.py's
// proportional set sizes of the gateway and its workers (3.3 MiB, 1.8 MiB a line, 170 KiB a
// meter: its history, state and share of the buffers), with room for HTTP clients and queues.
constexpr unsigned long long kGatewayBytes = 16ull << 20;
constexpr unsigned long long kLineBytes = 2ull << 20;
constexpr unsigned long long kMeterBytes = 192ull << 10;

// NextCodePoint: the code point of the UTF-8 sequence at *at, *at past it; false for a byte that
// starts no sequence, a cut or overlong one, a surrogate or a value past U+10FFFF.
bool NextCodePoint(const std::string& text, size_t* at, uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[(*at)++]);
  const size_t more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 4;
  if (more == 4 || lead > 0xF4 || text.size() - *at < more) return false;
  *code = more == 0 ? lead : lead & (0x3F >> more);
  for (size_t i = 0; i < more; ++i) {
    const auto next = static_cast<unsigned char>(text[(*at)++]);
    if ((next & 0xC0) != 0x80) return false;
    *code = (*code << 6) | (next & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};  // below these: overlong
  return *code >= kLeast[more] && *code <= 0x10FFFF && !(*code >= 0xD800 && *code <= 0xDFFF);
}

// CharacterKind: what makes a code point unfit for a name, or nullptr when it is fit.
const char* CharacterKind(uint32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return "a control character";
  if ((code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
    return "a bidi control, which shows the text around it in another order";
  if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) return "a noncharacter";
  return nullptr;
}

}  // namespace

bool CheckTopicLevel(const std::string& name, std::string* error) {
  if (name.empty() || name.size() > kMaxNameBytes) {
    *error = "a name wants 1 to 64 bytes";
    return false;
  }
  if (!CheckNameText(name, error)) return false;
  for (char c : name) {
    if (c == '+' || c == '#' || c == '/') {
      *error =
          "'" + name + "' holds '+', '#', '/' or a control character, which MQTT topics forbid";
      return false;
    }
  }
  return true;
}

bool CheckNameText(const std::string& text, std::string* error) {
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    if (!NextCodePoint(text, &at, &code)) {
      *error = "is not UTF-8";
      return false;
    }
    const char* kind = CharacterKind(code);
    if (kind == nullptr) continue;
    char point[16];
    std::snprintf(point, sizeof point, "U+%04X", static_cast<unsigned>(code));
    *error = std::string("holds ") + kind + " (" + point + ")";
    return false;
  }
  return true;
}

// MachineMemoryBytes: the machine's physical memory; 0 when the system does not say.
unsigned long long MachineMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<unsigned long long>(pages) * size : 0;
}

unsigned long long SiteMemoryBytes(size_t lines, size_t meters) {
  return kGatewayBytes + kLineBytes * lines + kMeterBytes * meters;
}

std::string MemoryWarning(const SiteConfig& site, unsigned long long machineBytes) {
  size_t meters = 0;
  for (const LineSetting& line : site.lines) meters += line.meters.size();
  const unsigned long long needed = SiteMemoryBytes(site.lines.size(), meters);
  if (machineBytes == 0 || needed <= machineBytes) return "";
  constexpr unsigned long long kMiB = 1 << 20;
  return site.source + ": " + std::to_string(site.lines.size()) + " line(s) and " +
         std::to_string(meters) + " meter(s) need about " + std::to_string(needed / kMiB) +
         " MiB, more than this machine's " + std::to_string(machineBytes / kMiB) +
         " MiB: split the site between gateways";
}

}  // namespace gateway
