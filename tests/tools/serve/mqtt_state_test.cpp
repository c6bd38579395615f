// The MQTT state message: each value is the JSON that the text of `kt58 read`'s shortest
// value reads as, integers and doubles alike, and an invalid or non-finite one is null.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/poll/register_glossary.h"
#include "tools/serve/mqtt_publisher.h"

namespace serve {
namespace {

struct ValueCase {
  float value;
  bool valid;
};

// clang-format off
const ValueCase kValueCases[] = {
    {230.1f, true}, {0.0f, true}, {-0.0f, true}, {12.0f, true}, {-5.5f, true},
    {16777216.0f, true}, {-16777216.0f, true}, {1e-7f, true}, {1e-20f, true},
    {3e38f, true}, {-3e38f, true}, {0.999f, true}, {49.98f, true},
    {std::numeric_limits<float>::quiet_NaN(), true},
    {std::numeric_limits<float>::infinity(), true}, {230.1f, false},
};
// clang-format on

// StateValue: the value of the first register in the state message of a poll of one row.
std::string StateValue(const ValueCase& c) {
  MeterSnapshot snapshot;
  snapshot.report.rows.push_back(ReportRow{0, "", 1, c.value, c.valid});
  const MeterInfo meter{"panel1", "/dev/ttyUSB0", 1, "incomer", {}};
  const auto state = nlohmann::json::parse(StatePayload(meter, snapshot));
  return state.at("values").at(GlossForRegister(0)->key).dump();
}

TEST(MqttStateTest, EachValueIsTheJsonOfItsShortestText) {
  for (const ValueCase& c : kValueCases) {
    const std::string expected =
        c.valid ? nlohmann::json::parse(ShortestValue(c.value)).dump() : std::string("null");
    EXPECT_EQ(StateValue(c), expected) << c.value << (c.valid ? "" : " (not valid)");
  }
}

TEST(MqttStateTest, WholeNumbersStayIntegersAndOthersDoubles) {
  EXPECT_EQ(StateValue({12.0f, true}), "12");
  EXPECT_EQ(StateValue({-0.0f, true}), "0");
  EXPECT_EQ(StateValue({230.1f, true}), "230.1");
  EXPECT_EQ(StateValue({std::nanf(""), true}), "null");
}

}  // namespace
}  // namespace serve
