// The exception codes of the Modbus application protocol with their standard names.
#include "tools/poll/modbus_exceptions.h"

namespace {

struct ExceptionEntry {
  int code;
  const char* name;
};

const ExceptionEntry kExceptions[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target device failed to respond"},
};

}  // namespace

const char* ModbusExceptionName(int code) {
  for (const ExceptionEntry& entry : kExceptions) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}
