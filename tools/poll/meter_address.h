// The checks kt58 makes of its own input before the driver sees it: a meter address is a whole
// number from 1 to 247 (0 is broadcast, which no meter answers; 248 to 255 are reserved), and
// a register list names at least one register, by key in any case or by name, blanks around
// the items allowed.
#pragma once

#include <string>
#include <vector>

// kHighestMeterAddress: the highest address a meter can have on a Modbus line.
constexpr int kHighestMeterAddress = 247;

// CheckMeterAddress: true for 1 to 247, and for 0 with a warning in *warning; false with the
// reason in *error (for 1.5, 248, "abc", an empty text).
bool CheckMeterAddress(const std::string& text, std::string* warning, std::string* error);

// AddMeterAddress: text as one more meter's address, appended to *addresses: CheckMeterAddress's
// rule, and each address once ("N is given twice"). 0, the broadcast address, is taken with its
// warning in *warning where broadcast is allowed, else refused.
bool AddMeterAddress(const std::string& text, bool broadcastAllowed,
                     std::vector<std::string>* addresses, std::string* warning, std::string* error);

// SplitRegisterList: "a, B ,c" into its items with the blanks around them removed; empty
// items are dropped.
std::vector<std::string> SplitRegisterList(const std::string& list);

// FindRegisterKeyAnyCase: the row of a register key written in any case, or -1.
int FindRegisterKeyAnyCase(const std::string& key);
