// Value decoding: the scale classes, the CT ratio of the block's meter, the tags that are
// passed over, and double-precision results whatever x87 precision the caller left.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "protocol/decode.h"
#include "protocol/frames.h"
#include "protocol/x87_precision.h"
#include "tests/protocol/meter_fixture.h"

namespace protocol_test {
namespace {

// Documented: the raw register divided by 10 to the decimals, then times the CT ratio, in double
// precision (on the x87 unit too).
float Scaled(double raw, int decimals, double ct) {
  // The return expression is evaluated while this object is alive, so the power, the division and
  // the product all run in double precision before the cast rounds once to float.
  const X87DoublePrecision doublePrecision;
  // The division is grouped first and the product second, e.g. 5000 / 10^3 * 40 = 5 * 40 = 200.
  // Regrouping it would change the last bit for some inputs, which DivisionComesBeforeTheCtRatio
  // relies on.
  return static_cast<float>(raw / std::pow(10.0, decimals) * ct);
}
float Unscaled(double raw, int decimals) { return Scaled(raw, decimals, 1.0); }

class DecodeTest : public ::testing::Test {
 protected:
  DecodeTest() { Load(kSampleReply); }
  void Load(const Bytes& reply) {
    // Clearing the whole buffer keeps bytes of an earlier Load out of a shorter reply. The copy
    // has no bounds check, so a reply must fit in kFrameBufferSize.
    std::memset(frame, 0, sizeof frame);
    std::memcpy(frame, reply.data(), reply.size());
  }
  // SetRegister: register k of the reply, high byte first.
  void SetRegister(int k, uint8_t high, uint8_t low) {
    // Three header bytes precede the registers, two bytes each, so register 3 sits at bytes 9 and
    // 10. The CRC at the end of the frame is not recomputed.
    frame[3 + 2 * k] = high;
    frame[4 + 2 * k] = low;
  }
  // PollBlockFor sets address 1, which is then replaced by deviceAddress. The address picks the
  // ratio entry, so a test fills m_CtRatio at the same index before it decodes a current or a
  // power.
  void Decode(TagList& tags, int32_t deviceAddress = 1) {
    PollBlock block = PollBlockFor(tags);
    block.deviceAddress = deviceAddress;
    DecodeTags(state, block, frame);
  }
  DriverState state;
  uint8_t frame[kFrameBufferSize];
};

// The two forms guard different things: computed is compared bit for bit, while plain, a number
// worked out by hand, is compared within a few units in the last place. An error shared by Scaled
// and the decoder would still miss the plain number.
struct SampleRow {
  int32_t row;
  float plain;     // the value as a number
  float computed;  // the same value computed the documented way
};

// Row 11 shows the signed path: its register FC 18 is -1000, and -1000 / 1000 * 40 = -40. Row 19
// holds 00 62, which is 98, and gives 0.98 without the CT ratio.
TEST_F(DecodeTest, SampleReplyWithCt40) {
  state.m_PtRatio[1] = 1;
  state.m_CtRatio[1] = 40;
  const SampleRow rows[] = {
      {0, 220.0f, Unscaled(2200, 1)},     {3, 200.0f, Scaled(5000, 3, 40)},
      {6, 0.0f, Scaled(0, 3, 40)},        {7, 132.0f, Scaled(3300, 3, 40)},
      {11, -40.0f, Scaled(-1000, 3, 40)}, {15, 140.0f, Scaled(3500, 3, 40)},
      {19, 0.98f, Unscaled(98, 2)},       {23, 381.0f, Unscaled(3810, 1)},
      {26, 50.0f, Unscaled(5000, 2)},
  };
  TagList tags;
  for (const SampleRow& r : rows) tags.Add(r.row);
  Decode(tags);
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(tags.items[i].value, rows[i].computed) << "row " << rows[i].row;
    EXPECT_FLOAT_EQ(tags.items[i].value, rows[i].plain) << "row " << rows[i].row;
    // Decoding writes the value and leaves the status as the tag list set it.
    EXPECT_EQ(tags.items[i].status, kUntouchedStatus) << "row " << rows[i].row;
  }
}

TEST_F(DecodeTest, EveryRowOfTheSampleReply) {
  state.m_CtRatio[1] = 40;
  // Raw registers of the sample reply and each row's decimals and CT scaling.
  const int32_t raw[29] = {2200, 2210,  2190, 5000, 5000, 5000, 0,    3300, 1100, 1100,
                           1100, -1000, 0,    0,    0,    3500, 1200, 1200, 1100, 98,
                           98,   98,    98,   3810, 3820, 3800, 5000, 5000, 5000};
  // Entry i of this array and of raw belongs to row i, so a change to the register table has to be
  // made in both.
  const int decimals[29] = {1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                            3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 2, 2, 2};
  TagList tags;
  for (int32_t row = 0; row < 29; ++row) tags.Add(row);
  Decode(tags);
  for (int32_t row = 0; row < 29; ++row) {
    // Rows 3 to 18 are multiplied by the CT ratio; rows 0 to 2 and 19 to 28 are divided by their
    // power of ten alone.
    const bool timesCt = row >= 3 && row <= 18;
    const float expected =
        timesCt ? Scaled(raw[row], decimals[row], 40) : Unscaled(raw[row], decimals[row]);
    EXPECT_EQ(tags.items[row].value, expected) << "row " << row;
  }
}

struct ClassCase {
  const char* label;
  int32_t row;
  uint8_t high, low;
  float expected;
};

// The same bytes give different numbers by class: FF FF in row 3 is 65535, hence 2621.4, but in
// row 11 it is -1, hence -0.04. FF 9C in row 19 is -100, which two decimals turn into -1.
TEST_F(DecodeTest, RegistersReadAsTheirClassSays) {
  state.m_CtRatio[1] = 40;
  const ClassCase cases[] = {
      {"class 1 FF FF is unsigned", 3, 0xFF, 0xFF, Scaled(65535, 3, 40)},
      {"class 3 FF FF is signed", 11, 0xFF, 0xFF, Scaled(-1, 3, 40)},
      {"class 0 FF FF is signed", 0, 0xFF, 0xFF, Unscaled(-1, 1)},
      {"power factor FF 9C", 19, 0xFF, 0x9C, -1.0f},
      {"class 3 most negative", 12, 0x80, 0x00, Scaled(-32768, 3, 40)},
      {"class 1 above 32767", 8, 0x80, 0x00, Scaled(32768, 3, 40)},
  };
  for (const ClassCase& c : cases) {
    // Reloading the sample undoes the register changed by the previous case, so each case differs
    // from the sample in one register only.
    Load(kSampleReply);
    SetRegister(c.row, c.high, c.low);
    TagList tags({c.row});
    Decode(tags);
    EXPECT_EQ(tags.items[0].value, c.expected) << c.label;
  }
  // These three lines check the helper itself against written numbers, since the cases above
  // mostly take their expected values from it.
  EXPECT_FLOAT_EQ(Scaled(65535, 3, 40), 2621.4f);
  EXPECT_FLOAT_EQ(Scaled(-1, 3, 40), -0.04f);
  EXPECT_FLOAT_EQ(Unscaled(-1, 1), -0.1f);
}

TEST_F(DecodeTest, DivisionComesBeforeTheCtRatio) {
  // 64725 / 1000 * 51395 lies just below a tie of single precision; 64725 * 51395 / 1000 on it.
  state.m_CtRatio[1] = 51395;
  // FC D5 is 252 * 256 + 213 = 64725 when read unsigned, as row 3 is.
  SetRegister(3, 0xFC, 0xD5);
  TagList tags({3});
  Decode(tags);
  EXPECT_EQ(tags.items[0].value, Scaled(64725, 3, 51395));
  // Floats of this size are 0.25 apart, and the exact product 3326541.375 lies midway between .25
  // and .5. Dividing first lands just below the midpoint and rounds to .25; multiplying first hits
  // it, and the tie goes to the even neighbour, .5.
  EXPECT_EQ(tags.items[0].value, 3326541.25f);
  // This confirms that the chosen numbers really tell the two orders apart; without it the test
  // could pass for either.
  EXPECT_NE(tags.items[0].value, static_cast<float>(64725.0 * 51395 / 1000.0));
}

// ControlCase: the precision and rounding fields of the caller's x87 control word.
struct ControlCase {
  const char* label;
  uint16_t precision;
  uint16_t rounding;
};

TEST_F(DecodeTest, DoubleNearestResultsWhateverControlWordTheCallerLeftAndItsWordBack) {
  if (!HasX87()) GTEST_SKIP() << "no x87 unit";
  const ControlCase cases[] = {
      {"64-bit, to nearest", kX87PrecisionExtended, kX87RoundToNearest},
      {"53-bit, to nearest", kX87PrecisionDouble, kX87RoundToNearest},
      {"24-bit, to nearest", kX87PrecisionSingle, kX87RoundToNearest},
      {"64-bit, toward zero", kX87PrecisionExtended, kX87RoundTowardZero},
      {"24-bit, toward zero", kX87PrecisionSingle, kX87RoundTowardZero},
      {"64-bit, down", kX87PrecisionExtended, kX87RoundDown},
      {"24-bit, down", kX87PrecisionSingle, kX87RoundDown},
      {"53-bit, up", kX87PrecisionDouble, kX87RoundUp},
  };
  state.m_CtRatio[1] = 51395;
  SetRegister(3, 0xFC, 0xD5);
  // Row 3 lies near a tie of single precision; 0.98 and 0.1 are inexact in binary, and row 11
  // is negative, so a direction of rounding other than to nearest moves them.
  SetRegister(0, 0x08, 0x99);
  // The order fixes the indexes used below: items[0] is row 3, items[1] row 0, items[2] row 19 and
  // items[3] row 11. Row 0 now holds 08 99, which is 2201 and decodes to 220.1.
  const std::vector<int32_t> rows = {3, 0, 19, 11};
  const uint16_t original = ReadX87ControlWord();
  constexpr uint16_t kFields = kX87PrecisionMask | kX87RoundingMask;
  for (const ControlCase& c : cases) {
    // Only the precision and rounding fields are replaced; the other bits, such as the exception
    // masks, stay as the process had them.
    const uint16_t callers =
        static_cast<uint16_t>((original & ~kFields) | c.precision | c.rounding);
    TagList tags(rows);
    // The tags are built before the switch, so little besides the decoding runs under the altered
    // control word.
    WriteX87ControlWord(callers);
    Decode(tags);
    const uint16_t after = ReadX87ControlWord();
    // The original word goes back before the first check, so that the comparisons and any failure
    // output run under normal arithmetic. The decoder's word has to be read before this.
    WriteX87ControlWord(original);
    EXPECT_EQ(after, callers) << c.label;
    EXPECT_EQ(tags.items[0].value, 3326541.25f) << c.label;
    EXPECT_EQ(tags.items[1].value, 220.1f) << c.label;
    EXPECT_EQ(tags.items[2].value, 0.98f) << c.label;
    EXPECT_EQ(tags.items[3].value, -51395.0f) << c.label;
  }
}

// Two lists with the same rows are decoded under PT 1 and PT 7 with CT held at 40; equal results
// show that voltages and powers ignore the PT ratio as well.
TEST_F(DecodeTest, PtRatioScalesNothing) {
  TagList withPt1({0, 3, 7, 11, 15, 23});
  TagList withPt7({0, 3, 7, 11, 15, 23});
  state.m_CtRatio[1] = 40;
  state.m_PtRatio[1] = 1;
  Decode(withPt1);
  state.m_PtRatio[1] = 7;
  Decode(withPt7);
  for (size_t i = 0; i < withPt1.items.size(); ++i)
    EXPECT_EQ(withPt7.items[i].value, withPt1.items[i].value);
}

TEST_F(DecodeTest, TagsOutsideTheTableAndNullNodesArePassedOver) {
  state.m_CtRatio[1] = 40;
  TagList tags;
  tags.Add(29);
  tags.AddNullNode();
  tags.Add(-1);
  tags.Add(1000);
  tags.Add(0);
  Decode(tags);
  // The null node has no entry in items, so indexes 0 to 2 are the tags 29, -1 and 1000, and index
  // 3 is the tag for row 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tags.items[i].value, kUntouchedValue) << i;
    EXPECT_EQ(tags.items[i].status, kUntouchedStatus) << i;
  }
  EXPECT_FLOAT_EQ(tags.items[3].value, 220.0f);  // the walk goes on past them
}

TEST_F(DecodeTest, TagsWithTheSameRegisterAllReceiveTheValue) {
  state.m_CtRatio[1] = 40;
  TagList tags({3, 3, 3});
  Decode(tags);
  for (const TagItem& tag : tags.items) EXPECT_FLOAT_EQ(tag.value, 200.0f);
}

// Zero is used as an ordinary factor here, not as a missing ratio: row 3 gives 5 * 0 = 0, while
// row 0 takes no CT ratio and keeps 220.
TEST_F(DecodeTest, CtZeroGivesZeroForCurrentsAndPowers) {
  state.m_CtRatio[1] = 0;
  TagList tags({3, 7, 11, 15, 0});
  Decode(tags);
  // Negative zero compares equal to 0.0f, so this loop accepts it and the sign needs the separate
  // check below.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tags.items[i].value, 0.0f) << i;
  EXPECT_TRUE(std::signbit(tags.items[2].value));  // a negative reactive power gives -0
  EXPECT_FLOAT_EQ(tags.items[4].value, 220.0f);
}

TEST_F(DecodeTest, UsesTheCtRatioOfTheBlocksMeter) {
  state.m_CtRatio[1] = 40;
  state.m_CtRatio[2] = 3;
  TagList tags({3});
  // The frame still carries address 1 in its first byte, so the ratio must come from the block's
  // address: 5000 / 1000 * 3 = 15, where meter 1's ratio would give 200.
  Decode(tags, 2);
  EXPECT_EQ(tags.items[0].value, Scaled(5000, 3, 3));
}

// Addresses 256 and -1 lie just outside the two ends of the ratio caches. Both calls use the same
// list, so a write by either one would show.
TEST_F(DecodeTest, AnAddressOutsideTheCachesWritesNothing) {
  TagList tags({0, 3});
  Decode(tags, 256);
  Decode(tags, -1);
  EXPECT_TRUE(tags.AllUntouched());
}

}  // namespace
}  // namespace protocol_test
