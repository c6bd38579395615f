// Home Assistant discovery ids: meters that differ only in a display name's script or
// punctuation never share a device, a unique_id or a discovery topic, and every id is one that
// Home Assistant takes.
#include "tools/gateway/publish/ha_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace gateway {
namespace {

struct NamePair {
  const char* first;  // two line names that once gave the same ids
  const char* second;
};

// clang-format off
const NamePair kNamePairs[] = {
    {u8"一号柜", u8"二号柜"},
    {"main 1", "main.1"},
    {"main_1", "main 1"},
    {"a-b",    "a_2Db"},
    {"Panel",  "panel"},
};
// clang-format on

// Only: whether every byte of text is one of allowed, and there is at least one.
bool Only(const std::string& text, const std::string& allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

const char kIdBytes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// Configs: every config of a meter at address 1 on the line.
std::vector<std::pair<std::string, std::string>> Configs(const std::string& line,
                                                         const std::string& area = "") {
  const MeterInfo meter{line, "/dev/ttyUSB0", 1, u8"一号柜", {}};
  return DiscoveryConfigs("homeassistant", "gw-1", meter, area,
                          {"kt58/gw-1/status", "kt58/m/state", "kt58/m/availability"});
}

TEST(HaDiscoveryTest, NamesThatDifferOnlyInScriptOrPunctuationNeverMeet) {
  for (const NamePair& pair : kNamePairs) {
    std::set<std::string> topics, ids, devices;
    for (const char* line : {pair.first, pair.second}) {
      for (const auto& [topic, payload] : Configs(line)) {
        const auto config = nlohmann::json::parse(payload);
        topics.insert(topic);
        ids.insert(config["unique_id"].get<std::string>());
        devices.insert(config["device"]["identifiers"][0].get<std::string>());
      }
    }
    EXPECT_EQ(topics.size(), 2 * kConfigsPerMeter) << pair.first << " / " << pair.second;
    EXPECT_EQ(ids.size(), 2 * kConfigsPerMeter) << pair.first << " / " << pair.second;
    EXPECT_EQ(devices.size(), 2u) << pair.first << " / " << pair.second;
  }
}

// The active energy's sensor is one Home Assistant's Energy dashboard takes: device class
// energy, a kWh total that only grows, read from the state's energy counters.
TEST(HaDiscoveryTest, TheActiveEnergyIsAnEnergyDashboardSensor) {
  const auto configs = Configs("main");
  ASSERT_EQ(configs.size(), kConfigsPerMeter);
  const auto& [topic, payload] = configs.back();
  EXPECT_EQ(topic, "homeassistant/sensor/gw-1/main_1_active_energy/config");
  const auto config = nlohmann::json::parse(payload);
  EXPECT_EQ(config["device_class"], "energy");
  EXPECT_EQ(config["state_class"], "total_increasing");
  EXPECT_EQ(config["unit_of_measurement"], "kWh");
  EXPECT_EQ(config["value_template"], "{{ value_json.energy.active_kwh }}");
  EXPECT_EQ(config["state_topic"], "kt58/m/state");
  EXPECT_EQ(config["unique_id"], "gw-1_main_1_active_energy");
}

TEST(HaDiscoveryTest, EveryIdIsOneHomeAssistantTakes) {
  // Home Assistant's MQTT discovery: the node and object ids of a discovery topic and the
  // unique ids are [a-zA-Z0-9_-]; its entity ids: lowercase letters and digits, with single '_'
  // between them, after "sensor."
  const std::string node = "homeassistant/sensor/gw-1/";
  for (const NamePair& pair : kNamePairs) {
    for (const auto& [name, payload] : Configs(pair.first)) {
      const auto config = nlohmann::json::parse(payload);
      ASSERT_EQ(name.rfind(node, 0), 0u) << name;
      const std::string object = name.substr(node.size(), name.size() - node.size() - 7);
      EXPECT_TRUE(Only(object, kIdBytes) && name.substr(node.size() + object.size()) == "/config")
          << name;
      EXPECT_TRUE(Only(config["unique_id"].get<std::string>(), kIdBytes)) << config["unique_id"];
      const std::string entity = config["default_entity_id"].get<std::string>();
      EXPECT_EQ(entity.rfind("sensor.", 0), 0u) << entity;
      const std::string slug = entity.substr(7);
      EXPECT_TRUE(Only(slug, "abcdefghijklmnopqrstuvwxyz0123456789_") && slug.front() != '_' &&
                  slug.back() != '_' && slug.find("__") == std::string::npos)
          << entity;
      EXPECT_EQ(config["device"]["name"], u8"一号柜");  // the display name, as it is
    }
  }
}

TEST(HaDiscoveryTest, AnAreaIsSuggestedOnlyWhenTheSiteNamesOne) {
  for (const auto& [area, suggested] : {std::pair{"", false}, std::pair{u8"配电室", true}}) {
    const auto config = nlohmann::json::parse(Configs("ttyUSB1", area).front().second);
    EXPECT_EQ(config["device"].contains("suggested_area"), suggested) << area;
    if (suggested) {
      EXPECT_EQ(config["device"]["suggested_area"], area);
    }
  }
}

TEST(HaDiscoveryTest, IdPartKeepsLettersDigitsAndDashesAndEscapesTheRest) {
  EXPECT_EQ(IdPart("panel-1"), "panel-1");
  EXPECT_EQ(IdPart("main 1"), "main_201");
  EXPECT_EQ(IdPart("a_b"), "a_5Fb");
  EXPECT_EQ(IdPart(u8"一"), "_E4_B8_80");
  EXPECT_EQ(EntitySlug("gw-1_main_201_1_phase_a_voltage"), "gw_1_main_201_1_phase_a_voltage");
  EXPECT_EQ(EntitySlug("gw_1__E4_B8_80_1_x"), "gw_1_e4_b8_80_1_x");
}

}  // namespace
}  // namespace gateway
