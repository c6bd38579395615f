// kt58 serve, the command of the site gateway: its options, help and exit codes. It reads the
// site (a TOML file, or one line from the command line) and the web config, and hands them to
// the gateway (tools/gateway/gateway.h), which runs until SIGINT, SIGTERM or SIGHUP; --check
// prints the plan and starts nothing; "--line-worker" is a line's worker process.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/option_parser.h"
#include "tools/gateway/gateway.h"
#include "tools/gateway/site/descriptor_budget.h"
#include "tools/gateway/site/gateway_id.h"
#include "tools/gateway/site/site_config.h"
#include "tools/gateway/site/web_config.h"
#include "tools/gateway/workers/line_worker.h"
#include "tools/kt58/commands.h"
#include "tools/poll/meter_address.h"

namespace gateway {
namespace {

// kLineWorkerFlag: 'kt58 serve --line-worker', how a line's worker process is started.
constexpr char kLineWorkerFlag[] = "--line-worker";

// Deriving from LineOptions lets the shared line option table and the table below fill one object.
// OneLineSite later hands the base part on as the line's own options.
struct ServeOptions : LineOptions {
  std::string config;
  bool check = false;
  std::vector<std::string> addresses;  // each meter once, from every --address
  // Tells a --listen on the command line from a listen that still holds its defaults; without it
  // the site file's address would be overwritten by defaults.
  bool listenGiven = false;
  HttpSetting listen;  // --listen, parsed as it is given
  std::string mqtt;
  std::string mqttUser;
  std::string mqttPasswordFile;
  std::string mqttCaFile;
  std::string webConfig;
  std::string store;  // --store: the one line's store file
  long long intervalMs = 1000;
  // Decides whether --config may be used. --listen, --mqtt and --web-config leave it alone,
  // because they may be laid over a site file.
  bool lineGiven = false;  // a one-line option was given
};

// NoteLineGiven: a one-line option was given (each of the shared line options and --dll).
void NoteLineGiven(ServeOptions* options) { options->lineGiven = true; }

bool SetConfig(const char* value, ServeOptions* options, std::string*) {
  options->config = value;
  return true;
}

// The assignment's value is true, which doubles as the setter's report of success.
bool SetCheck(const char*, ServeOptions* options, std::string*) { return options->check = true; }

// SetAddresses: more meters for the line, as a list or one per --address; each address once.
bool SetAddresses(const char* value, ServeOptions* options, std::string* error) {
  options->lineGiven = true;
  for (const std::string& item : SplitRegisterList(value)) {
    std::string warning;
    // The first bad item ends the list with false; items before it are already in addresses.
    if (!AddMeterAddress(item, false, &options->addresses, &warning, error)) return false;
  }
  return true;
}

bool SetListen(const char* value, ServeOptions* options, std::string* error) {
  options->listenGiven = true;
  return ParseListen(value, &options->listen, error);
}

// Parses into a local setting just to refuse a bad URL at once. The text is what is kept, and it
// is parsed again into the site's own broker setting later.
bool SetMqtt(const char* value, ServeOptions* options, std::string* error) {
  MqttSetting mqtt;
  options->mqtt = value;
  return ParseMqttUrl(value, &mqtt, error);
}

// One setter serves three string fields. The field is a template argument, so each instance is a
// plain function that fits the option table.
template <std::string ServeOptions::*Field>
bool SetMqttOption(const char* value, ServeOptions* options, std::string* error) {
  // An empty value is refused because later tests read an empty field as "option not given";
  // accepting it would make the option vanish silently.
  if (*value == '\0') {
    *error = "is empty";
    return false;
  }
  options->*Field = value;
  return true;
}

bool SetWebConfig(const char* value, ServeOptions* options, std::string*) {
  options->webConfig = value;
  return true;
}

bool SetStore(const char* value, ServeOptions* options, std::string* error) {
  // Refused for the same reason: an empty path in the site's store setting then means that --store
  // was absent.
  if (*value == '\0') {
    *error = "is empty";
    return false;
  }
  options->lineGiven = true;
  options->store = value;
  return true;
}

bool SetInterval(const char* value, ServeOptions* options, std::string* error) {
  options->lineGiven = true;
  // The upper bound is 24 * 60 * 60 * 1000 = 86400000 ms, one day.
  return SetNumber(value, 0, 86400000, &options->intervalMs, error);
}

// The flag in the middle says whether the option takes a value; --check takes none and its setter
// ignores the argument. --port is not here: it comes with the line options that RunServeCommand
// passes beside this table.
const OptionSpec<ServeOptions> kServeOptions[] = {
    {"--config", true, SetConfig},
    {"--check", false, SetCheck},
    {"--address", true, SetAddresses},
    {"--interval", true, SetInterval},
    {"--listen", true, SetListen},
    {"--mqtt", true, SetMqtt},
    {"--mqtt-user", true, SetMqttOption<&ServeOptions::mqttUser>},
    {"--mqtt-password-file", true, SetMqttOption<&ServeOptions::mqttPasswordFile>},
    {"--mqtt-ca-file", true, SetMqttOption<&ServeOptions::mqttCaFile>},
    {"--web-config", true, SetWebConfig},
    {"--store", true, SetStore},
};

// Holds the help up to the line options; PrintUsage adds those and the exit codes. The defaults
// are written out by hand, so a change to intervalMs, for example, needs a change here too.
const char kServeUsage[] =
    "usage: kt58 serve --config SITE.toml [--web-config FILE] [--check]\n"
    "       kt58 serve --port NAME --address N[,N...] [--listen HOST:PORT] [--mqtt URL]\n"
    "                  [--mqtt-user NAME --mqtt-password-file FILE] [--mqtt-ca-file FILE]\n"
    "                  [--interval MS] [--store FILE] [--web-config FILE] [LINE OPTIONS]\n"
    "                  [--check]\n"
    "\n"
    "A site gateway: polls the meters of one or more serial lines through the driver, round\n"
    "after round, as 'kt58 read' polls one, and serves what it reads:\n"
    "  /                   a page: a row per meter (the failing first), a meter's trends and\n"
    "                      statistics, and the driver's log\n"
    "  /metrics            Prometheus metrics in base units (W, var, VA)\n"
    "  /api/v1/meters      JSON of every meter (/api/v1/meters/NAME: one, NAME/history:\n"
    "                      its recent polls, ?keys=total_active_power,...)\n"
    "  /events             Server-Sent Events: each poll, each driver log line\n"
    "  /healthz            \"ok\"\n"
    "and with --mqtt (or [mqtt] in the site file) PREFIX/GATEWAY-ID/METER/state after each\n"
    "poll, with availability topics, the gateway's PREFIX/GATEWAY-ID/status and Home\n"
    "Assistant discovery configs. The gateway's id is kept in its state directory\n"
    "($STATE_DIRECTORY, else $XDG_STATE_HOME/kt58 or ~/.local/state/kt58).\n"
    "\n"
    "  --config FILE       the site file (TOML): [[line]] tables with their [[line.meter]]s,\n"
    "                      [http], [mqtt] and [gateway]; see the README's 'Site gateway'\n"
    "  --check             check the site, print the plan (lines, meters, endpoints), start\n"
    "                      nothing\n"
    "  --address LIST      one line's meters, e.g. 1,2,3 (with --port); repeated, more of them\n"
    "  --interval MS       a round of the line's meters every MS ms (default 1000)\n"
    "  --listen HOST:PORT  where HTTP listens (default 127.0.0.1:9158; port 0: any free one)\n"
    "  --mqtt URL          mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS); no user or\n"
    "                      password in it\n"
    "  --mqtt-user NAME    the broker's user (one-line form; the site file has [mqtt] user)\n"
    "  --mqtt-password-file FILE  the user's password: the file's first line\n"
    "  --mqtt-ca-file FILE the CA certificates that the broker's certificate must chain to\n"
    "                      (mqtts://; default the system's)\n"
    "  --store FILE        the store of every poll (SQLite); default\n"
    "                      $XDG_STATE_HOME/kt58/GATEWAY-ID.sqlite (~/.local/state/kt58/...);\n"
    "                      the site file has [store] path, enabled, max_size_mb and\n"
    "                      commit_interval_ms\n"
    "  --web-config FILE   HTTPS and basic auth: the web config file of the Prometheus\n"
    "                      exporters (tls_server_config, basic_auth_users)\n"
    "\n";

void PrintUsage(FILE* out) {
  std::fputs(kServeUsage, out);
  PrintLineOptionsHelp(out, kDriverDll);
  // By the rule in this text, a site of 3 lines needs 32 + 3 * 8 = 56 descriptors.
  std::fputs(
      "\nSIGINT, SIGTERM or SIGHUP stops it: each line finishes its poll and closes its port,\n"
      "\"offline\" is published. A broker that cannot be reached is tried again, backing off to\n"
      "every 30 s. exit codes: 0 stopped; 1 usage or a bad site file; 3 it could not listen,\n"
      "read the broker's CA file, or raise the descriptor limit to what the site needs (32 and\n"
      "8 a line; --check says so too)\n",
      out);
}

// OneLineMqtt: the broker of the command line, with its user, password file and CA file.
bool OneLineMqtt(const ServeOptions& options, MqttSetting* mqtt, std::string* error) {
  // Covers the CA file as well as the user and password file: all three mean nothing without a
  // broker.
  const bool credentials =
      !options.mqttUser.empty() || !options.mqttPasswordFile.empty() || !options.mqttCaFile.empty();
  // No broker is a valid site, and mqtt then stays as it was. It is an error only when one of the
  // dependent options was given.
  if (options.mqtt.empty()) {
    if (credentials) *error = "--mqtt-user, --mqtt-password-file and --mqtt-ca-file want --mqtt";
    return !credentials;
  }
  if (!ParseMqttUrl(options.mqtt, mqtt, error)) return false;
  mqtt->user = options.mqttUser;
  mqtt->caFile = options.mqttCaFile;
  mqtt->passwordFile = options.mqttPasswordFile;
  std::string why;
  // The file is read only when one was named, and its failure stops the command here rather than
  // when the broker is first contacted.
  if (!mqtt->passwordFile.empty() && !ReadPasswordFile(mqtt->passwordFile, &mqtt->password, &why)) {
    *error = "--mqtt-password-file: " + why;
    return false;
  }
  std::string key;
  // The check names the setting at fault in key, which is turned into the option the user typed.
  // Any key but "user" is reported as --mqtt-ca-file, so a new key needs its own case here.
  if (CheckMqttCredentials(*mqtt, &key, &why)) return true;
  *error = (key == "user" ? "--mqtt-user: " : "--mqtt-ca-file: ") + why;
  return false;
}

// OneLineSite: the site of the command line; its identity is its port and addresses.
bool OneLineSite(const ServeOptions& options, SiteConfig* site, std::string* error) {
  site->source = "the command line";
  site->stateDirectory = StateDirectory();
  LineSetting line;
  line.line = options;
  // Must follow the copy above, since it overrides whatever the line options set for log.
  line.line.log = false;
  line.intervalMs = options.intervalMs;
  // With port COM1 and addresses 1 and 2 the identity becomes "port COM1, addresses 1 2". Another
  // port or another set of meters therefore gives another identity.
  site->identity = "port " + options.port + ", addresses";
  // Without --address the line has one meter, at address 1. The conditional yields a temporary
  // vector, which the range-for keeps alive for the whole loop.
  for (const std::string& item :
       options.addresses.empty() ? std::vector<std::string>{"1"} : options.addresses) {
    MeterSetting meter;
    // std::stoi throws on text that is no number; items reach it only through AddMeterAddress or
    // as the literal "1".
    meter.address = std::stoi(item);
    line.meters.push_back(meter);
    site->identity += " " + std::to_string(meter.address);
  }
  // The line is copied in, so its meters must be complete by now.
  site->lines.push_back(line);
  site->store.path = options.store;
  if (!OneLineMqtt(options, &site->mqtt, error)) return false;
  // Runs last, on a site that already has its line, store path and broker.
  return CompleteSite(site, error);
}

// ListenWhere: --listen over the site's own (or the default) address and port.
void ListenWhere(const HttpSetting& listen, HttpSetting* http) {
  // Copies two fields rather than the whole setting, so that a webConfig from the site file
  // survives --listen.
  http->host = listen.host;
  http->port = listen.port;
}

}  // namespace
}  // namespace gateway

// The order matters: options, then the site, then the command line's overrides, then the web
// config and descriptor limit, which depend on the result. Bad input ends with kUsage, a failure
// of the machine's resources or of the gateway's run with kPort.
int RunServeCommand(int argc, char** argv) {
  // Tested before the options are parsed, as the flag is in no option table. It counts only as the
  // sole argument.
  if (argc == 2 && std::strcmp(argv[1], gateway::kLineWorkerFlag) == 0)
    return gateway::RunLineWorker();
  gateway::ServeOptions options;
  const int early =
      EarlyExit(ParseOptions("serve", argc, argv, gateway::kServeOptions,
                             LineOptionTable(kDriverDll), &options, gateway::NoteLineGiven),
                gateway::PrintUsage);
  // A negative value means carry on; anything else is the exit code of a command that ends here.
  if (early >= 0) return early;
  std::string error;
  gateway::SiteConfig site;
  // The port is tested by itself as well as through lineGiven, so either one conflicts with
  // --config.
  if (!options.config.empty() && (options.lineGiven || !options.port.empty())) {
    error = "--config and the one-line options (--port, --address, ...) exclude each other";
  } else if (options.config.empty() && options.port.empty()) {
    error = "--config or --port is missing";
  } else if (!options.config.empty() &&
             !(options.mqttUser + options.mqttPasswordFile + options.mqttCaFile).empty()) {
    // The joined string is empty only when all three options are, so one of them is enough to get
    // here.
    error =
        "--mqtt-user, --mqtt-password-file and --mqtt-ca-file are for the one-line form; "
        "the site file's [mqtt] has user, password_file and ca_file";
  }
  if (!error.empty()) {
    std::fprintf(stderr, "kt58 serve: %s (see 'kt58 serve --help')\n", error.c_str());
    return exit_code::kUsage;
  }
  const bool loaded = options.config.empty() ? gateway::OneLineSite(options, &site, &error)
                                             : gateway::LoadSiteFile(options.config, &site, &error);
  if (!loaded) {
    std::fprintf(stderr, "kt58 serve: %s\n", error.c_str());
    return exit_code::kUsage;
  }
  // Warnings go to stderr and do not stop the command. They judge the site as loaded, before the
  // overrides below.
  for (const std::string& warning : gateway::SiteWarnings(site))
    std::fprintf(stderr, "kt58 serve: warning: %s\n", warning.c_str());
  if (options.listenGiven) gateway::ListenWhere(options.listen, &site.http);
  // The result is not tested because SetMqtt has already accepted the same text.
  if (!options.mqtt.empty()) gateway::ParseMqttUrl(options.mqtt, &site.mqtt, &error);
  if (!options.webConfig.empty()) site.http.webConfig = options.webConfig;
  gateway::WebConfig web;
  // With no web config, web keeps its default state. Loading it before the --check branch lets a
  // check report a bad file too.
  if (!site.http.webConfig.empty() && !gateway::LoadWebConfig(site.http.webConfig, &web, &error)) {
    std::fprintf(stderr, "kt58 serve: %s\n", error.c_str());
    return exit_code::kUsage;
  }
  // Needs the number of lines, so it follows loading; it precedes --check so that a check also
  // fails when the limit cannot be raised.
  if (!gateway::RaiseDescriptorLimit(site.lines.size(), &error)) {
    std::fprintf(stderr, "kt58 serve: %s\n", error.c_str());
    return exit_code::kPort;
  }
  if (options.check) {
    // Whether HTTPS is used is known from the web config, not from the site, so it is passed
    // separately. The plan goes to stdout, errors to stderr.
    std::fputs(gateway::PlanText(site, web.tls()).c_str(), stdout);
    if (!web.path.empty())
      std::printf("web config: %s (%s, %zu user(s))\n", web.path.c_str(),
                  web.tls() ? "HTTPS" : "plain HTTP", web.users.size());
    std::fputs(gateway::StoreCheckText(site.store).c_str(), stdout);
    return exit_code::kOk;
  }
  // The last argument is the command that starts a line's worker: this tool again with "serve
  // --line-worker", which the test at the top of this function catches.
  gateway::Gateway run(site, web, {gateway::WorkerExecutable(), "serve", gateway::kLineWorkerFlag});
  // Blocks while the gateway serves. True means an orderly stop and exit code 0.
  if (!run.Run(&error)) {
    std::fprintf(stderr, "kt58 serve: %s\n", error.c_str());
    return exit_code::kPort;
  }
  return exit_code::kOk;
}
