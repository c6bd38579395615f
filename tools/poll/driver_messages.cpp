// The driver's messages with their English glosses and what to check. The texts are the
// driver's own, compiled to GBK like every text of the driver interface.
#include "tools/poll/driver_messages.h"

// Maps the driver's error texts to a gloss and a hint for the user. The bytes of the text are the
// key: a caller passes them unconverted, and the lookup walks a constant table until an entry
// equals them. The open-port text is a named constant, so that the table and other code can share
// one spelling.
const char kOpenPortText[] = "打开串口失败";

// The index is not always the error code: codes 0 to 17 sit at their own index, 18 to 20 share
// index 18, and index 19 holds the text for the rest. The size is fixed at 20, so a removed row
// would leave a null text at the end, which the lookup must not compare with a string.
const DriverMessage kDriverMessages[20] = {
    {"0", "地址定义越界", "address definition out of range",
     "the meter address must be 0 to 255 (--address)"},
    {"1", "寄存器名错", "register name wrong",
     "give the register names exactly as 'kt58 read --help' lists them, separated by commas"},
    {"2", "寄存器范围越下界", "register range below its lower limit",
     "the number after the register name is too small"},
    {"3", "寄存器范围越上界", "register range above its upper limit",
     "the number after the register name is too large"},
    {"4", "寄存器数据类型错", "register data type wrong",
     "the tag's data type does not suit the register"},
    {"5", kOpenPortText, "opening the serial port failed",
     "check that the port exists (--port), that no other program holds it, that you may open it, "
     "and that it "
     "accepts the line settings (--baud, --data-bits, --parity, --stop-bits)"},
    {"6", "初始化设备失败", "initialising the device failed", "check the meter and its settings"},
    {"7", "设备无响应", "the device does not respond",
     "check the meter's address (--address), that --baud, --parity, --data-bits and --stop-bits "
     "match the "
     "meter's settings, the wiring (A and B swapped? common ground?) and the meter's power, and "
     "that --timeout "
     "leaves the meter time to answer"},
    {"8", "数据返回格式错", "format of the returned data wrong",
     "check for noise on the line and a second master"},
    {"9", "寄存器读写方式错", "register read/write mode wrong",
     "the registers of this meter are read only"},
    {"10", "设备名错", "device name wrong", "the device type must be KT58_2M"},
    {"11", "串口工作不正常", "the serial port is not working normally",
     "the port refused the request: check that the adapter is still plugged in and that no other "
     "program uses "
     "the port"},
    {"12", "设备地址为空！", "the device address is empty",
     "give the meter address with --address"},
    {"13", "设备地址应为数字！", "the device address must be a number",
     "--address takes digits only, 0 to 255"},
    {"14", "调用参数错误！", "wrong call argument",
     "a fault of the calling program; please report it"},
    {"15", "缺少寄存器地址", "register address missing",
     "the register needs a number after its name"},
    {"16", "数据校验错误", "data check error", "check for noise on the line"},
    {"17", "IP地址格式错误", "IP address format wrong", "this meter has no network address"},
    {"18-20", "未知错误", "unrecognised error", "see the driver's log (--log)"},
    {"other", "未知错", "unrecognised error (no error recorded)",
     "the driver recorded no reason: see its log (--log), e.g. for \"GET PTCT  error.\" when the "
     "meter did "
     "not answer the PT/CT ratio request"},
};

const DriverMessage* FindDriverMessage(const std::string& gbk) {
  for (const DriverMessage& message : kDriverMessages) {
    // Whole strings are compared, because the text of "other" is the beginning of the text of
    // "18-20"; a prefix or substring test could confuse the two.
    if (gbk == message.text) return &message;
  }
  return nullptr;
}
