// Value decoding: each tag's register is taken from the poll reply (high byte first), read
// as unsigned or signed by its row's scale class, divided by 10 to the row's decimals and,
// for currents and powers, multiplied by the meter's CT ratio, then stored as a float. The
// arithmetic is double precision on every processor: on the x87 unit it runs at 53-bit
// precision control and rounds to nearest, whatever the caller left, so each step rounds as in
// double.
#include "protocol/decode.h"

#include "catalogue/register_table.h"
#include "protocol/frames.h"
#include "protocol/x87_precision.h"

namespace {

// ScaleRule: how one scale class reads its register and whether the CT ratio scales it.
struct ScaleRule {
  bool isSigned;
  bool timesCt;
};

// kScaleRules: indexed by scaleClass. Class 0 voltages, power factors and frequencies; 1
// currents, active and apparent powers; 3 reactive powers. Class 2 is used by no row.
constexpr ScaleRule kScaleRules[] = {{true, false}, {false, true}, {true, false}, {true, true}};
constexpr uint8_t kScaleRuleCount = sizeof kScaleRules / sizeof kScaleRules[0];

// PowerOfTen: 10 to the n, exact up to n = 22 (the table's rows have at most 3), without libm.
double PowerOfTen(uint8_t n) {
  double power = 1.0;
  for (uint8_t i = 0; i < n; ++i) power *= 10.0;
  return power;
}

// ScaledValue: the engineering value of row's register; the division comes before the CT.
float ScaledValue(const RegisterDef& row, uint16_t raw, int32_t ct) {
  const ScaleRule rule =
      row.scaleClass < kScaleRuleCount ? kScaleRules[row.scaleClass] : kScaleRules[0];
  const double x =
      rule.isSigned ? static_cast<double>(static_cast<int16_t>(raw)) : static_cast<double>(raw);
  double value = x / PowerOfTen(row.decimals);
  if (rule.timesCt) value *= ct;
  return static_cast<float>(value);
}

}  // namespace

void DecodeTags(const DriverState& state, const PollBlock& block, const uint8_t* frame) {
  if (!IsCacheIndex(block.deviceAddress)) return;
  const X87DoublePrecision doublePrecision;
  for (const PtrListNode* node = block.tagList.pNodeHead; node != nullptr; node = node->pNext) {
    auto* tag = static_cast<TagItem*>(node->data);
    if (tag == nullptr) continue;
    const int32_t ct = state.m_CtRatio[block.deviceAddress];
    const int32_t index = tag->registerIndex;
    if (index < 0 || index >= kRegisterCount) continue;
    const RegisterDef& row = g_RegisterTable[index];
    tag->value = ScaledValue(row, RegisterWord(frame, row.wordIndex), ct);
  }
}
