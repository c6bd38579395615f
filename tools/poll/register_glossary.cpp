// The register glossary. Units follow the driver's scaling: voltages in V as the meter sends
// them; currents in A and powers in kW, kvar and kVA, as the meter's raw/1000 (its secondary
// amperes and kilo-units) times the CT ratio; power factors without unit; frequencies in Hz.
#include "tools/poll/register_glossary.h"

#include <cstring>

const RegisterGloss kRegisterGlossary[kGlossaryRowCount] = {
    {"A相电压", "phase_a_voltage", "phase A voltage", "V"},
    {"B相电压", "phase_b_voltage", "phase B voltage", "V"},
    {"C相电压", "phase_c_voltage", "phase C voltage", "V"},
    {"A相电流", "phase_a_current", "phase A current", "A"},
    {"B相电流", "phase_b_current", "phase B current", "A"},
    {"C相电流", "phase_c_current", "phase C current", "A"},
    {"零相电流", "zero_phase_current", "zero-phase (neutral) current", "A"},
    {"总有功功率", "total_active_power", "total active power", "kW"},
    {"A相有功功率", "phase_a_active_power", "phase A active power", "kW"},
    {"B相有功功率", "phase_b_active_power", "phase B active power", "kW"},
    {"C相有功功率", "phase_c_active_power", "phase C active power", "kW"},
    {"总无功功率", "total_reactive_power", "total reactive power", "kvar"},
    {"A相无功功率", "phase_a_reactive_power", "phase A reactive power", "kvar"},
    {"B相无功功率", "phase_b_reactive_power", "phase B reactive power", "kvar"},
    {"C相无功功率", "phase_c_reactive_power", "phase C reactive power", "kvar"},
    {"总视在功率", "total_apparent_power", "total apparent power", "kVA"},
    {"A相视在功率", "phase_a_apparent_power", "phase A apparent power", "kVA"},
    {"B相视在功率", "phase_b_apparent_power", "phase B apparent power", "kVA"},
    {"C相视在功率", "phase_c_apparent_power", "phase C apparent power", "kVA"},
    {"总功率因素", "total_power_factor", "total power factor", ""},
    {"A相功率因素", "phase_a_power_factor", "phase A power factor", ""},
    {"B相功率因素", "phase_b_power_factor", "phase B power factor", ""},
    {"C相功率因素", "phase_c_power_factor", "phase C power factor", ""},
    {"A相线电压", "line_voltage_a", "line voltage A", "V"},
    {"B相线电压", "line_voltage_b", "line voltage B", "V"},
    {"C相线电压", "line_voltage_c", "line voltage C", "V"},
    {"A相频率", "phase_a_frequency", "phase A frequency", "Hz"},
    {"B相频率", "phase_b_frequency", "phase B frequency", "Hz"},
    {"C相频率", "phase_c_frequency", "phase C frequency", "Hz"},
};

const RegisterGloss* GlossForRegister(int index) {
  return index >= 0 && index < kGlossaryRowCount ? &kRegisterGlossary[index] : nullptr;
}

int FindRegisterKey(const char* key) {
  for (int index = 0; index < kGlossaryRowCount; ++index) {
    if (std::strcmp(kRegisterGlossary[index].key, key) == 0) return index;
  }
  return -1;
}
