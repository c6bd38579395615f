// The device-type check that guards every use of the register table, and the slots that
// hand the table to the host.
#include "catalogue/device_type.h"

#include <cstddef>
#include <cstring>

#include "catalogue/register_table.h"

namespace {

// kNameCopySize: working copy of a device type name, 63 characters and the terminating zero.
constexpr size_t kNameCopySize = 64;

// CopyBounded: copies text up to its terminating zero into buffer; false when the text does
// not fit (it is then never this driver's name). Reads no byte after the terminating zero.
bool CopyBounded(const char* text, char (&buffer)[kNameCopySize]) {
  for (size_t i = 0; i < kNameCopySize; ++i) {
    buffer[i] = text[i];
    if (text[i] == '\0') return true;
  }
  return false;
}

void UpperCaseAscii(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

}  // namespace

RegisterTableRef LookupDeviceType(const char* deviceName) {
  char copy[kNameCopySize];
  if (deviceName == nullptr || !CopyBounded(deviceName, copy)) return {0, nullptr};
  // The name is stored in upper case, so the upper-cased copy must equal it byte for byte.
  UpperCaseAscii(copy);
  if (std::strcmp(copy, kDriverName) != 0) return {0, nullptr};
  return {kRegisterCount, g_RegisterTable};
}

int32_t GetRegisterTable(const char* deviceType, RegisterTableRef* table) {
  // A null record has nowhere to receive the answer; the slot still answers its constant 1.
  if (table != nullptr) *table = LookupDeviceType(deviceType);
  return 1;
}

const RegisterDef* GetRegisterDef(const char* deviceType, uint32_t index) {
  const RegisterTableRef table = LookupDeviceType(deviceType);
  if (table.registers == nullptr) return nullptr;
  if (index >= static_cast<uint32_t>(table.registerCount)) return nullptr;
  return table.registers + index;
}
