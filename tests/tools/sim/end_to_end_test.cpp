// 'kt58 sim' itself, as a master sees it: the built binary on a pseudo-terminal, read with
// libmodbus. Timing is checked only from below (a paced reply cannot come faster than its
// wire time); speed is measured in the benchmarks.
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakes/sim_process.h"

namespace {

// The raw words that registers 0 to 28 hold when no profile or override changes them. For example
// 0x0898 is 2200, which stands for 220.0 at one decimal, and 0xFC18 is -1000 in two's complement.
const std::vector<uint16_t> kSampleRegisters = {
    0x0898, 0x08A2, 0x088E, 0x1388, 0x1388, 0x1388, 0x0000, 0x0CE4, 0x044C, 0x044C,
    0x044C, 0xFC18, 0x0000, 0x0000, 0x0000, 0x0DAC, 0x04B0, 0x04B0, 0x044C, 0x0062,
    0x0062, 0x0062, 0x0062, 0x0EE2, 0x0EEC, 0x0ED8, 0x1388, 0x1388, 0x1388};

// Master: a libmodbus RTU master on the line.
class Master {
 public:
  // modbus_new_rtu only builds the context; the tty is opened by modbus_connect. The slave number
  // has to be set before a request goes out, because it is the first byte of the frame.
  Master(const std::string& path, int slave, int timeoutMs = 500)
      : context_(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1)) {
    modbus_set_slave(context_, slave);
    modbus_set_response_timeout(context_, 0, static_cast<uint32_t>(timeoutMs) * 1000);
    connected_ = modbus_connect(context_) == 0;
  }
  // The context is freed whether or not the connect worked, but the line is closed only if it was
  // opened. The close comes first because it still needs the context.
  ~Master() {
    if (connected_) modbus_close(context_);
    modbus_free(context_);
  }
  bool connected() const { return connected_; }
  // Read: count registers from first; empty with error set when the read fails.
  std::vector<uint16_t> Read(int first, int count, int* error = nullptr) {
    std::vector<uint16_t> registers(static_cast<size_t>(count));
    const int got = modbus_read_registers(context_, first, count, registers.data());
    // errno has a meaning only after a failure, and is copied at once because a later call may
    // overwrite it. libmodbus reports Modbus exceptions through it too, with codes such as
    // EMBXILADD.
    if (error != nullptr) *error = got < 0 ? errno : 0;
    // The call returns the number of registers read, or -1. Any other result than count empties
    // the vector, so a caller cannot take the zero-filled buffer for data.
    if (got != count) registers.clear();
    return registers;
  }

 private:
  modbus_t* context_;
  bool connected_ = false;
};

// Gives each test a fresh directory for its links, profiles and fifos, so that tests do not meet
// on the same path.
class SimEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kt58-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

// Makes three requests: a poll and a ratio read through the link, then a poll by a second master
// once the first has closed the line. The simulator must outlive that close and count all three.
TEST_F(SimEndToEnd, ServesPollAndRatiosThroughALinkAndAcrossReopens) {
  const std::string link = dir_ + "/meter";
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(sim.Start({"--link", link}, &failure)) << failure;
  // rfind limited to position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
  {
    Master master(link, 1);
    ASSERT_TRUE(master.connected());
    EXPECT_EQ(master.Read(0, 29), kSampleRegisters);
    EXPECT_EQ(master.Read(89, 2), (std::vector<uint16_t>{1, 40}));
  }
  {
    Master reopened(link, 1);
    ASSERT_TRUE(reopened.connected());
    EXPECT_EQ(reopened.Read(0, 29), kSampleRegisters);
  }
  EXPECT_EQ(sim.Stop(SIGTERM, &errors), 0);
  EXPECT_NE(errors.find("served 3 requests"), std::string::npos) << errors;
  struct stat gone {};
  // lstat looks at the link itself. stat would follow it, and would also fail for a link left
  // behind with its target gone.
  EXPECT_NE(lstat(link.c_str(), &gone), 0) << "the link is removed on exit";
}

// The request to address 1 times out and is not counted. The two to address 3 are both counted,
// although the first of them is answered with an exception.
TEST_F(SimEndToEnd, OtherAddressesTimeOutAndExceptionsReachTheMaster) {
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(sim.Start({"--address", "3"}, &failure)) << failure;
  int error = 0;
  Master other(sim.path(), 1, 200);
  EXPECT_TRUE(other.Read(0, 29, &error).empty());
  EXPECT_EQ(error, ETIMEDOUT);
  Master own(sim.path(), 3);
  // Registers 90 and 91 are asked for, but 90 is the last one, so the whole read is refused. The
  // next read asks for 90 alone and succeeds.
  EXPECT_TRUE(own.Read(90, 2, &error).empty());
  EXPECT_EQ(error, EMBXILADD);
  EXPECT_EQ(own.Read(90, 1), std::vector<uint16_t>{40});
  EXPECT_EQ(sim.Stop(SIGINT, &errors), 0);
  EXPECT_NE(errors.find("served 2 requests"), std::string::npos) << errors;
}

TEST_F(SimEndToEnd, ProfileAndOverridesSetTheRegisters) {
  const std::string profile = dir_ + "/feeder.profile";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the simulator starts and reads it.
  std::ofstream(profile)
      << "ct = 50\nphase_a_voltage = 230.5\nphase_a_current = 100\ntotal_reactive_power = -5\n";
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(sim.Start({"--profile", profile, "--register", "28=0x1234"}, &failure)) << failure;
  Master master(sim.path(), 1);
  const std::vector<uint16_t> registers = master.Read(0, 29);
  // Stops the test here if the read failed, since the vector is then empty and the indexing below
  // would run past its end.
  ASSERT_EQ(registers.size(), 29u);
  EXPECT_EQ(registers[0], 2305);
  // 100 A divided by the profile's CT of 50 is 2 A, or 2000 at three decimals. The reactive power
  // goes the same way: -5 / 50 = -0.1, so -100, which is 0xFF9C.
  EXPECT_EQ(registers[3], 2000);
  EXPECT_EQ(registers[11], 0xFF9C);
  // --register takes the raw word, so no scaling or CT is applied to it.
  EXPECT_EQ(registers[28], 0x1234);
  EXPECT_EQ(registers[1], kSampleRegisters[1]);
  EXPECT_EQ(master.Read(89, 2), (std::vector<uint16_t>{1, 50}));
}

TEST_F(SimEndToEnd, FaultOptionsReachTheLine) {
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(sim.Start({"--exception", "short"}, &failure)) << failure;
  Master master(sim.path(), 1);
  int error = 0;
  EXPECT_TRUE(master.Read(0, 29, &error).empty());
  // The simulated exception carries code 4, which libmodbus reports as EMBXSFAIL.
  EXPECT_EQ(error, EMBXSFAIL);
  EXPECT_EQ(master.Read(89, 2), (std::vector<uint16_t>{1, 40})) << "the ratio reply keeps its form";
}

TEST_F(SimEndToEnd, APacedReplyTakesAtLeastItsWireTime) {
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(sim.Start({"--baud", "9600"}, &failure)) << failure;
  Master master(sim.path(), 1, 2000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(master.Read(0, 29), kSampleRegisters);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The reply is 3 header bytes, 58 data bytes and 2 CRC bytes. 630 bits at 9600 baud take 65.6
  // ms, rounded down here. The clock starts before the request is sent, so other delays can only
  // lengthen the time.
  EXPECT_GE(elapsed, std::chrono::milliseconds(65)) << "63 bytes of 10 bits at 9600 baud";
}

// Terminal: a pseudo-terminal this test holds; its slave side is the tty given to --device.
class Terminal {
 public:
  // The slave name can be used only after grantpt and unlockpt have succeeded. If a step fails,
  // slavePath stays empty. O_NOCTTY keeps the terminal from becoming the test's controlling
  // terminal.
  Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
      slavePath = ptsname(master_);
    // The slave stays open here so that the line lives while the simulator opens it.
    if (!slavePath.empty()) slave_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  // What is written to the master side arrives as input on the tty the simulator reads. The
  // function returns void because ASSERT macros need that.
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Receive: bytes until count arrived or none came for quietMs.
  std::vector<uint8_t> Receive(size_t count, int quietMs = 1000) {
    std::vector<uint8_t> bytes;
    pollfd readable{master_, POLLIN, 0};
    // quietMs limits each wait, not the whole call, so a reply in pieces may take longer in total.
    // A read can also bring in more than count bytes, which lets a caller's size check notice an
    // overlong reply.
    while (bytes.size() < count && poll(&readable, 1, quietMs) == 1) {
      uint8_t buffer[256];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }
  std::string slavePath;

 private:
  int master_;
  int slave_ = -1;
};

// Slave 1, function 3, first register 0, count 0x1D = 29, then the CRC with its low byte first.
const std::vector<uint8_t> kPollRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3};

TEST_F(SimEndToEnd, ServesAGivenTtyByteForByte) {
  Terminal terminal;
  ASSERT_FALSE(terminal.slavePath.empty());
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(sim.Start({"--device", terminal.slavePath, "--baud", "115200"}, &failure)) << failure;
  EXPECT_EQ(sim.path(), terminal.slavePath);
  terminal.Send(kPollRequest);
  const std::vector<uint8_t> reply = terminal.Receive(63);
  ASSERT_EQ(reply.size(), 63u);
  // Address and function are echoed, 0x3A is 58 data bytes for 29 registers, and 0x0898 is
  // register 0.
  EXPECT_EQ((std::vector<uint8_t>(reply.begin(), reply.begin() + 5)),
            (std::vector<uint8_t>{0x01, 0x03, 0x3A, 0x08, 0x98}));
  EXPECT_EQ((std::vector<uint8_t>(reply.end() - 2, reply.end())),
            (std::vector<uint8_t>{0xE2, 0xA7}));
}

TEST_F(SimEndToEnd, ChunkedReplyArrivesWholeAfterItsGaps) {
  Terminal terminal;
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(
      sim.Start({"--device", terminal.slavePath, "--chunks", "16:25", "--trailing", "2"}, &failure))
      << failure;
  const auto start = std::chrono::steady_clock::now();
  terminal.Send(kPollRequest);
  // 63 reply bytes and 2 trailing zeros. The default quiet time of 1000 ms is far longer than a 25
  // ms gap, so Receive does not give up between pieces.
  const std::vector<uint8_t> reply = terminal.Receive(65);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reply.size(), 65u);
  EXPECT_EQ((std::vector<uint8_t>(reply.end() - 4, reply.end())),
            (std::vector<uint8_t>{0xE2, 0xA7, 0x00, 0x00}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(75)) << "three gaps of 25 ms between four pieces";
}

TEST_F(SimEndToEnd, DelayAndByteGapHoldTheReplyBack) {
  // clang-format off
  const struct {
    std::vector<std::string> args;
    // Lower bound for the complete reply. 63 bytes have 62 gaps between them, so 1.5 ms each gives
    // 93 ms and 3 ms each gives 186 ms.
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {{"--delay", "150"}, std::chrono::milliseconds(150)},
      {{"--byte-gap", "1.5"}, std::chrono::milliseconds(93)},  // 62 gaps
      {{"--byte-gap", "3", "--fault-polls", "1"}, std::chrono::milliseconds(186)},
  };
  // clang-format on
  for (const auto& test : cases) {
    // Declared before the simulator and so destroyed after it, which keeps the line open until the
    // process object is gone.
    Terminal terminal;
    fakes::SimProcess sim(KT58_BINARY);
    std::string failure;
    std::vector<std::string> args = {"--device", terminal.slavePath};
    args.insert(args.end(), test.args.begin(), test.args.end());
    ASSERT_TRUE(sim.Start(args, &failure)) << failure;
    const auto start = std::chrono::steady_clock::now();
    terminal.Send(kPollRequest);
    const std::vector<uint8_t> reply = terminal.Receive(63);
    EXPECT_GE(std::chrono::steady_clock::now() - start, test.atLeast) << test.args[0];
    ASSERT_EQ(reply.size(), 63u) << test.args[0];
    EXPECT_EQ((std::vector<uint8_t>(reply.end() - 2, reply.end())),
              (std::vector<uint8_t>{0xE2, 0xA7}))
        << test.args[0];
  }
}

TEST_F(SimEndToEnd, TailFollowsItsHeadAfterTheGap) {
  Terminal terminal;
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure;
  ASSERT_TRUE(sim.Start({"--device", terminal.slavePath, "--tail", "30:300"}, &failure)) << failure;
  terminal.Send(kPollRequest);
  // The quiet time must be shorter than the 300 ms gap, so that this call returns with the head
  // alone. The next call waits up to 1000 ms and gets the other 33 bytes.
  EXPECT_EQ(terminal.Receive(63, 150).size(), 30u) << "the head, then 300 ms of silence";
  const std::vector<uint8_t> tail = terminal.Receive(33);
  ASSERT_EQ(tail.size(), 33u);
  EXPECT_EQ((std::vector<uint8_t>(tail.end() - 2, tail.end())), (std::vector<uint8_t>{0xE2, 0xA7}));
}

TEST_F(SimEndToEnd, FaultPollsHitOnlyTheListedPollRequests) {
  Terminal terminal;
  fakes::SimProcess sim(KT58_BINARY);
  std::string failure, errors;
  ASSERT_TRUE(
      sim.Start({"--device", terminal.slavePath, "--partial", "1", "--fault-polls", "2"}, &failure))
      << failure;
  const std::vector<uint8_t> kRatioRequest = {0x01, 0x03, 0x00, 0x59, 0x00, 0x02, 0x14, 0x18};
  std::vector<size_t> lengths;
  for (const auto* request : {&kPollRequest, &kRatioRequest, &kPollRequest, &kPollRequest}) {
    terminal.Send(*request);
    // Comparing addresses tells which request was sent: 63 bytes are expected for a poll, 9 for
    // the ratios. The reply cut to 1 byte never reaches its count, so that call ends after 200
    // quiet ms.
    lengths.push_back(terminal.Receive(request == &kPollRequest ? 63 : 9, 200).size());
  }
  // The fault list counts polls, not requests. The second poll is the third request, so the 1-byte
  // reply stands third.
  EXPECT_EQ(lengths, (std::vector<size_t>{63, 9, 1, 63})) << "the ratio request is no poll";
  EXPECT_EQ(sim.Stop(SIGTERM, &errors), 0);
  EXPECT_NE(errors.find("served 4 requests"), std::string::npos) << errors;
}

TEST_F(SimEndToEnd, CommandLineErrorsGiveTheirExitCodes) {
  const std::string fifo = dir_ + "/fifo.profile";
  // A fifo exists and can be opened, but opening it to read normally blocks until a writer comes.
  // The simulator has to refuse it instead of hanging.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // clang-format off
  const struct {
    std::vector<std::string> args;
    // 1 is for a bad option, baud rate or profile, 3 for a device or link path that cannot be
    // used.
    int exitCode;
    std::string said;  // in the error output
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--bogus"}, 1, "unknown option"},
      {{"--profile", "/nonexistent/profile"}, 1, "cannot read the profile /nonexistent/profile: No such file or directory"},
      {{"--profile", dir_}, 1, "cannot read the profile " + dir_ + ": a directory, not a file"},
      {{"--profile", fifo}, 1, "cannot read the profile " + fifo + ": not a regular file"},
      {{"--device", "/dev/ttyS1", "--baud", "1234"}, 1, ""},
      {{"--device", "/nonexistent/tty"}, 3, ""},
      {{"--link", "/nonexistent/dir/link"}, 3, ""},
  };
  // clang-format on
  for (const auto& test : cases) {
    fakes::SimProcess sim(KT58_BINARY);
    std::string failure, errors;
    // Spawn is used instead of Start because these runs are expected to end by themselves without
    // ever serving a line.
    ASSERT_TRUE(sim.Spawn(test.args, &failure)) << failure;
    EXPECT_EQ(sim.Stop(0, &errors), test.exitCode) << test.args[0] << " " << errors;
    EXPECT_NE(errors.find(test.said), std::string::npos) << errors;
  }
}

}  // namespace
