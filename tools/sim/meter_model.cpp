// The simulated meter: register map, value conversion, request framing and reply plans.
#include "tools/sim/meter_model.h"

#include <algorithm>
#include <cmath>

#include "protocol/crc16.h"
#include "protocol/frames.h"

namespace sim {

const Measurement kMeasurements[kMeasurementCount] = {
    {"phase_a_voltage", 1, ScaleClass::kSigned},
    {"phase_b_voltage", 1, ScaleClass::kSigned},
    {"phase_c_voltage", 1, ScaleClass::kSigned},
    {"phase_a_current", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_b_current", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_c_current", 3, ScaleClass::kUnsignedTimesCt},
    {"zero_phase_current", 3, ScaleClass::kUnsignedTimesCt},
    {"total_active_power", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_a_active_power", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_b_active_power", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_c_active_power", 3, ScaleClass::kUnsignedTimesCt},
    {"total_reactive_power", 3, ScaleClass::kSignedTimesCt},
    {"phase_a_reactive_power", 3, ScaleClass::kSignedTimesCt},
    {"phase_b_reactive_power", 3, ScaleClass::kSignedTimesCt},
    {"phase_c_reactive_power", 3, ScaleClass::kSignedTimesCt},
    {"total_apparent_power", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_a_apparent_power", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_b_apparent_power", 3, ScaleClass::kUnsignedTimesCt},
    {"phase_c_apparent_power", 3, ScaleClass::kUnsignedTimesCt},
    {"total_power_factor", 2, ScaleClass::kSigned},
    {"phase_a_power_factor", 2, ScaleClass::kSigned},
    {"phase_b_power_factor", 2, ScaleClass::kSigned},
    {"phase_c_power_factor", 2, ScaleClass::kSigned},
    {"line_voltage_a", 1, ScaleClass::kSigned},
    {"line_voltage_b", 1, ScaleClass::kSigned},
    {"line_voltage_c", 1, ScaleClass::kSigned},
    {"phase_a_frequency", 2, ScaleClass::kSigned},
    {"phase_b_frequency", 2, ScaleClass::kSigned},
    {"phase_c_frequency", 2, ScaleClass::kSigned},
};

namespace {

// kSampleMeasurements: the default reading, raw: 220.0/221.0/219.0 V, 200 A per phase at CT 40,
// 132 kW, -40 kvar, 140 kVA, power factor 0.98, 381/382/380 V, 50 Hz.
constexpr uint16_t kSampleMeasurements[kMeasurementCount] = {
    0x0898, 0x08A2, 0x088E, 0x1388, 0x1388, 0x1388, 0x0000, 0x0CE4, 0x044C, 0x044C,
    0x044C, 0xFC18, 0x0000, 0x0000, 0x0000, 0x0DAC, 0x04B0, 0x04B0, 0x044C, 0x0062,
    0x0062, 0x0062, 0x0062, 0x0EE2, 0x0EEC, 0x0ED8, 0x1388, 0x1388, 0x1388};
constexpr uint16_t kSamplePt = 1;
constexpr uint16_t kSampleCt = 40;

constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalDataAddress = 0x02;
constexpr uint8_t kIllegalDataValue = 0x03;
constexpr uint8_t kDeviceFailure = 0x04;  // the code of the simulated exception reply
constexpr size_t kCrcLength = 2;
constexpr size_t kShortestFrame = 4;  // address, function, CRC

// RequestShape: the request length of a function whose requests have a known shape.
struct RequestShape {
  uint8_t function;
  uint8_t fixedLength;  // the length without variable data
  uint8_t countOffset;  // 0, or where the byte count of the variable data sits
};

constexpr RequestShape kRequestShapes[] = {
    {1, 8, 0}, {2, 8, 0},  {3, 8, 0},  {4, 8, 0},  {5, 8, 0},  {6, 8, 0},
    {7, 4, 0}, {11, 4, 0}, {12, 4, 0}, {15, 9, 6}, {16, 9, 6}, {17, 4, 0},
};

bool CrcMatches(const uint8_t* bytes, size_t length) {
  const uint16_t crc = Crc16(bytes, static_cast<int32_t>(length - kCrcLength));
  return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

const RequestShape* FindShape(uint8_t function) {
  for (const RequestShape& shape : kRequestShapes) {
    if (shape.function == function) return &shape;
  }
  return nullptr;
}

uint16_t Word(const std::vector<uint8_t>& frame, size_t offset) {
  return static_cast<uint16_t>(frame[offset] << 8 | frame[offset + 1]);
}

std::vector<uint8_t> ExceptionReply(uint8_t address, uint8_t function, uint8_t code) {
  std::vector<uint8_t> reply{address, static_cast<uint8_t>(function | kExceptionFlag), code};
  AppendCrc(&reply);
  return reply;
}

constexpr uint32_t kUsPerMs = 1000;

// Split: the reply in pieces of chunkSize bytes, gapUs apart; one piece when chunkSize is 0.
ReplyPlan Split(const std::vector<uint8_t>& reply, size_t chunkSize, uint32_t gapUs,
                uint32_t firstDelayUs) {
  if (reply.empty()) return {};
  if (chunkSize == 0) return {{firstDelayUs, reply}};
  ReplyPlan plan;
  for (size_t at = 0; at < reply.size(); at += chunkSize) {
    const size_t end = std::min(reply.size(), at + chunkSize);
    plan.push_back(
        {plan.empty() ? firstDelayUs : gapUs, {reply.begin() + at, reply.begin() + end}});
  }
  return plan;
}

// SplitTail: the first tailAfter bytes, then the rest tailGapUs later.
ReplyPlan SplitTail(const std::vector<uint8_t>& reply, size_t tailAfter, uint32_t tailGapUs,
                    uint32_t firstDelayUs) {
  if (reply.size() <= tailAfter) return Split(reply, 0, 0, firstDelayUs);
  return {{firstDelayUs, {reply.begin(), reply.begin() + tailAfter}},
          {tailGapUs, {reply.begin() + tailAfter, reply.end()}}};
}

// OtherAddress: an address that is not this one (the next, 255 wrapping to 1).
uint8_t OtherAddress(uint8_t address) {
  return address == 255 ? 1 : static_cast<uint8_t>(address + 1);
}

// SpoilCrc: swaps the frame's CRC bytes; equal bytes would swap into a valid CRC, so then the
// low byte is corrupted instead.
void SpoilCrc(std::vector<uint8_t>* frame) {
  std::vector<uint8_t>& f = *frame;
  std::swap(f[f.size() - 2], f[f.size() - 1]);
  if (f[f.size() - 2] == f[f.size() - 1]) f[f.size() - 2] ^= 0xFF;
}

}  // namespace

int FindMeasurement(std::string_view key) {
  for (int row = 0; row < kMeasurementCount; ++row) {
    if (key == kMeasurements[row].key) return row;
  }
  return -1;
}

Registers SampleRegisters() {
  Registers registers{};
  std::copy(std::begin(kSampleMeasurements), std::end(kSampleMeasurements), registers.begin());
  registers[kPtRegister] = kSamplePt;
  registers[kCtRegister] = kSampleCt;
  return registers;
}

uint16_t EngineeringToRaw(int row, double value, uint16_t ct) {
  const Measurement& measurement = kMeasurements[row];
  double scaled = value * std::pow(10.0, measurement.decimals);
  if (measurement.scale != ScaleClass::kSigned) {
    if (ct == 0) return 0;
    scaled /= ct;
  }
  if (std::isnan(scaled)) return 0;
  const bool isUnsigned = measurement.scale == ScaleClass::kUnsignedTimesCt;
  const double low = isUnsigned ? 0.0 : -32768.0;
  const double high = isUnsigned ? 65535.0 : 32767.0;
  const double raw = std::clamp(std::round(scaled), low, high);
  return static_cast<uint16_t>(static_cast<int32_t>(raw));
}

Registers RegistersFromProfile(const Profile& profile) {
  Registers registers = SampleRegisters();
  if (profile.pt) registers[kPtRegister] = *profile.pt;
  if (profile.ct) registers[kCtRegister] = *profile.ct;
  for (int row = 0; row < kMeasurementCount; ++row) {
    const std::optional<double>& value = profile.values[row];
    if (value) registers[row] = EngineeringToRaw(row, *value, registers[kCtRegister]);
  }
  return registers;
}

double LoadAt(const Load& load, double seconds) {
  if (load.empty()) return 0;
  if (seconds <= load.front().seconds) return load.front().kw;
  for (size_t i = 1; i < load.size(); ++i) {
    const LoadPoint& from = load[i - 1];
    const LoadPoint& to = load[i];
    if (seconds >= to.seconds) continue;
    if (!to.ramp || to.seconds <= from.seconds) return from.kw;
    return from.kw + (to.kw - from.kw) * (seconds - from.seconds) / (to.seconds - from.seconds);
  }
  return load.back().kw;
}

void MeterModel::SetClock(double seconds) {
  if (config_.load.empty()) return;
  const int row = FindMeasurement("total_active_power");
  config_.registers[row] =
      EngineeringToRaw(row, LoadAt(config_.load, seconds), config_.registers[kCtRegister]);
}

void AppendCrc(std::vector<uint8_t>* frame) {
  const uint16_t crc = Crc16(frame->data(), static_cast<int32_t>(frame->size()));
  frame->push_back(static_cast<uint8_t>(crc & 0xFF));
  frame->push_back(static_cast<uint8_t>(crc >> 8));
}

size_t CompleteFrameLength(const uint8_t* bytes, size_t count) {
  if (count < kShortestFrame) return 0;
  if (const RequestShape* shape = FindShape(bytes[1])) {
    if (shape->countOffset != 0 && count <= shape->countOffset) return 0;
    const size_t length = shape->fixedLength + (shape->countOffset ? bytes[shape->countOffset] : 0);
    return count >= length && CrcMatches(bytes, length) ? length : 0;
  }
  for (size_t length = kShortestFrame; length <= std::min(count, kMaxFrameLength); ++length) {
    if (CrcMatches(bytes, length)) return length;
  }
  return 0;
}

MeterModel::MeterModel(MeterConfig config)
    : config_(std::move(config)), noiseState_(config_.noiseSeed ? config_.noiseSeed : 1) {}

std::vector<Served> MeterModel::Receive(const uint8_t* bytes, size_t count) {
  pending_.insert(pending_.end(), bytes, bytes + count);
  std::vector<Served> served;
  size_t start = 0;
  while (start < pending_.size()) {
    const size_t length = CompleteFrameLength(pending_.data() + start, pending_.size() - start);
    if (length == 0) {
      ++start;
      continue;
    }
    Served one{{pending_.begin() + start, pending_.begin() + start + length},
               IsOwnAddress(pending_[start]),
               {}};
    if (one.forThisMeter) one.reply = Answer(one.request);
    served.push_back(std::move(one));
    pending_.erase(pending_.begin(), pending_.begin() + start + length);
    start = 0;
  }
  // Nothing complete: keep at most one frame's worth, the bytes that may still begin one.
  if (pending_.size() > kMaxFrameLength)
    pending_.erase(pending_.begin(), pending_.end() - kMaxFrameLength);
  return served;
}

ReplyPlan MeterModel::Answer(const std::vector<uint8_t>& frame) {
  ++requestsServed_;
  if (config_.faults.silent && config_.faults.faultPolls.empty()) return {};
  if (frame[1] != kReadHoldingRegisters)
    return {{0, ExceptionReply(frame[0], frame[1], kIllegalFunction)}};
  return AnswerRead(frame);
}

bool MeterModel::IsOwnAddress(uint8_t address) const {
  return std::find(config_.addresses.begin(), config_.addresses.end(), address) !=
         config_.addresses.end();
}

// AnswerRead: function 3: the registers asked for, or exception 03 for a count outside 1 to 125
// and 02 for a range beyond register 90.
ReplyPlan MeterModel::AnswerRead(const std::vector<uint8_t>& frame) {
  const uint16_t first = Word(frame, 2);
  const uint16_t count = Word(frame, 4);
  if (count < 1 || count > kMaxReadCount)
    return {{0, ExceptionReply(frame[0], frame[1], kIllegalDataValue)}};
  if (first + count > kRegisterSpace)
    return {{0, ExceptionReply(frame[0], frame[1], kIllegalDataAddress)}};
  std::vector<uint8_t> reply{frame[0], frame[1], static_cast<uint8_t>(count * 2)};
  for (uint16_t r = first; r < first + count; ++r) {
    reply.push_back(static_cast<uint8_t>(config_.registers[r] >> 8));
    reply.push_back(static_cast<uint8_t>(config_.registers[r] & 0xFF));
  }
  const bool readsRatios = first <= kCtRegister && first + count > kPtRegister;
  return readsRatios ? PlayRatioFaults(std::move(reply)) : PlayPollFaults(std::move(reply));
}

// FaultsHitThisPoll: whether the poll faults play on the poll request just counted.
bool MeterModel::FaultsHitThisPoll() const {
  const std::vector<uint64_t>& polls = config_.faults.faultPolls;
  return polls.empty() || std::find(polls.begin(), polls.end(), pollRequests_) != polls.end();
}

// PlayPollFaults: the poll reply (without CRC) with the poll faults, in this order: which
// requests are answered; which get the faults; address and exception flag; CRC and its swap;
// cut; trailing bytes; noise in front; the delay and the pieces.
ReplyPlan MeterModel::PlayPollFaults(std::vector<uint8_t> reply) {
  const Faults& faults = config_.faults;
  ++pollRequests_;
  if (faults.answerEvery > 1 && pollRequests_ % faults.answerEvery != 0) return {};
  if (!FaultsHitThisPoll()) {
    AppendCrc(&reply);
    return Split(reply, 0, 0, 0);
  }
  if (faults.silent) return {};
  if (faults.wrongAddress) reply[0] = OtherAddress(reply[0]);
  if (faults.exception == ExceptionFault::kShort) reply = {reply[0], reply[1], kDeviceFailure};
  if (faults.exception != ExceptionFault::kNone) reply[1] |= kExceptionFlag;
  AppendCrc(&reply);
  if (faults.badCrc) SpoilCrc(&reply);
  if (faults.partial && *faults.partial < reply.size()) reply.resize(*faults.partial);
  reply.insert(reply.end(), faults.trailing, 0x00);
  const std::vector<uint8_t> noise = Noise(faults.noise);
  reply.insert(reply.begin(), noise.begin(), noise.end());
  if (faults.tailAfter > 0)
    return SplitTail(reply, faults.tailAfter, faults.tailGapUs, faults.delayUs);
  return Split(reply, faults.chunkSize, faults.chunkGapUs, faults.delayUs);
}

// PlayRatioFaults: the ratio reply (without CRC) with the ratio faults, in this order: address
// and byte count; CRC and its swap; cut or padding; the delay.
ReplyPlan MeterModel::PlayRatioFaults(std::vector<uint8_t> reply) const {
  const Faults& faults = config_.faults;
  if (faults.ratioWrongAddress) reply[0] = OtherAddress(reply[0]);
  if (faults.ratioByteCount) reply[2] = *faults.ratioByteCount;
  AppendCrc(&reply);
  if (faults.ratioBadCrc) SpoilCrc(&reply);
  if (faults.ratioLength) reply.resize(*faults.ratioLength, 0x00);
  return Split(reply, 0, 0, faults.ratioDelayMs * kUsPerMs);
}

// Noise: pseudo-random bytes (xorshift32), the same sequence for the same seed.
std::vector<uint8_t> MeterModel::Noise(size_t count) {
  std::vector<uint8_t> noise(count);
  for (uint8_t& byte : noise) {
    noiseState_ ^= noiseState_ << 13;
    noiseState_ ^= noiseState_ >> 17;
    noiseState_ ^= noiseState_ << 5;
    byte = static_cast<uint8_t>(noiseState_ >> 24);
  }
  return noise;
}

}  // namespace sim
