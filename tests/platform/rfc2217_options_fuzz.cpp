// Fuzz target of the RFC 2217 client's side of a device server's stream: the bytes are what a
// server sends. They go through the telnet parser whole and again split at a point the first
// byte chooses, every negotiation is answered by the option table and every COM-PORT-OPTION
// payload is read as a line acknowledgement; the results are checked against the invariants
// that the network port relies on (data never larger than the input, the same data and
// commands however the input is split, at most one 3-byte answer a command, escaped data read
// back unchanged).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/telnet_codec.h"

namespace {

namespace telnet = platform::posix::telnet;
using Bytes = std::vector<uint8_t>;

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "rfc2217 options fuzz: violated: %s\n", what);
  std::abort();
}

// Client: the parser's sink as the network port uses it: negotiations answered, line
// acknowledgements kept; every command also noted, to compare two parses.
class Client final : public telnet::CommandSink {
 public:
  void OnNegotiation(uint8_t verb, uint8_t option) override {
    Require(verb >= telnet::kWill && verb <= telnet::kDont, "a negotiation has a verb");
    uint8_t answer[3] = {0, 0, 0};
    const size_t size = options.Receive(verb, option, answer);
    Require(size == 0 || size == 3, "an answer is nothing or one command");
    if (size == 3) {
      Require(answer[0] == telnet::kIac && answer[2] == option, "the answer names the option");
      Require(answer[1] >= telnet::kWill && answer[1] <= telnet::kDont, "the answer is a verb");
      ++answers;
    }
    ++negotiations;
    commands.push_back(std::string{char(verb), char(option)});
  }

  void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size) override {
    Require(size <= telnet::kMaxSubnegotiation, "a kept payload fits its room");
    if (option == telnet::kComPort) CheckReply(payload, size);
    commands.push_back(std::string(1, char(option)) +
                       std::string(reinterpret_cast<const char*>(payload), size));
  }

  telnet::TelnetOptions options;
  telnet::LineAck ack;
  std::vector<std::string> commands;
  size_t negotiations = 0;
  size_t answers = 0;

 private:
  void CheckReply(const uint8_t* payload, size_t size) {
    const uint8_t before = ack.answered;
    const bool taken = telnet::ReadComPortReply(payload, size, &ack);
    Require(taken == (size >= 2 && payload[0] > telnet::kServerOffset &&
                      payload[0] <= telnet::kServerOffset + telnet::kSetStopSize &&
                      size == (payload[0] == telnet::kServerOffset + 1 ? 5u : 2u)),
            "only a line command's answer of the right length is taken");
    Require(taken || ack.answered == before, "anything else changes nothing");
    Require((ack.answered & ~0x1Eu) == 0, "only the four line commands are answered");
  }
};

// Parse: the input through a fresh parser in two pieces, cut at split.
Bytes Parse(const uint8_t* data, size_t size, size_t split, Client& client) {
  telnet::TelnetParser parser;
  Bytes out(size);
  const size_t first = parser.Feed(data, split, out.data(), client);
  const size_t second = parser.Feed(data + split, size - split, out.data() + first, client);
  Require(first + second <= size, "data never larger than the input");
  out.resize(first + second);
  return out;
}

void CheckEscape(const Bytes& data) {
  Bytes escaped(2 * data.size());
  escaped.resize(telnet::EscapeData(data.data(), data.size(), escaped.data()));
  Client client;
  const Bytes back = Parse(escaped.data(), escaped.size(), escaped.size() / 2, client);
  Require(back == data, "escaped data reads back unchanged");
  Require(client.commands.empty(), "escaped data holds no command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  Client whole;
  const Bytes once = Parse(data, size, size, whole);
  Require(whole.answers <= whole.negotiations, "at most one answer a negotiation");
  Client cut;
  const Bytes twice = Parse(data, size, split, cut);
  Require(once == twice, "the same data however the input is split");
  Require(whole.commands == cut.commands, "the same commands however the input is split");
  CheckEscape(once);
  return 0;
}
