// The printed forms of a poll: number texts, JSON strings, CSV cells and the table's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/poll/log_tap.h"
#include "tools/poll/poll_json.h"
#include "tools/poll/poll_report.h"

namespace {

// kSampleMs: 2024-05-01T14:31:02.117Z; kSampleTime: its local text, as every edge prints it.
constexpr int64_t kSampleMs = 1714573862117;
// The zone is that of the machine that runs the tests, so the expected texts below are built from
// this value and hold in any zone.
const std::string kSampleTime = LocalTimestampMs(kSampleMs);

// One valid row and one invalid row under a failed diagnosis, so that a single report shows how
// each printed form treats both. Tests that need something else change their own copy.
PollReport SampleReport() {
  PollReport report;
  report.timeMs = kSampleMs;
  report.port = "COM3";
  report.address = 5;
  report.diagnosis = {Reason::kCrcError, "a reply that failed its CRC check"};
  // In order: register index, the driver's name, decimals, value, valid. The index picks the
  // column key (0 gives phase_a_voltage, 19 gives total_power_factor). The decimals count only in
  // the table, which prints 220.0 where CSV and JSON print 220.
  report.rows = {ReportRow{0, "A相电压", 1, 220.0f, true},
                 ReportRow{19, "总功率因素", 2, 0.98f, false}};
  return report;
}

// The text has to be shortest for a float, not for a double: 0.98f widened to double is about
// 0.98000002, yet "0.98" already reads back as the same float. Whole numbers get no point,
// negative zero keeps its sign, and NAN becomes the JSON word null.
TEST(PollReportTest, ShortestValues) {
  // clang-format off
  const struct {
    float value;
    const char* text;
  } kCases[] = {
      {220.0f, "220"},
      {0.98f, "0.98"},
      {-40.0f, "-40"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {50.0f, "50"},
      {-0.04f, "-0.04"},
      {2621.4f, "2621.4"},
      {381.5f, "381.5"},
      {NAN, "null"},
  };
  // clang-format on
  for (const auto& entry : kCases) EXPECT_EQ(ShortestValue(entry.value), entry.text) << entry.text;
}

// Every float of a sweep across the whole range, both signs: the shortest value reads back as
// the same float, in printf's digits at its decimals, and one decimal fewer would not.
TEST(PollReportTest, ShortestValuesAreTheFewestDecimalsThatReadBack) {
  // The loop steps through bit patterns, not values, so each exponent gets about 78 samples, from
  // subnormals up to the largest floats. 0x7f800000 is the pattern of infinity, and stopping below
  // it keeps every sample finite.
  for (uint64_t bits = 0; bits < 0x7f800000u; bits += 0x7f800000u / 20011) {
    for (const uint32_t sign : {0u, 0x80000000u}) {
      float value = 0;
      const uint32_t pattern = static_cast<uint32_t>(bits) | sign;
      std::memcpy(&value, &pattern, sizeof value);
      const std::string text = ShortestValue(value);
      ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
      const size_t point = text.find('.');
      // For "2621.4" this is 6 - 4 - 1 = 1. The count means nothing for a text with an exponent,
      // which is why the next condition looks for an 'e' first.
      const int decimals = point == std::string::npos ? 0 : int(text.size() - point - 1);
      // Large enough for the longest fixed form: a sign, 39 digits for the largest floats, a
      // point, 9 decimals and the terminator.
      char printed[64];
      // Both conditions are needed, because %g turns to an exponent only below 0.0001: a value
      // such as 0.000123456789 has 12 decimals and no 'e'.
      if (text.find('e') != std::string::npos || decimals > 9) {
        // none of 0 to 9 decimals reads back: printf's 9 significant digits
        std::snprintf(printed, sizeof printed, "%.9g", double(value));
        EXPECT_EQ(text, printed);
        // Shows that the fallback was due: at 9 decimals the value is lost, as 1e-20 would print
        // as 0.000000000 and read back as zero.
        std::snprintf(printed, sizeof printed, "%.9f", double(value));
        EXPECT_NE(std::strtof(printed, nullptr), value) << text;
        continue;
      }
      std::snprintf(printed, sizeof printed, "%.*f", decimals, double(value));
      EXPECT_EQ(text, printed);
      if (decimals == 0) continue;
      // With one decimal fewer, 2621.4 would print as 2621, which is another float. Zero decimals
      // cannot be shortened, hence the skip above.
      std::snprintf(printed, sizeof printed, "%.*f", decimals - 1, double(value));
      EXPECT_NE(std::strtof(printed, nullptr), value) << text;
    }
  }
}

// Unlike ShortestValue, the number of decimals is given and trailing zeros stay, so 200 at 3
// decimals is "200.000".
TEST(PollReportTest, FixedValuesUseTheRegistersDecimals) {
  EXPECT_EQ(FixedValue(220.0f, 1), "220.0");
  EXPECT_EQ(FixedValue(0.98f, 2), "0.98");
  EXPECT_EQ(FixedValue(200.0f, 3), "200.000");
  EXPECT_EQ(FixedValue(-40.0f, 3), "-40.000");
}

// The port is free text, so it carries a quote, a backslash, a newline and a tab into the JSON.
// Each must come out as its two-character escape; a raw newline would also break the one-line
// form.
TEST(PollReportTest, JsonStringsAreEscaped) {
  PollReport report = SampleReport();
  report.port = "a\"b\\c\n\t";
  EXPECT_NE(JsonText(report, false).find("\"port\":\"a\\\"b\\\\c\\n\\t\""), std::string::npos);
}

// The header takes the glossary keys, not the names in the rows. The invalid 0.98 leaves an empty
// cell after the last comma, so it cannot be taken for a reading and the columns still line up.
TEST(PollReportTest, CsvRowsCarryTheReasonAndLeaveInvalidValuesEmpty) {
  const PollReport report = SampleReport();
  EXPECT_EQ(CsvHeader(report), "timestamp,reason,phase_a_voltage,total_power_factor\n");
  EXPECT_EQ(CsvRow(report), kSampleTime + ",crc_error,220,\n");
}

// The second argument puts the address after the timestamp, in header and row alike; both calls
// need the same flag or the columns shift.
TEST(PollReportTest, RowsOfSeveralMetersCarryTheAddress) {
  const PollReport report = SampleReport();
  EXPECT_EQ(CsvHeader(report, true),
            "timestamp,address,reason,phase_a_voltage,total_power_factor\n");
  EXPECT_EQ(CsvRow(report, true), kSampleTime + ",5,crc_error,220,\n");
  PollReport other = SampleReport();
  other.address = 7;
  const nlohmann::json array = nlohmann::json::parse(JsonArrayText({report, other}));
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0]["address"], 5);
  EXPECT_EQ(array[1]["address"], 7);
  EXPECT_EQ(array[1]["reason"], "crc_error");
  EXPECT_EQ(array[0]["registers"][0]["value"], 220);
}

TEST(PollReportTest, CsvCellsAreQuotedAsRfc4180Wants) {
  // clang-format off
  const struct {
    // Here time is the raw text given to CsvCell, and cell is what must come back.
    const char* time;
    const char* cell;
  } kCases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
  };
  // clang-format on
  for (const auto& entry : kCases) EXPECT_EQ(CsvCell(entry.time), entry.cell) << entry.time;
}

TEST(PollReportTest, JsonOnOneLineWithNullForInvalidValues) {
  const std::string json = JsonText(SampleReport(), false);
  // find gives the first newline, so its being the last character means there is no other.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  EXPECT_NE(json.find("\"address\":5,\"ok\":false,\"reason\":\"crc_error\",\"detail\":\"a reply "
                      "that failed its CRC check\""),
            std::string::npos);
  EXPECT_NE(
      json.find(
          "\"key\":\"phase_a_voltage\",\"gloss\":\"phase A voltage\",\"unit\":\"V\",\"value\":220,"
          "\"valid\":true"),
      std::string::npos);
  EXPECT_NE(json.find("\"value\":null,\"valid\":false"), std::string::npos);
  EXPECT_NE(json.find("\"time\":\"" + kSampleTime + "\""), std::string::npos);
}

TEST(PollReportTest, TableLinesShowTheValueOrNotValid) {
  const std::string table = TableText(SampleReport(), false);
  // rfind with position 0 can match only at the start, so this tests the first line of the table.
  EXPECT_EQ(table.rfind("meter 5 on COM3\n", 0), 0u);
  EXPECT_NE(table.find("phase A voltage                    220.0  V\n"), std::string::npos);
  EXPECT_NE(table.find("total power factor             not valid\n"), std::string::npos);
  EXPECT_EQ(table.find("2024-05-01"), std::string::npos);
  EXPECT_NE(TableText(SampleReport(), true).find("meter 5 on COM3  " + kSampleTime + "\n"),
            std::string::npos);
}

TEST(PollReportTest, AReportsMillisecondsPrintAsTheStampOfThatMoment) {
  using std::chrono::system_clock;
  // The second and third values are the first and last millisecond of one second, where a rounding
  // slip would change the seconds. The last value lies in January, when a zone with summer time
  // has its other offset.
  const int64_t kMoments[] = {kSampleMs, 1714573862000, 1714573862999, 1798886462000};
  for (const int64_t ms : kMoments) {
    // The microseconds must be cut off, not rounded: 117 ms and 999 us is still 117, not 118.
    for (const int micros : {0, 1, 999}) {  // a clock's reading inside that millisecond
      const system_clock::time_point moment = system_clock::time_point(
          std::chrono::milliseconds(ms) + std::chrono::microseconds(micros));
      EXPECT_EQ(UnixMillis(moment), ms) << ms << " + " << micros << " us";
      EXPECT_EQ(LocalTimestampMs(ms), LocalTimestampAt(moment)) << ms << " + " << micros << " us";
    }
  }
}

#ifndef _WIN32
TEST(PollReportTest, TheStampIsLocalWithItsOffset) {
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library take up the new TZ. The two moments lie in summer and winter, so 14:31:03Z
  // prints as 16:31:03+02:00 and 12:34:56Z as 13:34:56+01:00.
  tzset();
  EXPECT_EQ(LocalTimestampMs(1714573863117), "2024-05-01T16:31:03.117+02:00");
  EXPECT_EQ(LocalTimestampMs(1704112496000), "2024-01-01T13:34:56.000+01:00");
  // Ends the Berlin setting, so that later tests in this process do not run with it.
  unsetenv("TZ");
  tzset();
}
#endif

}  // namespace
