// The driver module against an independent Modbus RTU slave: libmodbus serves registers 0-28
// and 89-90 that the test sets, on one end of a pseudo-terminal pair that socat links; the
// driver polls at the other end. The values must come out scaled by the meter's rules, with
// CT (and PT) other than 1, and the ratios must be asked for once; `kt58 read` prints them so.
#include <errno.h>
#include <modbus.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/register_table.h"
#include "contract/device_driver.h"
#include "tests/e2e/e2e_support.h"

extern char** environ;

namespace {

constexpr int kCom = 42;
constexpr int kMeterAddress = 7;
constexpr int kRegisterSpace = 91;  // 0-28 measurements, 89 PT, 90 CT
constexpr int kLinkTimeoutMs = 10000;

// LinkedPair: socat holding two pseudo-terminals joined to each other, one link per end.
class LinkedPair {
 public:
  ~LinkedPair() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      unlink(meter.c_str());
      unlink(host.c_str());
      rmdir(dir_.c_str());
    }
  }

  bool Start(std::string* error) {
    char pattern[] = "/tmp/kt58-e2e-pair-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return e2e::Failed(error, "mkdtemp failed");
    dir_ = pattern;
    meter = dir_ + "/meter";
    host = dir_ + "/host";
    std::vector<std::string> words{KT58_SOCAT, "pty,rawer,link=" + meter, "pty,rawer,link=" + host};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KT58_SOCAT, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return e2e::Failed(error, "cannot start socat");
    }
    for (int waited = 0; waited < kLinkTimeoutMs; waited += 10) {
      struct stat info {};
      if (stat(meter.c_str(), &info) == 0 && stat(host.c_str(), &info) == 0) return true;
      usleep(10000);
    }
    return e2e::Failed(error, "socat made no links in " + dir_);
  }

  std::string meter;
  std::string host;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// ModbusSlave: a libmodbus RTU server of one address on its own thread.
class ModbusSlave {
 public:
  ModbusSlave() : mapping_(modbus_mapping_new(0, 0, kRegisterSpace, 0)) {}
  ~ModbusSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (context_ != nullptr) {
      modbus_close(context_);
      modbus_free(context_);
    }
    modbus_mapping_free(mapping_);
  }

  void Set(int reg, uint16_t raw) { mapping_->tab_registers[reg] = raw; }

  bool Start(const std::string& path, std::string* error) {
    context_ = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    if (context_ == nullptr || modbus_set_slave(context_, kMeterAddress) != 0 ||
        modbus_connect(context_) != 0) {
      return e2e::Failed(error, std::string("libmodbus: ") + modbus_strerror(errno));
    }
    modbus_set_indication_timeout(context_, 0, 100000);  // wake up to look at stop_
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  int served() const { return served_; }

 private:
  void Serve() {
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      const int length = modbus_receive(context_, request);
      if (length > 0 && modbus_reply(context_, request, length, mapping_) > 0) ++served_;
    }
  }

  modbus_mapping_t* mapping_;
  modbus_t* context_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

// Register: a raw register value set in the slave and the value its tag must receive (CT 25).
struct Register {
  int row;
  uint16_t raw;
  float value;
};

constexpr uint16_t kPt = 3;
constexpr uint16_t kCt = 25;

// kRegisters: every scale class, with the edges of the signed and unsigned readings. Rows not
// listed hold 0 and read 0.
const Register kRegisters[] = {
    {0, 2305, 230.5f},       // phase voltage: signed, 1 decimal, not scaled by PT
    {2, 0xFFFF, -0.1f},      // signed: FF FF is -1
    {3, 0xFFFF, 1638.375f},  // current: unsigned, 3 decimals, times CT: 65.535 x 25
    {5, 1234, 30.85f},       // 1.234 x 25
    {7, 40000, 1000.0f},     // active power, unsigned above 32767: 40 x 25
    {10, 1, 0.025f},         {11, 0xFF9C, -2.5f},  // reactive power: signed, times CT: -0.1 x 25
    {14, 0x7FFF, 819.175f},                        // 32.767 x 25
    {13, 0x8000, -819.2f},                         // -32.768 x 25
    {15, 3000, 75.0f},                             // apparent power: unsigned, times CT
    {18, 0xFFFF, 1638.375f}, {19, 0xFF9C, -1.0f},  // power factor: signed, 2 decimals
    {22, 99, 0.99f},         {23, 4000, 400.0f},   // line voltage: signed, 1 decimal
    {26, 4999, 49.99f},                            // frequency: signed, 2 decimals
    {28, 6000, 60.0f},
};

// StartMeter: the linked pair, and the slave on its meter end holding kRegisters, PT and CT.
bool StartMeter(LinkedPair* pair, ModbusSlave* slave, std::string* error) {
  if (!pair->Start(error)) return false;
  for (const Register& reg : kRegisters) slave->Set(reg.row, reg.raw);
  slave->Set(89, kPt);
  slave->Set(90, kCt);
  return slave->Start(pair->meter, error);
}

TEST(ModbusSlaveTest, ReadDeviceReturnsTheSlavesRegistersScaled) {
  e2e::LogCapture capture;  // the lines go here and not to a logger of the user's
  std::string error;
  ASSERT_TRUE(capture.Start(&error)) << error;
  LinkedPair pair;
  ModbusSlave slave;
  ASSERT_TRUE(StartMeter(&pair, &slave, &error)) << error;

  hostside::LoadedDriver driver;
  ASSERT_TRUE(e2e::LoadDriver(&driver, &error)) << error;
  const PortSettings settings = e2e::Settings(kCom, pair.host, 1000);
  ASSERT_EQ(driver->OpenPort(&settings), 1);
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll + 1));
    e2e::TagBlock tags(kMeterAddress);
    ASSERT_EQ(driver->ReadDevice(&tags.block), 1) << e2e::Dump(capture.Take());
    std::vector<float> expected(kRegisterCount, 0.0f);
    for (const Register& reg : kRegisters) expected[reg.row] = reg.value;
    for (int row = 0; row < kRegisterCount; ++row) {
      EXPECT_FLOAT_EQ(tags.tags[row].value, expected[row]) << "row " << row;
      EXPECT_EQ(tags.tags[row].status, e2e::kUntouchedStatus) << "row " << row;
    }
  }
  EXPECT_EQ(driver->ClosePort(), 1);
  EXPECT_EQ(slave.served(), 3) << "poll, ratio request, poll";
  const std::vector<e2e::LogLine> lines = capture.Take();
  EXPECT_EQ(e2e::Count(lines, "07 03 00 00 00 1D 85 A5 "), 2) << e2e::Dump(lines);
}

// RunReadCsv: `kt58 read ... --format csv` on the host end; its exit code, and its header and
// first row split at the commas.
int RunReadCsv(const std::string& port, std::vector<std::string>* header,
               std::vector<std::string>* row) {
  const std::string command = std::string(KT58_TOOL) + " read --port " + port + " --address " +
                              std::to_string(kMeterAddress) + " --format csv";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::vector<std::string> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) lines.emplace_back(buffer);
  const int status = pclose(pipe);
  auto split = [](std::string line, std::vector<std::string>* cells) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::stringstream stream(line);
    std::string cell;
    while (std::getline(stream, cell, ',')) cells->push_back(cell);
  };
  if (lines.size() >= 1) split(lines[0], header);
  if (lines.size() >= 2) split(lines[1], row);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The host stand-in reads the same slave through the driver: the values it prints are the
// slave's registers scaled, with the CT ratio the slave reports.
TEST(ModbusSlaveTest, KtReadPrintsTheSlavesValuesScaled) {
  std::string error;
  LinkedPair pair;
  ModbusSlave slave;
  ASSERT_TRUE(StartMeter(&pair, &slave, &error)) << error;

  std::vector<std::string> header, row;
  ASSERT_EQ(RunReadCsv(pair.host, &header, &row), 0);
  constexpr size_t kFirstValue = 2;  // after the timestamp and the reason
  ASSERT_EQ(header.size(), kFirstValue + kRegisterCount);
  ASSERT_EQ(row.size(), header.size());
  EXPECT_EQ(header[1], "reason");
  EXPECT_EQ(row[1], "ok");
  std::vector<float> expected(kRegisterCount, 0.0f);
  for (const Register& reg : kRegisters) expected[reg.row] = reg.value;
  for (int index = 0; index < kRegisterCount; ++index) {
    ASSERT_FALSE(row[kFirstValue + index].empty()) << header[kFirstValue + index] << " not valid";
    EXPECT_NEAR(std::strtod(row[kFirstValue + index].c_str(), nullptr), expected[index], 0.0005)
        << header[kFirstValue + index];
  }
  EXPECT_EQ(slave.served(), 2) << "poll, then the ratio request";
}

}  // namespace
