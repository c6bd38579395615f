// The forward encoders against their formats: snappy's block format (bytes by hand, and a
// decoder of the format for inputs past a fragment), remote write's protobuf bytes, the
// InfluxDB line protocol, the values' text, and how an HTTP answer is sorted.
#include <gtest/gtest.h>

#include <string>

#include "tools/gateway/forward/batch_body.h"
#include "tools/gateway/forward/http_sender.h"
#include "tools/gateway/forward/remote_write.h"
#include "tools/gateway/forward/snappy_block.h"

namespace {

using forward::ForwardKind;
using forward::ForwardTarget;

// Uncompress: snappy's block format as its description states it, for the round trips.
bool Uncompress(const std::string& in, std::string* out) {
  // The block opens with the uncompressed length, seven bits a byte from the low end, the top bit
  // set on each byte but the last: 0x64 alone is 100. It is only compared with the output at the
  // end.
  size_t at = 0, length = 0;
  for (int shift = 0; at < in.size(); shift += 7) {
    const unsigned char byte = in[at++];
    length |= size_t{byte & 0x7fu} << shift;
    if (byte < 0x80) break;
  }
  out->clear();
  while (at < in.size()) {
    const unsigned char tag = in[at++];
    if ((tag & 3) == 0) {
      // The upper six bits hold the length less one up to 59; 60 to 63 mean that 1 to 4
      // little-endian bytes hold it instead. Tag 0xf0 gives 60, so one byte follows, and 0x63
      // there makes a literal of 100 bytes.
      size_t n = tag >> 2;
      if (n >= 60) {
        const int bytes = static_cast<int>(n) - 59;
        n = 0;
        for (int i = 0; i < bytes; ++i)
          n |= size_t{static_cast<unsigned char>(in[at++])} << (8 * i);
      }
      out->append(in, at, n + 1);
      at += n + 1;
      continue;
    }
    if ((tag & 3) != 2) return false;  // ours writes 2-byte offsets only
    // Tag 0x1e ends in binary 10, a copy, and 0x1e >> 2 is 7, so 8 bytes; the offset follows low
    // byte first.
    const size_t n = (tag >> 2) + 1;
    const size_t offset = static_cast<unsigned char>(in[at]) |
                          static_cast<size_t>(static_cast<unsigned char>(in[at + 1])) << 8;
    at += 2;
    // An offset must point at a byte already written; a larger one would wrap the subtraction
    // below.
    if (offset == 0 || offset > out->size()) return false;
    // Goes byte by byte because a copy may reach into its own output: with "abcd" written, offset
    // 4 and length 8 append "abcdabcd". The output grows with each byte, so the same offset moves
    // along the source.
    for (size_t i = 0; i < n; ++i) out->push_back((*out)[out->size() - offset]);
  }
  return out->size() == length;
}

// Up to n = 256 no byte value repeats, so the compressor finds nothing to copy and must write one
// literal.
std::string Distinct(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text.push_back(static_cast<char>(i));
  return text;
}

TEST(SnappyBlockTest, WritesTheFormatsElements) {
  // Expected strings carry their size because they contain zero bytes, and are split before "a" so
  // that the hex escape does not swallow it.
  const struct {
    std::string input, expected;
  } cases[] = {
      {"", std::string("\x00", 1)},
      {"a", std::string("\x01\x00"
                        "a",
                        3)},
      // a literal, then a copy of 8 bytes from 4 back, overlapping itself
      {"abcdabcdabcd", std::string("\x0c\x0c"
                                   "abcd\x1e\x04\x00",
                                   9)},
      // a literal of 100 bytes: its length - 1 in one byte after the tag
      {Distinct(100), "\x64\xf0\x63" + Distinct(100)},
  };
  for (const auto& c : cases) EXPECT_EQ(forward::SnappyCompress(c.input), c.expected);
}

TEST(SnappyBlockTest, RoundTripsPastAFragment) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text += "kt58_phase_voltage_volts{meter=\"m" + std::to_string(i % 37) + "\"} " +
            std::to_string(i * 7919 % 100003) + "\n";
  std::string back;
  const std::string packed = forward::SnappyCompress(text);
  ASSERT_TRUE(Uncompress(packed, &back));
  EXPECT_EQ(back, text);
  // A compressor that wrote literals alone would pass the round trip too; this bound demands
  // copies.
  EXPECT_LT(packed.size(), text.size() / 2);
}

// The nested lengths add up: labels take 2 + 14 bytes and the sample 2 + 12, which makes 30
// (0x1e), and the outer tag and length bring it to 32. Timestamp 1000 is the varint e8 07: 0x68
// with the continuation bit, then 7 * 128.
TEST(RemoteWriteTest, EncodesAWriteRequestByTheProtobufWireFormat) {
  const std::vector<forward::Series> series = {{{{"__name__", "up"}}, {{1.0, 1000}}}};
  const std::string expected(
      "\x0a\x1e"                                      // WriteRequest.timeseries, 30 bytes
      "\x0a\x0e\x0a\x08__name__\x12\x02up"            // TimeSeries.labels: name, value
      "\x12\x0c\x09\x00\x00\x00\x00\x00\x00\xf0\x3f"  // TimeSeries.samples: value 1.0
      "\x10\xe8\x07",                                 // timestamp 1000
      32);
  EXPECT_EQ(forward::EncodeWriteRequest(series), expected);
  std::string back;
  ASSERT_TRUE(Uncompress(forward::RemoteWriteBody(series), &back));
  EXPECT_EQ(back, expected);
}

TEST(ValueTextTest, ShortestTextWithThePointMoved) {
  const struct {
    float value;
    int shift;
    const char* text;
  } cases[] = {
      {230.1f, 0, "230.1"}, {12.345f, 3, "12345"}, {-0.04f, 3, "-40"}, {0.5f, 3, "500"},
      {1e-5f, 3, "0.01"},   {0.0f, 3, "0"},        {1.5f, 0, "1.5"},   {-2.25f, 1, "-22.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(forward::ValueText(c.value, c.shift), c.text) << c.text;
}

// Each register gets a value that tells its index, so 8.5 is the one at index 7. The values are
// filled in for failed results too, which lets a test see that the encoder leaves them out.
store::StoredPoll Poll(const std::string& result) {
  store::StoredPoll poll;
  poll.position = 1;
  poll.line = "panel 1";
  poll.address = 7;
  poll.meter = "incomer";
  poll.timeMs = 1700000000123;
  poll.result = result;
  for (size_t i = 0; i < poll.values.size(); ++i) poll.values[i] = 1.5f + i;
  poll.activeEnergyKwh = 2.5;
  return poll;
}

// Tags come out sorted by key, with spaces, commas and equals signs escaped, and milliseconds
// become nanoseconds. The failed poll loses its registers but keeps the energy counter. The result
// text is not counted as a sample: 4 is up and three keys, 2 is up and the energy.
TEST(BatchBodyTest, InfluxLinesOfAGoodAndAFailedPoll) {
  ForwardTarget target;
  target.kind = ForwardKind::kInflux;
  target.externalLabels = {{"site", "plant 7"}, {"gateway", "gw=1"}};
  target.keys = {"phase_a_voltage", "total_active_power", "active_energy"};
  const forward::BatchBody body(target, {{"incomer", {{"room", "a,b"}}}});
  size_t samples = 0;
  EXPECT_EQ(body.Polls({Poll("ok"), Poll("no_response")}, &samples),
            "kt58,address=7,gateway=gw\\=1,line=panel\\ 1,meter=incomer,room=a\\,b,site=plant\\ 7"
            " up=1i,result=\"ok\",phase_a_voltage=1.5,total_active_power=8.5,"
            "active_energy=2.5 1700000000123000000\n"
            "kt58,address=7,gateway=gw\\=1,line=panel\\ 1,meter=incomer,room=a\\,b,site=plant\\ 7"
            " up=0i,result=\"no_response\",active_energy=2.5 1700000000123000000\n");
  EXPECT_EQ(samples, 4u + 2u);
}

// An empty key list selects everything. A failed poll swaps its registers for one failure sample,
// which is sent even when the keys name only a counter.
TEST(BatchBodyTest, RemoteWriteSamplesByKeys) {
  const struct {
    std::vector<std::string> keys;
    const char* result;
    size_t samples;  // of one poll
  } cases[] = {
      {{}, "ok", 1 + 29 + 3},              // up, every register, the three counters
      {{}, "timeout", 1 + 1 + 3},          // up 0, the failure, the counters
      {{"phase_b_current"}, "ok", 1 + 1},  // up and the one register
      {{"reactive_energy"}, "timeout", 1 + 1 + 1},
  };
  for (const auto& c : cases) {
    ForwardTarget target;
    target.keys = c.keys;
    size_t samples = 0;
    forward::BatchBody(target, {}).Polls({Poll(c.result), Poll(c.result)}, &samples);
    EXPECT_EQ(samples, 2 * c.samples) << c.result;
  }
}

TEST(HttpSenderTest, SortsAnswersAndReadsRetryAfter) {
  const struct {
    long status;
    forward::Outcome outcome;
  } statuses[] = {
      {200, forward::Outcome::kSent},  {204, forward::Outcome::kSent},
      {400, forward::Outcome::kDrop},  {404, forward::Outcome::kDrop},
      {413, forward::Outcome::kDrop},  {429, forward::Outcome::kRetry},
      {500, forward::Outcome::kRetry}, {503, forward::Outcome::kRetry},
      {301, forward::Outcome::kRetry},
  };
  for (const auto& c : statuses)
    EXPECT_EQ(forward::ClassifyStatus(c.status), c.outcome) << c.status;
  const int64_t now = 1445412470000;  // 10 s before the date below
  // A date already past gives 0, wait no longer, while -1 is kept for text that gives no usable
  // wait, including a number of seconds that is too large.
  const struct {
    const char* text;
    int64_t ms;
  } retries[] = {
      {"", -1},
      {"7", 7000},
      {"0", 0},
      {"soon", -1},
      {"99999999999", -1},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 10000},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
  };
  for (const auto& c : retries) EXPECT_EQ(forward::ParseRetryAfter(c.text, now), c.ms) << c.text;
}

}  // namespace
