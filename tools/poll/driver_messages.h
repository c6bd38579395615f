// The driver's messages as the tools explain them: each text that GetErrorText can return
// (GBK), the error code it belongs to, an English gloss and what the user should check. A host
// sees only the text, so the tools find the entry by the text.
#pragma once

#include <string>

// DriverMessage: one message of the driver.
struct DriverMessage {
  const char* codes;  // the error codes with this text: "7", "18-20", "other" for the rest
  const char* text;   // the text exactly as the driver returns it, GBK
  const char* gloss;  // English
  const char* check;  // what to check, English
};

// kDriverMessages: every text of the driver, in code order.
extern const DriverMessage kDriverMessages[20];

// FindDriverMessage: the entry of a GBK text, or null when the text is none of the driver's.
const DriverMessage* FindDriverMessage(const std::string& gbk);

// kOpenPortText: the text of a port that cannot be opened (code 5).
extern const char kOpenPortText[];
