// The tools' English view of the meter's 29 registers, keyed by register index (the row of the
// driver's register table): a key for JSON, CSV and --registers (the same keys as the
// simulator's profiles), an English gloss and the unit of the driver's scaled value.
#pragma once

// RegisterGloss: one register.
struct RegisterGloss {
  const char* name;   // GBK, as the driver's table spells it; for help texts only
  const char* key;    // "phase_a_voltage"
  const char* gloss;  // "phase A voltage"
  const char* unit;   // "V"; empty for the power factors
};

// kGlossaryRowCount: the rows of the driver's register table.
constexpr int kGlossaryRowCount = 29;

// kRegisterGlossary: rows 0 to 28.
extern const RegisterGloss kRegisterGlossary[kGlossaryRowCount];

// GlossForRegister: the row's entry, or null outside 0 to 28.
const RegisterGloss* GlossForRegister(int index);

// FindRegisterKey: the row of a key, or -1.
int FindRegisterKey(const char* key);
