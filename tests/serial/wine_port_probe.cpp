// The Windows side of the Wine port test: drives a real COM port through OpenPort and the
// exchange, with the real serial port and clock and a capturing logger, and prints one line
// per check ("ok ..." or "FAIL ..."). The exit code is the number of failed checks.
//   wine_port_probe exchange N   port number N is mapped to a pseudo-terminal whose peer
//                                answers the first 8-byte request with 63 bytes and stays
//                                silent after the second
//   wine_port_probe absent N     port number N is mapped to nothing
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "tests/fakes/fake_platform.h"

namespace {

int failures = 0;

void Check(bool passed, const char* what) {
  std::printf("%s %s\n", passed ? "ok" : "FAIL", what);
  if (!passed) ++failures;
}

std::string Line(const char* format, int number) {
  char line[128];
  std::snprintf(line, sizeof line, format, number);
  return line;
}

bool Logged(const fakes::CapturingLogger& logger, const std::string& text) {
  for (const std::string& line : logger.Texts())
    if (line == text) return true;
  return false;
}

bool LoggedPrefix(const fakes::CapturingLogger& logger, const std::string& prefix) {
  for (const std::string& line : logger.Texts())
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

PortSettings Settings(int16_t port, int16_t timeout) {
  PortSettings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.port = port;
  settings.baudRate = 9600;
  settings.dataBits = 8;
  settings.stopBits = 1;
  settings.parity = 0;
  settings.timeout = timeout;
  return settings;
}

// Exchange: a request of 8 bytes and a reply of up to 63 into buffer.
int32_t Exchange(DriverState& state, std::vector<uint8_t>& buffer, int32_t* received) {
  static const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3};
  std::memcpy(buffer.data(), request, sizeof request);
  PollBlock block{};
  block.deviceName = "KT58_2M";
  return SendAndReceive(state, block, buffer.data(), 8, 63, received);
}

void MappedPort(fakes::FakePlatform& fake, int16_t port) {
  DriverState state;
  PortSettings settings = Settings(port, 1000);
  Check(OpenPort(state, &settings) == 1, "OpenPort of the mapped port");
  Check(LoggedPrefix(fake.logger, Line("KT58_2M打开 COM%d 成功(0X", port + 1)), "success line");
  // Windows refuses a second handle to a port opened without sharing; Wine 8 hands one out.
  DriverState second;
  const int32_t again = OpenPort(second, &settings);
  std::printf("note: a second opener is %s while the port is held\n", again == 1 ? "let in" : "refused");
  ClosePort(second);

  std::vector<uint8_t> buffer(2048, 0);
  int32_t received = -1;
  Check(Exchange(state, buffer, &received) == 1, "exchange answered");
  bool pattern = received == 63;
  for (int i = 0; pattern && i < 63; ++i) pattern = buffer[i] == static_cast<uint8_t>(0x40 + i);
  Check(pattern, "63 reply bytes as sent by the peer");
  Check(Logged(fake.logger, "KT58_2M receive 63 Bytes: "), "receive line");

  state.m_nRecvTimeout = 100;
  Check(Exchange(state, buffer, &received) == 0 && received == 0 && state.m_nLastError == ERR_NO_RESPONSE,
        "silent peer times out with code 7");
  Check(Logged(fake.logger, "KT58_2M time Out! No data found."), "time-out line");

  Check(OpenPort(state, &settings) == 1, "reopen of the same port");
  Check(ClosePort(state) == 1 && ClosePort(state) == 1, "close, and close again");
  Check(OpenPort(second, &settings) == 1 && ClosePort(second) == 1, "free for another opener once closed");
}

void AbsentPort(fakes::FakePlatform& fake, int16_t port) {
  DriverState state;
  PortSettings settings = Settings(port, 1000);
  Check(OpenPort(state, &settings) == 0, "OpenPort of an unmapped port fails");
  Check(state.m_nLastError == ERR_OPEN_PORT, "code 5");
  Check(state.m_hComPort == platform::kInvalidPort, "no port open");
  Check(Logged(fake.logger, Line("KT58_2M打开 COM%d 失败.", port + 1)), "failure line");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wine_port_probe exchange|absent PORT-NUMBER\n");
    return 100;
  }
  fakes::FakePlatform fake;
  fake.services.clock = platform::System().clock;
  platform::ScopedServices installed(fake.services);
  const int16_t port = static_cast<int16_t>(std::atoi(argv[2]));
  if (std::strcmp(argv[1], "exchange") == 0) {
    MappedPort(fake, port);
  } else {
    AbsentPort(fake, port);
  }
  for (const std::string& line : fake.logger.Texts()) {
    // The hex dumps and the ASCII lines, for the record; GBK lines are shown by length only.
    bool ascii = true;
    for (unsigned char c : line) ascii = ascii && c < 0x80;
    if (ascii) {
      std::printf("log: %s\n", line.c_str());
    } else {
      std::printf("log: (%u bytes of GBK)\n", static_cast<unsigned>(line.size()));
    }
  }
  return failures;
}
