// Fuzz target of the device-type check and both address parsers. Every text lies at the very
// end of its own heap allocation, so a read past its terminating zero is an ASan report; the
// results are checked against the invariants every caller relies on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "catalogue/address_parser.h"
#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "catalogue/register_table.h"
#include "state/driver_state.h"

namespace {

constexpr uint16_t kFloat = 0x0080;

// HeapText: the bytes and a terminating zero, filling their allocation exactly.
class HeapText {
 public:
  // The copy is skipped for size 0 because data may then be null, which memcpy does not permit.
  // Three input bytes give an allocation of four, with the zero in bytes_[3]. Zero bytes inside
  // the input are kept, so a reader of C strings stops at the first of them.
  HeapText(const void* data, size_t size) : bytes_(new char[size + 1]) {
    if (size > 0) std::memcpy(bytes_.get(), data, size);
    bytes_[size] = '\0';
  }
  explicit HeapText(const char* text) : HeapText(text, std::strlen(text)) {}
  const char* c_str() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Aborts in every build, unlike assert, which NDEBUG removes; libFuzzer treats the abort as a
// crash and keeps the input.
void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "catalogue fuzz: violated: %s\n", what);
  std::abort();
}

// Folds ASCII letters only and leaves other bytes, such as those of GBK characters, unchanged
// whatever the locale.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A second, independent statement of the name rule to hold the lookup against. Only the given name
// is folded, so kDriverName must not contain lower-case letters. The length test comes first and
// keeps name[i] within the text.
bool IsDriverName(const char* name) {
  if (std::strlen(name) != std::strlen(kDriverName)) return false;
  for (size_t i = 0; kDriverName[i] != '\0'; ++i) {
    if (Fold(name[i]) != kDriverName[i]) return false;
  }
  return true;
}

// The count and the pointer must agree, since a caller may test either one before it walks the
// rows.
void CheckLookup(const char* name) {
  const RegisterTableRef ref = LookupDeviceType(name);
  const bool recognised = ref.registers != nullptr;
  Require(recognised == IsDriverName(name), "lookup recognises exactly the driver's name");
  Require(ref.registerCount == (recognised ? kRegisterCount : 0), "count agrees with pointer");
  Require(!recognised || ref.registers == g_RegisterTable, "lookup gives the built-in table");
}

void CheckDeviceAddress(const char* text) {
  DriverState state;
  int32_t address = 77;
  const int32_t result = ParseDeviceAddress(state, text, &address);
  if (result == 1) {
    Require(address >= 0 && address <= 255, "accepted address within 0..255");
    Require(state.m_nLastError == -1, "success leaves the code");
    // The span equals the length only when every character is in the set: "12.7" gives 4 and 4,
    // "12a" gives 2 and 3.
    Require(*text != '\0' && std::strspn(text, "0123456789.:") == std::strlen(text),
            "accepted text holds number characters only");
    return;
  }
  Require(result == 0, "result is 0 or 1");
  Require(address == 0, "refused address writes 0");
  // ERR_BAD_ARGUMENT is missing from the list on purpose: neither pointer is null here, so that
  // code would be a failure of the check.
  const int32_t code = state.m_nLastError;
  Require(code == ERR_ADDRESS_RANGE || code == ERR_ADDRESS_EMPTY || code == ERR_ADDRESS_NOT_NUMERIC,
          "device address codes");
}

// CheckRegisterAddress: the built-in table, where only exact names match; gives the result.
int32_t CheckRegisterAddress(const char* device, const char* text, uint16_t flags) {
  DriverState state;
  const TagAddressSpec spec{device, text, flags};
  TagAddress address{111, 222, 333};
  const int32_t result = ParseRegisterAddress(state, &spec, &address);
  Require(address.deviceAddress == 111, "device address never touched");
  const int32_t code = state.m_nLastError;
  // A data-type failure is handled with success because the row was found and written in both
  // cases; only the flags differ.
  if (result == 1 || code == ERR_DATA_TYPE) {
    Require(address.registerIndex >= 0 && address.registerIndex < kRegisterCount, "row index");
    Require(address.subNumber == 0, "no built-in row is ranged");
    // Holds even after trimming and cutting, as both leave an unbroken piece of the original text.
    Require(std::strstr(text, g_RegisterTable[address.registerIndex].registerName) != nullptr,
            "matched name is in the text");
    Require(((flags & kFloat) != 0) == (result == 1), "data-type test decides");
    Require(result == 1 ? code == -1 : true, "success leaves the code");
    return result;
  }
  // An unknown device and an unknown register name end here alike, with the same code and an
  // untouched record.
  Require(result == 0 && code == ERR_REGISTER_NAME, "built-in table refuses with code 1");
  Require(address.registerIndex == 222 && address.subNumber == 333, "refusal writes nothing");
  return result;
}

// kRangedRows: a ranged "X" ahead of a plain one, and a ranged "Z" over all 32-bit numbers.
const RegisterDef kRangedRows[] = {
    {"X", 1, 8, kFloat, 0, 0, 0, {}},
    {"X", 0, 0, kFloat, 1, 0, 0, {}},
    {"Z", 0, 0xFFFFFFFFu, 0x0004, 2, 0, 0, {}},
};

// Ignores the device name, so "any" is accepted. The count must be kept equal to the number of
// rows above; the array is static, so the pointer stays valid.
RegisterTableRef RangedTable(const char*) { return {3, kRangedRows}; }

void CheckRangedAddress(const char* text, uint16_t flags) {
  DriverState state;
  const TagAddressSpec spec{"any", text, flags};
  TagAddress address{111, 222, 333};
  const int32_t result = ParseRegisterAddressIn(state, RangedTable, &spec, &address);
  const int32_t code = state.m_nLastError;
  if (result == 1 || code == ERR_DATA_TYPE) {
    // Index 1 may not appear: the ranged "X" stands ahead of the plain one and takes its texts, so
    // a bare "X" lacks a number instead of matching the later row.
    Require(address.registerIndex == 0 || address.registerIndex == 2, "ranged rows only");
    const RegisterDef& row = kRangedRows[address.registerIndex];
    // For "X" this means 1 to 8, so "X5" may give 5. The bounds of "Z" span all of uint32_t, so
    // there the code checks above matter more.
    Require(address.subNumber >= row.lowerBound && address.subNumber <= row.upperBound,
            "number within the row's bounds");
    Require(((flags & row.typeMask) != 0) == (result == 1), "data-type test decides");
    return;
  }
  Require(result == 0, "result is 0 or 1");
  Require(code == ERR_REGISTER_NAME || code == ERR_BELOW_LOWER_BOUND ||
              code == ERR_ABOVE_UPPER_BOUND || code == ERR_REGISTER_NUMBER_MISSING,
          "ranged table codes");
  Require(address.registerIndex == 222 && address.subNumber == 333, "refusal writes nothing");
}

// CheckSplit: the first two bytes are the type flags, the rest is a device type name and an
// address text separated by a zero byte.
void CheckSplit(const uint8_t* data, size_t size) {
  if (size < 2) return;
  // Low byte first: 0x80, 0x00 gives 0x0080, the kFloat flag.
  const uint16_t flags = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const uint8_t* rest = data + 2;
  const size_t restSize = size - 2;
  const void* zero = std::memchr(rest, 0, restSize);
  if (zero == nullptr) {
    const HeapText text(rest, restSize);
    // The temporary HeapText lives until the end of the full expression, so its pointer is valid
    // throughout the call.
    CheckRegisterAddress(HeapText(kDriverName).c_str(), text.c_str(), flags);
    CheckRangedAddress(text.c_str(), flags);
    return;
  }
  // With K, T, 0, 0xCF left after the flags, deviceSize is 2 and the text gets 4 - 2 - 1 = 1 byte.
  // The subtraction cannot wrap, because the zero was found inside the rest.
  const size_t deviceSize = static_cast<size_t>(static_cast<const uint8_t*>(zero) - rest);
  const HeapText device(rest, deviceSize);
  const HeapText text(rest + deviceSize + 1, restSize - deviceSize - 1);
  CheckRegisterAddress(device.c_str(), text.c_str(), flags);
  CheckRangedAddress(text.c_str(), flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const HeapText whole(data, size);
  const HeapText driverName(kDriverName);
  const HeapText registerName(g_RegisterTable[0].registerName);
  CheckLookup(whole.c_str());
  CheckDeviceAddress(whole.c_str());
  CheckRegisterAddress(driverName.c_str(), whole.c_str(), kFloat);
  // The input now plays the device name beside a register name known to be valid, so the result
  // depends on the device alone.
  const int32_t known = CheckRegisterAddress(whole.c_str(), registerName.c_str(), kFloat);
  Require((known == 1) == IsDriverName(whole.c_str()),
          "a register name parses for this device only");
  CheckRangedAddress(whole.c_str(), kFloat);
  CheckSplit(data, size);
  return 0;
}
