// The options of 'kt58 sim', as a table of names and setters.
#include "tools/sim/sim_options.h"

#include <charconv>
#include <cstring>

namespace sim {

// Turns the arguments of the command line into a SimOptions, and joins a profile with raw register
// overrides into the registers to serve. ParseSimOptions walks argv and hands each position to
// TakeOption, which separates name and value, finds the row in kOptions and calls its setter. The
// setters share one error string that has to be empty when they start, because a failure that
// leaves it empty is reported as a missing value. Rules that involve two options are checked after
// the last argument, so they hold in whatever order the options were given. BuildRegisters comes
// later, once a profile is at hand, and applies the overrides gathered here.
const char kSimUsage[] =
    "usage: kt58 sim [OPTIONS]\n"
    "\n"
    "Simulates meters on a serial line: a Modbus RTU slave answering function 3 (read\n"
    "registers 0-90: 0-28 the measurements, 89 PT, 90 CT, the rest 0). Opens a pseudo-terminal\n"
    "and prints the path of its slave side as the first line; stops on SIGINT or SIGTERM and\n"
    "then prints \"served N requests\" on stderr. Other addresses and bad CRCs get silence, other\n"
    "functions exception 01, a count outside 1-125 exception 03, a range past 90 exception 02.\n"
    "\n"
    "line:\n"
    "  --device PATH       serve this tty device instead of a new pseudo-terminal\n"
    "  --link PATH         also make the symlink PATH to the line (removed on exit)\n"
    "  --group G           give the pseudo-terminal the group G (a name or a number), e.g. the\n"
    "                      dialout group of the gateway's unit\n"
    "  --mode M            give the pseudo-terminal the permissions M (octal, e.g. 660: the\n"
    "                      owner and the group read and write)\n"
    "  --address N         answer address N (0-255); repeatable; default 1\n"
    "  --baud N            replies leave at N baud (10 bits a byte) after 3.5 characters of\n"
    "                      silence; on a pseudo-terminal the request's own wire time is waited\n"
    "                      for too. 0 (default): unpaced. With --device, also the line speed\n"
    "  --verbose           log each request and reply to stderr, in hex, with timestamps\n"
    "\n"
    "values (default: the sample reading 220 V / 200 A / 132 kW / -40 kvar ..., PT 1, CT 40):\n"
    "  --profile FILE      engineering values, as JSON {\"phase_a_voltage\": 230.5, \"ct\": 50}\n"
    "                      or key = value lines ('#' comments). Keys: pt, ct (0-65535), the\n"
    "                      register number 0-28, or phase_a_voltage phase_b_voltage\n"
    "                      phase_c_voltage (V) phase_a_current phase_b_current phase_c_current\n"
    "                      zero_phase_current (A) total_active_power phase_{a,b,c}_active_power\n"
    "                      (kW) total_reactive_power phase_{a,b,c}_reactive_power (kvar)\n"
    "                      total_apparent_power phase_{a,b,c}_apparent_power (kVA)\n"
    "                      total_power_factor phase_{a,b,c}_power_factor\n"
    "                      line_voltage_{a,b,c} (V) phase_{a,b,c}_frequency (Hz).\n"
    "                      Currents and powers are divided by the CT ratio; values are rounded\n"
    "                      and clamped to the register's range. Unset registers keep their\n"
    "                      default raw values\n"
    "  --register K=RAW    set register K (0-90, a key, pt or ct) to the raw 16-bit value RAW\n"
    "                      (0-65535, -32768..-1 or 0xHHHH), after the profile; repeatable\n"
    "\n"
    "faults (on the poll reply, the reply to any read not touching registers 89-90, unless\n"
    "named for the ratio reply):\n"
    "  --silent            never answer anything\n"
    "  --answer-on N       answer only every Nth poll request (N, 2N, ...); silence otherwise\n"
    "  --partial N         send only the first N bytes of the poll reply\n"
    "  --chunks N:MS       send the poll reply in pieces of N bytes, MS ms apart\n"
    "  --byte-gap MS       send the poll reply byte by byte, MS ms apart (--chunks 1:MS)\n"
    "  --tail N:MS         send the first N bytes of the poll reply, the rest MS ms later\n"
    "  --delay MS          send the poll reply MS ms late (after the request and any pacing)\n"
    "  --trailing N        append N bytes 0x00 to the poll reply\n"
    "  --wrong-address     the poll reply names another address (with a valid CRC)\n"
    "  --exception short   answer polls with the 5-byte exception reply (0x83, code 04)\n"
    "  --exception long    answer polls with the full reply, function 0x83, valid CRC\n"
    "  --bad-crc           swap the poll reply's CRC bytes\n"
    "  --noise N           send N random bytes before the poll reply\n"
    "  --seed N            seed of the random bytes (default 1)\n"
    "  --fault-polls LIST  the poll faults (and --silent) hit only these poll requests, counted\n"
    "                      from 1, e.g. 2 or 1,3; the others get the plain reply\n"
    "  --ratio-wrong-address\n"
    "                      the ratio reply names another address (with a valid CRC)\n"
    "  --ratio-byte-count N\n"
    "                      the ratio reply's byte count is N (0-255), not 4 (valid CRC)\n"
    "  --ratio-bad-crc     swap the ratio reply's CRC bytes\n"
    "  --ratio-length L    the ratio reply is L bytes, 8 (cut) or 10 (one 0x00 more)\n"
    "  --ratio-delay MS    wait MS ms more before the ratio reply\n"
    "The MS of --chunks, --byte-gap, --tail and --delay may have up to 3 decimals (1.5).\n"
    "Faults combine; the poll reply is built, cut, extended, preceded by noise, then delayed\n"
    "and split (--tail excludes --chunks and --byte-gap);\n"
    "the ratio reply is built, its CRC appended (and swapped), then cut or padded.\n";

namespace {

using Setter = bool (*)(const std::string& value, SimOptions* options, std::string* error);

// OptionSpec: one option: its name, whether a value follows, and what it sets.
struct OptionSpec {
  const char* name;
  // Decides whether TakeOption consumes the next argument. A row with false gets an empty string,
  // and giving it a value as in "--verbose=1" is refused as an unknown option.
  bool takesValue;
  // Returns true on success. On false, a text left in error gets the option's name put in front;
  // an empty error becomes "NAME wants a value".
  Setter set;
};

// ParseWhole: a whole decimal number in [low, high].
bool ParseWhole(const std::string& text, long long low, long long high, long long* value) {
  // from_chars skips no blanks and takes no plus sign, and it stops at the first character that is
  // not a digit. Comparing its end pointer with the end of the text is what refuses "12x". A
  // number too large for long long sets ec. The range is tested after the parse, so *value may
  // hold an unwanted number when the result is false: 300 against 0 to 255 leaves 300 there.
  // Callers use it only on true.
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, *value);
  return !text.empty() && result.ec == std::errc() && result.ptr == end && *value >= low &&
         *value <= high;
}

// The range is checked in long long before the cast, so 300 for a uint8_t is refused and does not
// wrap to 44. This works only while low and high fit T, which each caller has to ensure. On
// failure the target keeps its value.
template <typename T>
bool SetWhole(const std::string& text, long long low, long long high, T* target,
              std::string* error) {
  long long value = 0;
  if (!ParseWhole(text, low, high, &value)) {
    *error = "'" + text + "' is not a number from " + std::to_string(low) + " to " +
             std::to_string(high);
    return false;
  }
  *target = static_cast<T>(value);
  return true;
}

// Also bounds --partial and the N of --chunks and --tail.
constexpr long long kMaxBytes = 4096;             // limit of --trailing and --noise
// At this limit a delay is 600,000,000 microseconds, which fits the uint32_t that SetMilliseconds
// fills. A limit above 4,294,967 ms would no longer fit.
constexpr long long kMaxDelayMs = 600000;         // limit of the delays
constexpr long long kMaxPollNumber = 1000000000;  // limit of the --fault-polls numbers

constexpr uint32_t kUsPerMs = 1000;
// Tied to kUsPerMs and to the 999 in SetMilliseconds: a fraction padded to three digits is a count
// of microseconds. Changing one of them means changing all three.
constexpr size_t kMaxMsDecimals = 3;  // milliseconds are given to the microsecond

// SetMilliseconds: "MS" or "MS.FFF", 0 to kMaxDelayMs, into microseconds.
bool SetMilliseconds(const std::string& text, uint32_t* us, std::string* error) {
  const size_t point = text.find('.');
  // Without a point, find gives npos and substr takes the whole text. For ".5" this part is empty,
  // and ParseWhole refuses it.
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  long long ms = 0;
  long long part = 0;
  // The fraction is padded on the right with zeros to three digits and then read as microseconds:
  // "1.5" gives 1 and "500", so 1500 us, while "1.05" gives 1 and "050", so 1050 us. A point with
  // nothing after it is refused. The digit test is needed because ParseWhole takes a minus sign,
  // so "-0" would pad to "-00" and pass as 0. The last condition keeps the limit exact: 600000.0
  // passes, 600000.001 does not.
  const bool good =
      ParseWhole(whole, 0, kMaxDelayMs, &ms) &&
      (point == std::string::npos ||
       (!fraction.empty() && fraction.size() <= kMaxMsDecimals &&
        fraction.find_first_not_of("0123456789") == std::string::npos &&
        ParseWhole(fraction + std::string(kMaxMsDecimals - fraction.size(), '0'), 0, 999, &part) &&
        (ms < kMaxDelayMs || part == 0)));
  if (!good) {
    *error = "'" + text + "' is not a time from 0 to " + std::to_string(kMaxDelayMs) +
             " ms (up to 3 decimals)";
    return false;
  }
  *us = static_cast<uint32_t>(ms * kUsPerMs + part);
  return true;
}

// SetCountAndTime: "N:MS", N from 1 to kMaxBytes.
bool SetCountAndTime(const std::string& text, size_t* count, uint32_t* us, std::string* error) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *error = "wants N:MS";
    return false;
  }
  // "20:1.5" stores 20 and 1500 us. The time is parsed only when the count was good, so the error
  // describes the first bad half. A second colon stays in the time and makes it fail.
  return SetWhole(text.substr(0, colon), 1, kMaxBytes, count, error) &&
         SetMilliseconds(text.substr(colon + 1), us, error);
}

bool SetChunks(const std::string& text, SimOptions* options, std::string* error) {
  Faults& faults = options->meter.faults;
  return SetCountAndTime(text, &faults.chunkSize, &faults.chunkGapUs, error);
}

bool SetByteGap(const std::string& text, SimOptions* options, std::string* error) {
  Faults& faults = options->meter.faults;
  // One byte at a time is chunking with size 1, in the same two fields as --chunks. When both are
  // given the later one wins: "--chunks 8:5 --byte-gap 2" ends with size 1 and 2000 us.
  faults.chunkSize = 1;
  return SetMilliseconds(text, &faults.chunkGapUs, error);
}

bool SetTail(const std::string& text, SimOptions* options, std::string* error) {
  Faults& faults = options->meter.faults;
  return SetCountAndTime(text, &faults.tailAfter, &faults.tailGapUs, error);
}

// SetFaultPolls: "N,N,...", poll request numbers from 1.
bool SetFaultPolls(const std::string& text, SimOptions* options, std::string* error) {
  std::vector<uint64_t>& polls = options->meter.faults.faultPolls;
  // A repeated --fault-polls replaces the earlier list and does not add to it, unlike --address
  // and --register.
  polls.clear();
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    uint64_t poll = 0;
    // For the last item comma is npos, and comma - at is then still large enough that substr runs
    // to the end of the text. An empty item fails in ParseWhole, so "", "1,,3" and "1," are all
    // refused. In "1," the second round starts at the text's size, where substr may still be
    // called and gives an empty string.
    if (!SetWhole(text.substr(at, comma - at), 1, kMaxPollNumber, &poll, error)) return false;
    polls.push_back(poll);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

bool SetException(const std::string& text, SimOptions* options, std::string* error) {
  if (text != "short" && text != "long") {
    *error = "wants short or long";
    return false;
  }
  options->meter.faults.exception =
      text == "short" ? ExceptionFault::kShort : ExceptionFault::kLong;
  return true;
}

bool SetRatioLength(const std::string& text, SimOptions* options, std::string* error) {
  if (text != "8" && text != "10") {
    *error = "wants 8 or 10";
    return false;
  }
  // The text is compared as written, so "08" is refused although it is the same number.
  options->meter.faults.ratioLength = text == "8" ? 8 : 10;
  return true;
}

bool SetRatioByteCount(const std::string& text, SimOptions* options, std::string* error) {
  uint8_t count = 0;
  if (!SetWhole(text, 0, 255, &count, error)) return false;
  options->meter.faults.ratioByteCount = count;
  return true;
}

bool AddAddress(const std::string& text, SimOptions* options, std::string* error) {
  uint8_t address = 0;
  if (!SetWhole(text, 0, 255, &address, error)) return false;
  options->meter.addresses.push_back(address);
  return true;
}

// SetMode: octal permission bits, 0 to 777.
bool SetMode(const std::string& text, SimOptions* options, std::string* error) {
  int mode = 0;
  const char* end = text.data() + text.size();
  // Base 8 stops at a digit 8 or 9, which the end pointer test then refuses. "660" gives 0660,
  // decimal 432. Negative numbers have to be refused because -1 in options->mode means that no
  // mode was asked for.
  const auto result = std::from_chars(text.data(), end, mode, 8);
  if (text.empty() || result.ec != std::errc() || result.ptr != end || mode < 0 || mode > 0777) {
    *error = "'" + text + "' is not octal permissions from 0 to 777 (e.g. 660)";
    return false;
  }
  options->mode = mode;
  return true;
}

bool AddOverride(const std::string& text, SimOptions* options, std::string* error) {
  std::pair<uint16_t, uint16_t> override;
  if (!ParseRegisterOverride(text, &override, error)) return false;
  // Kept in the order given, since BuildRegisters lets the last entry for a register win.
  options->registerOverrides.push_back(override);
  return true;
}

bool SetPartial(const std::string& text, SimOptions* options, std::string* error) {
  size_t partial = 0;
  // 0 is allowed here, whereas the N of --chunks and --tail starts at 1.
  if (!SetWhole(text, 0, kMaxBytes, &partial, error)) return false;
  options->meter.faults.partial = partial;
  return true;
}

// Rows with a text value return whether the stored string is non-empty and write no error, which
// gives the "wants a value" message. Flag rows return the value of their assignment, which is
// true. The lambdas capture nothing, as they must to convert to the plain function pointer Setter.
const OptionSpec kOptions[] = {
    {"--help", false,
     [](const std::string&, SimOptions* o, std::string*) { return o->help = true; }},
    {"--device", true,
     [](const std::string& v, SimOptions* o, std::string*) { return !(o->device = v).empty(); }},
    {"--link", true,
     [](const std::string& v, SimOptions* o, std::string*) { return !(o->link = v).empty(); }},
    {"--group", true,
     [](const std::string& v, SimOptions* o, std::string*) { return !(o->group = v).empty(); }},
    {"--mode", true, SetMode},
    {"--profile", true,
     [](const std::string& v, SimOptions* o, std::string*) {
       return !(o->profilePath = v).empty();
     }},
    {"--address", true, AddAddress},
    {"--register", true, AddOverride},
    {"--baud", true,
     [](const std::string& v, SimOptions* o, std::string* e) {
       return SetWhole(v, 0, 4000000, &o->baud, e);
     }},
    {"--verbose", false,
     [](const std::string&, SimOptions* o, std::string*) { return o->verbose = true; }},
    {"--silent", false,
     [](const std::string&, SimOptions* o, std::string*) { return o->meter.faults.silent = true; }},
    {"--answer-on", true,
     [](const std::string& v, SimOptions* o, std::string* e) {
       return SetWhole(v, 1, 1000000, &o->meter.faults.answerEvery, e);
     }},
    {"--partial", true, SetPartial},
    {"--chunks", true, SetChunks},
    {"--byte-gap", true, SetByteGap},
    {"--tail", true, SetTail},
    {"--delay", true,
     [](const std::string& v, SimOptions* o, std::string* e) {
       return SetMilliseconds(v, &o->meter.faults.delayUs, e);
     }},
    {"--fault-polls", true, SetFaultPolls},
    {"--trailing", true,
     [](const std::string& v, SimOptions* o, std::string* e) {
       return SetWhole(v, 0, kMaxBytes, &o->meter.faults.trailing, e);
     }},
    {"--wrong-address", false,
     [](const std::string&, SimOptions* o, std::string*) {
       return o->meter.faults.wrongAddress = true;
     }},
    {"--exception", true, SetException},
    {"--bad-crc", false,
     [](const std::string&, SimOptions* o, std::string*) { return o->meter.faults.badCrc = true; }},
    {"--noise", true,
     [](const std::string& v, SimOptions* o, std::string* e) {
       return SetWhole(v, 0, kMaxBytes, &o->meter.faults.noise, e);
     }},
    {"--seed", true,
     [](const std::string& v, SimOptions* o, std::string* e) {
       return SetWhole(v, 1, 0xFFFFFFFFll, &o->meter.noiseSeed, e);
     }},
    {"--ratio-wrong-address", false,
     [](const std::string&, SimOptions* o, std::string*) {
       return o->meter.faults.ratioWrongAddress = true;
     }},
    {"--ratio-byte-count", true, SetRatioByteCount},
    {"--ratio-bad-crc", false,
     [](const std::string&, SimOptions* o, std::string*) {
       return o->meter.faults.ratioBadCrc = true;
     }},
    {"--ratio-length", true, SetRatioLength},
    {"--ratio-delay", true,
     [](const std::string& v, SimOptions* o, std::string* e) {
       // Whole milliseconds, stored as such, while --delay is stored in microseconds and takes
       // decimals. "1.5" is refused here.
       return SetWhole(v, 0, kMaxDelayMs, &o->meter.faults.ratioDelayMs, e);
     }},
};

// Only a full match counts, so abbreviations of a name are not found. Returns null for an unknown
// name.
const OptionSpec* FindOption(const std::string& name) {
  for (const OptionSpec& spec : kOptions) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// TakeOption: argv[*at] (and its value) into options; "--name=value" is accepted too.
bool TakeOption(int argc, char** argv, int* at, SimOptions* options, std::string* error) {
  std::string name = argv[*at];
  std::string value;
  // Splits at the first '=', so "--register=5=100" gives the name "--register" and the value
  // "5=100", with its own '=' intact.
  const size_t equals = name.find('=');
  const bool inlineValue = equals != std::string::npos;
  if (inlineValue) {
    value = name.substr(equals + 1);
    name.resize(equals);
  }
  const OptionSpec* spec = FindOption(name == "-h" ? "--help" : name);
  if (spec == nullptr || (inlineValue && !spec->takesValue)) {
    *error = "unknown option '" + std::string(argv[*at]) + "'";
    return false;
  }
  if (spec->takesValue && !inlineValue) {
    if (*at + 1 >= argc) {
      *error = name + " wants a value";
      return false;
    }
    // Moves the caller's index onto the value, so that the loop in ParseSimOptions goes on behind
    // it. The next argument is taken whatever it looks like: "--link --verbose" makes "--verbose"
    // the path.
    value = argv[++*at];
  }
  if (spec->set(value, options, error)) return true;
  *error = error->empty() ? name + " wants a value" : name + ": " + *error;
  return false;
}

}  // namespace

bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error) {
  // Starts from an empty list so that only addresses from the command line are served; address 1
  // is put in at the end if none was named. The other fields keep what the caller passed in until
  // an option sets them.
  options->meter.addresses.clear();
  error->clear();
  for (int at = 1; at < argc; ++at) {
    // --help does not end the loop, so a bad option after it still makes the parse fail.
    if (!TakeOption(argc, argv, &at, options, error)) return false;
  }
  // Both options require a count of at least 1, so a count above 0 shows that the option was
  // given.
  if (options->meter.faults.tailAfter > 0 && options->meter.faults.chunkSize > 0) {
    *error = "--tail does not combine with --chunks or --byte-gap";
    return false;
  }
  // The test is mode >= 0 and not mode > 0, because "--mode 0" is a valid request and has to be
  // refused with --device too.
  if (!options->device.empty() && (!options->group.empty() || options->mode >= 0)) {
    *error = "--group and --mode are for the pseudo-terminal, not a --device";
    return false;
  }
  if (options->meter.addresses.empty()) options->meter.addresses.push_back(1);
  return true;
}

bool ParseRegisterOverride(const std::string& text, std::pair<uint16_t, uint16_t>* override,
                           std::string* error) {
  const size_t equals = text.find('=');
  const std::string key = text.substr(0, equals);
  // Names are tried first, and a negative result sends the key on to be read as a number from 0 to
  // 90.
  long long number = key == "pt" ? kPtRegister : key == "ct" ? kCtRegister : FindMeasurement(key);
  if (number < 0 && !ParseWhole(key, 0, kRegisterSpace - 1, &number)) {
    *error = "'" + key + "' is neither a register 0-" + std::to_string(kRegisterSpace - 1) +
             " nor a key";
    return false;
  }
  // A text without '=' leaves raw empty, which ParseWhole refuses, so "5" alone fails with the
  // K=RAW message.
  const std::string raw = equals == std::string::npos ? std::string() : text.substr(equals + 1);
  long long value = 0;
  // A bare "0x" has no digits after the prefix; it is read as decimal instead, where the 'x' makes
  // it fail.
  const bool hex = raw.size() > 2 && raw[0] == '0' && (raw[1] == 'x' || raw[1] == 'X');
  const char* end = raw.data() + raw.size();
  const bool parsed = hex ? std::from_chars(raw.data() + 2, end, value, 16).ptr == end &&
                                value >= 0 && value <= 0xFFFF
                          : ParseWhole(raw, -32768, 65535, &value);
  if (!parsed) {
    *error = "'" + text + "' wants K=RAW with RAW 0-65535, -32768..-1 or 0x0000-0xFFFF";
    return false;
  }
  *override = {static_cast<uint16_t>(number), static_cast<uint16_t>(value & 0xFFFF)};
  return true;
}

Registers BuildRegisters(const Profile& profile,
                         const std::vector<std::pair<uint16_t, uint16_t>>& overrides) {
  Registers registers = RegistersFromProfile(profile);
  // Overrides go in after the profile has been converted, and as raw values without scaling.
  // Overriding ct therefore changes only the CT register: currents and powers were already divided
  // by the ratio the profile gave. The number is used as an index without a check, so an entry not
  // made by ParseRegisterOverride has to be in range already.
  for (const auto& [number, raw] : overrides) registers[number] = raw;
  return registers;
}

}  // namespace sim
