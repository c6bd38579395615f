// The simulated meter's engine: its frames, value conversion, request framing and the reply
// plan of every fault.
#include "tools/sim/meter_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "protocol/crc16.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kPollRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3};
const Bytes kRatioRequest = {0x01, 0x03, 0x00, 0x59, 0x00, 0x02, 0x14, 0x18};
// 3 header bytes, 58 data bytes for registers 0 to 28, and the CRC at indexes 61 and 62. Tests
// below rely on these positions when they cut or alter the reply.
const Bytes kSamplePollReply = {
    0x01, 0x03, 0x3A, 0x08, 0x98, 0x08, 0xA2, 0x08, 0x8E, 0x13, 0x88, 0x13, 0x88, 0x13, 0x88, 0x00,
    0x00, 0x0C, 0xE4, 0x04, 0x4C, 0x04, 0x4C, 0x04, 0x4C, 0xFC, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x0D, 0xAC, 0x04, 0xB0, 0x04, 0xB0, 0x04, 0x4C, 0x00, 0x62, 0x00, 0x62, 0x00, 0x62, 0x00,
    0x62, 0x0E, 0xE2, 0x0E, 0xEC, 0x0E, 0xD8, 0x13, 0x88, 0x13, 0x88, 0x13, 0x88, 0xE2, 0xA7};
// Four data bytes: register 89 is 1 and register 90 is 0x28 = 40.
const Bytes kSampleRatioReply = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED};

// Request: a request of that function with its CRC.
Bytes Request(uint8_t address, uint8_t function, uint16_t first, uint16_t count) {
  // Register numbers and counts go high byte first. Functions 1, 4 and 6 share this layout, so the
  // helper builds those requests too; for function 6 the last field is the value to write.
  Bytes frame{address,
              function,
              static_cast<uint8_t>(first >> 8),
              static_cast<uint8_t>(first),
              static_cast<uint8_t>(count >> 8),
              static_cast<uint8_t>(count)};
  AppendCrc(&frame);
  return frame;
}

// Computes the CRC over all but the last two bytes and compares it low byte first. The frame must
// have at least two bytes, or the length wraps around.
bool CrcValid(const Bytes& frame) {
  const uint16_t crc = Crc16(frame.data(), static_cast<int32_t>(frame.size() - 2));
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

Bytes WithoutCrc(const Bytes& frame) { return Bytes(frame.begin(), frame.end() - 2); }

// One call stands for one read from the line. The meter keeps an unfinished frame between calls,
// so a request may be fed in pieces.
std::vector<Served> Feed(MeterModel* meter, const Bytes& bytes) {
  return meter->Receive(bytes.data(), bytes.size());
}

// PlanOf: the plan of the one frame fed.
ReplyPlan PlanOf(MeterModel* meter, const Bytes& request) {
  const std::vector<Served> served = Feed(meter, request);
  // An empty plan can also mean a request that was framed but left unanswered. This check tells
  // that case from no frame at all; it is not fatal because the function must return a plan.
  EXPECT_EQ(served.size(), 1u);
  return served.empty() ? ReplyPlan{} : served[0].reply;
}

// Joined: every byte of the plan in order.
Bytes Joined(const ReplyPlan& plan) {
  Bytes bytes;
  // The delays are dropped, so a test that uses this checks only the bytes and their order.
  for (const ReplyStep& step : plan)
    bytes.insert(bytes.end(), step.bytes.begin(), step.bytes.end());
  return bytes;
}

MeterModel MeterWith(Faults faults) {
  MeterConfig config;
  config.faults = faults;
  return MeterModel(config);
}

TEST(MeterModelFrames, PollReplyIsTheSampleByteForByte) {
  MeterModel meter{MeterConfig{}};
  const ReplyPlan plan = PlanOf(&meter, kPollRequest);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].delayUs, 0u);
  EXPECT_EQ(plan[0].bytes, kSamplePollReply);
}

TEST(MeterModelFrames, RatioReplyCarriesPtOneAndCtForty) {
  MeterModel meter{MeterConfig{}};
  EXPECT_EQ(Joined(PlanOf(&meter, kRatioRequest)), kSampleRatioReply);
}

TEST(MeterModelFrames, ReadsAnyRangeOfTheModelledRegisters) {
  MeterModel meter{MeterConfig{}};
  // The range runs one register past the 29 measurements. Register 29 is still answered, because
  // the readable range ends at 90.
  const Bytes span = Joined(PlanOf(&meter, Request(1, 3, 28, 2)));  // register 29 reads 0
  EXPECT_EQ(WithoutCrc(span), (Bytes{0x01, 0x03, 0x04, 0x13, 0x88, 0x00, 0x00}));
  EXPECT_TRUE(CrcValid(span));
  const Bytes ct = Joined(PlanOf(&meter, Request(1, 3, 90, 1)));
  EXPECT_EQ(WithoutCrc(ct), (Bytes{0x01, 0x03, 0x02, 0x00, 0x28}));
  EXPECT_TRUE(CrcValid(ct));
}

TEST(MeterModelFrames, AnswersEachOfItsAddressesUnderThatAddress) {
  MeterConfig config;
  config.addresses = {1, 7, 255};
  MeterModel meter(config);
  for (uint8_t address : {1, 7, 255}) {
    const Bytes reply = Joined(PlanOf(&meter, Request(address, 3, 0, 29)));
    ASSERT_EQ(reply.size(), 63u);
    EXPECT_EQ(reply[0], address);
    EXPECT_TRUE(CrcValid(reply));
  }
  // The count is kept for the whole meter, not per address.
  EXPECT_EQ(meter.requestsServed(), 3u);
}

TEST(MeterModelFrames, OtherAddressesAndBadCrcGetSilence) {
  MeterModel meter{MeterConfig{}};
  const std::vector<Served> other = Feed(&meter, Request(2, 3, 0, 29));
  // A valid frame for another slave is still reported, with forThisMeter false and no reply. The
  // frame with a bad CRC below yields no entry at all. Neither raises the served count.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].forThisMeter);
  EXPECT_TRUE(other[0].reply.empty());
  Bytes badCrc = kPollRequest;
  std::swap(badCrc[6], badCrc[7]);
  EXPECT_TRUE(Feed(&meter, badCrc).empty());
  EXPECT_EQ(meter.requestsServed(), 0u);
}

TEST(MeterModelFrames, ExceptionRepliesAsASlaveGivesThem) {
  Bytes writeMultiple = {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A};
  AppendCrc(&writeMultiple);
  Bytes deviceId = {0x01, 0x2B, 0x0E, 0x01, 0x00};
  AppendCrc(&deviceId);
  // clang-format off
  const struct {
    const char* what;
    Bytes request;
    // The request's function with its top bit set: 0x03 becomes 0x83 and 0x2B becomes 0xAB.
    uint8_t function;
    // 1 is an illegal function, 2 an illegal address, 3 an illegal count. A read may ask for 1 to
    // 125 registers. In the last case 0xFFFF + 2 would wrap to 1 in 16 bits, so the range check
    // has to use a wider sum.
    uint8_t code;
  } cases[] = {
      {"read coils", Request(1, 1, 0, 1), 0x81, 0x01},
      {"read input registers", Request(1, 4, 0, 29), 0x84, 0x01},
      {"write single register", Request(1, 6, 0, 1), 0x86, 0x01},
      {"write multiple registers", writeMultiple, 0x90, 0x01},
      {"function of unknown length", deviceId, 0xAB, 0x01},
      {"count 0", Request(1, 3, 0, 0), 0x83, 0x03},
      {"count 126", Request(1, 3, 0, 126), 0x83, 0x03},
      {"range past register 90", Request(1, 3, 89, 3), 0x83, 0x02},
      {"start past register 90", Request(1, 3, 91, 1), 0x83, 0x02},
      {"start at the top of the address space", Request(1, 3, 0xFFFF, 2), 0x83, 0x02},
  };
  // clang-format on
  for (const auto& test : cases) {
    MeterModel meter{MeterConfig{}};
    const Bytes reply = Joined(PlanOf(&meter, test.request));
    ASSERT_EQ(reply.size(), 5u) << test.what;
    EXPECT_EQ(WithoutCrc(reply), (Bytes{0x01, test.function, test.code})) << test.what;
    EXPECT_TRUE(CrcValid(reply)) << test.what;
  }
}

TEST(MeterModelFraming, AFrameIsCompleteAtItsEighthByte) {
  MeterModel meter{MeterConfig{}};
  // Feeds the first seven bytes one per call and expects nothing back. The eighth completes the
  // frame at once, without waiting for silence on the line.
  for (size_t i = 0; i + 1 < kPollRequest.size(); ++i)
    EXPECT_TRUE(Feed(&meter, {kPollRequest[i]}).empty()) << i;
  const std::vector<Served> served = Feed(&meter, {kPollRequest.back()});
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].request, kPollRequest);
}

TEST(MeterModelFraming, ResynchronisesAfterGarbage) {
  Bytes badCrc = kPollRequest;
  // Changes one bit of the last CRC byte, which leaves a request of the right length that must not
  // be served.
  badCrc[7] ^= 0x01;
  // clang-format off
  const struct {
    const char* what;
    Bytes before;
  } cases[] = {
      {"one stray byte", {0x01}},
      {"noise", {0xFF, 0x00, 0x13, 0x88, 0x03}},
      {"a request with a bad CRC", badCrc},
      {"a cut request", Bytes(kPollRequest.begin(), kPollRequest.begin() + 5)},
  };
  // clang-format on
  for (const auto& test : cases) {
    MeterModel meter{MeterConfig{}};
    Bytes line = test.before;
    // Garbage and request arrive in one read. After the cut request, its five bytes and the next
    // three, 01 03 00, fill an eight-byte frame whose CRC fails. Dropping all eight would lose the
    // good request, so the search must resume inside them.
    line.insert(line.end(), kRatioRequest.begin(), kRatioRequest.end());
    const std::vector<Served> served = Feed(&meter, line);
    ASSERT_EQ(served.size(), 1u) << test.what;
    EXPECT_EQ(served[0].request, kRatioRequest) << test.what;
    EXPECT_EQ(Joined(served[0].reply), kSampleRatioReply) << test.what;
  }
}

TEST(MeterModelFraming, SeveralFramesInOneReadAreServedInOrder) {
  MeterModel meter{MeterConfig{}};
  // A 13-byte frame: 7 bytes of header, 4 of data and the CRC. Its data, 01 03 00 00, begins like
  // a poll to this meter, so the frame has to be passed over by its own length.
  Bytes writeOther = {0x05, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x01, 0x03, 0x00, 0x00};
  AppendCrc(&writeOther);  // another slave's write, whose data looks like the start of a request
  Bytes line = kPollRequest;
  line.insert(line.end(), writeOther.begin(), writeOther.end());
  line.insert(line.end(), kRatioRequest.begin(), kRatioRequest.end());
  const std::vector<Served> served = Feed(&meter, line);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(Joined(served[0].reply), kSamplePollReply);
  // The frame for slave 5 keeps its place in the result, which is why the ratio reply is at index
  // 2.
  EXPECT_FALSE(served[1].forThisMeter);
  EXPECT_EQ(served[1].request, writeOther);
  EXPECT_EQ(Joined(served[2].reply), kSampleRatioReply);
}

TEST(MeterModelFraming, KeepsAtMostOneFrameOfUnframedBytes) {
  MeterModel meter{MeterConfig{}};
  // No request can be framed from the zeros. The poll that follows must still be found, and
  // exactly once, behind whatever bytes the meter has kept.
  EXPECT_TRUE(Feed(&meter, Bytes(1000, 0x00)).empty());
  EXPECT_EQ(Joined(PlanOf(&meter, kPollRequest)), kSamplePollReply);
}

TEST(MeterModelValues, EngineeringToRawConvertsRoundsAndClamps) {
  // clang-format off
  const struct {
    // Index into kMeasurements, which is also the register number.
    int row;
    double value;
    // Where a row uses the CT, the value is divided by it before scaling: 200.0 / 40 = 5, and
    // three decimals make 5000, or 0x1388. A ratio of 0 has to give 0 and not a division by zero.
    uint16_t ct;
    // The expected word after rounding and clamping. 0.0125 scales to 12.5 and rounds to 13, while
    // 70.0 scales to 70000 and is held at 65535.
    uint16_t raw;
  } cases[] = {
      {0, 220.0, 40, 0x0898},  // phase A voltage, 1 decimal, no CT
      {3, 200.0, 40, 0x1388},  // phase A current divided by CT
      {11, -40.0, 40, 0xFC18},  // negative reactive power, two's complement
      {19, 0.98, 40, 0x0062},  // power factor, 2 decimals
      {19, -1.0, 40, 0xFF9C},
      {26, 50.0, 40, 0x1388},  // frequency
      {3, 0.0125, 1, 13},  // half rounds away from zero
      {3, 0.0124, 1, 12},
      {11, -0.0125, 1, 0xFFF3},  // -12.5 rounds to -13
      {3, 70.0, 1, 0xFFFF},  // the unsigned class clamps to 65535 ...
      {3, -5.0, 1, 0x0000},  // ... and to 0
      {0, 5000.0, 1, 0x7FFF},  // the signed class clamps to 32767 ...
      {0, -5000.0, 1, 0x8000},  // ... and to -32768
      {11, 40.0, 1, 0x7FFF},
      {11, -40.0, 1, 0x8000},
      {7, 65.535, 1, 0xFFFF},  // the largest unsigned value exactly
      {3, 100.0, 0, 0x0000},  // CT 0 decodes everything to 0
      {0, std::nan(""), 40, 0x0000},
      {0, -INFINITY, 40, 0x8000},
  };
  // clang-format on
  for (const auto& test : cases) {
    EXPECT_EQ(EngineeringToRaw(test.row, test.value, test.ct), test.raw)
        << "row " << test.row << " value " << test.value;
  }
}

// Decoded: the engineering value a raw register stands for, by the rule the driver decodes with.
double Decoded(int row, uint16_t raw, uint16_t ct) {
  const Measurement& m = kMeasurements[row];
  // Only the unsigned class reads the word as 0 to 65535. The others go through int16_t, so 0xFC18
  // becomes -1000.
  const double x = m.scale == ScaleClass::kUnsignedTimesCt ? raw : static_cast<int16_t>(raw);
  const double value = x / std::pow(10.0, m.decimals);
  // The plain signed class ignores the CT. For the others it multiplies: register 11 gives -1.000
  // * 40 = -40.
  return m.scale == ScaleClass::kSigned ? value : value * ct;
}

TEST(MeterModelValues, EveryDefaultRegisterSurvivesDecodeAndConvert) {
  const Registers sample = SampleRegisters();
  for (int row = 0; row < kMeasurementCount; ++row) {
    // Decoding and converting must use the same CT. The trip has to give back the exact word, so
    // rounding must absorb the small floating-point error.
    EXPECT_EQ(EngineeringToRaw(row, Decoded(row, sample[row], 40), 40), sample[row])
        << kMeasurements[row].key;
  }
}

TEST(MeterModelValues, ProfileSetsRatiosThenValuesWithItsCt) {
  EXPECT_EQ(RegistersFromProfile(Profile{}), SampleRegisters());
  Profile profile;
  profile.ct = 20;
  profile.pt = 100;
  // Converted with the profile's own CT, not the default 40: 200 / 20 = 10, so the raw value is
  // 10000. With 40 it would be 5000.
  profile.values[3] = 200.0;
  profile.values[23] = 400.0;
  const Registers registers = RegistersFromProfile(profile);
  EXPECT_EQ(registers[kCtRegister], 20);
  EXPECT_EQ(registers[kPtRegister], 100);
  EXPECT_EQ(registers[3], 10000);
  EXPECT_EQ(registers[23], 4000);
  // A value the profile does not set keeps its raw word and is not converted again for the new CT.
  EXPECT_EQ(registers[4], SampleRegisters()[4]);  // unset: the default raw value
}

TEST(MeterModelValues, KeysNameTheirRegisters) {
  EXPECT_EQ(FindMeasurement("phase_a_voltage"), 0);
  EXPECT_EQ(FindMeasurement("zero_phase_current"), 6);
  EXPECT_EQ(FindMeasurement("total_reactive_power"), 11);
  EXPECT_EQ(FindMeasurement("phase_c_frequency"), 28);
  // Keys match by exact case, and -1 stands for an unknown key.
  EXPECT_EQ(FindMeasurement("Phase_A_Voltage"), -1);
  EXPECT_EQ(FindMeasurement(""), -1);
}

// FaultCase: the faults, and the plans expected for the poll and for the ratio request.
struct FaultCase {
  const char* what;
  Faults faults;
  // Compared step by step, delays included. An empty plan means that no reply is sent.
  ReplyPlan poll;
  ReplyPlan ratio;
};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Takes the bytes from index from up to but not including to. Both must lie within the frame.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// Appends a fresh CRC, so that a frame altered on purpose still passes the CRC check and only the
// alteration shows.
Bytes WithCrc(Bytes frame) {
  AppendCrc(&frame);
  return frame;
}

// Swapped: the frame with its two CRC bytes swapped.
Bytes Swapped(Bytes frame) {
  std::swap(frame[frame.size() - 2], frame[frame.size() - 1]);
  return frame;
}

// Builds the expected plans from the sample frames. Except for plain silence, a poll fault leaves
// the ratio plan unchanged, and a ratio fault leaves the poll plan unchanged.
std::vector<FaultCase> FaultCases() {
  const ReplyPlan poll{{0, kSamplePollReply}};
  const ReplyPlan ratio{{0, kSampleRatioReply}};
  Bytes longException = WithoutCrc(kSamplePollReply);
  // Only the function byte changes. The byte count and the 58 data bytes stay, which gives an
  // exception as long as a normal reply.
  longException[1] = 0x83;
  Bytes otherAddress = WithoutCrc(kSamplePollReply);
  otherAddress[0] = 0x02;
  Bytes swapped = kSamplePollReply;
  std::swap(swapped[61], swapped[62]);
  std::vector<FaultCase> cases;
  // Runs set on a new Faults object, so nothing carries over from one case to the next. The
  // parameter is auto because each lambda has its own type.
  auto add = [&cases](const char* what, auto set, ReplyPlan pollPlan, ReplyPlan ratioPlan) {
    Faults faults;
    set(faults);
    cases.push_back({what, faults, std::move(pollPlan), std::move(ratioPlan)});
  };
  add(
      "none", [](Faults&) {}, poll, ratio);
  // With no faultPolls list, silence covers the ratio request as well.
  // FaultPollsPickThePollRequestsThatGetTheFaults shows that a list limits it to polls.
  add("silent", [](Faults& f) { f.silent = true; }, {}, {});
  add(
      "partial 10", [](Faults& f) { f.partial = 10; }, {{0, Slice(kSamplePollReply, 0, 10)}},
      ratio);
  // Cutting to 0 bytes gives an empty plan, not a step without bytes. It also shows that 0 is a
  // real setting and differs from partial being unset.
  add(
      "partial 0", [](Faults& f) { f.partial = 0; }, {}, ratio);
  add(
      "partial longer than the reply", [](Faults& f) { f.partial = 100; }, poll, ratio);
  // 63 bytes make pieces of 20, 20, 20 and 3. The gap stands before each piece but the first,
  // which keeps the reply's own delay of 0.
  add(
      "chunks 20:5", [](Faults& f) { f.chunkSize = 20, f.chunkGapUs = 5000; },
      {{0, Slice(kSamplePollReply, 0, 20)},
       {5000, Slice(kSamplePollReply, 20, 40)},
       {5000, Slice(kSamplePollReply, 40, 60)},
       {5000, Slice(kSamplePollReply, 60, 63)}},
      ratio);
  add(
      "delay 150", [](Faults& f) { f.delayUs = 150000; }, {{150000, kSamplePollReply}}, ratio);
  // The delay belongs to the head and the gap to the tail, so the two are not added into one step.
  add(
      "tail 30:150 after a delay",
      [](Faults& f) { f.tailAfter = 30, f.tailGapUs = 150000, f.delayUs = 7; },
      {{7, Slice(kSamplePollReply, 0, 30)}, {150000, Slice(kSamplePollReply, 30, 63)}}, ratio);
  // The cut comes before the split. With 20 bytes left there is nothing after byte 30, so no
  // second step is made.
  add(
      "tail past the end of a cut reply", [](Faults& f) { f.partial = 20, f.tailAfter = 30; },
      {{0, Slice(kSamplePollReply, 0, 20)}}, ratio);
  add(
      "trailing 3", [](Faults& f) { f.trailing = 3; }, {{0, Concat(kSamplePollReply, {0, 0, 0})}},
      ratio);
  add(
      "wrong address", [](Faults& f) { f.wrongAddress = true; }, {{0, WithCrc(otherAddress)}},
      ratio);
  // Address, 0x83, code 4 and a CRC: the normal five-byte exception frame.
  add(
      "short exception", [](Faults& f) { f.exception = ExceptionFault::kShort; },
      {{0, WithCrc({0x01, 0x83, 0x04})}}, ratio);
  add(
      "long exception", [](Faults& f) { f.exception = ExceptionFault::kLong; },
      {{0, WithCrc(longException)}}, ratio);
  add(
      "bad CRC", [](Faults& f) { f.badCrc = true; }, {{0, swapped}}, ratio);
  // The normal ratio reply has 9 bytes, so 8 loses the last CRC byte, and 10 in the next case adds
  // a zero after it.
  add("ratio length 8", [](Faults& f) { f.ratioLength = 8; }, poll,
      {{0, Slice(kSampleRatioReply, 0, 8)}});
  add("ratio length 10", [](Faults& f) { f.ratioLength = 10; }, poll,
      {{0, Concat(kSampleRatioReply, {0})}});
  // This field is in milliseconds while the plan and delayUs are in microseconds, so 1500 becomes
  // 1500000.
  add("ratio delay", [](Faults& f) { f.ratioDelayMs = 1500; }, poll,
      {{1500000, kSampleRatioReply}});
  add(
      "poll delay leaves the ratio reply", [](Faults& f) { f.delayUs = 1000; },
      {{1000, kSamplePollReply}}, ratio);
  add("ratio wrong address", [](Faults& f) { f.ratioWrongAddress = true; }, poll,
      {{0, WithCrc({0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28})}});
  // The header announces 6 data bytes but 4 follow. The CRC is taken over the altered frame and is
  // therefore correct.
  add("ratio byte count 6", [](Faults& f) { f.ratioByteCount = 6; }, poll,
      {{0, WithCrc({0x01, 0x03, 0x06, 0x00, 0x01, 0x00, 0x28})}});
  add("ratio bad CRC", [](Faults& f) { f.ratioBadCrc = true; }, poll,
      {{0, {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xED, 0xAB}}});
  // The order is visible in the bytes: the address is changed, the CRC computed, its bytes
  // swapped, and the frame cut to 8 last. What remains ends with the first of the swapped CRC
  // bytes.
  add("ratio faults together, in order",
      [](Faults& f) { f.ratioWrongAddress = true, f.ratioBadCrc = true, f.ratioLength = 8; }, poll,
      {{0, Slice(Swapped(WithCrc({0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28})), 0, 8)}});
  add("ratio faults leave the poll reply",
      [](Faults& f) { f.ratioWrongAddress = true, f.ratioBadCrc = true; }, poll,
      {{0, Swapped(WithCrc({0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28}))}});
  add(
      "poll faults together, in order",
      [](Faults& f) {
        // The reply is cut to 6 bytes, then two zeros make it 8, then it is split into 5 and 3.
        // The delay goes to the first piece and the gap to the second.
        f.partial = 6, f.trailing = 2, f.chunkSize = 5, f.chunkGapUs = 1500, f.delayUs = 20000;
      },
      {{20000, Slice(kSamplePollReply, 0, 5)}, {1500, {kSamplePollReply[5], 0, 0}}}, ratio);
  // Three bytes remain: the changed address, the function and the byte count. The bad CRC is cut
  // away with the rest.
  add(
      "poll faults leave the ratio reply",
      [](Faults& f) { f.badCrc = true, f.partial = 3, f.wrongAddress = true; },
      {{0, Slice(WithCrc(otherAddress), 0, 3)}}, ratio);
  return cases;
}

void ExpectPlan(const ReplyPlan& actual, const ReplyPlan& expected, const char* what) {
  // The sizes must agree before the steps are indexed. A failure here returns from this helper
  // only, so the caller goes on with its next case.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].delayUs, expected[i].delayUs) << what << ", step " << i;
    EXPECT_EQ(actual[i].bytes, expected[i].bytes) << what << ", step " << i;
  }
}

TEST(MeterModelFaults, EachFaultGivesItsPlan) {
  for (const FaultCase& test : FaultCases()) {
    // One meter gets both requests, the poll first, so the ratio plan also shows that the poll
    // left nothing behind.
    MeterModel meter = MeterWith(test.faults);
    ExpectPlan(PlanOf(&meter, kPollRequest), test.poll, test.what);
    ExpectPlan(PlanOf(&meter, kRatioRequest), test.ratio, test.what);
  }
}

TEST(MeterModelFaults, AnswerOnAnswersOnlyEveryNthPoll) {
  Faults faults;
  faults.answerEvery = 3;
  MeterModel meter = MeterWith(faults);
  std::vector<bool> answered;
  for (int poll = 1; poll <= 7; ++poll) {
    answered.push_back(!PlanOf(&meter, kPollRequest).empty());
    EXPECT_EQ(Joined(PlanOf(&meter, kRatioRequest)), kSampleRatioReply)
        << "the ratio reply is not counted";
  }
  // Polls 3 and 6 are answered. The ratio requests in between do not move the count; otherwise the
  // pattern would shift.
  EXPECT_EQ(answered, (std::vector<bool>{false, false, true, false, false, true, false}));
  // 7 polls and 7 ratio requests. A poll left unanswered still counts as served.
  EXPECT_EQ(meter.requestsServed(), 14u);
}

TEST(MeterModelFaults, FaultPollsPickThePollRequestsThatGetTheFaults) {
  // clang-format off
  const struct {
    const char* what;
    Faults faults;
    // 0 stands for no reply. In the last case only even polls are answered: poll 2 is listed and
    // has 63 + 37 = 100 bytes, poll 3 is listed but unanswered, and poll 4 is answered without the
    // fault.
    std::vector<size_t> lengths;  // the poll reply's length for polls 1 to 5
  } cases[] = {
      {"partial on 2 and 4", [] {Faults f; f.partial = 1, f.faultPolls = {2, 4}; return f;}(), {63, 1, 63, 1, 63}},
      {"silent on 1 only", [] {Faults f; f.silent = true, f.faultPolls = {1}; return f;}(), {0, 63, 63, 63, 63}},
      {"counted with the unanswered ones", [] {Faults f; f.answerEvery = 2, f.trailing = 37, f.faultPolls = {2, 3}; return f;}(), {0, 100, 0, 63, 0}},
  };
  // clang-format on
  for (const auto& test : cases) {
    MeterModel meter = MeterWith(test.faults);
    std::vector<size_t> lengths;
    for (int poll = 1; poll <= 5; ++poll) {
      lengths.push_back(Joined(PlanOf(&meter, kPollRequest)).size());
      EXPECT_EQ(Joined(PlanOf(&meter, kRatioRequest)), kSampleRatioReply)
          << test.what << ": the ratio reply is no poll, and --silent spares it";
    }
    EXPECT_EQ(lengths, test.lengths) << test.what;
  }
}

TEST(MeterModelFaults, NoiseComesFirstAndFollowsTheSeed) {
  // Builds a new meter on each call, so that equal seeds start from the same state and can be
  // compared.
  auto noisy = [](uint32_t seed) {
    MeterConfig config;
    config.faults.noise = 16;
    config.noiseSeed = seed;
    MeterModel meter(config);
    return Joined(PlanOf(&meter, kPollRequest));
  };
  const Bytes first = noisy(1);
  ASSERT_EQ(first.size(), 16u + 63u);
  EXPECT_EQ(Slice(first, 16, first.size()), kSamplePollReply);
  EXPECT_EQ(noisy(1), first);
  EXPECT_NE(Slice(noisy(2), 0, 16), Slice(first, 0, 16));
  // Compares the noise with 16 copies of its first byte, so a constant filler would fail.
  EXPECT_NE(Slice(first, 0, 16), Bytes(16, first[0])) << "the noise varies";
}

TEST(MeterModelFaults, BadCrcNeverLeavesAValidCrc) {
  // A phase A voltage whose reply CRC has two equal bytes, which a swap alone would keep valid.
  MeterConfig config;
  bool found = false;
  // raw is wider than 16 bits because a uint16_t could never exceed 0xFFFF, and the loop would not
  // end if no value were found.
  for (uint32_t raw = 0; raw <= 0xFFFF && !found; ++raw) {
    // When the loop stops, config still holds the value that was found, and the meter below is
    // built from it.
    config.registers[0] = static_cast<uint16_t>(raw);
    MeterModel probe(config);
    const Bytes reply = Joined(PlanOf(&probe, kPollRequest));
    found = reply[61] == reply[62];
  }
  ASSERT_TRUE(found);
  // Set only after the search, because the probes need the true CRC to find one with equal bytes.
  config.faults.badCrc = true;
  MeterModel meter(config);
  const Bytes reply = Joined(PlanOf(&meter, kPollRequest));
  ASSERT_EQ(reply.size(), 63u);
  // Swapping two equal bytes changes nothing, so the fault has to alter the CRC in some other way
  // here.
  EXPECT_FALSE(CrcValid(reply));
}

}  // namespace
}  // namespace sim
