// The message texts of the driver's error codes, indexed by code, and the object's last one.
#include "catalogue/error_codes.h"

namespace {

// kErrorTexts: one GBK message per code 0..20.
constexpr const char* kErrorTexts[] = {
    "地址定义越界",        // ERR_ADDRESS_RANGE
    "寄存器名错",          // ERR_REGISTER_NAME
    "寄存器范围越下界",    // ERR_BELOW_LOWER_BOUND
    "寄存器范围越上界",    // ERR_ABOVE_UPPER_BOUND
    "寄存器数据类型错",    // ERR_DATA_TYPE
    "打开串口失败",        // ERR_OPEN_PORT
    "初始化设备失败",      // ERR_INIT_DEVICE
    "设备无响应",          // ERR_NO_RESPONSE
    "数据返回格式错",      // ERR_REPLY_FORMAT
    "寄存器读写方式错",    // ERR_ACCESS_MODE
    "设备名错",            // ERR_DEVICE_NAME
    "串口工作不正常",      // ERR_PORT_FAULT
    "设备地址为空！",      // ERR_ADDRESS_EMPTY
    "设备地址应为数字！",  // ERR_ADDRESS_NOT_NUMERIC
    "调用参数错误！",      // ERR_BAD_ARGUMENT
    "缺少寄存器地址",      // ERR_REGISTER_NUMBER_MISSING
    "数据校验错误",        // ERR_CHECKSUM
    "IP地址格式错误",      // ERR_IP_ADDRESS_FORMAT
    "未知错误",            // ERR_RESERVED_18
    "未知错误",            // ERR_RESERVED_19
    "未知错误",            // ERR_RESERVED_20
};

constexpr uint32_t kTextCount = sizeof kErrorTexts / sizeof kErrorTexts[0];
static_assert(kTextCount == ERR_RESERVED_20 + 1, "one text per code 0..20");

// kUnknownText: the text of every value outside 0..20, such as the -1 of a new object.
constexpr const char kUnknownText[] = "未知错";

}  // namespace

const char* ErrorText(int32_t code) {
  // Taken as unsigned, every negative value lies above the table.
  const uint32_t index = static_cast<uint32_t>(code);
  return index < kTextCount ? kErrorTexts[index] : kUnknownText;
}

const char* GetErrorText(const DriverState& state) { return ErrorText(state.m_nLastError); }
