// The Home Assistant discovery configs of a meter, and the ASCII ids they are named by.
#include "tools/gateway/publish/ha_discovery.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/poll/register_glossary.h"

namespace gateway {
namespace {

using Json = nlohmann::ordered_json;

const char kModel[] = "KT58_2M";
const char kOrigin[] = "kt58 serve";
const char kVersion[] = KT58_TOOL_VERSION;

// kDeviceClasses: Home Assistant's sensor device class of each unit the registers have.
const struct {
  const char* unit;
  const char* deviceClass;
} kDeviceClasses[] = {{"V", "voltage"},           {"A", "current"},          {"kW", "power"},
                      {"kvar", "reactive_power"}, {"kVA", "apparent_power"}, {"", "power_factor"},
                      {"Hz", "frequency"}};

const char* DeviceClass(const std::string& unit) {
  for (const auto& entry : kDeviceClasses) {
    if (unit == entry.unit) return entry.deviceClass;
  }
  return nullptr;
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
  config["value_template"] = std::string("{{ value_json.values.") + gloss.key + " }}";
  if (*gloss.unit != '\0') config["unit_of_measurement"] = gloss.unit;
  if (const char* deviceClass = DeviceClass(gloss.unit)) config["device_class"] = deviceClass;
  config["state_class"] = "measurement";
  config["availability"] =
      Json::array({{{"topic", topics.status}}, {{"topic", topics.availability}}});
  config["availability_mode"] = "all";
  config["device"] = device;
  config["origin"] = {{"name", kOrigin}, {"sw_version", kVersion}};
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

std::string DiscoveryNode(const std::string& discoveryPrefix, const std::string& gatewayId) {
  return discoveryPrefix + "/sensor/" + IdPart(gatewayId);
}

std::vector<std::pair<std::string, std::string>> DiscoveryConfigs(
    const std::string& discoveryPrefix, const std::string& gatewayId, const MeterInfo& meter,
    const std::string& area, const DiscoveryTopics& topics) {
  const Json device = Device(gatewayId, meter, area);
  const std::string object = IdPart(meter.line) + "_" + std::to_string(meter.address) + "_";
  std::vector<std::pair<std::string, std::string>> configs;
  for (const RegisterGloss& gloss : kRegisterGlossary) {
    const std::string id = IdPart(gatewayId) + "_" + object + gloss.key;
    const Json config = Sensor(gloss, id, device, topics);
    configs.emplace_back(
        DiscoveryNode(discoveryPrefix, gatewayId) + "/" + object + gloss.key + "/config",
        config.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return configs;
}

}  // namespace gateway
