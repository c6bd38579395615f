// The message texts of the error codes, byte for byte, and the fallback for other values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "catalogue/error_codes.h"

namespace {

// Takes the count explicitly because the arrays below end without a zero byte; a string built from
// the pointer alone would read past their end.
std::string Bytes(const unsigned char* bytes, size_t count) {
  return std::string(reinterpret_cast<const char*>(bytes), count);
}

// The GBK bytes of a few texts, written out so that the source's encoding cannot hide a fault.
const unsigned char kUnknownShort[] = {0xCE, 0xB4, 0xD6, 0xAA, 0xB4, 0xED};  // 未知错
// Its first six bytes equal kUnknownShort and two more add a fourth character, so the two fallback
// texts differ only at their end.
const unsigned char kUnknownLong[] = {0xCE, 0xB4, 0xD6, 0xAA, 0xB4, 0xED, 0xCE, 0xF3};
const unsigned char kAddressRange[] = {0xB5, 0xD8, 0xD6, 0xB7, 0xB6, 0xA8,
                                       0xD2, 0xE5, 0xD4, 0xBD, 0xBD, 0xE7};
// Seven characters of two bytes each; the last is the full-width exclamation mark 0xA3 0xA1, not
// the ASCII 0x21.
const unsigned char kBadArgument[] = {0xB5, 0xF7, 0xD3, 0xC3, 0xB2, 0xCE, 0xCA,
                                      0xFD, 0xB4, 0xED, 0xCE, 0xF3, 0xA3, 0xA1};
const unsigned char kIpFormat[] = {0x49, 0x50, 0xB5, 0xD8, 0xD6, 0xB7, 0xB8,
                                   0xF1, 0xCA, 0xBD, 0xB4, 0xED, 0xCE, 0xF3};

struct ByteCase {
  int32_t code;
  std::string bytes;
};

class ErrorTextBytes : public ::testing::TestWithParam<ByteCase> {};

// Null is ruled out first, since building a std::string from it is undefined. The comparison
// covers the length too, so a text with extra bytes fails.
TEST_P(ErrorTextBytes, AreExactGbk) {
  const char* text = ErrorText(GetParam().code);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), GetParam().bytes);
}

// The cases lie on both sides of the end of the code range: 18 to 20 give the eight-byte text,
// while 21, -1 and the two extremes give the six-byte one.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextBytes,
    ::testing::Values(ByteCase{0, Bytes(kAddressRange, sizeof kAddressRange)},
                      ByteCase{14, Bytes(kBadArgument, sizeof kBadArgument)},
                      ByteCase{17, Bytes(kIpFormat, sizeof kIpFormat)},
                      ByteCase{18, Bytes(kUnknownLong, sizeof kUnknownLong)},
                      ByteCase{19, Bytes(kUnknownLong, sizeof kUnknownLong)},
                      ByteCase{20, Bytes(kUnknownLong, sizeof kUnknownLong)},
                      ByteCase{21, Bytes(kUnknownShort, sizeof kUnknownShort)},
                      ByteCase{-1, Bytes(kUnknownShort, sizeof kUnknownShort)},
                      ByteCase{INT32_MIN, Bytes(kUnknownShort, sizeof kUnknownShort)},
                      ByteCase{INT32_MAX, Bytes(kUnknownShort, sizeof kUnknownShort)}));

// A text's position in kTexts is its code. The literals match only when the compiler emits narrow
// strings in GBK, which the byte arrays above do not depend on.
TEST(ErrorText, EveryCodeHasItsMessage) {
  const char* const kTexts[] = {
      "地址定义越界",     "寄存器名错",         "寄存器范围越下界", "寄存器范围越上界",
      "寄存器数据类型错", "打开串口失败",       "初始化设备失败",   "设备无响应",
      "数据返回格式错",   "寄存器读写方式错",   "设备名错",         "串口工作不正常",
      "设备地址为空！",   "设备地址应为数字！", "调用参数错误！",   "缺少寄存器地址",
      "数据校验错误",     "IP地址格式错误",     "未知错误",         "未知错误",
      "未知错误",
  };
  // Ties the array to the loop below, which reads kTexts[0] to kTexts[20]; with a text missing,
  // the last pass would read beyond the array.
  static_assert(sizeof kTexts / sizeof kTexts[0] == 21, "codes 0..20");
  for (int32_t code = 0; code <= 20; ++code) {
    EXPECT_STREQ(ErrorText(code), kTexts[code]) << "code " << code;
  }
}

}  // namespace
