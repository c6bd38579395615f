// kt58 seed: a new store for a site file's meters, filled with synthetic polls over a span of
// the past (90 days up to now by default), as the gateway's store would hold them had it polled
// those meters then (tools/gateway/seed.h); 'kt58 serve' on the same site file goes on from it.
#include <cstdio>
#include <ctime>
#include <string>

#include "tools/common/option_parser.h"
#include "tools/gateway/seed.h"
#include "tools/gateway/store/energy_rollup.h"
#include "tools/gateway/store/store_reader.h"
#include "tools/kt58/commands.h"

namespace {

// Turns the command line into a time span and a site configuration, has the gateway's seeding code
// write the store, and reports what was written. The setters only fill the options, where an empty
// text or a zero means "not given"; RunSeedCommand resolves these afterwards. The order there
// matters: the end of the span is settled before the start that is counted back from it, and the
// store path is replaced before seeding, since the later report and summary use the same path.
constexpr long long kMaxDays = 3660;
// The largest span, 3660 days, is 316,224,000,000 ms, which does not fit in 32 bits, so the
// arithmetic with this constant has to stay 64-bit.
constexpr int64_t kDayMs = 86400 * 1000LL;

struct SeedOptions {
  std::string config, store, from, to;
  long long days = 0;  // 0: not given
  // Stays 0 without --interval and is handed on like that in the span; the usage text gives each
  // line's interval_ms as the default.
  long long intervalMs = 0;
};

// The member is a template argument, so each text option gets its own plain function for the
// option table while sharing one body.
template <std::string SeedOptions::*Field>
bool SetText(const char* value, SeedOptions* options, std::string* error) {
  // An empty value would look like an option left out: an empty --store, for example, would fall
  // back to the site's path.
  if (*value == '\0') {
    *error = "is empty";
    return false;
  }
  options->*Field = value;
  return true;
}

bool SetDays(const char* value, SeedOptions* options, std::string* error) {
  return SetNumber(value, 1, kMaxDays, &options->days, error);
}

bool SetInterval(const char* value, SeedOptions* options, std::string* error) {
  // From one second to one day.
  return SetNumber(value, 1000, 86400000, &options->intervalMs, error);
}

const OptionSpec<SeedOptions> kSeedOptions[] = {
    {"--config", true, SetText<&SeedOptions::config>},
    {"--store", true, SetText<&SeedOptions::store>},
    {"--days", true, SetDays},
    {"--from", true, SetText<&SeedOptions::from>},
    {"--to", true, SetText<&SeedOptions::to>},
    {"--interval", true, SetInterval},
};

void PrintUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: kt58 seed --config SITE [--store FILE] [--days N | --from TIME] [--to TIME]\n"
      "                 [--interval MS]\n"
      "\n"
      "A new store for the site file's meters, filled with synthetic polls as the store of\n"
      "'kt58 serve' would hold them had it polled those meters over the span: raw polls,\n"
      "minute aggregates, energy counters and intervals, within the site's [store] budget\n"
      "and the tiers' retention. The readings are those of panel meters, the same for the\n"
      "same site and span. The site's first meter does not answer for 12 hours, ending 34\n"
      "hours before the span's end (a gap in its trends, a partly measured stretch of its\n"
      "energy). 'kt58 serve --config SITE' then starts on the store and goes on from it.\n"
      "\n"
      "  --config SITE    the site file, as 'kt58 serve' takes it\n"
      "  --store FILE     the store to make (default the site's [store] path); it must not\n"
      "                   exist yet\n"
      "  --days N         the span: N days up to --to (default 90, at most %lld)\n"
      "  --from, --to     the span's bounds, Unix milliseconds or ISO 8601\n"
      "                   (2024-05-01T16:31:02Z); --to defaults to now\n"
      "  --interval MS    the time between a line's rounds, 1000 to 86400000 (default each\n"
      "                   line's interval_ms); a line without max_gap_ms bridges three of it\n"
      "\n"
      "exit codes: 0 written; 1 usage: a bad option or site file, a store already there;\n"
      "            3 the store cannot be written\n",
      kMaxDays);
}

// ParseTime: Unix milliseconds or ISO 8601 with its zone, as 'kt58 export' takes them.
bool ParseTime(const std::string& text, const char* name, int64_t* ms, std::string* error) {
  // At most 15 digits keeps std::stoll far from overflow; longer numbers and signed ones go to the
  // ISO parser. 1714581062000 is taken as milliseconds, and so is a bare 20240501, which lands
  // under six hours into 1970 and not on a date in 2024.
  if (!text.empty() && text.size() <= 15 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    *ms = std::stoll(text);
    return true;
  }
  if (store::IsoMillis(text, ms)) return true;
  *error = std::string(name) + " " + text + ": not Unix milliseconds or an ISO 8601 time";
  return false;
}

// Hands the code back so that a caller can print and return in one statement.
int Fail(const std::string& text, int code) {
  std::fprintf(stderr, "kt58 seed: %s\n", text.c_str());
  return code;
}

}  // namespace

int RunSeedCommand(int argc, char** argv) {
  SeedOptions options;
  const int early = EarlyExit(ParseOptions("seed", argc, argv, kSeedOptions, &options), PrintUsage);
  if (early >= 0) return early;
  if (options.config.empty())
    return Fail("--config is needed (see 'kt58 seed --help')", exit_code::kUsage);
  // SetDays accepts nothing below 1, so a positive value means that --days was given.
  if (options.days > 0 && !options.from.empty())
    return Fail("--days and --from exclude each other", exit_code::kUsage);
  gateway::SeedSpan span;
  span.intervalMs = options.intervalMs;
  // The clock is read in whole seconds, so a default end always falls on a full second.
  span.toMs = static_cast<int64_t>(std::time(nullptr)) * 1000;
  std::string error;
  if (!options.to.empty() && !ParseTime(options.to, "--to", &span.toMs, &error))
    return Fail(error, exit_code::kUsage);
  // Counted from the final end, so this has to follow the parsing of --to: --days 2 with --to
  // 1714581062000 starts at 1714408262000. A given --from then overwrites it.
  span.fromMs = span.toMs - (options.days > 0 ? options.days : 90) * kDayMs;
  if (!options.from.empty() && !ParseTime(options.from, "--from", &span.fromMs, &error))
    return Fail(error, exit_code::kUsage);
  // Equal bounds are refused too, so the span is never empty.
  if (span.fromMs >= span.toMs) return Fail("--from is not before --to", exit_code::kUsage);
  gateway::SiteConfig site;
  if (!gateway::LoadSiteFile(options.config, &site, &error)) return Fail(error, exit_code::kUsage);
  // Changes only the loaded configuration; the site file keeps its own path.
  if (!options.store.empty()) site.store.path = options.store;
  gateway::SeedFigures figures;
  switch (gateway::SeedStore(site, span, &figures, &error)) {
    case gateway::SeedOutcome::kRefused:
      return Fail(error, exit_code::kUsage);
    case gateway::SeedOutcome::kFailed:
      // kPort stands here for exit code 3 of the usage text, the store that cannot be written.
      return Fail(error, exit_code::kPort);
    case gateway::SeedOutcome::kWritten:
      break;
  }
  size_t meters = 0;
  for (const gateway::LineSetting& line : site.lines) meters += line.meters.size();
  std::printf("seeded %s: %zu meter(s) on %zu line(s) from %s to %s: %lld poll(s), %lld failed\n",
              site.store.path.c_str(), meters, site.lines.size(),
              store::UtcIsoMillis(span.fromMs).c_str(), store::UtcIsoMillis(span.toMs).c_str(),
              static_cast<long long>(figures.polls), static_cast<long long>(figures.failed));
  if (!figures.gapMeter.empty())
    std::printf("gap: %s did not answer from %s to %s\n", figures.gapMeter.c_str(),
                store::UtcIsoMillis(figures.gapFromMs).c_str(),
                store::UtcIsoMillis(figures.gapToMs).c_str());
  // The store is already written at this point, so a failure to open or summarise it only drops
  // this last line and the exit code stays kOk.
  store::StoreReader file;
  store::StoreSummary summary;
  if (file.Open(site.store.path, true, &error) && file.Summary(&summary, &error))
    std::printf("holds %s\n", store::SummaryText(summary).c_str());
  return exit_code::kOk;
}
