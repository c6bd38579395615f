// Only generic POSIX code: the telnet codec of a device server's RFC 2217 port: the receiving
// state machine, the option negotiation and the encoding of data and COM-PORT-OPTION commands.
#include "platform/posix/telnet_codec.h"

namespace platform {
namespace posix {
namespace telnet {
namespace {

// LocalAgreed: the options the client turns on for itself when the server asks (DO).
bool LocalAgreed(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

// RemoteAgreed: the options the client lets the server turn on (WILL).
bool RemoteAgreed(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

// IsVerb: WILL, WONT, DO or DONT, the commands followed by an option byte.
bool IsVerb(uint8_t byte) { return byte >= kWill && byte <= kDont; }

size_t Put3(uint8_t a, uint8_t b, uint8_t c, uint8_t* out) {
  out[0] = a;
  out[1] = b;
  out[2] = c;
  return 3;
}

// kParityCodes: RFC 2217's SET-PARITY values of the parities 0 none, 1 odd, 2 even, 3 mark,
// 4 space.
constexpr uint8_t kParityCodes[] = {1, 2, 3, 4, 5};

// ValueSize: the value length of a server's answer to a line command; 0 for other codes.
size_t ValueSize(uint8_t code) {
  if (code == kServerOffset + kSetBaudRate) return 4;
  if (code >= kServerOffset + kSetDataSize && code <= kServerOffset + kSetStopSize) return 1;
  return 0;
}

}  // namespace

size_t TelnetParser::Feed(const uint8_t* input, size_t count, uint8_t* data, CommandSink& sink) {
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = input[i];
    switch (state_) {
      case State::kData:
        if (byte == kIac) {
          state_ = State::kCommand;
        } else {
          data[out++] = byte;
        }
        break;
      case State::kCommand:
        if (byte == kIac) {
          data[out++] = byte;
          state_ = State::kData;
        } else {
          Command(byte, sink);
        }
        break;
      case State::kOption:
        sink.OnNegotiation(verb_, byte);
        state_ = State::kData;
        break;
      case State::kSubOption:
        subOption_ = byte;
        payloadSize_ = 0;
        overlong_ = false;
        state_ = State::kSubData;
        break;
      case State::kSubData:
        SubData(byte);
        break;
      case State::kSubCommand:
        SubCommand(byte, sink);
        break;
    }
  }
  return out;
}

// Command: the byte after an IAC in the data: a verb waits for its option, SB opens a
// subnegotiation, anything else (NOP, GA, a stray SE, ...) is a command without effect here.
void TelnetParser::Command(uint8_t byte, CommandSink&) {
  if (IsVerb(byte)) {
    verb_ = byte;
    state_ = State::kOption;
  } else if (byte == kSb) {
    state_ = State::kSubOption;
  } else {
    state_ = State::kData;
  }
}

// SubData: a payload byte, kept while there is room; a payload past the room is dropped whole.
void TelnetParser::SubData(uint8_t byte) {
  if (byte == kIac) {
    state_ = State::kSubCommand;
    return;
  }
  Keep(byte);
}

// Keep: one byte of the payload, or the mark of a payload too long to keep.
void TelnetParser::Keep(uint8_t byte) {
  if (payloadSize_ == kMaxSubnegotiation) {
    overlong_ = true;
    return;
  }
  payload_[payloadSize_++] = byte;
}

// SubCommand: the byte after an IAC in a payload: IAC IAC is a payload 0xFF, IAC SE ends it,
// and any other byte ends it unfinished, read as the command it begins.
void TelnetParser::SubCommand(uint8_t byte, CommandSink& sink) {
  if (byte == kIac) {
    Keep(byte);
    state_ = State::kSubData;
    return;
  }
  if (byte == kSe) {
    if (!overlong_) sink.OnSubnegotiation(subOption_, payload_, payloadSize_);
    state_ = State::kData;
    return;
  }
  state_ = State::kCommand;
  Command(byte, sink);
}

size_t TelnetOptions::Request(uint8_t verb, uint8_t option, uint8_t* out) {
  Side& side = verb == kWill ? local_[option] : remote_[option];
  if (side != Side::kNo) return 0;
  side = Side::kWantYes;
  return Put3(kIac, verb, option, out);
}

size_t TelnetOptions::Receive(uint8_t verb, uint8_t option, uint8_t* out) {
  switch (verb) {
    case kWill:
      return Answer(&remote_[option], &refusedRemote_[option], RemoteAgreed(option), true, kDo,
                    kDont, option, out);
    case kWont:
      return Answer(&remote_[option], &refusedRemote_[option], false, false, kDo, kDont, option,
                    out);
    case kDo:
      return Answer(&local_[option], &refusedLocal_[option], LocalAgreed(option), true, kWill,
                    kWont, option, out);
    case kDont:
      return Answer(&local_[option], &refusedLocal_[option], false, false, kWill, kWont, option,
                    out);
    default:
      return 0;
  }
}

// Answer: RFC 1143's table for one side of an option, told that the server wants it on (on)
// or off. Only a change of an agreed state is confirmed; a refusal is sent once.
size_t TelnetOptions::Answer(Side* side, bool* refused, bool agreed, bool on, uint8_t yes,
                             uint8_t no, uint8_t option, uint8_t* out) {
  const Side was = *side;
  if (on && was == Side::kNo) {
    if (agreed) {
      *side = Side::kYes;
      return Put3(kIac, yes, option, out);
    }
    if (*refused) return 0;
    *refused = true;
    return Put3(kIac, no, option, out);
  }
  if (on) {
    // Yes stays; an answer to our own request settles it (a WantNo answered "on" is an error
    // of the server's, and the option stays off).
    if (was != Side::kYes) *side = was == Side::kWantYes ? Side::kYes : Side::kNo;
    return 0;
  }
  *side = Side::kNo;
  return was == Side::kYes ? Put3(kIac, no, option, out) : 0;
}

bool ReadComPortReply(const uint8_t* payload, size_t size, LineAck* ack) {
  if (size < 1) return false;
  const uint8_t code = payload[0];
  const size_t valueSize = ValueSize(code);
  if (valueSize == 0 || size != 1 + valueSize) return false;
  const uint8_t command = static_cast<uint8_t>(code - kServerOffset);
  if (command == kSetBaudRate) {
    ack->baudRate = static_cast<uint32_t>(payload[1]) << 24 |
                    static_cast<uint32_t>(payload[2]) << 16 |
                    static_cast<uint32_t>(payload[3]) << 8 | payload[4];
  } else if (command == kSetDataSize) {
    ack->dataSize = payload[1];
  } else if (command == kSetParity) {
    ack->parity = payload[1];
  } else {
    ack->stopSize = payload[1];
  }
  ack->answered = static_cast<uint8_t>(ack->answered | 1u << command);
  return true;
}

size_t EscapeData(const uint8_t* data, size_t count, uint8_t* out) {
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    out[written++] = data[i];
    if (data[i] == kIac) out[written++] = kIac;
  }
  return written;
}

size_t EncodeComPortCommand(uint8_t code, uint32_t value, size_t valueSize, uint8_t* out) {
  size_t written = Put3(kIac, kSb, kComPort, out);
  out[written++] = code;
  for (size_t i = valueSize; i-- > 0;) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    written += EscapeData(&byte, 1, out + written);
  }
  out[written++] = kIac;
  out[written++] = kSe;
  return written;
}

uint8_t ParityCode(uint8_t parity) {
  return parity < sizeof kParityCodes ? kParityCodes[parity] : 0;
}

uint8_t StopSizeCode(uint8_t stopBits) {
  if (stopBits == 0) return 1;
  return stopBits == 2 ? 2 : 0;
}

}  // namespace telnet
}  // namespace posix
}  // namespace platform
