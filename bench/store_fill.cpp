// kt58_store_bench: the store filled with synthetic hours of a site (32 meters polled each
// second, committed every 5 s, the values of panel meters: voltages with noise, loads that
// drift and step), then its tiers' sizes per poll and the bytes the process wrote to disk per
// poll (/proc/self/io, the WAL and its checkpoints included), with what the default budget
// then holds. usage: kt58_store_bench [HOURS (6)] [DIRECTORY (/var/tmp)]
// (A store of a site's meters over days up to now, for a gateway to start on, is 'kt58 seed'.)
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tools/gateway/store/store.h"
#include "tools/poll/register_glossary.h"

namespace {

constexpr int kMeters = 32;
constexpr int64_t kStart = 1714521600000;  // 2024-05-01T00:00:00Z
constexpr double kBudgetMb = 1024;

// kPlaces: each register's decimals as a panel meter gives them, in the register table's order.
constexpr int kPlaces[store::kStoredRegisters] = {1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                  3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 2, 2, 2};

int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

float Decimal(double value, int places) {
  const double scale = std::pow(10.0, places);
  return static_cast<float>(std::round(value * scale) / scale);
}

// Poll: meter m's registers at second s from startMs: 230 V with noise, a load that drifts
// and steps.
store::NewPoll Poll(int m, int64_t s, int64_t startMs, std::mt19937* random) {
  std::normal_distribution<double> noise(0, 1);
  const double load = 20 + 10 * std::sin(s / 3600.0 + m) + ((s / 900 + m) % 4) * 5;
  store::NewPoll poll;
  poll.meter = m;
  poll.timeMs = startMs + s * 1000 + m * 20;
  for (size_t r = 0; r < store::kStoredRegisters; ++r) {
    double value = load * (1 + 0.002 * noise(*random));
    if (r < 3) value = 230 + 0.3 * noise(*random);
    if (r >= 19 && r < 23) value = 0.95 + 0.01 * noise(*random);
    if (r >= 23 && r < 26) value = 398 + 0.5 * noise(*random);
    if (r >= 26) value = 50 + 0.01 * noise(*random);
    poll.values[r] = Decimal(value, kPlaces[r]);
  }
  return poll;
}

int64_t Single(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  int64_t value = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// Site: the store at path for the bench's meters, in the default budget.
store::Store Site(const std::string& path) {
  std::vector<store::StoreMeter> meters;
  for (int m = 0; m < kMeters; ++m) meters.push_back({"l1", m + 1, "m" + std::to_string(m), 3000});
  return store::Store({path, int64_t(kBudgetMb) << 20, "bench"}, meters);
}

// Fill: opens the store and adds seconds of every meter's polls from startMs, a commit every
// 5 s; false after saying why.
bool Fill(store::Store* store, int64_t seconds, int64_t startMs) {
  std::string error, notice;
  bool damaged = false;
  bool ok = store->Open(&error, &notice);
  std::mt19937 random(58);
  for (int64_t s = 0; ok && s < seconds; ++s) {
    for (int m = 0; m < kMeters; ++m) store->Add(Poll(m, s, startMs, &random));
    if (s % 5 == 4 || s == seconds - 1) ok = store->Commit(&error, &damaged);
  }
  if (!ok) std::fprintf(stderr, "kt58_store_bench: %s\n", error.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int hours = argc > 1 ? std::atoi(argv[1]) : 6;
  const std::string directory = argc > 2 ? argv[2] : "/var/tmp";
  const std::string path = directory + "/kt58-store-bench.sqlite";
  for (const char* tail : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + tail);
  const int64_t before = WrittenBytes();
  const int64_t seconds = int64_t(hours) * 3600;
  store::Store store = Site(path);
  if (!Fill(&store, seconds, kStart)) return 1;
  const double written = double(WrittenBytes() - before);
  store.Close();
  const double polls = double(seconds) * kMeters;
  const double rawBytes = double(Single(path, "SELECT sum(length(block)) FROM raw"));
  const double rawPolls = double(Single(path, "SELECT sum(polls) FROM raw"));
  const double minuteBytes =
      double(Single(path, "SELECT sum(length(record)) + 16 * count(*) FROM minutes"));
  const double minutes = double(Single(path, "SELECT count(*) FROM minutes"));
  const double file = double(std::filesystem::file_size(path));
  // the file's overhead (pages, keys, the b-trees) shared out by each tier's payload
  const double overhead = file / (rawBytes + minuteBytes + 1);
  const double rawPerPoll = rawBytes * overhead / rawPolls;
  const double minutePerMinute = minuteBytes * overhead / minutes;
  const double energyPerInterval = 48 * overhead;
  const double budget = kBudgetMb * 1048576 * 15 / 16;
  const double minuteTier = minutePerMinute * kMeters * 1440 * 90;
  const double energyTier = energyPerInterval * kMeters * 96 * 3653;
  const double rawHours = (budget - minuteTier - energyTier) / (rawPerPoll * kMeters * 3600);
  std::printf(
      "# the store (kt58_store_bench): %d meters, a poll a second each, %d h, a commit every 5 s\n",
      kMeters, hours);
  std::printf("| store, raw polls | %.1f bytes a poll |\n", rawPerPoll);
  std::printf("| store, minute aggregates | %.0f bytes a meter's minute (%.2f a poll) |\n",
              minutePerMinute, minutePerMinute / 60);
  std::printf(
      "| store, in %g MiB with 90 days of minutes (%.0f MiB) and 10 years of intervals "
      "(%.0f MiB) | %.0f h of raw polls (target 72) |\n",
      kBudgetMb, minuteTier / 1048576, energyTier / 1048576, rawHours);
  std::printf("| store, written to disk | %.0f bytes a poll (target 1024), %.2f GB a day |\n",
              written / polls, written / polls * kMeters * 86400 / 1e9);
  for (const char* tail : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(path + tail);
  return 0;
}
