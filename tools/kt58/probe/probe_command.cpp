// kt58 probe: reads holding registers of one meter with a single function-3 request straight
// over the serial layer, not through the driver, and prints each word in hex and in decimal.
// Without --registers it reads the PT and CT ratios (registers 89 and 90), which the driver
// uses but never shows. A failure names exactly what came back and exits with 2.
#include <cstdio>
#include <string>

#include "tools/common/option_parser.h"
#include "tools/kt58/commands.h"
#include "tools/lineprobe/probe_line.h"
#include "tools/poll/driver_messages.h"
#include "tools/poll/meter_address.h"
#include "tools/poll/register_glossary.h"

namespace {

struct ProbeOptions : LineOptions {
  int address = 1;
  uint16_t start = kRatioStart;
  uint16_t count = kRatioCount;
};

bool SetAddress(const char* value, ProbeOptions* options, std::string* error) {
  return SetNumber(value, 1, kHighestMeterAddress, &options->address, error);
}

// SetRange: START:COUNT, a register number 0 to 65535 and a count 1 to 125 within them.
bool SetRange(const char* value, ProbeOptions* options, std::string* error) {
  const std::string text = value;
  const size_t colon = text.find(':');
  long long start = 0;
  long long count = 0;
  if (colon == std::string::npos ||
      !ParseWholeNumber(text.substr(0, colon).c_str(), 0, 65535, &start) ||
      !ParseWholeNumber(text.substr(colon + 1).c_str(), 1, kProbeMaxCount, &count)) {
    *error = "'" + text + "' is not START:COUNT (a register 0 to 65535, a count 1 to 125)";
    return false;
  }
  if (start + count > 65536) {
    *error = "'" + text + "' runs past register 65535";
    return false;
  }
  options->start = static_cast<uint16_t>(start);
  options->count = static_cast<uint16_t>(count);
  return true;
}

const OptionSpec<ProbeOptions> kProbeOptions[] = {
    {"--address", true, SetAddress},
    {"--registers", true, SetRange},
};

const char kProbeUsage[] =
    "usage: kt58 probe --port NAME [--address N] [--registers START:COUNT] [OPTIONS]\n"
    "\n"
    "Read holding registers of one meter with one Modbus function-3 request, sent straight over\n"
    "the serial line (not through the driver: no retries, no ratio request), and print each word\n"
    "in hex and in decimal. Without --registers it reads the PT and CT ratios (registers 89 and\n"
    "90) that the driver scales the currents and powers with. The --timeout is the silence after\n"
    "which the reply counts as ended. A failure says what came back: no reply, a partial reply,\n"
    "a CRC error, another address, an exception reply, or a reply that does not fit. A ratio\n"
    "reply passes only as the driver takes it: exactly 9 bytes within 1000 ms, from the meter\n"
    "asked, function 3, byte count 4, a good CRC; for any other the driver's code is named.\n"
    "\n"
    "meter:\n"
    "  --address N         the meter's bus address, 1 to 247 (default 1)\n"
    "  --registers S:C     C registers (1 to 125) from register S (default 89:2)\n"
    "\n";

const char kProbeExitHelp[] =
    "\nexit codes: 0 the meter answered; 1 usage: a bad option; 2 no valid reply (what came back\n"
    "            is printed); 3 the port could not be opened\n";

void PrintUsage(FILE* out) {
  std::fputs(kProbeUsage, out);
  PrintProbeLineHelp(out, LineOptions{}.timeoutMs);
  std::fputs(kProbeExitHelp, out);
}

// RegisterMeaning: what a register of this meter holds, for the last column.
std::string RegisterMeaning(unsigned number) {
  if (number == kRatioStart) return "PT ratio";
  if (number == kRatioStart + 1) return "CT ratio";
  const RegisterGloss* gloss = GlossForRegister(static_cast<int>(number));
  return gloss != nullptr ? gloss->key : "";
}

void PrintWords(const ProbeOptions& options, const ProbeReply& reply) {
  std::printf("meter %d on %s, registers %u to %u\n", options.address, options.port.c_str(),
              options.start, options.start + options.count - 1u);
  std::printf("register  hex     decimal  meaning\n");
  for (size_t i = 0; i < reply.words.size(); ++i) {
    const unsigned number = options.start + static_cast<unsigned>(i);
    std::printf("%8u  0x%04X  %7u  %s\n", number, reply.words[i], reply.words[i],
                RegisterMeaning(number).c_str());
  }
}

// WhatToCheck: the advice for an outcome other than an answer.
std::string WhatToCheck(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::kNoReply:
    case ProbeOutcome::kPartial:
      return kDriverMessages[7].check;
    case ProbeOutcome::kBadCrc:
      return "check --baud and --parity against the meter, and the line for noise";
    case ProbeOutcome::kOtherAddress:
      return "check that no two meters on the line share an address";
    case ProbeOutcome::kException:
      return "the meter refused the request: check --registers against its register map";
    case ProbeOutcome::kLongException:
      return "the meter (or a gateway) sets the exception flag on a full reply: check its model "
             "and firmware";
    case ProbeOutcome::kMalformed:
      return "check that no other master talks on the line";
    default:
      return kDriverMessages[11].check;
  }
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t value : bytes) {
    std::snprintf(byte, sizeof byte, "%02X ", value);
    text += byte;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// kRatioCheck: the advice for a ratio reply that the meter sent whole but the driver refuses.
const char kRatioCheck[] =
    "the driver takes only a 9-byte ratio reply from the asked meter within 1000 ms: check for "
    "a second meter with this address, another master, noise, or a meter that pads its replies";

// kSlowRatioCheck: the advice for a ratio reply that came whole, but after the driver's read.
const char kSlowRatioCheck[] =
    "the meter answers the ratio request later than the driver reads it: check --baud (a slow "
    "line) and any adapter or device server that delays the reply";

// Judged: what a probe's reply means: words the driver would also take, or the account of
// what came back with what to check.
struct Judged {
  bool good = false;
  std::string account;
  std::string check;
};

// Judge: the reply, and for the driver's own ratio request also the driver's verdict on the
// bytes that came.
Judged Judge(const ProbeOptions& options, const ProbeReply& reply) {
  const bool ratio = options.start == kRatioStart && options.count == kRatioCount;
  const int driverCode =
      ratio ? DriverRatioCode(reply, static_cast<uint8_t>(options.address)) : kRatioAccepted;
  if (reply.outcome == ProbeOutcome::kAnswered && driverCode == kRatioAccepted)
    return {true, "", ""};
  Judged judged{false, DescribeOutcome(reply), WhatToCheck(reply.outcome)};
  if (reply.outcome == ProbeOutcome::kAnswered) {
    judged.account = "a ratio reply of " + std::to_string(reply.bytes.size()) + " bytes";
    judged.check = kRatioCheck;
  }
  if (reply.outcome == ProbeOutcome::kAnswered && reply.byRatioRead < reply.bytes.size()) {
    judged.account += ", " + std::to_string(reply.byRatioRead) + " of them within the driver's " +
                      std::to_string(kDriverRatioWaitMs) + " ms";
    judged.check = kSlowRatioCheck;
  }
  if (reply.bytes.empty()) return judged;  // nothing the driver could refuse
  judged.account += " [" + HexBytes(reply.bytes) + "]";
  if (ratio) judged.account += "; " + DescribeDriverRatioCode(driverCode);
  return judged;
}

int Probe(const ProbeOptions& options) {
  ProbeLine line("probe", options);
  const int code = line.Open();
  if (code != exit_code::kOk) return code;
  const ProbeReply reply =
      line.Read(static_cast<uint8_t>(options.address), options.start, options.count);
  const Judged judged = Judge(options, reply);
  if (judged.good) {
    PrintWords(options, reply);
    return exit_code::kOk;
  }
  line.Say("meter " + std::to_string(options.address) + " on " + options.port + ": " +
           judged.account + "; " + judged.check);
  return exit_code::kNoAnswer;
}

}  // namespace

int RunProbeCommand(int argc, char** argv) {
  ProbeOptions options;
  const int early = EarlyExit(
      ParseOptions("probe", argc, argv, kProbeOptions, LineOptionTable(kDriverLog), &options),
      PrintUsage);
  if (early >= 0) return early;
  if (options.port.empty()) {
    std::fprintf(stderr, "kt58 probe: --port is missing (see 'kt58 probe --help')\n");
    return exit_code::kUsage;
  }
  return Probe(options);
}
