// Home Assistant's MQTT discovery of the site's meters: a device per meter and a sensor per
// measurement, each named on the broker by an ASCII identity of its own (the gateway's id, the
// line, the address and the register key), never by a display name, so that meters named in
// any script, or "main 1" beside "main.1", never take each other's place.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/gateway/hub/site_event.h"

namespace gateway {

// DiscoveryTopics: the topics a meter's configs name.
struct DiscoveryTopics {
  std::string status;        // the gateway's own: PREFIX/<gateway id>/status
  std::string state;         // PREFIX/METER/state
  std::string availability;  // PREFIX/METER/availability
};

// IdPart: the text as ASCII letters, digits and '-', every other byte as "_XX" (its hex
// digits): one text gives one part and two texts never the same one.
std::string IdPart(const std::string& text);

// DeviceId: "<gateway id>_<line>_<address>", the meter's device identifier.
std::string DeviceId(const std::string& gatewayId, const MeterInfo& meter);

// EntitySlug: an id as Home Assistant's entity ids want it: lowercase letters, digits and
// single '_' between them.
std::string EntitySlug(const std::string& id);

// DiscoveryNode: DISCOVERY/sensor/<gateway id>, under which every config of the gateway lies.
std::string DiscoveryNode(const std::string& discoveryPrefix, const std::string& gatewayId);

// DiscoveryConfigs: (topic, payload) of each measurement's config of a meter: the topic
// DISCOVERY/sensor/<gateway id>/<line>_<address>_<key>/config, the payload its sensor; area,
// when not empty, is the area suggested for the meter's device.
std::vector<std::pair<std::string, std::string>> DiscoveryConfigs(
    const std::string& discoveryPrefix, const std::string& gatewayId, const MeterInfo& meter,
    const std::string& area, const DiscoveryTopics& topics);

}  // namespace gateway
