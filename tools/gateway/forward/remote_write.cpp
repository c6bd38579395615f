// The remote write request in protobuf's wire format: WriteRequest.timeseries = 1;
// TimeSeries.labels = 1, samples = 2; Label.name = 1, value = 2; Sample.value = 1 (a double,
// fixed 64 bits), timestamp = 2 (int64, a varint). Each message is written into a buffer of
// its own, then behind its field's tag and length.
#include "tools/gateway/forward/remote_write.h"

#include <cstring>

#include "tools/gateway/forward/snappy_block.h"

namespace forward {
namespace {

constexpr int kLengthDelimited = 2;
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;

void Varint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

void Tag(int field, int wireType, std::string* out) { Varint((field << 3) | wireType, out); }

void Bytes(int field, const std::string& bytes, std::string* out) {
  Tag(field, kLengthDelimited, out);
  Varint(bytes.size(), out);
  out->append(bytes);
}

std::string LabelMessage(const Label& label) {
  std::string out;
  Bytes(1, label.first, &out);
  Bytes(2, label.second, &out);
  return out;
}

// SampleMessage: a zero value or time is still written: receivers read absent as 0 anyway.
std::string SampleMessage(const Sample& sample) {
  std::string out;
  Tag(1, kFixed64, &out);
  uint64_t bits;
  std::memcpy(&bits, &sample.value, sizeof bits);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  Tag(2, kVarint, &out);
  Varint(static_cast<uint64_t>(sample.timeMs), &out);
  return out;
}

std::string SeriesMessage(const Series& series) {
  std::string out;
  for (const Label& label : series.labels) Bytes(1, LabelMessage(label), &out);
  for (const Sample& sample : series.samples) Bytes(2, SampleMessage(sample), &out);
  return out;
}

}  // namespace

std::string EncodeWriteRequest(const std::vector<Series>& series) {
  std::string out;
  for (const Series& one : series) Bytes(1, SeriesMessage(one), &out);
  return out;
}

std::string RemoteWriteBody(const std::vector<Series>& series) {
  return SnappyCompress(EncodeWriteRequest(series));
}

}  // namespace forward
