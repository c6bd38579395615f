// The simulated meter, without any I/O: its register map (29 measurements, the PT and CT
// ratios), the conversion of engineering values into raw registers, and a Modbus RTU slave
// for function 3 that turns the bytes it receives into reply plans. A plan says what the line
// carries and when; the faults it was asked to play are already in it. The transport plays
// the plans (tools/sim/posix/line_server.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sim {

// kMeasurementCount: registers 0 to 28 hold the measurements.
constexpr int kMeasurementCount = 29;
// kPtRegister, kCtRegister: the voltage and current transformer ratios.
constexpr uint16_t kPtRegister = 89;
constexpr uint16_t kCtRegister = 90;
// kRegisterSpace: registers 0 to 90 can be read; those between 29 and 88 read 0.
constexpr int kRegisterSpace = 91;
// kMaxReadCount: the largest register count of one function-3 request in Modbus.
constexpr int kMaxReadCount = 125;
// kMaxFrameLength: the longest Modbus RTU frame.
constexpr size_t kMaxFrameLength = 256;

// ScaleClass: how a measurement register relates to its engineering value.
enum class ScaleClass : uint8_t {
  kSigned = 0,           // signed 16-bit, value = raw / 10^decimals
  kUnsignedTimesCt = 1,  // unsigned 16-bit, value = raw / 10^decimals * CT
  kSignedTimesCt = 3,    // signed 16-bit, value = raw / 10^decimals * CT
};

// Measurement: one row of the meter's register map.
struct Measurement {
  const char* key;  // the profile key, e.g. "phase_a_voltage"
  uint8_t decimals;
  ScaleClass scale;
};

// kMeasurements: registers 0 to 28 in order.
extern const Measurement kMeasurements[kMeasurementCount];

// FindMeasurement: the register of a profile key, or -1.
int FindMeasurement(std::string_view key);

// Registers: the raw contents of registers 0 to 90.
using Registers = std::array<uint16_t, kRegisterSpace>;

// SampleRegisters: the meter's defaults: the sample reading (220 V, 200 A at CT 40, ...), PT 1,
// CT 40.
Registers SampleRegisters();

// EngineeringToRaw: the raw register that decodes to value for that row with that CT ratio:
// currents and powers are divided by CT, then times 10^decimals, rounded half away from zero
// and clamped to the class's range. A CT of 0 decodes every raw value to 0 and gives raw 0;
// NaN gives 0.
uint16_t EngineeringToRaw(int row, double value, uint16_t ct);

// LoadPoint: a point of a load that changes in time: the total active power, kW, at seconds
// after the meter starts; a step holds the power before it until then and jumps, a ramp goes
// there in a straight line from the point before.
struct LoadPoint {
  double seconds = 0;
  double kw = 0;
  bool ramp = false;
};

// Load: the points in time order; empty: the total active power stays as the registers hold it.
// Before the first point the power is the first's, after the last it stays the last's.
using Load = std::vector<LoadPoint>;

// LoadAt: the load's total active power at seconds after the start.
double LoadAt(const Load& load, double seconds);

// Profile: engineering values and ratios to set; anything unset keeps its default.
struct Profile {
  std::array<std::optional<double>, kMeasurementCount> values;
  std::optional<uint16_t> pt;
  std::optional<uint16_t> ct;
  Load load;  // the total active power in time (step.T and ramp.T keys)
};

// RegistersFromProfile: the defaults with the profile's ratios, then its values converted with
// the resulting CT ratio.
Registers RegistersFromProfile(const Profile& profile);

// ExceptionFault: how the poll reply plays an exception.
enum class ExceptionFault {
  kNone,
  kShort,  // the 5-byte exception reply: address, 0x83, code 04, CRC
  kLong,   // the full-length reply with bit 7 of the function code set and a valid CRC
};

// Faults: what the meter does wrong. Unless named for the ratio reply, a fault applies to the
// poll reply: the reply to every read that touches neither register 89 nor 90.
struct Faults {
  bool silent = false;            // answer nothing at all
  uint32_t answerEvery = 1;       // only every Nth poll request (N, 2N, ...) is answered
  std::optional<size_t> partial;  // send only the first N bytes of the poll reply
  size_t chunkSize = 0;           // 0: one piece; else pieces of this many bytes ...
  uint32_t chunkGapUs = 0;        // ... with this many microseconds between them
  size_t tailAfter = 0;           // 0: no tail; else the first N bytes, then the rest ...
  uint32_t tailGapUs = 0;         // ... this many microseconds later
  uint32_t delayUs = 0;           // extra silence before the poll reply
  // faultPolls: empty, every poll request; else only these poll requests (1-based, counted
  // from the start) get the poll faults and --silent; the others get the plain reply.
  std::vector<uint64_t> faultPolls;
  size_t trailing = 0;        // extra bytes (0x00) after the poll reply
  bool wrongAddress = false;  // the poll reply names another address (CRC valid)
  ExceptionFault exception = ExceptionFault::kNone;
  bool badCrc = false;                    // the poll reply's CRC bytes swapped
  bool ratioWrongAddress = false;         // the ratio reply names another address (CRC valid)
  std::optional<uint8_t> ratioByteCount;  // the ratio reply's byte count says this (CRC valid)
  bool ratioBadCrc = false;               // the ratio reply's CRC bytes swapped
  std::optional<size_t> ratioLength;      // the ratio reply cut or padded (0x00) to this length
  size_t noise = 0;                       // random bytes before the poll reply
  uint32_t ratioDelayMs = 0;              // extra silence before the ratio reply
};

// ReplyStep: bytes to put on the line once delayUs microseconds have passed since the previous
// step ended (the first step: since the line's own turnaround silence).
struct ReplyStep {
  uint32_t delayUs;
  std::vector<uint8_t> bytes;
};

// ReplyPlan: a reply as the line carries it; empty means silence.
using ReplyPlan = std::vector<ReplyStep>;

// Served: one complete frame taken from the line and what the meter does about it.
struct Served {
  std::vector<uint8_t> request;
  bool forThisMeter;  // false: another slave's frame, left unanswered
  ReplyPlan reply;
};

// MeterConfig: one simulated line: the addresses answered and what they hold.
struct MeterConfig {
  std::vector<uint8_t> addresses{1};
  Registers registers = SampleRegisters();
  Load load;  // the total active power's register follows it, by the meter's clock
  Faults faults;
  uint32_t noiseSeed = 1;
};

// MeterModel: the slave. Feed it what the line delivers; it keeps incomplete frames.
class MeterModel {
 public:
  explicit MeterModel(MeterConfig config);

  // Receive: appends bytes; returns every complete frame with a good CRC found since, in order.
  // Bytes that cannot begin such a frame are dropped one at a time (resynchronisation).
  std::vector<Served> Receive(const uint8_t* bytes, size_t count);
  // Answer: the plan for one complete frame with a good CRC addressed to this meter.
  ReplyPlan Answer(const std::vector<uint8_t>& frame);
  // SetClock: the meter's time, seconds since it started: the load's power from now on.
  void SetClock(double seconds);
  // requestsServed: frames with a good CRC addressed to this meter, answered or not.
  uint64_t requestsServed() const { return requestsServed_; }

 private:
  bool IsOwnAddress(uint8_t address) const;
  ReplyPlan AnswerRead(const std::vector<uint8_t>& frame);
  bool FaultsHitThisPoll() const;
  ReplyPlan PlayPollFaults(std::vector<uint8_t> reply);
  ReplyPlan PlayRatioFaults(std::vector<uint8_t> reply) const;
  std::vector<uint8_t> Noise(size_t count);

  MeterConfig config_;
  std::vector<uint8_t> pending_;
  uint64_t requestsServed_ = 0;
  uint64_t pollRequests_ = 0;
  uint32_t noiseState_;
};

// CompleteFrameLength: the length of the complete request with a good CRC that begins at
// bytes[0], or 0 when there is none (yet). Requests of functions 1 to 6 are 8 bytes, 15 and 16
// carry their byte count; for other functions the shortest length with a good CRC is taken.
size_t CompleteFrameLength(const uint8_t* bytes, size_t count);

// AppendCrc: appends the CRC of the frame, low byte first.
void AppendCrc(std::vector<uint8_t>* frame);

}  // namespace sim
