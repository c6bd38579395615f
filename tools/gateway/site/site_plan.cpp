// What --check says of a site: its warnings and its plan, the lines and meters with their
// settings and the endpoints (a password only as set).
#include "tools/gateway/site/site_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "platform/posix/network_endpoint.h"
#include "tools/common/line_options.h"
#include "tools/gateway/site/forward_config.h"

namespace gateway {

// Puts a site that has been read into words: what may go wrong with it on this machine, and what
// it will do. SiteWarnings starts from the warnings gathered while reading and adds those that
// depend on the machine, its device files and its memory. PlanText prints the lines with their
// meters, then the http, forward and mqtt parts. Neither changes the site, so the default names
// and ids that CompleteNames and CompleteGateway fill in must be there before the plan is printed.
std::vector<std::string> SiteWarnings(const SiteConfig& site) {
  std::vector<std::string> warnings = site.warnings;
  for (const LineSetting& line : site.lines) {
    struct stat status {};
    const std::string& port = line.line.port;
    // Only a device path can be missing: a COM name is the driver's, a device server's
    // line is a connection made at the open.
    if (port.find('/') == std::string::npos || platform::posix::IsNetworkName(port) ||
        stat(port.c_str(), &status) == 0)
      continue;
    // Reached only when stat, the last test above, has failed, so errno is its own. Other errors,
    // such as a directory that may not be searched, do not show that the path is missing.
    if (errno != ENOENT && errno != ENOTDIR) continue;
    warnings.push_back(Position(site, line.sourceLine) + ": line '" + line.name + "': " + port +
                       " does not exist now; the line opens it once it is there");
  }
  const std::string memory = MemoryWarning(site, MachineMemoryBytes());
  if (!memory.empty()) warnings.push_back(memory);
  return warnings;
}

std::string PlanText(const SiteConfig& site, bool tls) {
  std::ostringstream text;
  size_t meters = 0;
  for (const LineSetting& line : site.lines) meters += line.meters.size();
  text << "site " << site.source << ": " << site.lines.size() << " line(s), " << meters
       << " meter(s), gateway id " << site.gatewayId << "\n";
  for (const LineSetting& line : site.lines) {
    text << "line " << line.name << ": ";
    // Each option prints itself through its row of kLineOptions, the table ReadLineTable reads the
    // options by, so the order here is the table's.
    for (const LineOptionRow& row : kLineOptions)
      text << row.planBefore << row.print(line.line) << row.planAfter;
    text << ", a round every " << line.intervalMs << " ms, a failing meter tried at least every "
         << line.maxBackoffMs << " ms\n";
    for (const MeterSetting& meter : line.meters) {
      text << "  meter " << meter.name << ": address " << meter.address;
      for (const auto& [label, value] : meter.labels)
        text << ", " << label << "=\"" << value << "\"";
      if (!meter.area.empty()) text << ", area \"" << meter.area << "\"";
      text << "\n";
    }
  }
  // ParseListen takes the brackets off an IPv6 host; a colon in the host puts them back, so "::1"
  // and 8080 print as [::1]:8080.
  text << "http: " << (tls ? "https" : "http") << "://"
       << (site.http.host.find(':') != std::string::npos ? "[" + site.http.host + "]"
                                                         : site.http.host)
       << ":" << site.http.port << "/ (/metrics, /api/v1/meters, /events, /healthz)\n";
  text << forward::ForwardPlanText(site.forward);
  if (!site.mqtt.enabled) return text.str() + "mqtt: none\n";
  const MqttSetting& m = site.mqtt;
  // The password itself is never printed, only whether it is set or which file it came from. With
  // prefix "p" and id "g1" the topics read p/g1/METER/state, or p/METER/state when shared; the
  // status topic keeps the id either way.
  text << "mqtt: " << (m.tls ? "mqtts://" : "mqtt://") << m.host << ":" << m.port << ", client id "
       << m.clientId << ", user " << (m.user.empty() ? "(none)" : m.user) << ", password "
       << (m.password.empty()       ? "(none)"
           : m.passwordFile.empty() ? "(set)"
                                    : "(from " + m.passwordFile + ")")
       << (m.caFile.empty() ? "" : ", CA file " + m.caFile) << ", topics " << m.prefix << "/"
       << (m.sharedTopics ? "" : site.gatewayId + "/") << "METER/state"
       << (m.sharedTopics ? " (shared)" : "") << ", status " << m.prefix << "/" << site.gatewayId
       << "/status, qos " << m.qos << (m.retain ? ", retained" : "") << ", discovery under "
       << m.discoveryPrefix << (m.deviceDiscovery ? "/device/" : "/sensor/") << site.gatewayId
       << "/ (" << (m.deviceDiscovery ? "a config per meter" : "a config per measurement") << ")\n";
  return text.str();
}

}  // namespace gateway
