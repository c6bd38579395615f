// The Windows side of the Wine port test: drives a real COM port through OpenPort and the
// exchange, with the real serial port and clock and a capturing logger, reads the line
// settings and time-outs that OpenPort left back from the system, and prints one line per
// check ("ok ..." or "FAIL ..."). The exit code is the number of failed checks.
//   wine_port_probe exchange N   port number N is mapped to a pseudo-terminal whose peer
//                                answers the first 8-byte request with 63 bytes and stays
//                                silent after the second, and answers "WAKE-UP!" with one
//                                byte a third of a second later
//   wine_port_probe absent N     port number N is mapped to nothing
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/error_codes.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/port_settings.h"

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

// Exchange: a request of 8 bytes and a reply of up to 63 into buffer.
int32_t Exchange(DriverState& state, std::vector<uint8_t>& buffer, int32_t* received) {
  static const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3};
  std::memcpy(buffer.data(), request, sizeof request);
  return SendAndReceive(state, "KT58_2M", buffer.data(), 8, 63, received);
}

// LineCase: the settings of one open, and the stop bits and write time-out it must leave.
struct LineCase {
  uint32_t baudRate;
  int16_t stopBits;
  BYTE reportedStopBits;
  DWORD writeMultiplier;  // ms per byte
};

// Data bits 8 and no parity in every case: the pseudo-terminal behind the port always reports
// 8 data bits without parity (Linux forces CS8 and clears PARENB on a pty), so other values
// would not read back whatever the driver set.
const LineCase kLineCases[] = {{19200, 2, TWOSTOPBITS, 10}, {9600, 1, ONESTOPBIT, 50}};

// OwnHandle: a handle of the probe's own to the port, opened as the driver opens it.
HANDLE OwnHandle(int16_t port) {
  return CreateFileA(Line("\\\\.\\COM%d", port + 1).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// ReadPortState / WritePortState: the port's line settings through a handle of our own.
bool ReadPortState(int16_t port, DCB* dcb) {
  HANDLE handle = OwnHandle(port);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::memset(dcb, 0, sizeof *dcb);
  dcb->DCBlength = sizeof *dcb;
  const bool read = GetCommState(handle, dcb) != FALSE;
  CloseHandle(handle);
  return read;
}

bool WritePortState(int16_t port, DCB dcb) {
  HANDLE handle = OwnHandle(port);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool written = SetCommState(handle, &dcb) != FALSE;
  CloseHandle(handle);
  return written;
}

// Primed: the settings with members that Wine 8 keeps on a pty from one handle to the next
// (hardware and software flow control, the XON, XOFF and end-of-file characters) set to values
// that no fresh port has, so that an open that did not start from the port's own settings
// shows. DTR and RTS control and DSR flow are left out: Wine reports its defaults for them.
DCB Primed(DCB dcb) {
  dcb.fOutxCtsFlow = TRUE;
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  dcb.XonChar = 0x12;
  dcb.XoffChar = 0x14;
  dcb.EofChar = 0x1A;
  return dcb;
}

// SameBeyondTheFour: every member other than BaudRate, ByteSize, Parity and StopBits (and the
// reserved ones) agrees.
bool SameBeyondTheFour(DCB a, DCB b) {
  for (DCB* dcb : {&a, &b}) {
    dcb->BaudRate = 0;
    dcb->ByteSize = dcb->Parity = dcb->StopBits = 0;
    dcb->fDummy2 = 0;
    dcb->wReserved = dcb->wReserved1 = 0;
  }
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// LineSettingsReachThePort: each open leaves the four line members and the time-outs it was
// given on the port, and every other member as the port had it before the open.
void LineSettingsReachThePort(int16_t port) {
  DCB original;
  Check(ReadPortState(port, &original) && WritePortState(port, Primed(original)), "port primed");
  DriverState state;
  for (const LineCase& c : kLineCases) {
    const std::string at = Line(" at %d baud", static_cast<int>(c.baudRate));
    DCB before;
    Check(ReadPortState(port, &before), ("settings before the open" + at).c_str());
    PortSettings settings = fakes::Settings(port);
    settings.baudRate = c.baudRate;
    settings.stopBits = c.stopBits;
    Check(OpenPort(state, &settings) == 1, ("OpenPort" + at).c_str());
    const HANDLE handle = reinterpret_cast<HANDLE>(state.m_hComPort);
    DCB after{};
    after.DCBlength = sizeof after;
    COMMTIMEOUTS timeouts{};
    Check(GetCommState(handle, &after) && GetCommTimeouts(handle, &timeouts),
          ("read back" + at).c_str());
    Check(after.BaudRate == c.baudRate && after.ByteSize == 8 && after.Parity == NOPARITY &&
              after.StopBits == c.reportedStopBits,
          ("baud rate, data bits, parity and stop bits" + at).c_str());
    Check(timeouts.ReadIntervalTimeout == MAXDWORD && timeouts.ReadTotalTimeoutMultiplier == 0 &&
              timeouts.ReadTotalTimeoutConstant == 0 &&
              timeouts.WriteTotalTimeoutMultiplier == c.writeMultiplier &&
              timeouts.WriteTotalTimeoutConstant == 0,
          ("time-outs" + at).c_str());
    Check(SameBeyondTheFour(before, after) && SameBeyondTheFour(Primed(original), after),
          ("other members as before the open" + at).c_str());
  }
  ClosePort(state);
  Check(WritePortState(port, original), "port settings restored");
}

// TimeoutsOf: the time-outs on the port behind the driver's handle.
bool TimeoutsOf(const DriverState& state, COMMTIMEOUTS* timeouts) {
  return GetCommTimeouts(reinterpret_cast<HANDLE>(state.m_hComPort), timeouts) != FALSE;
}

// OpenPortTimeouts: the time-outs OpenPort sets at 9600 baud: reads return at once, writes get
// 50 ms a byte.
bool OpenPortTimeouts(const COMMTIMEOUTS& t) {
  return t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
         t.ReadTotalTimeoutConstant == 0 && t.WriteTotalTimeoutMultiplier == 50 &&
         t.WriteTotalTimeoutConstant == 0;
}

// WaitWakesOnAByte: a wait far longer than the peer's delay returns with the peer's one byte,
// which the next read delivers; a wait with nothing coming ends after its time; a wait told to
// expect more than comes keeps what came, and one told to expect a reply that comes at once
// takes all of it; the writes keep their time-outs; a reopen shows OpenPort's time-outs again.
void WaitWakesOnAByte(DriverState& state, const PortSettings& settings) {
  platform::SerialPort& serial = *platform::System().serial;
  static const uint8_t wakeUp[] = {'W', 'A', 'K', 'E', '-', 'U', 'P', '!'};
  COMMTIMEOUTS timeouts{};
  Check(
      OpenPort(state, &settings) == 1 && TimeoutsOf(state, &timeouts) && OpenPortTimeouts(timeouts),
      "time-outs right after the open are OpenPort's");
  Check(SendData(state, wakeUp, sizeof wakeUp) == 8, "wake-up request sent");
  constexpr uint32_t kLongWaitMs = 30000;
  const DWORD start = GetTickCount();
  while (serial.QueuedInput(state.m_hComPort) == 0 && GetTickCount() - start < kLongWaitMs)
    serial.WaitForInput(state.m_hComPort, {kLongWaitMs, 1, kLongWaitMs});
  const DWORD waited = GetTickCount() - start;
  std::printf("note: the byte was there after %lu ms\n", static_cast<unsigned long>(waited));
  Check(waited < kLongWaitMs / 2, "the waits end when the byte arrives, long before their time");
  Check(serial.QueuedInput(state.m_hComPort) == 1, "the byte is queued after the wait");
  const DWORD again = GetTickCount();
  serial.WaitForInput(state.m_hComPort, {kLongWaitMs, 1, kLongWaitMs});
  Check(GetTickCount() - again < kLongWaitMs / 2, "a wait with a byte queued returns at once");
  uint8_t chunk[16] = {};
  int32_t received = 0;
  Check(ReadAvailable(state, chunk, sizeof chunk, &received) == 1 && received == 1 &&
            chunk[0] == 0xA5,
        "the next read delivers the byte the wait took");
  Check(serial.QueuedInput(state.m_hComPort) == 0, "nothing more is queued");
  serial.WaitForInput(state.m_hComPort, {50, 1, 50});
  Check(serial.QueuedInput(state.m_hComPort) == 0, "a wait with nothing coming ends empty");
  // Told to expect more than comes, the wait ends by its time and keeps the part that came.
  Check(SendData(state, wakeUp, sizeof wakeUp) == 8, "second wake-up request sent");
  for (int i = 0; i < 200 && serial.QueuedInput(state.m_hComPort) == 0; ++i)
    serial.WaitForInput(state.m_hComPort, {1000, 8, 1000});
  Check(serial.QueuedInput(state.m_hComPort) == 1 &&
            ReadAvailable(state, chunk, sizeof chunk, &received) == 1 && received == 1 &&
            chunk[0] == 0xA5,
        "a wait told to expect 8 bytes keeps the one that came");
  // A reply that comes at once is taken whole by one wait.
  static const uint8_t burst[] = {'B', 'U', 'R', 'S', 'T', '-', '6', '3'};
  Check(SendData(state, burst, sizeof burst) == 8, "burst request sent");
  for (int i = 0; i < 200 && serial.QueuedInput(state.m_hComPort) == 0; ++i)
    serial.WaitForInput(state.m_hComPort, {1000, 63, 1000});
  uint8_t reply[64] = {};
  bool whole = serial.QueuedInput(state.m_hComPort) == 63 &&
               ReadAvailable(state, reply, sizeof reply, &received) == 1 && received == 63;
  for (int i = 0; whole && i < 63; ++i) whole = reply[i] == static_cast<uint8_t>(0x80 + i);
  Check(whole, "one wait told to expect 63 bytes takes a reply of 63 that comes at once");
  // A reply longer than expected in one write is counted and read whole: the read-ahead the
  // wait took and what the port still holds.
  static const uint8_t burst100[] = {'B', 'U', 'R', 'S', 'T', '1', '0', '0'};
  Check(SendData(state, burst100, sizeof burst100) == 8, "long burst request sent");
  for (int i = 0; i < 200 && serial.QueuedInput(state.m_hComPort) == 0; ++i)
    serial.WaitForInput(state.m_hComPort, {1000, 63, 1000});
  uint8_t longReply[128] = {};
  uint32_t queued = 0;
  for (int i = 0; i < 100 && (queued = serial.QueuedInput(state.m_hComPort)) < 100; ++i) ::Sleep(5);
  whole = queued == 100 && ReadAvailable(state, longReply, sizeof longReply, &received) == 1 &&
          received == 100;
  for (int i = 0; whole && i < 100; ++i) whole = longReply[i] == static_cast<uint8_t>(i);
  Check(whole, "a 100-byte reply is counted and read whole after a wait told to expect 63");
  Check(serial.QueuedInput(state.m_hComPort) == 0, "nothing is left queued after it");
  Check(TimeoutsOf(state, &timeouts) && timeouts.WriteTotalTimeoutMultiplier == 50 &&
            timeouts.WriteTotalTimeoutConstant == 0,
        "the writes keep OpenPort's time-outs after a wait");
  Check(
      OpenPort(state, &settings) == 1 && TimeoutsOf(state, &timeouts) && OpenPortTimeouts(timeouts),
      "time-outs after a reopen are OpenPort's again");
}

void MappedPort(fakes::FakePlatform& fake, int16_t port) {
  DriverState state;
  PortSettings settings = fakes::Settings(port);
  Check(OpenPort(state, &settings) == 1, "OpenPort of the mapped port");
  Check(LoggedPrefix(fake.logger, Line("KT58_2M打开 COM%d 成功(0X", port + 1)), "success line");
  // Windows refuses a second handle to a port opened without sharing; Wine 8 hands one out.
  DriverState second;
  const int32_t again = OpenPort(second, &settings);
  std::printf("note: a second opener is %s while the port is held\n",
              again == 1 ? "let in" : "refused");
  ClosePort(second);

  std::vector<uint8_t> buffer(2048, 0);
  int32_t received = -1;
  Check(Exchange(state, buffer, &received) == 1, "exchange answered");
  bool pattern = received == 63;
  for (int i = 0; pattern && i < 63; ++i) pattern = buffer[i] == static_cast<uint8_t>(0x40 + i);
  Check(pattern, "63 reply bytes as sent by the peer");
  Check(Logged(fake.logger, "KT58_2M receive 63 Bytes: "), "receive line");
  WaitWakesOnAByte(state, settings);

  state.m_nRecvTimeout = 100;
  Check(Exchange(state, buffer, &received) == 0 && received == 0 &&
            state.m_nLastError == ERR_NO_RESPONSE,
        "silent peer times out with code 7");
  Check(Logged(fake.logger, "KT58_2M time Out! No data found."), "time-out line");

  Check(OpenPort(state, &settings) == 1, "reopen of the same port");
  Check(ClosePort(state) == 1 && ClosePort(state) == 1, "close, and close again");
  Check(OpenPort(second, &settings) == 1 && ClosePort(second) == 1,
        "free for another opener once closed");
  LineSettingsReachThePort(port);
}

void AbsentPort(fakes::FakePlatform& fake, int16_t port) {
  DriverState state;
  PortSettings settings = fakes::Settings(port);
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
