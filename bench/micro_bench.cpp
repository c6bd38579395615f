// Micro benchmarks of the poll's steps: the frame CRC, the decoding of a full reply into 29
// tags, the register address check of each of the 29 register names, and the log lines that
// every poll writes (through the system's logger endpoint, which drops them when no logger
// listens, as on a host without its logger window).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/sample_block.h"
#include "catalogue/address_parser.h"
#include "catalogue/device_type.h"
#include "catalogue/register_table.h"
#include "log/log_channel.h"
#include "protocol/crc16.h"
#include "protocol/decode.h"
#include "state/driver_state.h"

namespace {

// kRegisterNames: the 29 register address texts, in table order (GBK, as the host sends them).
const char* const kRegisterNames[kRegisterCount] = {
    "A相电压",     "B相电压",     "C相电压",     "A相电流",     "B相电流",     "C相电流",
    "零相电流",    "总有功功率",  "A相有功功率", "B相有功功率", "C相有功功率", "总无功功率",
    "A相无功功率", "B相无功功率", "C相无功功率", "总视在功率",  "A相视在功率", "B相视在功率",
    "C相视在功率", "总功率因素",  "A相功率因素", "B相功率因素", "C相功率因素", "A相线电压",
    "B相线电压",   "C相线电压",   "A相频率",     "B相频率",     "C相频率"};

// kTypeFlags: the data-type flag that every register of the table admits.
constexpr uint16_t kTypeFlags = 0x0080;

// Crc16 over the 61 covered bytes of a poll reply.
void BM_Crc16(benchmark::State& state) {
  const uint8_t* bytes = bench::kSampleReply;
  uint16_t crc = 0;
  benchmark::DoNotOptimize(&crc);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&bytes);
    crc = Crc16(bytes, bench::kSampleReplySize - 2);
    benchmark::ClobberMemory();
  }
  if (crc != (bytes[bench::kSampleReplySize - 2] | bytes[bench::kSampleReplySize - 1] << 8)) {
    state.SkipWithError("Crc16 did not give the reply's CRC");
  }
  state.SetBytesProcessed(state.iterations() * (bench::kSampleReplySize - 2));
}
BENCHMARK(BM_Crc16)->Name("Crc16/61");

// DecodeTags over a real node chain of 29 tags, one per register, with CT 40.
void BM_DecodeTags(benchmark::State& state) {
  DriverState driver;
  driver.m_CtRatio[bench::kSampleAddress] = bench::kSampleCt;
  driver.m_PtRatio[bench::kSampleAddress] = bench::kSamplePt;
  bench::SampleBlock sample;
  for (auto _ : state) {
    DecodeTags(driver, sample.block, bench::kSampleReply);
    benchmark::ClobberMemory();
  }
  if (!sample.HoldsSampleValues())
    state.SkipWithError("DecodeTags did not produce the sample values");
  state.SetItemsProcessed(state.iterations() * kRegisterCount);
}
BENCHMARK(BM_DecodeTags)->Name("DecodeTags/29");

// ParseRegisterAddress of the register name of row range(0).
void BM_ParseRegisterAddress(benchmark::State& state) {
  const int row = static_cast<int>(state.range(0));
  DriverState driver;
  const TagAddressSpec spec{kDriverName, kRegisterNames[row], kTypeFlags};
  TagAddress address{};
  int64_t parsed = 0;  // count of results 1; escapes so that no call is left out
  benchmark::DoNotOptimize(&parsed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&spec);
    parsed += ParseRegisterAddress(driver, &spec, &address);
    benchmark::ClobberMemory();
  }
  if (parsed != static_cast<int64_t>(state.iterations()) || address.registerIndex != row) {
    state.SkipWithError("the name was not parsed to its row");
  }
}
BENCHMARK(BM_ParseRegisterAddress)->Name("ParseRegisterAddress")->DenseRange(0, kRegisterCount - 1);

// LogMessage of the exchange's send line.
void BM_LogMessage(benchmark::State& state) {
  for (auto _ : state) LogMessage("%s Send %d characters.", kDriverName, 8);
}
BENCHMARK(BM_LogMessage)->Name("LogMessage");

// LogHexDump of a frame of range(0) bytes: the 8-byte request or the 63-byte reply.
void BM_LogHexDump(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) LogHexDump(bench::kSampleReply, count);
}
BENCHMARK(BM_LogHexDump)->Name("LogHexDump")->Arg(8)->Arg(bench::kSampleReplySize);

}  // namespace

BENCHMARK_MAIN();
