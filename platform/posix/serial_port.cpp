// Only generic POSIX code: serial ports as termios character devices. "\\.\COMn" names the
// device in the environment variable KT58_COMn, or /dev/ttyS(n-1) by default; the port is
// held exclusively (TIOCEXCL and an flock), reads never block, writes run under a deadline
// computed from the write time-outs, and a wait wakes once for the first byte of a reply and
// once more for its last. A name of the form tcp://HOST:PORT or rfc2217://HOST:PORT (also as
// the value of KT58_COMn) opens a line behind a device server instead (network_port.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/line_timing.h"
#include "platform/posix/network_endpoint.h"
#include "platform/posix/network_port.h"
#include "platform/posix/serial_baud.h"
#include "platform/system_services.h"

namespace platform {
namespace {

// kComPrefix: the Win32 device namespace form of a port name.
constexpr char kComPrefix[] = "\\\\.\\COM";
// kPurgeTxClear / kPurgeRxClear: the PurgeComm flags that empty the queues.
constexpr uint32_t kPurgeTxClear = 0x4;
constexpr uint32_t kPurgeRxClear = 0x8;
// kStepUs: the longest sleep of a wait between two counts of what has arrived.
constexpr uint64_t kStepUs = 5000;
// kLineMask: the control flags that carry the four line settings.
constexpr tcflag_t kLineMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// StandardRate: a baud rate with its termios constant.
struct StandardRate {
  uint32_t rate;
  speed_t speed;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// kDataBits: CSIZE values for 5 to 8 data bits.
constexpr tcflag_t kDataBits[] = {CS5, CS6, CS7, CS8};

// kParity: control flags of the parity codes 0 none, 1 odd, 2 even, 3 mark, 4 space.
constexpr tcflag_t kParity[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                PARENB | CMSPAR};

using posix::CharacterUs;
using posix::NowMs;
using posix::NowUs;
using posix::SleepUs;

// DeviceFor: the device of a port name; names not in the "\\.\COMn" form are device paths.
std::string DeviceFor(const char* path) {
  const size_t prefix = sizeof kComPrefix - 1;
  if (std::strncmp(path, kComPrefix, prefix) != 0) return path;
  const char* number = path + prefix;
  const std::string variable = std::string("KT58_COM") + number;
  if (const char* mapped = std::getenv(variable.c_str())) return mapped;
  return "/dev/ttyS" + std::to_string(std::atol(number) - 1);
}

// OpenExclusive: opens a character device for reading and writing, held by this opener only.
int OpenExclusive(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  const bool usable = fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && ioctl(fd, TIOCEXCL) == 0 &&
                      flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (usable) return fd;
  ioctl(fd, TIOCNXCL);
  close(fd);
  return -1;
}

// SpeedOf: the termios constant of a standard rate; false for other rates.
bool SpeedOf(uint32_t rate, speed_t* speed) {
  for (const StandardRate& entry : kStandardRates) {
    if (entry.rate == rate) {
      *speed = entry.speed;
      return true;
    }
  }
  return false;
}

// LineFlags: the control flags of data bits, parity and stop bits; false when not supported.
bool LineFlags(const LineSettings& line, tcflag_t* flags) {
  if (line.byteSize < 5 || line.byteSize > 8) return false;
  if (line.parity >= sizeof kParity / sizeof kParity[0]) return false;
  if (line.stopBits != 0 && line.stopBits != 2) return false;
  *flags = kDataBits[line.byteSize - 5] | kParity[line.parity] | (line.stopBits == 2 ? CSTOPB : 0);
  return true;
}

// RawMode: cfmakeraw semantics, receiver on, modem lines ignored, no flow control, reads that
// return at once with what has arrived.
void RawMode(termios& settings, tcflag_t lineFlags) {
  cfmakeraw(&settings);
  settings.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  settings.c_cflag &= ~(kLineMask | CRTSCTS);
  settings.c_cflag |= lineFlags | CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
}

// Took: the settings read back carry the line flags (and the speed, for a standard rate).
bool Took(int fd, tcflag_t lineFlags, const speed_t* speed) {
  termios current{};
  if (tcgetattr(fd, &current) != 0) return false;
  if ((current.c_cflag & kLineMask) != lineFlags) return false;
  return speed == nullptr || (cfgetospeed(&current) == *speed && cfgetispeed(&current) == *speed);
}

// WaitWritable: waits for room to write, up to the milliseconds left (negative: no limit);
// false when the line reports an error or hang-up instead.
bool WaitWritable(int fd, int64_t leftMs) {
  pollfd entry{fd, POLLOUT, 0};
  const int timeout = leftMs < 0 ? -1 : static_cast<int>(leftMs > INT32_MAX ? INT32_MAX : leftMs);
  const int ready = poll(&entry, 1, timeout);
  if (ready < 0) return errno == EINTR;
  return ready == 0 || (entry.revents & POLLOUT) != 0;
}

// TerminalPort: the port operations on terminal devices.
class TerminalPort final : public SerialPort {
 public:
  PortHandle Open(const char* devicePath) override {
    if (devicePath == nullptr) return kInvalidPort;
    const int fd = OpenExclusive(devicePath);
    if (fd < 0) return kInvalidPort;
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_[fd].reset(new InputBuffer());
    return static_cast<PortHandle>(fd);
  }

  // The terminal's buffers have fixed sizes; there is nothing to size.
  void SetupQueues(PortHandle, uint32_t, uint32_t) override {}

  bool ApplyLineSettings(PortHandle port, const LineSettings& line) override {
    const int fd = static_cast<int>(port);
    tcflag_t lineFlags = 0;
    termios settings{};
    if (line.baudRate == 0 || !LineFlags(line, &lineFlags) || tcgetattr(fd, &settings) != 0)
      return false;
    RawMode(settings, lineFlags);
    speed_t speed = B0;
    const bool standard = SpeedOf(line.baudRate, &speed);
    if (standard && (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0))
      return false;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
    if (!standard && !posix::SetArbitraryBaud(fd, line.baudRate)) return false;
    if (!Took(fd, lineFlags, standard ? &speed : nullptr)) return false;
    if (InputBuffer* input = InputOf(fd)) input->characterUs = CharacterUs(line);
    return true;
  }

  // The driver never waits for port events; the mask has no counterpart here.
  void SetEventMask(PortHandle, uint32_t) override {}

  void Purge(PortHandle port, uint32_t flags) override {
    const bool tx = (flags & kPurgeTxClear) != 0;
    const bool rx = (flags & kPurgeRxClear) != 0;
    if (tx || rx)
      tcflush(static_cast<int>(port), tx && rx ? TCIOFLUSH : (tx ? TCOFLUSH : TCIFLUSH));
    InputBuffer* input = InputOf(static_cast<int>(port));
    if (rx && input != nullptr) input->begin = input->end = 0;
  }

  void SetTimeouts(PortHandle port, const CommTimeouts& timeouts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timeouts_[static_cast<int>(port)] = timeouts;
  }

  // QueuedInput: everything that has arrived, as cbInQue counts it: the bytes taken ahead into
  // the port's input buffer plus those the terminal still holds. An empty buffer is first
  // filled by one look at the line, which answers alone: a look that finds nothing answers 0,
  // and one that leaves room in the buffer has taken all the terminal held. Only bytes kept
  // from an earlier look need the terminal's count besides.
  uint32_t QueuedInput(PortHandle port) override {
    const int fd = static_cast<int>(port);
    InputBuffer* input = InputOf(fd);
    if (input == nullptr) return 0;
    if (input->Empty()) {
      if (!Fill(fd, *input)) return 0;
      if (input->end < sizeof input->data) return input->end;
    }
    // A wait that has just taken all the terminal held into room to spare was that look.
    if (input->fresh) {
      input->fresh = false;
      return input->end - input->begin;
    }
    return input->end - input->begin + Waiting(fd);
  }

  // Read: the buffered bytes first, then, when count asks for more, what the terminal holds.
  bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override {
    *got = 0;
    InputBuffer* input = InputOf(static_cast<int>(port));
    if (input != nullptr) input->fresh = false;
    if (input != nullptr && !input->Empty()) {
      *got = std::min(count, input->end - input->begin);
      std::memcpy(buffer, input->data + input->begin, *got);
      input->begin += *got;
      input->deliveredArrivalUs = input->arrivalUs;
      input->deliveredBuffered = true;
      if (*got == count) return true;
    }
    uint32_t more = 0;
    const bool read = ReadLine(static_cast<int>(port), buffer + *got, count - *got, &more);
    if (more > 0 && input != nullptr) input->deliveredBuffered = false;
    *got += more;
    return read || *got > 0;
  }

  // InputAge: for buffered bytes, the time since the last of them arrived, as the wait that
  // took them judged it; bytes read from the terminal came since the last look, just now.
  uint32_t InputAge(PortHandle port) override {
    InputBuffer* input = InputOf(static_cast<int>(port));
    if (input == nullptr || !input->deliveredBuffered) return 0;
    const uint64_t now = NowUs();
    return now > input->deliveredArrivalUs
               ? static_cast<uint32_t>((now - input->deliveredArrivalUs) / 1000u)
               : 0;
  }

  bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t* written) override;

  bool Close(PortHandle port) override {
    const int fd = static_cast<int>(port);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timeouts_.erase(fd);
      inputs_.erase(fd);
    }
    ioctl(fd, TIOCNXCL);  // a pseudo-terminal keeps the flag while its master stays open
    return close(fd) == 0 || errno == EINTR;
  }

  void WaitForInput(PortHandle port, const InputWait& wait) override;

 private:
  // WriteDeadlineMs: the write's total time-out (multiplier per byte plus constant); 0: none.
  uint64_t WriteDeadlineMs(int fd, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = timeouts_.find(fd);
    if (found == timeouts_.end()) return 0;
    return static_cast<uint64_t>(found->second.writeTotalTimeoutMultiplier) * count +
           found->second.writeTotalTimeoutConstant;
  }

  // InputBuffer: bytes read from the line ahead of the caller's Read. It holds more than the
  // largest read the driver makes (2063 bytes), so a read of "what is queued" still sees every
  // byte that has arrived up to its capacity, and the rest stays queued.
  struct InputBuffer {
    uint8_t data[4096];
    uint32_t begin = 0;
    uint32_t end = 0;
    uint64_t characterUs = 0;         // a character's time on the line; 0: unknown
    uint64_t arrivalUs = 0;           // when the buffer's last byte arrived
    uint64_t deliveredArrivalUs = 0;  // when the last byte the latest Read delivered arrived
    bool deliveredBuffered = false;   // the latest Read's last byte came from the buffer
    bool fresh = false;  // a wait's read just took all the terminal held, with room to spare
    bool Empty() const { return begin == end; }
  };

  InputBuffer* InputOf(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = inputs_.find(fd);
    return found == inputs_.end() ? nullptr : found->second.get();
  }

  // ReadLine: one read from the terminal without waiting; false when the line reports an
  // error (no input is no error).
  static bool ReadLine(int fd, uint8_t* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    ssize_t n;
    do {
      n = read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    *got = static_cast<uint32_t>(n);
    return true;
  }

  // Fill: one read without waiting into the empty buffer; false when nothing came (no input,
  // end of file, or a line error). What it takes has arrived by now.
  static bool Fill(int fd, InputBuffer& input) {
    input.begin = input.end = 0;
    input.fresh = false;
    return Append(fd, input) > 0;
  }

  // Append: one read without waiting after the buffered bytes; the bytes it took (0 when none
  // came, the buffer is full, or the line reports an error), which have arrived by now.
  static uint32_t Append(int fd, InputBuffer& input) {
    if (input.end == sizeof input.data) return 0;
    ssize_t n;
    do {
      n = read(fd, input.data + input.end, sizeof input.data - input.end);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    input.end += static_cast<uint32_t>(n);
    input.arrivalUs = NowUs();
    return static_cast<uint32_t>(n);
  }

  // Waiting: the bytes the terminal holds (0 on an error).
  static uint32_t Waiting(int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<uint32_t>(waiting);
  }

  // TakeRest: after the first bytes of a reply, a sleep for the wire time of all but the last
  // of the bytes still missing, within the hold, so that no byte is held past the caller's
  // deadline. It sleeps in steps of at most 5 ms, counting what the terminal holds after each,
  // and ends early once a step brings nothing (the line paused); then one read takes what came,
  // noted as arrived at the last step that brought any. The time-out thus runs from within a
  // step of the last byte's arrival, as it would with a look every 5 ms.
  static void TakeRest(int fd, InputBuffer& input, const InputWait& wait, uint32_t taken) {
    const uint32_t expected = wait.expected > 0 ? wait.expected : 1;
    if (input.characterUs == 0 || taken + 1 >= expected) return;
    const uint64_t planned =
        std::min<uint64_t>(input.characterUs * (expected - taken - 1), wait.holdMs * 1000ull);
    const uint64_t begun = NowUs();
    uint64_t lastGrowth = input.arrivalUs;
    uint32_t seen = 0;
    for (uint64_t now = begun; now - begun < planned;) {
      SleepUs(std::min<uint64_t>(kStepUs, planned - (now - begun)));
      now = NowUs();
      const uint32_t waiting = Waiting(fd);
      if (waiting <= seen) break;
      seen = waiting;
      lastGrowth = now;
    }
    if (seen > 0 && Append(fd, input) > 0) input.arrivalUs = lastGrowth;
  }

  std::mutex mutex_;
  std::map<int, CommTimeouts> timeouts_;                // per open descriptor, set by SetTimeouts
  std::map<int, std::unique_ptr<InputBuffer>> inputs_;  // per open descriptor, made by Open
};

// Write: writes until all bytes are out or the write time-out passes; a time-out is no
// failure, the count written says how far it got.
bool TerminalPort::Write(PortHandle port, const uint8_t* buffer, uint32_t count,
                         uint32_t* written) {
  *written = 0;
  const int fd = static_cast<int>(port);
  if (fcntl(fd, F_GETFD) == -1) return false;
  const uint64_t total = WriteDeadlineMs(fd, count);
  const uint64_t deadline = NowMs() + total;
  while (*written < count) {
    const ssize_t n = write(fd, buffer + *written, count - *written);
    if (n > 0) {
      *written += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const uint64_t now = NowMs();
    if (total != 0 && now >= deadline) return true;
    if (!WaitWritable(fd, total == 0 ? -1 : static_cast<int64_t>(deadline - now))) return false;
  }
  return true;
}

// WaitForInput: a poll that wakes on the first byte of a reply, up to the milliseconds; a
// read of what has come; then, while bytes are still missing, the sleep of TakeRest. The
// caller's next look takes the buffered bytes, and its next wait wakes on the rest. A
// descriptor that reports more than input (a hung-up line, an error) is looked at here: when
// it holds nothing the caller would spin, so then the rest of the time is slept.
void TerminalPort::WaitForInput(PortHandle port, const InputWait& wait) {
  const uint64_t start = NowMs();
  pollfd entry{static_cast<int>(port), POLLIN, 0};
  InputBuffer* input = InputOf(entry.fd);
  if (input != nullptr && !input->Empty()) return;
  const int ready =
      poll(&entry, 1, static_cast<int>(std::min<uint32_t>(wait.milliseconds, INT32_MAX)));
  if (ready <= 0) return;
  if (input != nullptr && Fill(entry.fd, *input)) {
    TakeRest(entry.fd, *input, wait, input->end);
    input->fresh = input->end < sizeof input->data;
    return;
  }
  if (entry.revents == POLLIN) return;
  const uint64_t spent = NowMs() - start;
  if (spent < wait.milliseconds) SleepUs((wait.milliseconds - spent) * 1000u);
}

// SystemPort: the service that the driver sees: each name opens as a terminal or, for the
// network forms, as a device server connection, and each handle's calls go to the one that
// opened it.
class SystemPort final : public SerialPort {
 public:
  PortHandle Open(const char* devicePath) override {
    if (devicePath == nullptr) return kInvalidPort;
    const std::string device = DeviceFor(devicePath);
    if (posix::IsNetworkName(device)) return network_.Open(device.c_str());
    return terminal_.Open(device.c_str());
  }
  void SetupQueues(PortHandle port, uint32_t inQueue, uint32_t outQueue) override {
    For(port).SetupQueues(port, inQueue, outQueue);
  }
  bool ApplyLineSettings(PortHandle port, const LineSettings& line) override {
    return For(port).ApplyLineSettings(port, line);
  }
  void SetEventMask(PortHandle port, uint32_t mask) override { For(port).SetEventMask(port, mask); }
  void Purge(PortHandle port, uint32_t flags) override { For(port).Purge(port, flags); }
  void SetTimeouts(PortHandle port, const CommTimeouts& timeouts) override {
    For(port).SetTimeouts(port, timeouts);
  }
  uint32_t QueuedInput(PortHandle port) override { return For(port).QueuedInput(port); }
  bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t* got) override {
    return For(port).Read(port, buffer, count, got);
  }
  bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t* written) override {
    return For(port).Write(port, buffer, count, written);
  }
  bool Close(PortHandle port) override { return For(port).Close(port); }
  void WaitForInput(PortHandle port, const InputWait& wait) override {
    For(port).WaitForInput(port, wait);
  }
  uint32_t InputAge(PortHandle port) override { return For(port).InputAge(port); }

 private:
  SerialPort& For(PortHandle port) {
    if (network_.Owns(port)) return network_;
    return terminal_;
  }

  TerminalPort terminal_;
  posix::NetworkPort& network_ = posix::SystemNetworkPort();
};

}  // namespace

SerialPort& SystemSerialPort() {
  static SystemPort port;
  return port;
}

}  // namespace platform
