// Only generic POSIX code: the telnet codec of a device server's RFC 2217 port (telnet COM port
// control). TelnetParser splits what the server sends into line data and telnet commands;
// TelnetOptions answers the option negotiation without ever looping; the Encode functions
// escape line data and build the COM-PORT-OPTION commands that set the line. Nothing here does
// any input or output, so every step can be fed bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
namespace posix {
namespace telnet {

// The telnet command bytes (RFC 854) that the codec handles.
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

// The options the client takes part in: binary transmission both ways (RFC 856), suppress go
// ahead (RFC 858), and the COM port control option (RFC 2217), which the client offers.
constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;

// The COM-PORT-OPTION commands the client sends; the server acknowledges each with the same
// code plus kServerOffset and the value it set.
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
// kPurgeBoth: PURGE-DATA's value that empties the server's receive and transmit buffers.
constexpr uint8_t kPurgeBoth = 3;

// kMaxSubnegotiation: the longest subnegotiation payload kept; a longer one is dropped whole.
constexpr size_t kMaxSubnegotiation = 64;

// CommandSink: where the parser hands the commands it finds among the data.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // OnNegotiation: WILL, WONT, DO or DONT (verb) of an option.
  virtual void OnNegotiation(uint8_t verb, uint8_t option) = 0;
  // OnSubnegotiation: IAC SB option payload IAC SE, the payload unescaped.
  virtual void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size) = 0;
};

// TelnetParser: the receiving side's state machine, which keeps its place across reads. Data
// bytes (IAC IAC is one 0xFF) come out in order; the other two-byte commands (NOP, GA, ...) are
// dropped; an IAC inside a subnegotiation that is neither IAC nor SE ends it unfinished and is
// read as a command.
class TelnetParser {
 public:
  // Feed: parses count bytes of input; writes the data bytes to data, which has room for count
  // bytes, and returns how many; hands commands to the sink as they end.
  size_t Feed(const uint8_t* input, size_t count, uint8_t* data, CommandSink& sink);

 private:
  enum class State { kData, kCommand, kOption, kSubOption, kSubData, kSubCommand };
  void Command(uint8_t byte, CommandSink& sink);
  void SubData(uint8_t byte);
  void Keep(uint8_t byte);
  void SubCommand(uint8_t byte, CommandSink& sink);

  State state_ = State::kData;
  uint8_t verb_ = 0;
  uint8_t subOption_ = 0;
  uint8_t payload_[kMaxSubnegotiation];
  size_t payloadSize_ = 0;
  bool overlong_ = false;
};

// Side: one side of an option's state (RFC 1143): off, on, or waiting for the peer's answer.
enum class Side : uint8_t { kNo, kYes, kWantNo, kWantYes };

// TelnetOptions: the client's side of the negotiation, in RFC 1143's way, so that no request
// is answered twice and no answer starts a loop: it agrees to the options it takes part in,
// refuses every other option once per connection, and ignores what repeats a state.
class TelnetOptions {
 public:
  // Request: asks to turn an option on, on the client's side (WILL) or the server's (DO);
  // the bytes to send (3, or 0 when it is on or asked already) go to out.
  size_t Request(uint8_t verb, uint8_t option, uint8_t* out);
  // Receive: the answer to the server's WILL, WONT, DO or DONT (3 bytes or none) goes to out.
  size_t Receive(uint8_t verb, uint8_t option, uint8_t* out);
  // Local: the client's side of an option (DO and DONT move it); Remote: the server's side.
  Side Local(uint8_t option) const { return local_[option]; }
  Side Remote(uint8_t option) const { return remote_[option]; }

 private:
  static size_t Answer(Side* side, bool* refused, bool agreed, bool on, uint8_t yes, uint8_t no,
                       uint8_t option, uint8_t* out);
  Side local_[256] = {};
  Side remote_[256] = {};
  bool refusedLocal_[256] = {};
  bool refusedRemote_[256] = {};
};

// LineAck: the line settings a server acknowledged, each once it has answered its command.
struct LineAck {
  uint32_t baudRate = 0;
  uint8_t dataSize = 0;
  uint8_t parity = 0;    // RFC 2217's coding: 1 none, 2 odd, 3 even, 4 mark, 5 space
  uint8_t stopSize = 0;  // RFC 2217's coding: 1 one, 2 two, 3 one and a half
  uint8_t answered = 0;  // a bit per command: 1 << kSetBaudRate ... 1 << kSetStopSize
};

// ReadComPortReply: takes a COM-PORT-OPTION subnegotiation from the server into the ack: the
// answers to the four line commands, with values of their right length; false for anything
// else (notifications, signatures, malformed payloads), which changes nothing.
bool ReadComPortReply(const uint8_t* payload, size_t size, LineAck* ack);

// EscapeData: line data for the connection, each 0xFF doubled; out has room for 2 * count
// bytes. Returns the bytes written.
size_t EscapeData(const uint8_t* data, size_t count, uint8_t* out);

// kMaxComPortCommand: the longest EncodeComPortCommand: IAC SB 44 code, 4 value bytes each
// possibly doubled, IAC SE.
constexpr size_t kMaxComPortCommand = 14;

// EncodeComPortCommand: IAC SB COM-PORT-OPTION code value IAC SE, the value escaped, into out
// (kMaxComPortCommand bytes); returns the bytes written. valueSize is 1 or 4.
size_t EncodeComPortCommand(uint8_t code, uint32_t value, size_t valueSize, uint8_t* out);

// ParityCode / StopSizeCode: RFC 2217's coding of the serial port service's parity (0 none to
// 4 space) and stop bits (0 one, 2 two); 0 for a value it has no code for.
uint8_t ParityCode(uint8_t parity);
uint8_t StopSizeCode(uint8_t stopBits);

}  // namespace telnet
}  // namespace posix
}  // namespace platform
