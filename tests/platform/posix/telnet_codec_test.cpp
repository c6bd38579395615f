// Tests of the telnet and RFC 2217 codec of device server lines: the parser's split of data
// and commands (also across reads), the option negotiation's answers, the COM-PORT-OPTION
// replies, and the escaping and commands the client sends. Every case is bytes in, bytes out.
#include "platform/posix/telnet_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace telnet = platform::posix::telnet;
using Bytes = std::vector<uint8_t>;

// Hex: the bytes as "FF FB 2C" for the messages of failed cases.
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    // The space goes before each byte except the first, so there is no trailing blank and an empty
    // vector gives "". The negotiation tests rely on that: an answer of size 0 compares equal to
    // "".
    if (!text.empty()) text += ' ';
    // The high nibble comes first: 0x2C gives kDigits[2] and kDigits[12], so "2C".
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Recorder: the commands the parser hands on, as text: "DO 44", "SB 44: 65 03".
class Recorder final : public telnet::CommandSink {
 public:
  // The verb indexes kVerbs by its distance from kWill, so 0xFD is entry 2, "DO". The four verbs
  // must stay consecutive and in this order, and a verb outside kWill to kDont would read past the
  // table.
  void OnNegotiation(uint8_t verb, uint8_t option) override {
    static const char* const kVerbs[] = {"WILL", "WONT", "DO", "DONT"};
    commands.push_back(std::string(kVerbs[verb - telnet::kWill]) + " " + std::to_string(option));
  }
  // The payload is turned into text during the call, so the record does not depend on how long the
  // parser keeps its buffer. An empty payload leaves "SB 44: " with its trailing space, which the
  // table expects.
  void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size) override {
    commands.push_back("SB " + std::to_string(option) + ": " + Hex(Bytes(payload, payload + size)));
  }
  // Kept in order of arrival and compared as a whole, so a missing, extra or reordered command
  // fails the case.
  std::vector<std::string> commands;
};

// ParseCase: what the server sent, the data that must come out and the commands found.
struct ParseCase {
  const char* what;
  Bytes input;
  Bytes data;
  std::vector<std::string> commands;
};

// clang-format off
const ParseCase kParseCases[] = {
    {"plain data", {0x01, 0x03, 0x3A}, {0x01, 0x03, 0x3A}, {}},
    {"IAC IAC is one data 0xFF", {0x11, 0xFF, 0xFF, 0x22}, {0x11, 0xFF, 0x22}, {}},
    {"negotiation among data", {0x01, 0xFF, 0xFD, 0x2C, 0x02}, {0x01, 0x02}, {"DO 44"}},
    {"all four verbs", {0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x01, 0xFF, 0xFD, 0x03, 0xFF, 0xFE, 0x05}, {}, {"WILL 0", "WONT 1", "DO 3", "DONT 5"}},
    {"NOP and GA are dropped", {0x01, 0xFF, 0xF1, 0xFF, 0xF9, 0x02}, {0x01, 0x02}, {}},
    {"a stray SE is dropped", {0xFF, 0xF0, 0x07}, {0x07}, {}},
    {"a baud rate answer", {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0, 0x09}, {0x09}, {"SB 44: 65 00 00 4B 00"}},
    {"IAC IAC inside a payload", {0xFF, 0xFA, 0x2C, 0x65, 0xFF, 0xFF, 0x00, 0xFF, 0xF0}, {}, {"SB 44: 65 FF 00"}},
    {"an empty subnegotiation", {0xFF, 0xFA, 0x2C, 0xFF, 0xF0}, {}, {"SB 44: "}},
    {"a subnegotiation cut by a command", {0xFF, 0xFA, 0x2C, 0x65, 0xFF, 0xFD, 0x01, 0x08}, {0x08}, {"DO 1"}},
    {"a subnegotiation cut by SB starts anew", {0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0}, {}, {"SB 44: 66 08"}},
    {"an unfinished command waits for more", {0x05, 0xFF, 0xFB}, {0x05}, {}},
};
// clang-format on

TEST(TelnetParserTest, SplitsDataFromCommands) {
  for (const ParseCase& c : kParseCases) {
    telnet::TelnetParser parser;
    Recorder sink;
    // The output gets as much room as the input, which is enough because commands vanish and IAC
    // IAC shrinks to one byte. Feed returns how many bytes it wrote, and the resize cuts the
    // buffer to that.
    Bytes data(c.input.size());
    data.resize(parser.Feed(c.input.data(), c.input.size(), data.data(), sink));
    EXPECT_EQ(Hex(data), Hex(c.data)) << c.what;
    EXPECT_EQ(sink.commands, c.commands) << c.what;
  }
}

// Fed one byte at a time, every case parses as it does whole: the state lasts across reads.
TEST(TelnetParserTest, KeepsItsPlaceAcrossReads) {
  for (const ParseCase& c : kParseCases) {
    // The parser lives for the whole case but not longer. It must keep its state between the
    // one-byte reads below, while a case that ends inside a command, such as 05 FF FB, must not
    // affect the next one.
    telnet::TelnetParser parser;
    Recorder sink;
    Bytes data;
    for (uint8_t byte : c.input) {
      uint8_t out = 0;
      // One byte in gives at most one byte out. For FF FF the first call returns 0 and the second
      // returns 1 with out set to 0xFF.
      if (parser.Feed(&byte, 1, &out, sink) == 1) data.push_back(out);
    }
    EXPECT_EQ(Hex(data), Hex(c.data)) << c.what;
    EXPECT_EQ(sink.commands, c.commands) << c.what;
  }
}

// The first payload is one byte over the limit and must be dropped whole, with no command
// reported. The 0x33 after its IAC SE shows that the parser still found the end, and the short
// subnegotiation that follows shows that the overflow does not stick.
TEST(TelnetParserTest, DropsAPayloadTooLongToKeepAndGoesOn) {
  Bytes input = {0xFF, 0xFA, 0x2C};
  input.insert(input.end(), telnet::kMaxSubnegotiation + 1, 0x41);
  input.insert(input.end(), {0xFF, 0xF0, 0x33, 0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0});
  telnet::TelnetParser parser;
  Recorder sink;
  Bytes data(input.size());
  data.resize(parser.Feed(input.data(), input.size(), data.data(), sink));
  EXPECT_EQ(Hex(data), "33");
  EXPECT_EQ(sink.commands, std::vector<std::string>{"SB 44: 66 08"});
}

// NegotiationStep: the server's command and the client's answer ("" for none).
struct NegotiationStep {
  uint8_t verb;
  uint8_t option;
  const char* answer;
};

// The steps run in order against one option table, so an expected answer depends on the steps
// before it. WILL 0 is answered with DO 0 the first time and with nothing when repeated, because
// the option is already on.
struct NegotiationCase {
  const char* what;
  bool offerComPort;  // the client sent WILL COM-PORT-OPTION first
  std::vector<NegotiationStep> steps;
};

// clang-format off
const NegotiationCase kNegotiationCases[] = {
    {"the server asks for COM port control", false, {{telnet::kDo, 44, "FF FB 2C"}, {telnet::kDo, 44, ""}}},
    {"the server agrees to the client's offer", true, {{telnet::kDo, 44, ""}, {telnet::kDo, 44, ""}}},
    {"the server refuses the offer", true, {{telnet::kDont, 44, ""}, {telnet::kDont, 44, ""}}},
    {"binary and suppress go ahead both ways", false, {{telnet::kWill, 0, "FF FD 00"}, {telnet::kDo, 0, "FF FB 00"}, {telnet::kWill, 3, "FF FD 03"}, {telnet::kDo, 3, "FF FB 03"}}},
    {"echo and other options are refused once", false, {{telnet::kWill, 1, "FF FE 01"}, {telnet::kWill, 1, ""}, {telnet::kDo, 24, "FF FC 18"}, {telnet::kDo, 24, ""}, {telnet::kDo, 1, "FF FC 01"}}},
    {"an option turned off is confirmed once", false, {{telnet::kWill, 0, "FF FD 00"}, {telnet::kWont, 0, "FF FE 00"}, {telnet::kWont, 0, ""}, {telnet::kDo, 3, "FF FB 03"}, {telnet::kDont, 3, "FF FC 03"}, {telnet::kDont, 3, ""}}},
    {"off requests of options never on are not answered", false, {{telnet::kWont, 44, ""}, {telnet::kDont, 44, ""}, {telnet::kDont, 99, ""}}},
    {"a server that flips an option is answered each time, never twice", false, {{telnet::kWill, 0, "FF FD 00"}, {telnet::kWill, 0, ""}, {telnet::kWont, 0, "FF FE 00"}, {telnet::kWill, 0, "FF FD 00"}}},
    {"an unknown verb is no negotiation", false, {{0xF1, 44, ""}}},
};
// clang-format on

TEST(TelnetOptionsTest, AnswersEachChangeOnceAndNeverLoops) {
  for (const NegotiationCase& c : kNegotiationCases) {
    telnet::TelnetOptions options;
    // An answer is one command of three bytes: IAC, verb, option.
    uint8_t out[3];
    if (c.offerComPort) {
      // Request returns the number of bytes it wrote to out. It runs before Bytes copies the
      // range, since arguments are evaluated before the constructor is entered.
      EXPECT_EQ(Hex(Bytes(out, out + options.Request(telnet::kWill, 44, out))), "FF FB 2C");
    }
    for (const NegotiationStep& step : c.steps) {
      const size_t size = options.Receive(step.verb, step.option, out);
      EXPECT_EQ(Hex(Bytes(out, out + size)), step.answer)
          << c.what << ": " << int(step.verb) << " " << int(step.option);
    }
  }
}

// clang-format off
struct SideCase { const char* what; bool offer; uint8_t verb; telnet::Side local; };
const SideCase kSideCases[] = {
    {"offered and agreed", true, telnet::kDo, telnet::Side::kYes},
    {"offered and refused", true, telnet::kDont, telnet::Side::kNo},
    {"offered, no answer yet", true, 0, telnet::Side::kWantYes},
    {"asked for by the server", false, telnet::kDo, telnet::Side::kYes},
};
// clang-format on

TEST(TelnetOptionsTest, SettlesTheComPortOffer) {
  for (const SideCase& c : kSideCases) {
    telnet::TelnetOptions options;
    uint8_t out[3];
    if (c.offer) options.Request(telnet::kWill, telnet::kComPort, out);
    // A verb of 0 in the table stands for a server that has not answered yet, so the offer stays
    // at kWantYes.
    if (c.verb != 0) options.Receive(c.verb, telnet::kComPort, out);
    EXPECT_EQ(options.Local(telnet::kComPort), c.local) << c.what;
  }
  telnet::TelnetOptions options;
  uint8_t out[3];
  options.Request(telnet::kWill, telnet::kComPort, out);
  // The first offer is still unanswered here, so a second Request must write nothing and return 0.
  EXPECT_EQ(options.Request(telnet::kWill, telnet::kComPort, out), 0u) << "asked once only";
}

// ReplyCase: a COM-PORT-OPTION payload from the server and what the ack keeps of it.
struct ReplyCase {
  const char* what;
  Bytes payload;
  bool taken;
  // The four bytes after the code are read most significant first: 00 00 4B 00 is 0x4B00, or
  // 19200. Fields that a payload does not set are expected to be 0.
  uint32_t baudRate;
  uint8_t dataSize, parity, stopSize;
};

// clang-format off
const ReplyCase kReplyCases[] = {
    {"baud rate 19200", {101, 0x00, 0x00, 0x4B, 0x00}, true, 19200, 0, 0, 0},
    {"baud rate 115200", {101, 0x00, 0x01, 0xC2, 0x00}, true, 115200, 0, 0, 0},
    {"data size 7", {102, 7}, true, 0, 7, 0, 0},
    {"parity even", {103, 3}, true, 0, 0, 3, 0},
    {"stop size 2", {104, 2}, true, 0, 0, 0, 2},
    {"a baud rate of 3 bytes", {101, 0x00, 0x4B, 0x00}, false, 0, 0, 0, 0},
    {"a parity of 2 bytes", {103, 3, 0}, false, 0, 0, 0, 0},
    {"a client command echoed", {3, 3}, false, 0, 0, 0, 0},
    {"a line state notification", {106, 0x60}, false, 0, 0, 0, 0},
    {"a signature", {100, 'a', 'b'}, false, 0, 0, 0, 0},
    {"nothing", {}, false, 0, 0, 0, 0},
};
// clang-format on

TEST(ComPortReplyTest, KeepsTheAnswersToTheLineCommands) {
  for (const ReplyCase& c : kReplyCases) {
    // A fresh ack for each case, so the zeros expected below show that a refused payload changes
    // nothing and that an accepted one sets just its own field.
    telnet::LineAck ack;
    // In the case "nothing" the vector is empty and data() may be null, so the size has to be
    // checked before the code byte is read.
    EXPECT_EQ(telnet::ReadComPortReply(c.payload.data(), c.payload.size(), &ack), c.taken)
        << c.what;
    EXPECT_EQ(ack.baudRate, c.baudRate) << c.what;
    EXPECT_EQ(ack.dataSize, c.dataSize) << c.what;
    EXPECT_EQ(ack.parity, c.parity) << c.what;
    EXPECT_EQ(ack.stopSize, c.stopSize) << c.what;
    EXPECT_EQ(ack.answered != 0, c.taken) << c.what;
  }
}

// clang-format off
struct CommandCase { const char* what; uint8_t code; uint32_t value; size_t size; const char* bytes; };
// The value is sent in size bytes, most significant first: 9600 is 0x2580, so four bytes give 00
// 00 25 80. An 0xFF inside the value is doubled, which turns the four bytes of 0xFF00FFFF into
// seven and the whole command into 13 bytes.
const CommandCase kCommandCases[] = {
    {"SET-BAUDRATE 9600", telnet::kSetBaudRate, 9600, 4, "FF FA 2C 01 00 00 25 80 FF F0"},
    {"SET-BAUDRATE with 0xFF bytes escaped", telnet::kSetBaudRate, 0xFF00FFFF, 4, "FF FA 2C 01 FF FF 00 FF FF FF FF FF F0"},
    {"SET-DATASIZE 8", telnet::kSetDataSize, 8, 1, "FF FA 2C 02 08 FF F0"},
    {"SET-PARITY even", telnet::kSetParity, 3, 1, "FF FA 2C 03 03 FF F0"},
    {"SET-STOPSIZE 2", telnet::kSetStopSize, 2, 1, "FF FA 2C 04 02 FF F0"},
    {"PURGE-DATA both", telnet::kPurgeData, telnet::kPurgeBoth, 1, "FF FA 2C 0C 03 FF F0"},
};
// clang-format on

TEST(ComPortCommandTest, EncodesTheLineCommands) {
  for (const CommandCase& c : kCommandCases) {
    // The room must cover the escaped form: a rate of four 0xFF bytes takes 14, made of three
    // bytes of opening, the code, eight of value and two of ending.
    uint8_t out[telnet::kMaxComPortCommand];
    const size_t size = telnet::EncodeComPortCommand(c.code, c.value, c.size, out);
    EXPECT_EQ(Hex(Bytes(out, out + size)), c.bytes) << c.what;
  }
}

TEST(ComPortCommandTest, CodesParityAndStopBitsAsTheOptionDoes) {
  // clang-format off
  const struct { uint8_t parity; uint8_t code; } kParities[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}};
  // Unlike parities 0 to 4, which map to their value plus one, stop bits follow no fixed offset,
  // so each value needs its own row. Here 1 gives code 0, as parity 5 does above.
  const struct { uint8_t stopBits; uint8_t code; } kStops[] = {{0, 1}, {2, 2}, {1, 0}};
  // clang-format on
  for (const auto& p : kParities) EXPECT_EQ(telnet::ParityCode(p.parity), p.code) << int(p.parity);
  // The cast to int makes a failure print the number, as a uint8_t would be streamed as a
  // character.
  for (const auto& s : kStops)
    EXPECT_EQ(telnet::StopSizeCode(s.stopBits), s.code) << int(s.stopBits);
}

// Each case is checked twice: against the expected bytes, then by parsing the result back. In the
// last case the parser must pair the four FF bytes as two data bytes and take the F0 after them as
// data, not as the end of a subnegotiation.
TEST(EscapeDataTest, DoublesEachIacAndNothingElse) {
  // clang-format off
  const struct { Bytes data; const char* escaped; } kCases[] = {
      {{}, ""},
      {{0x01, 0x03, 0x00}, "01 03 00"},
      {{0xFF}, "FF FF"},
      {{0xFE, 0xFF, 0xFF, 0xF0}, "FE FF FF FF FF F0"},
  };
  // clang-format on
  for (const auto& c : kCases) {
    // Twice the input is the worst case, when every byte is 0xFF. The last case uses 6 of its 8
    // bytes.
    Bytes out(2 * c.data.size());
    out.resize(telnet::EscapeData(c.data.data(), c.data.size(), out.data()));
    EXPECT_EQ(Hex(out), c.escaped);
    telnet::TelnetParser parser;
    Recorder sink;
    Bytes back(out.size());
    back.resize(parser.Feed(out.data(), out.size(), back.data(), sink));
    EXPECT_EQ(back, c.data) << "the parser reads the escaped data back";
  }
}

}  // namespace
