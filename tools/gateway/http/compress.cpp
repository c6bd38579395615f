// gzip for the replies, and reading what a client accepts.
#include "tools/gateway/http/compress.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

namespace gateway {
namespace {

// Each character is widened through unsigned char because std::isspace is undefined for negative
// values. Text of nothing but spaces comes back empty: begin reaches end, and the second loop then
// has nothing to do.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Weight: the q of a coding's parameters ("q=0.5"), 1 without one.
double Weight(const std::string& parameters) {
  size_t start = 0;
  // With <= the last piece is still read when it is empty; start then becomes size + 1 and the
  // loop ends.
  while (start <= parameters.size()) {
    size_t end = parameters.find(';', start);
    if (end == std::string::npos) end = parameters.size();
    const std::string parameter = Lower(Trim(parameters.substr(start, end - start)));
    // The text is already lower case, so "Q=0.5" gives 0.5 too. A q with no number after it reads
    // as 0, a refusal.
    if (parameter.rfind("q=", 0) == 0) return std::strtod(parameter.c_str() + 2, nullptr);
    start = end + 1;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(const std::string& header) {
  // -1 keeps "not named" apart from an explicit q=0.
  double gzip = -1;  // not named
  double any = -1;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    const std::string item = header.substr(start, end - start);
    const size_t semicolon = item.find(';');
    const std::string coding = Lower(Trim(item.substr(0, semicolon)));
    const double weight = semicolon == std::string::npos ? 1 : Weight(item.substr(semicolon + 1));
    if (coding == "gzip" || coding == "x-gzip") gzip = weight;
    if (coding == "*") any = weight;
    start = end + 1;
  }
  // A weight given for gzip outranks the wildcard: "gzip;q=0, *" is refused although any is 1,
  // while "*;q=0.5" alone is accepted. An empty header leaves both at -1 and is refused.
  return gzip >= 0 ? gzip > 0 : any > 0;
}

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // 15 + 16: the largest window, with the gzip header and trailer
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::string();
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room for
  // the whole output.
  std::string compressed(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  const int result = deflate(&stream, Z_FINISH);
  // total_out is what was really written; it is read before deflateEnd releases the stream's
  // state.
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? compressed : std::string();
}

}  // namespace gateway
