// What the native end-to-end tests share: a logger listener in the test process that keeps
// every line the driver sends, a poll block of 29 tags, the port settings of a simulated line,
// and the driver module loaded as a host loads it; fakes::SimProcess starts the simulator.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/register_table.h"
#include "contract/poll_block.h"
#include "contract/port_settings.h"
#include "hostside/driver_loader.h"
#include "hostside/logger_listener.h"
#include "tests/fakes/tag_list.h"

namespace e2e {

// ServedRequests: N of the summary "served N requests", -1 when it is missing.
int ServedRequests(const std::string& errors);

// LogLine: one delivered line: the tag (the driver's atom) and the text, without the
// terminating zero that travels with it (zeroTerminated tells that it did).
struct LogLine {
  uint32_t atom;
  std::string text;
  bool zeroTerminated;
};

// LogCapture: listens as the logger in this process, on a thread of its own (the endpoint
// drops lines that find the listener's queue full, so the queue is emptied while the driver
// works).
class LogCapture {
 public:
  LogCapture() = default;
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Start(std::string* error);
  // Take: the lines delivered so far, in order, and forgets them. A marker line sent after
  // them proves that every earlier line has been received.
  std::vector<LogLine> Take();

 private:
  void Run();

  std::unique_ptr<hostside::LoggerListener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<LogLine> lines_;
  bool stop_ = false;
  int markers_ = 0;
};

// Count: how many lines are exactly this text.
int Count(const std::vector<LogLine>& lines, const std::string& text);
// Find: the index of the first line that is exactly this text, -1 if none.
int Find(const std::vector<LogLine>& lines, const std::string& text);
// Dump: all lines, one a line, for failure messages.
std::string Dump(const std::vector<LogLine>& lines);

// kUntouchedValue / kUntouchedStatus: what a tag holds before a poll writes it.
using fakes::kUntouchedStatus;
using fakes::kUntouchedValue;

// TagBlock: a read block for one meter whose tag list holds the 29 registers in row order.
struct TagBlock {
  explicit TagBlock(int32_t address);

  bool AllUntouched() const { return list.AllUntouched(); }
  bool AllMarkedBad() const { return list.AllMarked(); }  // status 0 and the value untouched

  fakes::TagList list;
  std::deque<TagItem>& tags;  // the 29 tags, in row order
  PollBlock block;
};

// kSampleValues: the 29 values of the simulator's default reading (CT 40), in row order.
extern const float kSampleValues[kRegisterCount];

// Failed: stores the reason and answers false.
inline bool Failed(std::string* error, const std::string& reason) {
  *error = reason;
  return false;
}

// LoadDriver: the built module, through its DllGetClassObject, as a host would.
bool LoadDriver(hostside::LoadedDriver* driver, std::string* error);

// Settings: 9600 8N1 on COM<com> with the receive time-out; KT58_COM<com> is pointed at path.
PortSettings Settings(int com, const std::string& path, int timeoutMs);

}  // namespace e2e
