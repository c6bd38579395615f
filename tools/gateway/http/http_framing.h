// The checks of a request's framing that libmicrohttpd 0.9.75 leaves to its application, so
// that no request is read one way here and another way by a proxy in front: a request target
// with an encoded NUL or '/', or too many query arguments; header names that are not tokens
// (a space before the colon), an obs-fold line, a NUL in a header, two different Content-Length
// values, and a Host missing or given twice. Each is refused with its status and a line that
// says why; the connection is then closed, since what follows the request cannot be framed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct MHD_Connection;

namespace gateway {

// Refusal: a status and its text; status 0 for a request that passed.
struct Refusal {
  int status = 0;
  std::string text;
};

// kMaxArguments: the query arguments a request may carry; no endpoint takes more than two.
constexpr size_t kMaxArguments = 32;

// TargetRefusal: the request target as it came (not decoded): 400 for an encoded NUL anywhere
// or an encoded '/' in the path, 414 for more than kMaxArguments arguments.
Refusal TargetRefusal(std::string_view target);

// HeadRefusal: the request's header fields, as libmicrohttpd parsed them in place.
Refusal HeadRefusal(MHD_Connection* connection, bool http11);

}  // namespace gateway
