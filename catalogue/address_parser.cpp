// Address parsing: the meter address and the register address of a host's tag, checked
// against the device type's register table. Failures store their code in the driver state.
#include "catalogue/address_parser.h"

#include <cstddef>
#include <cstring>

#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"

namespace {

// kNumberChars: the characters allowed where a number is expected; its value is the leading
// run of decimal digits, so a full stop or a colon ends it.
constexpr char kNumberChars[] = "0123456789.:";
constexpr uint32_t kMaxDeviceAddress = 255;
constexpr size_t kAddressCopySize = 64;  // register address working copy: 63 characters + zero
constexpr size_t kDeviceCopySize = 32;   // device type working copy: 31 characters + zero
constexpr size_t kMaxLeadingBlanks = 32;
constexpr size_t kNumberCheckEnd = 32;  // a ranged row checks the address up to position 31
constexpr size_t kNameSize = sizeof(RegisterDef::registerName);

// Number: the value of a leading digit run; overflow when it exceeds the caller's limit.
struct Number {
  uint32_t value;
  bool overflow;
};

// RowVerdict: what one row of the table makes of the address.
enum class Verdict { kNext, kMatch, kFail };
struct RowVerdict {
  Verdict verdict;
  uint32_t number;  // the register number when matched
  int32_t code;     // the code to store when failed
};

int32_t Fail(DriverState& state, int32_t code) {
  state.m_nLastError = code;
  return 0;
}

bool IsNumberChar(char c) { return c != '\0' && std::strchr(kNumberChars, c) != nullptr; }

bool AllNumberChars(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!IsNumberChar(*text)) return false;
  }
  return true;
}

// LeadingNumber: value of the decimal digits at the start of text, saturating past limit so
// that any count of digits is safe.
Number LeadingNumber(const char* text, uint32_t limit) {
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    if (value > limit) return {0, true};
  }
  return {static_cast<uint32_t>(value), false};
}

// CopyTruncated: keeps at most size - 1 characters of text, always terminated; reads no byte
// after the text's terminating zero.
template <size_t size>
void CopyTruncated(const char* text, char (&buffer)[size]) {
  size_t i = 0;
  for (; i + 1 < size && text[i] != '\0'; ++i) buffer[i] = text[i];
  buffer[i] = '\0';
}

// TrimBlanks: skips at most 32 leading blanks and cuts every trailing blank (0x20 only).
char* TrimBlanks(char* text) {
  for (size_t skipped = 0; *text == ' ' && skipped < kMaxLeadingBlanks; ++skipped) ++text;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') --length;
  text[length] = '\0';
  return text;
}

size_t NameLength(const RegisterDef& row) {
  size_t n = 0;
  while (n < kNameSize && row.registerName[n] != '\0') ++n;
  return n;
}

bool IsRanged(const RegisterDef& row) { return row.upperBound > row.lowerBound; }

// MatchRangedTail: a ranged row's verdict on the characters after its name.
RowVerdict MatchRangedTail(const RegisterDef& row, const char* address, size_t nameLength) {
  for (size_t pos = nameLength; pos < kNumberCheckEnd && address[pos] != '\0'; ++pos) {
    if (!IsNumberChar(address[pos])) return {Verdict::kNext, 0, 0};
  }
  const Number number = LeadingNumber(address + nameLength, UINT32_MAX);
  if (number.overflow || number.value > row.upperBound) {
    return {Verdict::kFail, 0, ERR_ABOVE_UPPER_BOUND};
  }
  if (number.value < row.lowerBound) return {Verdict::kFail, 0, ERR_BELOW_LOWER_BOUND};
  return {Verdict::kMatch, number.value, 0};
}

// MatchRow: a plain row takes only its exact name; a ranged row takes its name followed by
// number characters, and its bare name ends the search with code 15.
RowVerdict MatchRow(const RegisterDef& row, const char* address, size_t addressLength) {
  const size_t n = NameLength(row);
  if (addressLength < n || std::memcmp(address, row.registerName, n) != 0) {
    return {Verdict::kNext, 0, 0};
  }
  if (!IsRanged(row)) return {addressLength == n ? Verdict::kMatch : Verdict::kNext, 0, 0};
  if (addressLength == n) return {Verdict::kFail, 0, ERR_REGISTER_NUMBER_MISSING};
  return MatchRangedTail(row, address, n);
}

// FindRow: the first row in table order that decides the address; row -1 when none takes it.
RowVerdict FindRow(const RegisterTableRef& table, const char* address, int32_t* row) {
  const size_t length = std::strlen(address);
  for (int32_t i = 0; i < table.registerCount; ++i) {
    const RowVerdict verdict = MatchRow(table.registers[i], address, length);
    if (verdict.verdict == Verdict::kNext) continue;
    *row = i;
    return verdict;
  }
  *row = -1;
  return {Verdict::kFail, 0, ERR_REGISTER_NAME};
}

bool RecordsPresent(TableLookup lookup, const TagAddressSpec* spec, const TagAddress* address) {
  return lookup != nullptr && spec != nullptr && address != nullptr &&
         spec->deviceType != nullptr && spec->addressText != nullptr;
}

}  // namespace

int32_t ParseDeviceAddress(DriverState& state, const char* text, int32_t* address) {
  if (address == nullptr) return Fail(state, ERR_BAD_ARGUMENT);
  *address = 0;
  if (text == nullptr) return Fail(state, ERR_BAD_ARGUMENT);
  if (*text == '\0') return Fail(state, ERR_ADDRESS_EMPTY);
  if (!AllNumberChars(text)) return Fail(state, ERR_ADDRESS_NOT_NUMERIC);
  const Number number = LeadingNumber(text, kMaxDeviceAddress);
  if (number.overflow) return Fail(state, ERR_ADDRESS_RANGE);
  *address = static_cast<int32_t>(number.value);
  return 1;
}

int32_t ParseRegisterAddress(DriverState& state, const TagAddressSpec* spec, TagAddress* address) {
  return ParseRegisterAddressIn(state, LookupDeviceType, spec, address);
}

// The steps: working copies, trimming, the device type, the first deciding row, then the
// fields and the data-type test (the fields stay written when that test fails).
int32_t ParseRegisterAddressIn(DriverState& state, TableLookup lookup, const TagAddressSpec* spec,
                               TagAddress* address) {
  if (!RecordsPresent(lookup, spec, address)) return Fail(state, ERR_BAD_ARGUMENT);
  char text[kAddressCopySize];
  char device[kDeviceCopySize];
  CopyTruncated(spec->addressText, text);
  CopyTruncated(spec->deviceType, device);
  const char* trimmed = TrimBlanks(text);
  if (*trimmed == '\0') return Fail(state, ERR_REGISTER_NAME);
  const RegisterTableRef table = lookup(device);
  if (table.registers == nullptr || table.registerCount <= 0) return Fail(state, ERR_REGISTER_NAME);
  int32_t row = -1;
  const RowVerdict verdict = FindRow(table, trimmed, &row);
  if (verdict.verdict == Verdict::kFail) return Fail(state, verdict.code);
  address->registerIndex = row;
  address->subNumber = verdict.number;
  if ((spec->typeFlags & table.registers[row].typeMask) == 0) return Fail(state, ERR_DATA_TYPE);
  return 1;
}
