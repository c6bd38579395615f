// Snappy's block format: a greedy compressor over a hash table of 4-byte sequences, within
// fragments of 64 KiB, so that every copy's offset fits the format's 2-byte form.
#include "tools/gateway/forward/snappy_block.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace forward {
namespace {

constexpr size_t kFragment = 1 << 16;  // a copy never reaches back past its fragment
constexpr int kHashBits = 14;
constexpr size_t kMinMatch = 4;
constexpr size_t kMaxCopy = 64;  // the longest copy one element holds

void Varint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Literal: tag 00, its length - 1 in the tag up to 60, else in 1 to 4 bytes after it.
void Literal(const char* data, size_t length, std::string* out) {
  if (length == 0) return;
  const size_t n = length - 1;
  if (n < 60) {
    out->push_back(static_cast<char>(n << 2));
  } else {
    int bytes = 0;
    for (size_t rest = n; rest > 0; rest >>= 8) ++bytes;
    out->push_back(static_cast<char>((59 + bytes) << 2));
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(n >> (8 * i)));
  }
  out->append(data, length);
}

// Copy: tag 10, length - 1 in the tag's upper 6 bits, a 2-byte little-endian offset.
void Copy(size_t offset, size_t length, std::string* out) {
  while (length > 0) {
    size_t piece = length > kMaxCopy ? kMaxCopy : length;
    if (length > kMaxCopy && length - piece < kMinMatch) piece = length - kMinMatch;
    out->push_back(static_cast<char>(((piece - 1) << 2) | 2));
    out->push_back(static_cast<char>(offset & 0xff));
    out->push_back(static_cast<char>(offset >> 8));
    length -= piece;
  }
}

uint32_t Load32(const char* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint32_t Hash(uint32_t bytes) { return (bytes * 0x1e35a7bdu) >> (32 - kHashBits); }

// Fragment: one fragment's literals and copies; table holds positions within it, plus one.
void Fragment(const char* data, size_t size, std::vector<uint32_t>* table, std::string* out) {
  std::fill(table->begin(), table->end(), 0);
  size_t literalFrom = 0;
  size_t at = 0;
  while (at + kMinMatch <= size) {
    const uint32_t bytes = Load32(data + at);
    uint32_t& slot = (*table)[Hash(bytes)];
    const size_t candidate = slot;
    slot = static_cast<uint32_t>(at + 1);
    if (candidate == 0 || Load32(data + candidate - 1) != bytes) {
      ++at;
      continue;
    }
    const size_t from = candidate - 1;
    size_t length = kMinMatch;
    while (at + length < size && data[from + length] == data[at + length]) ++length;
    Literal(data + literalFrom, at - literalFrom, out);
    Copy(at - from, length, out);
    at += length;
    literalFrom = at;
  }
  Literal(data + literalFrom, size - literalFrom, out);
}

}  // namespace

std::string SnappyCompress(std::string_view input) {
  std::string out;
  out.reserve(input.size() / 2 + 16);
  Varint(input.size(), &out);
  std::vector<uint32_t> table(size_t{1} << kHashBits);
  for (size_t at = 0; at < input.size(); at += kFragment) {
    const size_t size = std::min(kFragment, input.size() - at);
    Fragment(input.data() + at, size, &table, &out);
  }
  return out;
}

}  // namespace forward
