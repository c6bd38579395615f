// Home Assistant's MQTT discovery of the site's meters: a device per meter and a sensor per
// measurement, each named on the broker by an ASCII identity of its own (the gateway's id, the
// line, the address and the register key), never by a display name, so that meters named in
// any script, or "main 1" beside "main.1", never take each other's place. The configs come
// one per measurement (every release since 2022.2) or one per meter (device-based discovery,
// Home Assistant 2024.11 and later); apparent and reactive power are given in VA and var,
// the units every such release takes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tools/gateway/hub/site_event.h"

namespace gateway {

// DiscoveryTopics: the topics a meter's configs name.
struct DiscoveryTopics {
  std::string status;        // the gateway's own: PREFIX/<gateway id>/status
  std::string state;         // the meter's state topic
  std::string availability;  // the meter's availability topic
};

// IdPart: the text as ASCII letters, digits and '-', every other byte as "_XX" (its hex
// digits): one text gives one part and two texts never the same one.
std::string IdPart(const std::string& text);

// DeviceId: "<gateway id>_<line>_<address>", the meter's device identifier.
std::string DeviceId(const std::string& gatewayId, const MeterInfo& meter);

// EntitySlug: an id as Home Assistant's entity ids want it: lowercase letters, digits and
// single '_' between them.
std::string EntitySlug(const std::string& id);

// DiscoveryNode: DISCOVERY/sensor/<gateway id> (DISCOVERY/device/<gateway id> for the
// configs per meter), under which every config of the gateway lies.
std::string DiscoveryNode(const std::string& discoveryPrefix, const std::string& gatewayId,
                          bool device = false);

// kConfigsPerMeter: a sensor per measurement, and the active energy's.
constexpr size_t kConfigsPerMeter = 29 + 1;

// DiscoveryConfigs: (topic, payload) of each measurement's config of a meter: the topic
// DISCOVERY/sensor/<gateway id>/<line>_<address>_<key>/config, the payload its sensor; then
// the active energy's (key active_energy) for Home Assistant's Energy dashboard; area, when not
// empty, is the area suggested for the meter's device.
std::vector<std::pair<std::string, std::string>> DiscoveryConfigs(
    const std::string& discoveryPrefix, const std::string& gatewayId, const MeterInfo& meter,
    const std::string& area, const DiscoveryTopics& topics);

// DeviceDiscoveryConfig: (topic, payload) of the meter's one config of device-based discovery:
// DISCOVERY/device/<gateway id>/<line>_<address>/config, its device, origin, state topic and
// availability once, and each measurement's sensor as a component, with the unique ids of the
// configs per measurement (so that a site that changes form keeps its entities).
std::pair<std::string, std::string> DeviceDiscoveryConfig(const std::string& discoveryPrefix,
                                                          const std::string& gatewayId,
                                                          const MeterInfo& meter,
                                                          const std::string& area,
                                                          const DiscoveryTopics& topics);

}  // namespace gateway
