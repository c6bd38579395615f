// The MQTT state of a poll: its fields in order, the values by register key as the tool's
// --json writes them, and null for a value that is not valid.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tools/gateway/publish/mqtt_publisher.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/poll_json.h"

namespace {

gateway::MeterInfo Meter() { return gateway::MeterInfo{"east", "/dev/ttyUSB0", 5, "east-5", {}}; }

// kPollMs: 2024-05-01T14:31:02.117Z, the state's "time" its local text.
constexpr int64_t kPollMs = 1714573862117;

gateway::MeterSnapshot Snapshot(float value, bool valid) {
  gateway::MeterSnapshot snapshot;
  snapshot.report.timeMs = kPollMs;
  snapshot.report.port = "/dev/ttyUSB0";
  snapshot.report.address = 5;
  snapshot.report.rows = {ReportRow{0, "A相电压", 1, value, valid}};
  return snapshot;
}

TEST(MqttStateTest, FieldsInOrder) {
  gateway::MeterSnapshot snapshot = Snapshot(220.0f, false);
  snapshot.report.diagnosis = {Reason::kCrcError, "a reply that failed its CRC check"};
  EXPECT_EQ(
      gateway::StatePayload(Meter(), snapshot),
      "{\"time\":\"" + LocalTimestampMs(kPollMs) +
          "\",\"line\":\"east\",\"address\":5,"
          "\"ok\":false,\"reason\":\"crc_error\",\"detail\":\"a reply that failed its CRC "
          "check\",\"values\":{\"phase_a_voltage\":null},\"valid\":{\"phase_a_voltage\":false}}");
}

// The energy counters follow the values once the line keeps them, a failed poll's too: they
// carry on across it.
TEST(MqttStateTest, TheEnergyCountersCloseTheState) {
  gateway::MeterSnapshot snapshot = Snapshot(220.0f, false);
  snapshot.report.diagnosis = {Reason::kNoReply, "no reply"};
  snapshot.energy = {true, 12.5, -3.25, 60};
  const std::string state = gateway::StatePayload(Meter(), snapshot);
  EXPECT_NE(state.find("\"valid\":{\"phase_a_voltage\":false},\"energy\":{\"active_kwh\":12.5,"
                       "\"reactive_kvarh\":-3.25,\"unmeasured_seconds\":60.0}}"),
            std::string::npos)
      << state;
}

TEST(MqttStateTest, ValuesAsTheReportWritesThem) {
  // clang-format off
  const struct {
    float value;
    const char* text;
  } kCases[] = {
      {220.0f, "220"},
      {0.98f, "0.98"},
      {-0.04f, "-0.04"},
      {-0.0f, "0"},
      {2621.4f, "2621.4"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-07"},
      {NAN, "null"},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    const gateway::MeterSnapshot snapshot = Snapshot(entry.value, true);
    const std::string state = gateway::StatePayload(Meter(), snapshot);
    const std::string expected = std::string("\"values\":{\"phase_a_voltage\":") + entry.text +
                                 "},\"valid\":{\"phase_a_voltage\":true}}";
    EXPECT_NE(state.find(expected), std::string::npos) << entry.text << ": " << state;
    EXPECT_EQ(JsonValue(snapshot.report.rows[0]).dump(), entry.text) << entry.text;
  }
}

}  // namespace
