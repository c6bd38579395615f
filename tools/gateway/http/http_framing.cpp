// The framing checks. libmicrohttpd parses a request's head in place, in its read buffer: each
// line's colon and line end become NULs, and the header list points at the name and the value in
// that buffer. A well-formed line therefore leaves between its name and its value only the NUL
// of the colon and blanks, and between its value and the next line's name only its line end's
// NULs and blanks. An obs-fold line (which libmicrohttpd joins to the name), a NUL inside a value
// (which it cuts there) or a name moved elsewhere breaks that layout; it is refused.
#include "tools/gateway/http/http_framing.h"

#include <microhttpd.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace gateway {
namespace {

constexpr size_t kMaxGap = 64;  // the blanks a line may hold around its value

// Field: one header as libmicrohttpd holds it.
struct Field {
  const char* name;
  size_t nameSize;
  const char* value;
  size_t valueSize;
};

MHD_Result CollectField(void* cls, MHD_ValueKind, const char* name, size_t nameSize,
                        const char* value, size_t valueSize) {
  static_cast<std::vector<Field>*>(cls)->push_back({name, nameSize, value, valueSize});
  return MHD_YES;
}

bool IsToken(const char* text, size_t size) {
  static const char kSymbols[] = "!#$%&'*+-.^_`|~";
  if (size == 0) return false;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && (c == 0 || std::strchr(kSymbols, c) == nullptr)) return false;
  }
  return true;
}

// Blanks: whether [from, to) is a gap of at most kMaxGap bytes, each a NUL, a space or a tab, with
// at most maxNuls NULs; a gap out of that range is not read.
bool Blanks(const char* from, const char* to, size_t maxNuls) {
  if (to <= from || static_cast<size_t>(to - from) > kMaxGap) return false;
  size_t nuls = 0;
  for (const char* at = from; at < to; ++at) {
    if (*at == '\0') {
      ++nuls;
    } else if (*at != ' ' && *at != '\t') {
      return false;
    }
  }
  return nuls <= maxNuls;
}

// InPlace: the fields laid out as a head of well-formed lines leaves them (see the file's top).
// After the last value only its next byte is read: a NUL where the head ends right there.
bool InPlace(const std::vector<Field>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    const char* nameEnd = field.name + field.nameSize;
    if (*nameEnd != '\0' || !Blanks(nameEnd, field.value, 1)) return false;
    const char* valueEnd = field.value + field.valueSize;
    const char next = valueEnd[1];
    if (i + 1 < fields.size() ? !Blanks(valueEnd, fields[i + 1].name, 2)
                              : *valueEnd != '\0' || (next != '\0' && next != ' ' && next != '\t'))
      return false;
  }
  return true;
}

// SameLengths: every Content-Length a number, all the same one.
bool SameLengths(const std::vector<Field>& fields) {
  const char* first = nullptr;
  for (const Field& field : fields) {
    if (strcasecmp(field.name, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0) continue;
    if (field.valueSize == 0 || std::strspn(field.value, "0123456789") != field.valueSize)
      return false;
    if (first != nullptr && std::strcmp(first, field.value) != 0) return false;
    first = field.value;
  }
  return true;
}

size_t Count(const std::vector<Field>& fields, const char* name) {
  return static_cast<size_t>(std::count_if(fields.begin(), fields.end(), [name](const Field& f) {
    return strcasecmp(f.name, name) == 0;
  }));
}

Refusal Refuse(int status, std::string text) { return Refusal{status, std::move(text)}; }

}  // namespace

Refusal TargetRefusal(std::string_view target) {
  const size_t query = target.find('?');
  const std::string_view path = target.substr(0, query);
  for (size_t at = target.find('%'); at != std::string_view::npos; at = target.find('%', at + 1)) {
    const std::string_view code = target.substr(at + 1, 2);
    if (code == "00") return Refuse(400, "an encoded NUL (%00) is refused\n");
    if (at < path.size() && (code == "2f" || code == "2F"))
      return Refuse(400, "an encoded '/' (%2F) in the path is refused\n");
  }
  if (query != std::string_view::npos &&
      static_cast<size_t>(std::count(target.begin() + query, target.end(), '&')) >= kMaxArguments)
    return Refuse(414, "more than " + std::to_string(kMaxArguments) + " query arguments\n");
  return Refusal();
}

Refusal HeadRefusal(MHD_Connection* connection, bool http11) {
  std::vector<Field> fields;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectField, &fields);
  for (const Field& field : fields)
    if (!IsToken(field.name, field.nameSize))
      return Refuse(400, "a header field's name is not a token (a blank before its colon?)\n");
  if (!InPlace(fields)) return Refuse(400, "a header line is folded or holds a NUL\n");
  if (!SameLengths(fields)) return Refuse(400, "Content-Length is not one number\n");
  const size_t hosts = Count(fields, MHD_HTTP_HEADER_HOST);
  if (hosts > 1 || (http11 && hosts == 0))
    return Refuse(400, "an HTTP/1.1 request names one Host\n");
  return Refusal();
}

}  // namespace gateway
