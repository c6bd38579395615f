// The gateway's own compression of its replies: gzip alone, at zlib's fastest level (the
// text of the endpoints is repetitive enough that the fastest level takes most of what the
// best would). Brotli is not offered: it costs many times what gzip costs on these pages.
#pragma once

#include <string>

namespace gateway {

// AcceptsGzip: whether an Accept-Encoding header value takes gzip ("gzip", "x-gzip" or "*",
// not with q=0).
bool AcceptsGzip(const std::string& header);

// Gzip: text as one gzip member; empty if zlib failed.
std::string Gzip(const std::string& text);

}  // namespace gateway
