// kt58_soak_poller: the host side of bench/soak. It loads the driver module the way kt58 does
// (libkt58_2m.so natively, KT58_2M.dll on Windows, through DllGetClassObject), keeps one
// driver object per simulated line, each on its own thread, and answers commands on stdin:
//   open L PORT     line L opens port number PORT (0 is COM1), 9600 8N1, TIMEOUT ms
//   poll L ADDR     line L polls the 29 registers of meter ADDR once
//   stats           the process's resource figures
//   quit            releases every driver object and the module, then the figures once more
// Each answer is one line on stdout, beginning with the line number for line commands:
//   L open RESULT      L poll RESULT OUTCOME CODE      stats HANDLES KB ATOMS DRIVERATOM KINDS
// OUTCOME: ok (every tag got the simulator's sample values), rejected (every tag marked not
// valid), untouched (no tag changed) or odd; CODE: the code of the driver's last error text.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_block.h"
#include "bench/soak_resources.h"
#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "catalogue/register_table.h"
#include "contract/device_driver.h"
#include "driver/guids.h"
#include "hostside/driver_loader.h"

namespace {

std::mutex g_outputMutex;

void Answer(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  std::cout << text << std::endl;
}

// CodeOf: the code whose message the driver gave; -1 before any failure.
int CodeOf(const char* text) {
  for (int32_t code = 0; code <= ERR_RESERVED_20 && text != nullptr; ++code) {
    if (std::strcmp(ErrorText(code), text) == 0) return code;
  }
  return -1;
}

// Outcome: what one poll did to the tags.
const char* Outcome(const bench::SampleBlock& sample) {
  int marked = 0, changed = 0;
  for (const TagItem& tag : sample.tags) {
    marked += tag.status == 0;
    changed += tag.value != -12345.0f;
  }
  if (marked == 0 && changed == kRegisterCount && sample.HoldsSampleValues()) return "ok";
  if (marked == kRegisterCount && changed == 0) return "rejected";
  if (marked == 0 && changed == 0) return "untouched";
  return "odd";
}

// Line: one simulated line: its driver object and the thread that makes all its calls.
class Line {
 public:
  explicit Line(int number, int timeoutMs)
      : number_(number), timeoutMs_(timeoutMs), thread_([this] { Run(); }) {}
  ~Line() {
    Post(nullptr);
    thread_.join();
  }

  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

  void Open(int port) {
    if (!Load()) return;
    PortSettings settings{};
    settings.port = static_cast<int16_t>(port);
    settings.baudRate = 9600;
    settings.dataBits = 8;
    settings.timeout = static_cast<int16_t>(timeoutMs_);
    Answer(std::to_string(number_) + " open " + std::to_string(driver_->OpenPort(&settings)));
  }

  void Poll(int address) {
    if (!Load()) return;
    sample_.Clear();
    for (TagItem& tag : sample_.tags) tag.status = 1;
    sample_.block.deviceAddress = address;
    const int32_t result = driver_->ReadDevice(&sample_.block);
    Answer(std::to_string(number_) + " poll " + std::to_string(result) + " " + Outcome(sample_) +
           " " + std::to_string(CodeOf(driver_->GetErrorText())));
  }

 private:
  bool Load() {
    if (driver_) return true;
    std::string error;
    if (hostside::LoadDriverFromFile(hostside::DefaultDriverPath(), CLSID_KT58_2MAccess, &driver_,
                                     &error))
      return true;
    Answer(std::to_string(number_) + " error " + error);
    return false;
  }

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job) break;
      job();
    }
    driver_.Reset();  // the object is released on the thread that made it
  }

  const int number_;
  const int timeoutMs_;
  hostside::LoadedDriver driver_;
  bench::SampleBlock sample_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

void AnswerStats() {
  const soak::Resources r = soak::Measure(kDriverName);
  Answer("stats " + std::to_string(r.handles) + " " + std::to_string(r.memoryKb) + " " +
         std::to_string(r.atoms) + " " + (r.driverAtom ? "1" : "0") + " " + r.kinds);
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 1;
  const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : 200;
  std::vector<std::unique_ptr<Line>> workers;
  for (int i = 0; i < lines; ++i) workers.push_back(std::make_unique<Line>(i, timeoutMs));
  Answer("ready " + std::to_string(lines));
  std::string text;
  while (std::getline(std::cin, text)) {
    std::istringstream words(text);
    std::string command;
    int line = -1, value = 0;
    words >> command >> line >> value;
    if (command == "stats") {
      AnswerStats();
    } else if (command == "quit") {
      break;
    } else if ((command == "open" || command == "poll") && line >= 0 && line < lines) {
      Line* worker = workers[line].get();
      if (command == "open") worker->Post([worker, value] { worker->Open(value); });
      if (command == "poll") worker->Post([worker, value] { worker->Poll(value); });
    } else {
      Answer("error unknown command: " + text);
    }
  }
  workers.clear();
  AnswerStats();
  return 0;
}
