// The tool's own checks of a meter address and a register list.
#include "tools/poll/meter_address.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tools/common/option_parser.h"
#include "tools/poll/register_glossary.h"

namespace {

// These bounds and kHighestMeterAddress must stay adjacent: CheckMeterAddress compares only with
// these two and uses 247 just in its messages, so a gap between them would be accepted.
constexpr int kFirstReserved = 248;
constexpr int kLastReserved = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool CheckMeterAddress(const std::string& text, std::string* warning, std::string* error) {
  const std::string range =
      "a meter address is a whole number from 1 to " + std::to_string(kHighestMeterAddress);
  // The digit test turns away signs, blanks and points, so "1.5" fails before any parsing. It is
  // true for an empty text, which is left to ParseWholeNumber.
  long long value = 0;
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      !ParseWholeNumber(text.c_str(), 0, 1000000, &value)) {
    *error = "'" + text + "' is not a whole number: " + range;
    return false;
  }
  if (value >= kFirstReserved && value <= kLastReserved) {
    *error = text + " is reserved (248 to 255): " + range;
    return false;
  }
  // With the reserved range gone, whatever passes here is 0 to 247.
  if (value > kLastReserved) {
    *error = text + " is out of range: " + range;
    return false;
  }
  if (value == 0)
    *warning = "address 0 is the broadcast address: meters take its requests but none answers";
  return true;
}

bool AddMeterAddress(const std::string& text, bool broadcastAllowed,
                     std::vector<std::string>* addresses, std::string* warning,
                     std::string* error) {
  if (!CheckMeterAddress(text, warning, error)) return false;
  // A non-empty *warning stands for address 0, so *warning must come in empty: CheckMeterAddress
  // sets it but doesn't clear it.
  if (!warning->empty() && !broadcastAllowed) {
    *error = "0 is the broadcast address, which no meter answers";
    return false;
  }
  for (const std::string& given : *addresses) {
    // Compared as numbers, so "07" after "7" counts as a repeat.
    if (std::atoi(given.c_str()) != std::atoi(text.c_str())) continue;
    *error = text + " is given twice";
    return false;
  }
  addresses->push_back(text);
  return true;
}

std::vector<std::string> SplitRegisterList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  // start may equal the size, which gives one last empty item. For "a, B ,c" start goes 0, 2, 6
  // and then 8, past the size of 7.
  while (start <= list.size()) {
    size_t end = std::min(list.find(',', start), list.size());
    // Taken before the trimming below, which moves end off the comma.
    const size_t next = end + 1;
    while (start < end && IsBlank(list[start])) ++start;
    while (end > start && IsBlank(list[end - 1])) --end;
    if (end > start) items.push_back(list.substr(start, end - start));
    start = next;
  }
  return items;
}

int FindRegisterKeyAnyCase(const std::string& key) {
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return FindRegisterKey(lower.c_str());
}
