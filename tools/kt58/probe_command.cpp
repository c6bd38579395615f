// kt58 probe: reads holding registers of one meter with a single function-3 request straight
// over the serial layer, not through the driver, and prints each word in hex and in decimal.
// Without --registers it reads the PT and CT ratios (registers 89 and 90), which the driver
// uses but never shows. A failure names exactly what came back and exits with 2.
#include <cstdio>
#include <string>

#include "tools/kt58/commands.h"
#include "tools/kt58/driver_messages.h"
#include "tools/kt58/option_parser.h"
#include "tools/kt58/probe_line.h"
#include "tools/kt58/register_glossary.h"

namespace {

// kRatioStart: the PT ratio's register; the CT ratio follows it.
constexpr uint16_t kRatioStart = 89;

// Every default here must already satisfy the checks of the setters below, because a value that no
// option replaces is used unchecked. 89 with a count of 2 does: the read ends at register 90.
struct ProbeOptions : LineOptions {
  int address = 1;
  uint16_t start = kRatioStart;
  uint16_t count = 2;
};

bool SetAddress(const char* value, ProbeOptions* options, std::string* error) {
  // The upper bound also keeps the narrowing to uint8_t in Probe lossless. Address 0 is refused
  // because it is the Modbus broadcast address, which no meter answers.
  return SetNumber(value, 1, 247, &options->address, error);
}

// SetRange: START:COUNT, a register number 0 to 65535 and a count 1 to 125 within them.
bool SetRange(const char* value, ProbeOptions* options, std::string* error) {
  const std::string text = value;
  const size_t colon = text.find(':');
  long long start = 0;
  long long count = 0;
  // The npos test has to come first: without a colon, colon + 1 would wrap to 0 and the whole text
  // would be parsed as both numbers. The cap on the count keeps the reply in one frame: 125 words
  // are 250 data bytes, 255 with the header and CRC.
  if (colon == std::string::npos ||
      !ParseWholeNumber(text.substr(0, colon).c_str(), 0, 65535, &start) ||
      !ParseWholeNumber(text.substr(colon + 1).c_str(), 1, kProbeMaxCount, &count)) {
    *error = "'" + text + "' is not START:COUNT (a register 0 to 65535, a count 1 to 125)";
    return false;
  }
  // The sum is one past the last register read, so 65535:1 gives 65536 and passes, while 65535:2
  // gives 65537 and is refused.
  if (start + count > 65536) {
    *error = "'" + text + "' runs past register 65535";
    return false;
  }
  // Both fields are written only after every check has passed, so a refused value leaves the
  // options unchanged and neither cast can lose bits.
  options->start = static_cast<uint16_t>(start);
  options->count = static_cast<uint16_t>(count);
  return true;
}

const OptionSpec<ProbeOptions> kProbeOptions[] = {
    {"--port", true, LineSetter<ProbeOptions, SetLinePort>},
    {"--address", true, SetAddress},
    {"--registers", true, SetRange},
    {"--baud", true, LineSetter<ProbeOptions, SetLineBaud>},
    {"--data-bits", true, LineSetter<ProbeOptions, SetLineDataBits>},
    {"--parity", true, LineSetter<ProbeOptions, SetLineParity>},
    {"--stop-bits", true, LineSetter<ProbeOptions, SetLineStopBits>},
    {"--timeout", true, LineSetter<ProbeOptions, SetLineTimeout>},
    {"--log", false, LineSetter<ProbeOptions, SetLineLog>},
};

// This is a printf format: its one %s takes kProbeLineHelp, and a literal percent sign added to
// the text would have to be doubled. The "(default 1000)" line directly follows the inserted help
// and so continues its last entry.
const char kProbeUsage[] =
    "usage: kt58 probe --port NAME [--address N] [--registers START:COUNT] [OPTIONS]\n"
    "\n"
    "Read holding registers of one meter with one Modbus function-3 request, sent straight over\n"
    "the serial line (not through the driver: no retries, no ratio request), and print each word\n"
    "in hex and in decimal. Without --registers it reads the PT and CT ratios (registers 89 and\n"
    "90) that the driver scales the currents and powers with. The --timeout is the silence after\n"
    "which the reply counts as ended. A failure says what came back: no reply, a partial reply,\n"
    "a CRC error, another address, an exception reply, or a reply that does not fit.\n"
    "\n"
    "meter:\n"
    "  --address N         the meter's bus address, 1 to 247 (default 1)\n"
    "  --registers S:C     C registers (1 to 125) from register S (default 89:2)\n"
    "%s"
    "                      (default 1000)\n"
    "\nexit codes: 0 the meter answered; 1 usage: a bad option; 2 no valid reply (what came back\n"
    "            is printed); 3 the port could not be opened\n";

void PrintUsage(FILE* out) { std::fprintf(out, kProbeUsage, kProbeLineHelp); }

// RegisterMeaning: what a register of this meter holds, for the last column.
std::string RegisterMeaning(unsigned number) {
  // The two ratios are named here, ahead of the glossary lookup; a register that the glossary
  // lacks too gets an empty last column.
  if (number == kRatioStart) return "PT ratio";
  if (number == kRatioStart + 1) return "CT ratio";
  const RegisterGloss* gloss = GlossForRegister(static_cast<int>(number));
  return gloss != nullptr ? gloss->key : "";
}

void PrintWords(const ProbeOptions& options, const ProbeReply& reply) {
  std::printf("meter %d on %s, registers %u to %u\n", options.address, options.port.c_str(),
              options.start, options.start + options.count - 1u);
  std::printf("register  hex     decimal  meaning\n");
  // An answered reply holds exactly the requested count of words in register order, so the index
  // added to the start gives each word's register.
  for (size_t i = 0; i < reply.words.size(); ++i) {
    const unsigned number = options.start + static_cast<unsigned>(i);
    std::printf("%8u  0x%04X  %7u  %s\n", number, reply.words[i], reply.words[i],
                RegisterMeaning(number).c_str());
  }
}

// WhatToCheck: the advice for an outcome other than an answer.
std::string WhatToCheck(ProbeOutcome outcome) {
  // Probe returns before asking for advice on an answer, so the default serves kPortFault, a
  // request that could not be written.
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
    case ProbeOutcome::kMalformed:
      return "check that no other master talks on the line";
    default:
      return kDriverMessages[11].check;
  }
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Two hex digits, the space and the terminating null fill the four chars exactly.
  char byte[4];
  for (uint8_t value : bytes) {
    std::snprintf(byte, sizeof byte, "%02X ", value);
    text += byte;
  }
  // Removes the space after the last byte, so 01 and 83 give "01 83"; pop_back on an empty string
  // would be undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

int Probe(const ProbeOptions& options) {
  ProbeLine line("probe", options);
  const int code = line.Open();
  if (code != exit_code::kOk) return code;
  const ProbeReply reply =
      line.Read(static_cast<uint8_t>(options.address), options.start, options.count);
  if (reply.outcome == ProbeOutcome::kAnswered) {
    PrintWords(options, reply);
    return exit_code::kOk;
  }
  std::string what = "meter " + std::to_string(options.address) + " on " + options.port + ": " +
                     DescribeOutcome(reply);
  // The dump is left out when nothing arrived, as after silence or a failed write, so no empty
  // brackets are printed.
  if (!reply.bytes.empty()) what += " [" + HexBytes(reply.bytes) + "]";
  line.Say(what + "; " + WhatToCheck(reply.outcome));
  return exit_code::kNoAnswer;
}

}  // namespace

int RunProbeCommand(int argc, char** argv) {
  ProbeOptions options;
  const int early =
      EarlyExit(ParseOptions("probe", argc, argv, kProbeOptions, &options), PrintUsage);
  // A negative value means that parsing succeeded and the command goes on; anything else is the
  // exit code to return.
  if (early >= 0) return early;
  // The port has no usable default, so it is checked once all options are parsed, whatever their
  // order.
  if (options.port.empty()) {
    std::fprintf(stderr, "kt58 probe: --port is missing (see 'kt58 probe --help')\n");
    return exit_code::kUsage;
  }
  return Probe(options);
}
