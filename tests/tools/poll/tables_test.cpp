// The tool's own tables against the driver's and the simulator's: every register has the
// driver's name and the simulator's key, and every text GetErrorText can return is explained.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/error_codes.h"
#include "catalogue/register_table.h"
#include "tools/poll/driver_messages.h"
#include "tools/poll/register_glossary.h"
#include "tools/sim/meter_model.h"

namespace {

TEST(RegisterGlossaryTest, RowsMatchTheDriversTableAndTheSimulatorsKeys) {
  // These are ASSERTs because the loop uses one row number for all three tables and would read
  // past the end of a shorter one.
  ASSERT_EQ(kGlossaryRowCount, kRegisterCount);
  ASSERT_EQ(kGlossaryRowCount, sim::kMeasurementCount);
  for (int row = 0; row < kGlossaryRowCount; ++row) {
    SCOPED_TRACE(row);
    EXPECT_STREQ(kRegisterGlossary[row].name, g_RegisterTable[row].registerName);
    EXPECT_STREQ(kRegisterGlossary[row].key, sim::kMeasurements[row].key);
    // The lookup must lead back to the same row, so a key used twice fails here too.
    EXPECT_EQ(FindRegisterKey(kRegisterGlossary[row].key), row);
  }
}

TEST(RegisterGlossaryTest, LookupsOutsideTheTable) {
  EXPECT_EQ(GlossForRegister(-1), nullptr);
  // 29 is the first index past the last register.
  EXPECT_EQ(GlossForRegister(29), nullptr);
  EXPECT_EQ(FindRegisterKey("phase_d_voltage"), -1);
  EXPECT_EQ(FindRegisterKey(""), -1);
}

// Goes from code to text to entry, since the entry is looked up by the driver's text alone.
TEST(DriverMessagesTest, EveryTextOfTheDriverIsExplainedUnderItsCode) {
  // One step beyond 0 to 20 on each side, so the text for an unlisted code is covered as well.
  for (int32_t code = -1; code <= 21; ++code) {
    SCOPED_TRACE(code);
    const DriverMessage* message = FindDriverMessage(ErrorText(code));
    ASSERT_NE(message, nullptr);
    const std::string codes = message->codes;
    // Codes 18, 19 and 20 share one entry, codes 0 to 17 have their own, and the rest fall under
    // "other".
    const std::string expected = code < 0 || code > 20 ? "other"
                                 : code >= 18          ? "18-20"
                                                       : std::to_string(code);
    EXPECT_EQ(codes, expected);
    EXPECT_STRNE(message->gloss, "");
    EXPECT_STRNE(message->check, "");
  }
}

TEST(DriverMessagesTest, TheOpenPortTextIsCodeFive) { EXPECT_STREQ(kOpenPortText, ErrorText(5)); }

TEST(DriverMessagesTest, AnUnknownTextHasNoEntry) {
  EXPECT_EQ(FindDriverMessage("no such message"), nullptr);
  EXPECT_EQ(FindDriverMessage(""), nullptr);
}

}  // namespace
