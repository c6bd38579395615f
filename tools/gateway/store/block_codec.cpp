// Blocks of raw polls and minute records: varints, decimal scales and zlib.
#include "tools/gateway/store/block_codec.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace store {
namespace {

// Fifteen is the most a nibble holds and lies above kMaxScale, so a marker for raw values can
// share the scale field and never be mistaken for a number of places.
constexpr int kRawScale = 15;  // a register whose values are written as their 4 bytes
constexpr int kMaxScale = 9;   // the most decimal places tried
constexpr double kPowers[kMaxScale + 1] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr size_t kScaleBytes = (kStoredRegisters + 1) / 2;  // a nibble per register
// Inflate refuses a larger claimed size before it allocates, so a damaged length cannot ask for an
// arbitrary amount of memory.
constexpr size_t kMaxBlockBytes = 16 << 20;                 // a block's plain size, at most
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();

// Seven bits go into each byte, lowest first, and the top bit says that more follow: 300 becomes
// 0xAC 0x02. Small numbers therefore take one byte, which is why the encoders write differences
// where they can.
void PutVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// The sign is folded into the lowest bit, so that small negative numbers stay short too: 0, -1, 1,
// -2 become 0, 1, 2, 3. A plain cast of -1 would take ten bytes.
void PutSigned(std::string* out, int64_t value) {
  PutVarint(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

// The bytes go out in the machine's own order and Reader::Bytes takes them back the same way, so
// the type named at each read must match the one written there.
template <typename T>
void PutBytes(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reader: the bytes of a record, read front to back; any read past the end fails it for good.
class Reader {
 public:
  // Only pointers are kept: the string must outlive the reader and stay unchanged while it is
  // read.
  explicit Reader(const std::string& bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == end_; }
  size_t left() const { return size_t(end_ - at_); }
  uint64_t Varint() {
    uint64_t value = 0;
    // Ten bytes are the most a 64-bit number needs (shifts 0 to 63). Running out of input, or a
    // tenth byte that still announces another, drops out of the loop into the failure below.
    for (int shift = 0; shift < 64 && ok_; shift += 7) {
      if (at_ == end_) break;
      const uint8_t byte = static_cast<uint8_t>(*at_++);
      value |= uint64_t(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return value;
    }
    ok_ = false;
    return 0;
  }
  int64_t Signed() {
    const uint64_t value = Varint();
    // Undoes PutSigned: the lowest bit selects a mask of all ones or all zeros, so 3 gives 1 ^ -1
    // = -2.
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
  }
  template <typename T>
  T Bytes() {
    T value{};
    // A short read yields zero and moves nothing, so callers can read several fields in a row and
    // test ok() once at the end.
    if (size_t(end_ - at_) < sizeof value) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }

 private:
  const char* at_;
  const char* end_;
  bool ok_ = true;
};

// Quantize: the value as an integer of scale places that reads back as the same bits.
bool Quantize(float value, int scale, int64_t* q) {
  if (!std::isfinite(value)) return false;
  const double scaled = double(value) * kPowers[scale];
  // Below this limit a double holds each integer exactly (they are exact up to 2^53, about 9e15),
  // so the division below starts from the true q and llround cannot overflow.
  if (std::fabs(scaled) > 4e15) return false;
  *q = std::llround(scaled);
  const float back = static_cast<float>(double(*q) / kPowers[scale]);
  // Comparing bits instead of values turns down -0.0, which would come back as +0.0 although the
  // two compare equal.
  return std::memcmp(&back, &value, sizeof back) == 0;
}

float Unquantize(int64_t q, int scale) { return static_cast<float>(double(q) / kPowers[scale]); }

// ScaleOf: the fewest places at which each good poll's value of the register is exact.
int ScaleOf(const std::vector<BlockPoll>& polls, size_t slot) {
  // With 220.1 and 220.25, no places fail for both, one place fails for 220.25, and two places
  // hold both as 22010 and 22025, so the result is 2. Failed polls are passed over; when there are
  // no good ones the answer is 0.
  for (int scale = 0; scale <= kMaxScale; ++scale) {
    bool exact = true;
    int64_t q = 0;
    for (const BlockPoll& poll : polls)
      exact = exact && (poll.result != kOkResult || Quantize(poll.values[slot], scale, &q));
    if (exact) return scale;
  }
  return kRawScale;
}

// Two registers share a byte, the even one in the low nibble: scales 1 and 2 give 0x21. With 29
// registers the last of the 15 bytes has a spare high nibble, written as 0 and skipped on reading.
void PutScales(std::string* out, const std::array<int, kStoredRegisters>& scales) {
  for (size_t i = 0; i < kScaleBytes; ++i) {
    const int high = 2 * i + 1 < kStoredRegisters ? scales[2 * i + 1] : 0;
    out->push_back(static_cast<char>(scales[2 * i] | high << 4));
  }
}

bool GetScales(Reader* in, std::array<int, kStoredRegisters>* scales) {
  for (size_t i = 0; i < kScaleBytes; ++i) {
    const uint8_t byte = in->Bytes<uint8_t>();
    (*scales)[2 * i] = byte & 0x0F;
    if (2 * i + 1 < kStoredRegisters) (*scales)[2 * i + 1] = byte >> 4;
  }
  for (int scale : *scales) {
    // Scales from 10 to 14 are never written, and would index past the end of kPowers when values
    // are scaled back.
    if (scale > kMaxScale && scale != kRawScale) return false;
  }
  return in->ok();
}

// The fields are written one by one, in the order GetHeader reads them; a change to one needs the
// same change in the other, and blocks already stored keep the old order.
void PutHeader(std::string* out, const BlockHeader& header) {
  const EnergyCounters& c = header.start;
  PutVarint(out, static_cast<uint64_t>(header.maxGapMs));
  PutBytes(out, c.activeKwh);
  PutBytes(out, c.reactiveKvarh);
  PutBytes(out, c.unmeasuredSeconds);
  PutSigned(out, c.lastMs);
  out->push_back(c.lastOk ? 1 : 0);
  PutBytes(out, c.lastKw);
  PutBytes(out, c.lastKvar);
}

bool GetHeader(Reader* in, BlockHeader* header) {
  EnergyCounters& c = header->start;
  header->maxGapMs = static_cast<int64_t>(in->Varint());
  c.activeKwh = in->Bytes<double>();
  c.reactiveKvarh = in->Bytes<double>();
  c.unmeasuredSeconds = in->Bytes<double>();
  c.lastMs = in->Signed();
  c.lastOk = in->Bytes<uint8_t>() != 0;
  c.lastKw = in->Bytes<double>();
  c.lastKvar = in->Bytes<double>();
  return in->ok();
}

// PutValues: a good poll's registers, each against the last good poll's of the block.
void PutValues(std::string* out, const BlockPoll& poll,
               const std::array<int, kStoredRegisters>& scales,
               std::array<int64_t, kStoredRegisters>* last) {
  for (size_t slot = 0; slot < kStoredRegisters; ++slot) {
    int64_t q = 0;
    // GetValues chooses between the two forms by the scale alone, so the scales must be ScaleOf's
    // over these same polls; then each register below kRawScale quantizes here.
    if (scales[slot] == kRawScale || !Quantize(poll.values[slot], scales[slot], &q)) {
      PutBytes(out, poll.values[slot]);
      continue;
    }
    // last starts at zero, so the first good poll carries its whole value and later ones only the
    // change: 2201 then 2203 is written as 2201 and 2. Failed polls never come here and leave last
    // as it was, on both the writing and the reading side.
    PutSigned(out, q - (*last)[slot]);
    (*last)[slot] = q;
  }
}

void GetValues(Reader* in, const std::array<int, kStoredRegisters>& scales,
               std::array<int64_t, kStoredRegisters>* last, BlockPoll* poll) {
  for (size_t slot = 0; slot < kStoredRegisters; ++slot) {
    if (scales[slot] == kRawScale) {
      poll->values[slot] = in->Bytes<float>();
      continue;
    }
    (*last)[slot] += in->Signed();
    poll->values[slot] = Unquantize((*last)[slot], scales[slot]);
  }
}

// Deflater: a thread's zlib stream, made once and reset for each block: compress2 makes and
// frees a stream of some 270 KiB at every call, which cost a small block 17 times its
// compression. The stream's settings are compress2's, so the bytes are the same.
class Deflater {
 public:
  Deflater() { ready_ = deflateInit(&stream_, 6) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  // zlib's internal state belongs to this one z_stream; a copy would end the same state twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compress: plain into *packed; false when zlib fails.
  bool Compress(const std::string& plain, std::string* packed) {
    // The reset comes first, so whatever an earlier block left behind, even one that failed
    // halfway, has no effect on this one.
    if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
    // deflateBound is the worst case for this size, so a single deflate call with Z_FINISH has
    // room to end the stream.
    packed->assign(deflateBound(&stream_, plain.size()), '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream_.avail_in = static_cast<uInt>(plain.size());
    stream_.next_out = reinterpret_cast<Bytef*>(&(*packed)[0]);
    stream_.avail_out = static_cast<uInt>(packed->size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
    // deflateReset sets total_out back to zero, so it counts this block's bytes alone.
    packed->resize(stream_.total_out);
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// The plain size goes in front as a varint because the zlib stream does not carry it and Inflate
// needs it to size its buffer. An empty string means that zlib failed; a real block has at least
// the size.
std::string Deflate(const std::string& plain) {
  // One stream per thread needs no lock and lives until the thread ends.
  thread_local Deflater deflater;
  std::string packed;
  if (!deflater.Compress(plain, &packed)) return std::string();
  std::string out;
  PutVarint(&out, plain.size());
  return out + packed;
}

bool Inflate(const std::string& block, std::string* plain) {
  Reader in(block);
  const uint64_t size = in.Varint();
  if (!in.ok() || size > kMaxBlockBytes || size == 0) return false;
  // The length of the size prefix, which is where the zlib stream begins.
  const size_t used = block.size() - in.left();
  plain->assign(size, '\0');
  uLongf out = size;
  // uncompress fails when the data needs more room than the claimed size or its checksum is wrong;
  // the comparison of out with size catches a stream that ends short of it.
  return uncompress(reinterpret_cast<Bytef*>(&(*plain)[0]), &out,
                    reinterpret_cast<const Bytef*>(block.data() + used), in.left()) == Z_OK &&
         out == size;
}

// RegisterSums: a register over a minute's good polls, as integers of its scale or as floats.
struct RegisterSums {
  int64_t qmin = 0, qmax = 0, qsum = 0;
  float min = 0, max = 0;
  double sum = 0;
};

// Both forms are gathered in one pass, and EncodeMinute uses the one that fits the scale. For a
// raw register the integers stay 0.
RegisterSums SumRegister(const std::vector<BlockPoll>& polls, size_t slot, int scale) {
  RegisterSums sums;
  bool first = true;
  for (const BlockPoll& poll : polls) {
    if (poll.result != kOkResult) continue;
    const float value = poll.values[slot];
    int64_t q = 0;
    if (scale != kRawScale) Quantize(value, scale, &q);
    sums.qmin = first ? q : std::min(sums.qmin, q);
    sums.qmax = first ? q : std::max(sums.qmax, q);
    sums.qsum += q;
    // fmin and fmax pass over a NaN when the other operand is a number, so one NaN reading does
    // not hide the minute's extremes; it does make the sum, and so the mean, NaN.
    sums.min = first ? value : std::fmin(sums.min, value);
    sums.max = first ? value : std::fmax(sums.max, value);
    sums.sum += value;
    first = false;
  }
  return sums;
}

}  // namespace

std::string EncodeBlock(const BlockHeader& header, const std::vector<BlockPoll>& polls) {
  std::string plain;
  PutVarint(&plain, polls.size());
  PutHeader(&plain, header);
  std::array<int, kStoredRegisters> scales{};
  for (size_t slot = 0; slot < kStoredRegisters; ++slot) scales[slot] = ScaleOf(polls, slot);
  PutScales(&plain, scales);
  std::array<int64_t, kStoredRegisters> last{};
  // The first poll's position and time are written whole ahead of the polls, so its own
  // differences are 0. Positions 500 and 501 are stored as 500, then 0 and 1.
  int64_t position = polls.empty() ? 0 : polls.front().position;
  int64_t time = polls.empty() ? 0 : polls.front().timeMs;
  PutSigned(&plain, position);
  PutSigned(&plain, time);
  for (const BlockPoll& poll : polls) {
    PutSigned(&plain, poll.position - position);
    PutSigned(&plain, poll.timeMs - time);
    PutVarint(&plain, static_cast<uint64_t>(poll.result));
    position = poll.position;
    time = poll.timeMs;
    if (poll.result == kOkResult) PutValues(&plain, poll, scales, &last);
  }
  return Deflate(plain);
}

bool DecodeBlock(const std::string& block, BlockHeader* header, std::vector<BlockPoll>* polls) {
  std::string plain;
  if (!Inflate(block, &plain)) return false;
  Reader in(plain);
  const uint64_t count = in.Varint();
  std::array<int, kStoredRegisters> scales{};
  // Each poll takes at least three bytes, so a count above the plain size can only be damage; the
  // test also bounds the loop below.
  if (!in.ok() || count > plain.size() || !GetHeader(&in, header) || !GetScales(&in, &scales))
    return false;
  std::array<int64_t, kStoredRegisters> last{};
  int64_t position = in.Signed(), time = in.Signed();
  polls->clear();
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    BlockPoll poll;
    // position and time are running sums, so the polls can only be read from the front and none
    // can be skipped.
    poll.position = position += in.Signed();
    poll.timeMs = time += in.Signed();
    poll.result = static_cast<int>(in.Varint());
    if (poll.result == kOkResult) GetValues(&in, scales, &last, &poll);
    polls->push_back(poll);
  }
  // Bytes left over are damage as much as missing ones. On false, *header and *polls may already
  // hold part of the block.
  return in.ok() && in.done();
}

std::string EncodeMinute(const std::vector<BlockPoll>& polls) {
  std::string out;
  uint32_t failed = 0;
  for (const BlockPoll& poll : polls) failed += poll.result != kOkResult;
  PutVarint(&out, polls.size());
  PutVarint(&out, failed);
  const uint64_t good = polls.size() - failed;
  // A minute without a good poll is its two counts and nothing more; DecodeMinute stops at the
  // same point.
  if (good == 0) return out;
  std::array<int, kStoredRegisters> scales{};
  for (size_t slot = 0; slot < kStoredRegisters; ++slot) scales[slot] = ScaleOf(polls, slot);
  PutScales(&out, scales);
  for (size_t slot = 0; slot < kStoredRegisters; ++slot) {
    const RegisterSums sums = SumRegister(polls, slot, scales[slot]);
    if (scales[slot] == kRawScale) {
      PutBytes(&out, sums.min);
      PutBytes(&out, sums.max);
      PutBytes(&out, static_cast<float>(sums.sum / double(good)));
      continue;
    }
    PutSigned(&out, sums.qmin);
    // The maximum and the sum are written as distances above the minimum, which cannot be negative
    // and so need no sign. For 2201, 2203 and 2202 this stores 2201, 2 and 6606 - 3 * 2201 = 3.
    PutVarint(&out, static_cast<uint64_t>(sums.qmax - sums.qmin));
    PutVarint(&out, static_cast<uint64_t>(sums.qsum - sums.qmin * int64_t(good)));
  }
  return out;
}

bool DecodeMinute(const std::string& record, MinuteAggregate* minute) {
  Reader in(record);
  minute->polls = static_cast<uint32_t>(in.Varint());
  minute->failed = static_cast<uint32_t>(in.Varint());
  // The fills come before the checks, so a minute with no good polls reads as NaN and not as zeros
  // that look measured.
  minute->min.fill(kNoValue);
  minute->mean.fill(kNoValue);
  minute->max.fill(kNoValue);
  const uint64_t good = minute->polls - minute->failed;
  // If failed exceeds polls, the subtraction above has wrapped around; this refuses the record
  // before good is used.
  if (!in.ok() || minute->failed > minute->polls) return false;
  if (good == 0) return in.done();
  std::array<int, kStoredRegisters> scales{};
  if (!GetScales(&in, &scales)) return false;
  for (size_t slot = 0; slot < kStoredRegisters; ++slot) {
    const int scale = scales[slot];
    if (scale == kRawScale) {
      minute->min[slot] = in.Bytes<float>();
      minute->max[slot] = in.Bytes<float>();
      minute->mean[slot] = in.Bytes<float>();
      continue;
    }
    const int64_t qmin = in.Signed();
    const int64_t qmax = qmin + static_cast<int64_t>(in.Varint());
    const int64_t qsum = qmin * int64_t(good) + static_cast<int64_t>(in.Varint());
    minute->min[slot] = Unquantize(qmin, scale);
    minute->max[slot] = Unquantize(qmax, scale);
    // The division is done in double and rounded to float once: 6606 over 3 polls at one place
    // gives 220.2.
    minute->mean[slot] = static_cast<float>(double(qsum) / double(good) / kPowers[scale]);
  }
  return in.ok() && in.done();
}

}  // namespace store
