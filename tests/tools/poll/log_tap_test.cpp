// The tap's drain: the lines of a poll that are still queued when the poll ends are taken
// before TakeMessages returns, so that the poll is named from all of them; and a drain whose mark
// is refused or lost still ends, once the log is quiet. The listener is scripted: it hands
// over its lines in order, and can hold one back as a tap busy elsewhere takes a queued line
// late; its marks queue behind the lines, as those of the real listeners do.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hostside/logger_listener.h"
#include "tools/common/tool_threads.h"
#include "tools/poll/log_tap.h"
#include "tools/poll/poll_diagnosis.h"

namespace {

using Lines = std::vector<std::string>;

// kShortException: one attempt whose reply is a 5-byte exception reply; without its last line
// it reads as a partial reply of 5 bytes.
const Lines kShortException = {"KT58_2M Send 8 characters.", "01 03 00 00 00 1D 85 C3 ",
                               "KT58_2M time out, but receive 5 chars: ", "01 83 04 40 F3 "};

// kNoneHeld: ScriptedListener holds no line back.
constexpr size_t kNoneHeld = ~size_t{0};

// kSafetyMs: how long the test waits for the tap's mark before it lets the held line go
// anyway, so that a tap that asks for none fails instead of hanging.
constexpr unsigned kSafetyMs = 10000;

class ScriptedListener final : public hostside::LoggerListener {
 public:
  enum class Marks { kQueued, kRefused, kLost };

  // held: the index of the line that waits for Release (kNoneHeld: none).
  ScriptedListener(const Lines& lines, size_t held, Marks marks) : held_(held), marks_(marks) {
    for (const std::string& line : lines) queue_.push_back({0xC0DE, line + '\0'});
  }

  // Receive: a held line keeps the tap from the queue until it is released, as a tap still
  // busy with the line before does; only an empty queue ends a wait empty. A mark that does not
  // queue ends a wait as the lines that fill a real listener's queue would.
  bool Receive(int timeout_ms, hostside::LoggerMessage* message) override {
    ToolLock lock(mutex_);
    changed_.Wait(lock, [&] { return released_ || taken_ != held_ || queue_.empty(); });
    const bool some = changed_.WaitFor(lock, static_cast<unsigned>(timeout_ms),
                                       [&] { return !queue_.empty() || woken_; });
    woken_ = false;
    if (!some || queue_.empty()) return false;
    *message = queue_.front();
    queue_.pop_front();
    ++taken_;
    return true;
  }

  bool Mark() override {
    ToolLock lock(mutex_);
    ++asked_;
    changed_.NotifyAll();
    if (marks_ == Marks::kQueued) queue_.push_back({0, std::string(), true});
    woken_ = marks_ != Marks::kQueued;
    return marks_ != Marks::kRefused;
  }

  // WaitForMark: until the tap has asked for a mark, at most kSafetyMs.
  void WaitForMark() {
    ToolLock lock(mutex_);
    changed_.WaitFor(lock, kSafetyMs, [&] { return asked_ > 0; });
  }

  void Release() {
    ToolLock lock(mutex_);
    released_ = true;
    changed_.NotifyAll();
  }

 private:
  ToolMutex mutex_;
  ToolCondition changed_;
  std::deque<hostside::LoggerMessage> queue_;
  size_t held_;
  Marks marks_;
  size_t taken_ = 0;  // messages handed over
  int asked_ = 0;     // marks asked for
  bool released_ = false;
  bool woken_ = false;  // a mark that did not queue ends the wait under way
};

TEST(LogTapTest, APollsLastLineStillQueuedWhenItEndsNamesThePoll) {
  auto script = std::make_unique<ScriptedListener>(kShortException, kShortException.size() - 1,
                                                   ScriptedListener::Marks::kQueued);
  ScriptedListener* listener = script.get();
  LogTap tap(stderr, false);
  ASSERT_TRUE(tap.Listen(std::move(script)));
  Lines taken;
  ToolThread tool;
  ASSERT_TRUE(tool.Start([&] { taken = tap.TakeMessages(); }));
  listener->WaitForMark();  // the poll has ended and the tool asks; its last line is queued
  listener->Release();
  tool.Join();
  EXPECT_EQ(taken, kShortException);
  const Diagnosis diagnosis = DiagnoseFromLog(PollOutcome::kNoAnswer, taken, "");
  EXPECT_EQ(diagnosis.reason, Reason::kExceptionReply) << diagnosis.detail;
  EXPECT_TRUE(tap.TakeMessages().empty());  // the mark itself is no line
}

TEST(LogTapTest, WithoutItsMarkADrainEndsOnceTheLogIsQuiet) {
  for (const ScriptedListener::Marks marks :
       {ScriptedListener::Marks::kRefused, ScriptedListener::Marks::kLost}) {
    LogTap tap(stderr, false);
    ASSERT_TRUE(tap.Listen(std::make_unique<ScriptedListener>(kShortException, kNoneHeld, marks)));
    EXPECT_EQ(tap.TakeMessages(), kShortException) << static_cast<int>(marks);
    EXPECT_TRUE(tap.TakeMessages().empty()) << static_cast<int>(marks);
  }
}

}  // namespace
