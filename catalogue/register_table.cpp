// The meter's register table: one row a register of the poll reply, in reply order.
#include "catalogue/register_table.h"

namespace {

// kFloatTag: the host data-type flag of a single-precision tag, the only type the meter serves.
constexpr uint16_t kFloatTag = 0x0080;

}  // namespace

// Rows: name, lowerBound, upperBound, typeMask, wordIndex, decimals, scaleClass, reserved.
// One row a register, kept so by the formatter.
// clang-format off
const RegisterDef g_RegisterTable[kRegisterCount] = {
    {"A相电压", 0, 0, kFloatTag, 0, 1, 0, {}},
    {"B相电压", 0, 0, kFloatTag, 1, 1, 0, {}},
    {"C相电压", 0, 0, kFloatTag, 2, 1, 0, {}},
    {"A相电流", 0, 0, kFloatTag, 3, 3, 1, {}},
    {"B相电流", 0, 0, kFloatTag, 4, 3, 1, {}},
    {"C相电流", 0, 0, kFloatTag, 5, 3, 1, {}},
    {"零相电流", 0, 0, kFloatTag, 6, 3, 1, {}},
    {"总有功功率", 0, 0, kFloatTag, 7, 3, 1, {}},
    {"A相有功功率", 0, 0, kFloatTag, 8, 3, 1, {}},
    {"B相有功功率", 0, 0, kFloatTag, 9, 3, 1, {}},
    {"C相有功功率", 0, 0, kFloatTag, 10, 3, 1, {}},
    {"总无功功率", 0, 0, kFloatTag, 11, 3, 3, {}},
    {"A相无功功率", 0, 0, kFloatTag, 12, 3, 3, {}},
    {"B相无功功率", 0, 0, kFloatTag, 13, 3, 3, {}},
    {"C相无功功率", 0, 0, kFloatTag, 14, 3, 3, {}},
    {"总视在功率", 0, 0, kFloatTag, 15, 3, 1, {}},
    {"A相视在功率", 0, 0, kFloatTag, 16, 3, 1, {}},
    {"B相视在功率", 0, 0, kFloatTag, 17, 3, 1, {}},
    {"C相视在功率", 0, 0, kFloatTag, 18, 3, 1, {}},
    {"总功率因素", 0, 0, kFloatTag, 19, 2, 0, {}},
    {"A相功率因素", 0, 0, kFloatTag, 20, 2, 0, {}},
    {"B相功率因素", 0, 0, kFloatTag, 21, 2, 0, {}},
    {"C相功率因素", 0, 0, kFloatTag, 22, 2, 0, {}},
    {"A相线电压", 0, 0, kFloatTag, 23, 1, 0, {}},
    {"B相线电压", 0, 0, kFloatTag, 24, 1, 0, {}},
    {"C相线电压", 0, 0, kFloatTag, 25, 1, 0, {}},
    {"A相频率", 0, 0, kFloatTag, 26, 2, 0, {}},
    {"B相频率", 0, 0, kFloatTag, 27, 2, 0, {}},
    {"C相频率", 0, 0, kFloatTag, 28, 2, 0, {}},
};
// clang-format on
