// The Home Assistant discovery configs of a meter, and the ASCII ids they are named by.
#include "tools/gateway/publish/ha_discovery.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/poll/poll_json.h"
#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

using Json = nlohmann::ordered_json;

const char kModel[] = "KT58_2M";
const char kOrigin[] = "kt58 serve";
const char kVersion[] = KT58_TOOL_VERSION;

// DeviceClass: Home Assistant's sensor device class of a unit the registers have, the unit the
// config names and the factor from the register's unit to it. Releases before 2025 take
// apparent power in VA alone and reactive power in var alone, so those two are scaled.
struct DeviceClass {
  const char* unit;
  const char* deviceClass;
  const char* configUnit;
  int factor;
};

const DeviceClass kDeviceClasses[] = {{"V", "voltage", "V", 1},
                                      {"A", "current", "A", 1},
                                      {"kW", "power", "kW", 1},
                                      {"kvar", "reactive_power", "var", 1000},
                                      {"kVA", "apparent_power", "VA", 1000},
                                      {"", "power_factor", "", 1},
                                      {"Hz", "frequency", "Hz", 1}};

const DeviceClass* ClassOf(const std::string& unit) {
  for (const DeviceClass& entry : kDeviceClasses) {
    if (unit == entry.unit) return &entry;
  }
  return nullptr;
}

// ValueTemplate: the register's value, times the factor when it is a number (a value that is
// not valid is null and stays so), rounded so that 1.001 kVA reads 1001 VA.
std::string ValueTemplate(const std::string& key, int factor) {
  const std::string value = "value_json.values." + key;
  if (factor == 1) return "{{ " + value + " }}";
  return "{{ (" + value + " * " + std::to_string(factor) + ") | round(3) if " + value +
         " is number else " + value + " }}";
}

// Device: the meter as a device: its display name as it is, what it is and what serves it.
Json Device(const std::string& gatewayId, const MeterInfo& meter, const std::string& area) {
  Json device = {{"identifiers", Json::array({DeviceId(gatewayId, meter)})},
                 {"name", meter.name},
                 {"model", kModel},
                 {"sw_version", kVersion}};
  if (!area.empty()) device["suggested_area"] = area;
  return device;
}

// Sensor: one measurement's config.
Json Sensor(const RegisterGloss& gloss, const std::string& id, const Json& device,
            const DiscoveryTopics& topics) {
  Json config;
  config["name"] = gloss.gloss;
  config["unique_id"] = id;
  config["default_entity_id"] = "sensor." + EntitySlug(id);
  config["state_topic"] = topics.state;
  const DeviceClass* kind = ClassOf(gloss.unit);
  config["value_template"] = ValueTemplate(gloss.key, kind != nullptr ? kind->factor : 1);
  const char* unit = kind != nullptr ? kind->configUnit : gloss.unit;
  if (*unit != '\0') config["unit_of_measurement"] = unit;
  if (kind != nullptr) config["device_class"] = kind->deviceClass;
  config["state_class"] = "measurement";
  config["availability"] =
      Json::array({{{"topic", topics.status}}, {{"topic", topics.availability}}});
  config["availability_mode"] = "all";
  config["device"] = device;
  config["origin"] = {{"name", kOrigin}, {"sw_version", kVersion}};
  return config;
}

// kActiveEnergy: the sensor of the meter's active energy, as Home Assistant's Energy dashboard
// takes it: device class energy, in kWh, a total that only grows; from the state's "energy".
const struct {
  const char* key;  // its object id's last part; no register key is the same
  const char* name;
  const char* unit;
  const char* deviceClass;
  const char* stateClass;
  const char* value;
} kActiveEnergy = {"active_energy",    "active energy (estimated from power)", "kWh", "energy",
                   "total_increasing", "{{ value_json.energy.active_kwh }}"};

// EnergySensor: the active energy's config, beside the measurements'.
Json EnergySensor(const std::string& id, const Json& device, const DiscoveryTopics& topics) {
  const RegisterGloss gloss{"", kActiveEnergy.key, kActiveEnergy.name, kActiveEnergy.unit};
  Json config = Sensor(gloss, id, device, topics);
  config["value_template"] = kActiveEnergy.value;
  config["device_class"] = kActiveEnergy.deviceClass;
  config["state_class"] = kActiveEnergy.stateClass;
  return config;
}

}  // namespace

std::string IdPart(const std::string& text) {
  std::string id;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-') {
      id += static_cast<char>(c);
      continue;
    }
    char escape[4];
    std::snprintf(escape, sizeof escape, "_%02X", c);
    id += escape;
  }
  return id;
}

std::string DeviceId(const std::string& gatewayId, const MeterInfo& meter) {
  return IdPart(gatewayId) + "_" + IdPart(meter.line) + "_" + std::to_string(meter.address);
}

std::string EntitySlug(const std::string& id) {
  std::string slug;
  for (unsigned char c : id) {
    if (std::isalnum(c))
      slug += static_cast<char>(std::tolower(c));
    else if (!slug.empty() && slug.back() != '_')
      slug += '_';
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  return slug;
}

std::string DiscoveryNode(const std::string& discoveryPrefix, const std::string& gatewayId,
                          bool device) {
  return discoveryPrefix + (device ? "/device/" : "/sensor/") + IdPart(gatewayId);
}

namespace {

// Sensors: (key, config) of each of the meter's sensors, a measurement's each and the active
// energy's, as both forms of discovery give them.
std::vector<std::pair<std::string, Json>> Sensors(const std::string& gatewayId,
                                                  const MeterInfo& meter, const std::string& area,
                                                  const DiscoveryTopics& topics) {
  const Json device = Device(gatewayId, meter, area);
  const std::string object =
      IdPart(gatewayId) + "_" + IdPart(meter.line) + "_" + std::to_string(meter.address) + "_";
  std::vector<std::pair<std::string, Json>> sensors;
  for (const RegisterGloss& gloss : kRegisterGlossary)
    sensors.emplace_back(gloss.key, Sensor(gloss, object + gloss.key, device, topics));
  sensors.emplace_back(kActiveEnergy.key, EnergySensor(object + kActiveEnergy.key, device, topics));
  return sensors;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DiscoveryConfigs(
    const std::string& discoveryPrefix, const std::string& gatewayId, const MeterInfo& meter,
    const std::string& area, const DiscoveryTopics& topics) {
  const std::string object = IdPart(meter.line) + "_" + std::to_string(meter.address) + "_";
  std::vector<std::pair<std::string, std::string>> configs;
  for (const auto& [key, config] : Sensors(gatewayId, meter, area, topics)) {
    configs.emplace_back(DiscoveryNode(discoveryPrefix, gatewayId) + "/" + object + key + "/config",
                         JsonDump(config, false));
  }
  return configs;
}

std::pair<std::string, std::string> DeviceDiscoveryConfig(const std::string& discoveryPrefix,
                                                          const std::string& gatewayId,
                                                          const MeterInfo& meter,
                                                          const std::string& area,
                                                          const DiscoveryTopics& topics) {
  const Json device = Device(gatewayId, meter, area);
  const std::string object = IdPart(meter.line) + "_" + std::to_string(meter.address);
  Json components = Json::object();
  for (auto& [key, sensor] : Sensors(gatewayId, meter, area, topics)) {
    for (const char* shared :
         {"state_topic", "availability", "availability_mode", "device", "origin"})
      sensor.erase(shared);
    sensor["platform"] = "sensor";
    const std::string id = sensor["unique_id"];
    components[id] = std::move(sensor);
  }
  Json config;
  config["device"] = device;
  config["origin"] = {{"name", kOrigin}, {"sw_version", kVersion}};
  config["state_topic"] = topics.state;
  config["availability"] =
      Json::array({{{"topic", topics.status}}, {{"topic", topics.availability}}});
  config["availability_mode"] = "all";
  config["components"] = std::move(components);
  return {DiscoveryNode(discoveryPrefix, gatewayId, true) + "/" + object + "/config",
          JsonDump(config, false)};
}

}  // namespace gateway
