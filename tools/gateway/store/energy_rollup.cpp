// Rolling the energy intervals up into local steps, and the local time a reader reads and
// writes, through the C library's tz database under the process's one time zone.
#include "tools/gateway/store/energy_rollup.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace store {
namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerHour = 3600 * kMsPerSecond;

// kSteps: each step's name.
const struct {
  EnergyStep step;
  const char* name;
} kSteps[] = {{EnergyStep::k15m, "15m"}, {EnergyStep::k1h, "1h"}, {EnergyStep::k1d, "1d"}};

// Rounds towards minus infinity, where % alone would round towards zero: -1 with a unit of 1000
// gives -1000, not 0.
int64_t FloorTo(int64_t value, int64_t unit) {
  const int64_t rest = value % unit;
  return value - (rest < 0 ? rest + unit : rest);
}

// localtime_r converts under the process's zone, which UseTimeZone sets.
tm LocalTm(int64_t ms) {
  const time_t seconds = static_cast<time_t>(FloorTo(ms, kMsPerSecond) / kMsPerSecond);
  tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// LocalMidnight: the start of the local day dayOffset days after the one in local.
int64_t LocalMidnight(tm local, int dayOffset) {
  // The day may run past the month's end; mktime carries it over, so the 32nd of January becomes
  // the 1st of February.
  local.tm_mday += dayOffset;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;  // whichever holds at that midnight
  return static_cast<int64_t>(mktime(&local)) * kMsPerSecond;
}

// DaysFromCivil: days from 1970-01-01 to that date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, which puts the leap day at its very end; January and February
  // belong to the year before.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // March is month 0 here and February 11; the 153/5 formula gives the days before each month in
  // the pattern of 31 and 30 day months.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years are 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 2000-03-01, era is 5 and doe 0, so the result is 730485 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; ParseCivil tests that before it calls.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Digits: text[at, at + count) as a number; false unless all digits.
bool Digits(const std::string& text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  *value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + (text[i] - '0');
  }
  return true;
}

// CivilTime: the fields of "YYYY-MM-DD[THH:MM[:SS]]", and where the rest (a zone) begins.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  size_t rest = 0;
};

bool ParseCivil(const std::string& text, CivilTime* civil) {
  // The length is tested before text[4] and text[7] are looked at, and Digits checks its own
  // bounds, so short text is refused without reading past its end.
  if (!Digits(text, 0, 4, &civil->year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !Digits(text, 5, 2, &civil->month) || !Digits(text, 8, 2, &civil->day))
    return false;
  civil->rest = 10;
  if (text.size() > 10) {
    // After a date only 'T' may follow, with both hour and minute: "2024-05-01T10" is refused, and
    // so is a zone behind a bare date.
    if (text[10] != 'T' || text.size() < 16 || text[13] != ':' ||
        !Digits(text, 11, 2, &civil->hour) || !Digits(text, 14, 2, &civil->minute))
      return false;
    civil->rest = 16;
    if (text.size() > 16 && text[16] == ':') {
      if (!Digits(text, 17, 2, &civil->second)) return false;
      civil->rest = 19;
    }
  }
  // The month is checked before DaysInMonth uses it. Years before 1970 and a leap second (60) are
  // refused.
  return civil->year >= 1970 && civil->month >= 1 && civil->month <= 12 && civil->day >= 1 &&
         civil->day <= DaysInMonth(civil->year, civil->month) && civil->hour < 24 &&
         civil->minute < 60 && civil->second < 60;
}

// ZoneOffset: "" (local: false with *local), "Z" or "+HH:MM" / "-HH:MM" into seconds east.
bool ZoneOffset(const std::string& zone, bool* local, int* seconds) {
  *local = zone.empty();
  *seconds = 0;
  if (zone.empty() || zone == "Z") return true;
  int hours = 0, minutes = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
      !Digits(zone, 1, 2, &hours) || !Digits(zone, 4, 2, &minutes) || hours > 23 || minutes > 59)
    return false;
  *seconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

// mktime settles which offset holds at that local time, since tm_isdst is -1; near a clock change
// the choice is the C library's.
int64_t LocalMs(const CivilTime& civil) {
  tm local{};
  local.tm_year = civil.year - 1900;
  local.tm_mon = civil.month - 1;
  local.tm_mday = civil.day;
  local.tm_hour = civil.hour;
  local.tm_min = civil.minute;
  local.tm_sec = civil.second;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local)) * kMsPerSecond;
}

}  // namespace

// The name must match exactly; on false *step keeps its value.
bool ParseEnergyStep(const std::string& text, EnergyStep* step) {
  for (const auto& entry : kSteps) {
    if (text != entry.name) continue;
    *step = entry.step;
    return true;
  }
  return false;
}

const char* EnergyStepName(EnergyStep step) {
  for (const auto& entry : kSteps)
    if (entry.step == step) return entry.name;
  return "";
}

double EnergyBucket::MeasuredShare() const {
  // Guards the division: an empty or reversed bucket has no measured share.
  if (endMs <= startMs) return 0;
  return std::min(1.0, static_cast<double>(measuredMs) / static_cast<double>(endMs - startMs));
}

int64_t StepStart(int64_t ms, EnergyStep step) {
  if (step == EnergyStep::k15m) return FloorTo(ms, kEnergyIntervalMs);
  const tm local = LocalTm(ms);
  if (step == EnergyStep::k1d) return LocalMidnight(local, 0);
  // Taking off the local minutes and seconds, rather than flooring Unix time to an hour, keeps
  // hours right in zones with a part-hour offset: at +05:30, 10:45 UTC is 16:15 local, and the
  // step starts at 10:30 UTC, which is 16:00 local.
  return FloorTo(ms, kMsPerSecond) - (local.tm_min * 60 + local.tm_sec) * kMsPerSecond;
}

// StepEnd: an hour that a change of half an hour would make end where it began is an hour.
int64_t StepEnd(int64_t start, EnergyStep step) {
  if (step == EnergyStep::k15m) return start + kEnergyIntervalMs;
  // Goes by the calendar and not by 24 hours, as a day on which the clocks change may have 23 or
  // 25.
  if (step == EnergyStep::k1d) return LocalMidnight(LocalTm(start), 1);
  const int64_t next = StepStart(start + kMsPerHour, step);
  // The end must lie after the start, because StepCount and RollUp step from one to the other and
  // would otherwise never finish.
  return next > start ? next : start + kMsPerHour;
}

int64_t StepCount(int64_t fromMs, int64_t toMs, EnergyStep step) {
  if (toMs <= fromMs) return 0;
  const int64_t first = StepStart(fromMs, step);
  // Rounded up, so a step that is only partly covered counts: from 10:05 to 10:40 the first step
  // starts at 10:00, and 40 minutes make 3 steps.
  if (step == EnergyStep::k15m) return (toMs - first + kEnergyIntervalMs - 1) / kEnergyIntervalMs;
  int64_t count = 0;
  // Hours and days can differ in length, so they are walked as RollUp walks them; the count equals
  // the number of buckets it returns for the same arguments.
  for (int64_t start = first; start < toMs; start = StepEnd(start, step)) ++count;
  return count;
}

std::vector<EnergyBucket> RollUp(const std::vector<EnergyInterval>& intervals, EnergyStep step,
                                 int64_t fromMs, int64_t toMs) {
  std::vector<EnergyBucket> buckets;
  if (toMs <= fromMs) return buckets;
  // The iterator only moves forward through all the buckets, so the intervals must be sorted by
  // start, oldest first.
  auto next = intervals.begin();
  for (int64_t start = StepStart(fromMs, step); start < toMs; start = StepEnd(start, step)) {
    EnergyBucket bucket;
    bucket.startMs = start;
    bucket.endMs = StepEnd(start, step);
    while (next != intervals.end() && next->startMs < start) ++next;
    // An interval goes whole to the bucket that holds its start. The first and last buckets are
    // whole steps, so they may reach beyond fromMs and toMs.
    for (; next != intervals.end() && next->startMs < bucket.endMs; ++next) {
      bucket.activeKwh += next->activeKwh;
      bucket.reactiveKvarh += next->reactiveKvarh;
      bucket.measuredMs += next->measuredMs;
    }
    // A bucket that no interval fell into is kept with zeros, so the result has no gaps.
    buckets.push_back(bucket);
  }
  return buckets;
}

std::string LocalTimeText(int64_t ms) {
  const tm local = LocalTm(ms);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // The sign is taken off before the split, or the minutes would carry one as well: -12600 seconds
  // prints as "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                magnitude % 3600 / 60);
  return std::string(text) + zone;
}

// Plain digits are Unix milliseconds, so "2024" is 2024 ms and not a year. Fifteen digits at most
// keep stoll within range.
bool ParseTimeArgument(const std::string& text, int64_t* ms) {
  if (!text.empty() && text.size() <= 15 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    *ms = std::stoll(text);
    return true;
  }
  CivilTime civil;
  bool local = true;
  int offset = 0;
  if (!ParseCivil(text, &civil) || !ZoneOffset(text.substr(civil.rest), &local, &offset))
    return false;
  if (local) {
    *ms = LocalMs(civil);
    return true;
  }
  // With a zone given, the process's own plays no part: 1970-01-02T00:00+01:00 is 86400 - 3600 =
  // 82800 seconds.
  const int64_t days = DaysFromCivil(civil.year, civil.month, civil.day);
  const int64_t seconds = days * 86400 + civil.hour * 3600 + civil.minute * 60 + civil.second;
  *ms = (seconds - offset) * kMsPerSecond;
  return true;
}

std::string UtcIsoMillis(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t used = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime returns the length without the terminator, so the milliseconds continue right behind
  // the seconds: 1500 gives "1970-01-01T00:00:01.500Z".
  std::snprintf(text + used, sizeof text - used, ".%03dZ", int(((ms % 1000) + 1000) % 1000));
  return text;
}

bool IsoMillis(const std::string& text, int64_t* ms) {
  CivilTime civil;
  bool local = true;
  int offset = 0, millis = 0;
  // The search starts at index 19, behind the seconds, so that the dashes of the date are not
  // taken for a zone. A rest of 19 means the seconds were present.
  if (!ParseCivil(text.substr(0, text.find_first_of(".Z+-", 19)), &civil) || civil.rest != 19)
    return false;
  size_t zone = 19;
  if (text.size() > 19 && text[19] == '.') {
    // A fraction has exactly three digits; a fourth would be left to ZoneOffset, which refuses it.
    if (!Digits(text, 20, 3, &millis)) return false;
    zone = 23;
  }
  // A zone is required here, unlike in ParseTimeArgument, so the result never depends on the
  // process's zone.
  if (!ZoneOffset(text.substr(zone), &local, &offset) || local) return false;
  const int64_t days = DaysFromCivil(civil.year, civil.month, civil.day);
  const int64_t seconds = days * 86400 + civil.hour * 3600 + civil.minute * 60 + civil.second;
  *ms = (seconds - offset) * kMsPerSecond + millis;
  return true;
}

// An empty name leaves the environment's zone in force. setenv and tzset change state that the
// whole process shares, so this belongs before other threads convert times.
void UseTimeZone(const std::string& name) {
  if (name.empty()) return;
  setenv("TZ", name.c_str(), 1);
  tzset();
}

}  // namespace store
