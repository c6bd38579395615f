// The line runner against a scripted worker: a shell script in the worker's place writes the
// test's frames and ends (or sleeps). A poll's log messages reach the publishers before it and
// in one batch; a stream that is not frames ends the worker, and a frame cut short is said; a
// line that sends no poll when one is due has every meter reported worker_down, counted from
// its last poll whatever later workers said before they died, and a worker that hangs is
// killed and started again with the back-off; and the log name's directory a worker named is
// removed once it has ended.
#include "tools/gateway/workers/line_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace gateway {
namespace {

// Collector: every event it takes, "log:TEXT", "poll:METER:REASON" or "line:TEXT".
class Collector : public Publisher {
 public:
  void Consume(const SiteEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.kind == SiteEvent::Kind::kPoll) {
      taken_.push_back("poll:" + std::to_string(event.snapshot->meter) + ":" +
                       ReasonKey(event.snapshot->report.diagnosis.reason));
    } else {
      taken_.push_back((event.kind == SiteEvent::Kind::kLog ? "log:" : "line:") + event.text);
    }
    changed_.notify_all();
  }
  // WaitFor: the events once that many hold text (at most 30 s, then what came).
  std::vector<std::string> WaitFor(const std::string& text, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t found = 0;
      for (const std::string& taken : taken_) found += taken.find(text) != std::string::npos;
      return found >= times;
    });
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> taken_;
};

WorkerMessage Poll(size_t meter, Reason reason, std::vector<WorkerLogMessage> log) {
  WorkerMessage message;
  message.meter = meter;
  message.report.diagnosis.reason = reason;
  message.log = std::move(log);
  message.nextMs = 60000;
  return message;
}

class RunnerFixture : public ::testing::Test {
 protected:
  RunnerFixture() {
    char pattern[] = "/tmp/kt58-runner-test-XXXXXX";
    root_ = mkdtemp(pattern);
    line_.name = "a";
    line_.line.port = "/dev/null";
    line_.line.timeoutMs = 1;
    line_.intervalMs = 0;
    line_.meters = {MeterSetting{1, "a-1", {}, {}, 0}, MeterSetting{2, "a-2", {}, {}, 0}};
  }
  ~RunnerFixture() override { std::system(("rm -rf " + root_).c_str()); }

  // Run: a runner whose worker, started with arguments, writes stream (from its second start
  // on: later) when they are the ones it was handed, then ends with code (or sleeps, code < 0),
  // until times events hold text; the events. A worker handed other arguments ends at once
  // with 9.
  std::vector<std::string> Run(const std::string& stream, int code, const std::string& text,
                               size_t times = 1, const std::string* later = nullptr,
                               const std::vector<std::string>& arguments = {}) {
    std::ofstream(root_ + "/frames", std::ios::binary) << stream;
    std::ofstream(root_ + "/later", std::ios::binary) << (later != nullptr ? *later : stream);
    const std::string script = root_ + "/worker";
    std::ofstream(script) << "#!/bin/sh\n[ \"$#\" = " << arguments.size() << " ] || exit 9\n"
                          << Expected(arguments) << "cd '" << root_ << "'\n"
                          << "if [ -e started ]; then cat later; else : >started; cat frames; fi\n"
                          << (code < 0 ? "exec sleep 60\n" : "exit " + std::to_string(code) + "\n");
    chmod(script.c_str(), 0700);
    WorkerCommand worker = {script};
    worker.insert(worker.end(), arguments.begin(), arguments.end());
    Collector collector;
    Hub hub;
    hub.AttachQueued("test", &collector, 100);
    hub.Start();
    LineRunner runner(line_, 0, worker, &hub);
    runner.Start();
    std::vector<std::string> taken = collector.WaitFor(text, times);
    runner.Stop();
    runner.Join();
    hub.Stop();
    return taken;
  }

  // Expected: the script's check of each argument as it came, in order.
  static std::string Expected(const std::vector<std::string>& arguments) {
    std::string checks;
    for (const std::string& argument : arguments)
      checks += "[ \"$1\" = '" + argument + "' ] || exit 9\nshift\n";
    return checks;
  }

  std::string root_;
  LineSetting line_;
};

TEST_F(RunnerFixture, TheWorkerIsStartedWithTheArgumentsItWasHanded) {
  const std::string stream = EncodeMessage(Poll(0, Reason::kOk, {}));
  const std::vector<std::string> taken =
      Run(stream, -1, "poll:", 1, nullptr, {"serve", "--a b", ""});
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken[0], "poll:0:ok");
}

TEST_F(RunnerFixture, APollsLogMessagesComeBeforeIt) {
  const std::string stream =
      EncodeMessage(Poll(1, Reason::kNoReply,
                         {{1714573862118, "KT58_2M Send 8 characters."},
                          {1714573863200, "KT58_2M time Out! No data found."}}));
  const std::vector<std::string> taken = Run(stream, -1, "poll:");
  ASSERT_GE(taken.size(), 3u);
  EXPECT_EQ(taken[0], "log:KT58_2M Send 8 characters.");
  EXPECT_EQ(taken[1].rfind("log:KT58_2M time Out! No data found.", 0), 0u) << taken[1];
  EXPECT_EQ(taken[2], "poll:1:no_reply");
}

TEST_F(RunnerFixture, WhatIsNotAFrameEndsTheWorkerAndACutFrameIsSaid) {
  const std::string poll = EncodeMessage(Poll(0, Reason::kOk, {}));
  // clang-format off
  const struct {
    std::string stream;
    int code;
    const char* said;
  } kCases[] = {
      {poll + "{\"kind\":\"poll\"}\n", -1, "holds something that is not a frame; ending the worker"},
      {poll + poll.substr(0, 20), 3, "its worker's last frame was cut short (20 bytes)"},
      {poll + EncodeMessage(WorkerMessage{}).replace(8, 1, "["), 3, "its worker sent a message"},
  };
  // clang-format on
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    const std::vector<std::string> taken = Run(c.stream, c.code, "line:worker ");
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken[0], "poll:0:ok");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

TEST_F(RunnerFixture, AWorkerThatDoesNotAnswerHasItsMetersDownAndIsKilledAndStartedAgain) {
  WorkerMessage soon = Poll(0, Reason::kOk, {});
  soon.nextMs = 0;  // the next poll is due at once: none comes
  testing::internal::CaptureStderr();
  // A third kill: the second's restart, "again in 2 s", was said before the third worker ran.
  std::vector<std::string> taken =
      Run(EncodeMessage(soon), -1, "line:worker was killed by signal 9", 3);
  const std::string said = testing::internal::GetCapturedStderr();
  const std::vector<std::string> once = {"poll:0:ok",
                                         "line:meters down: no poll came when "
                                         "one was due: its worker does not answer",
                                         "poll:0:worker_down", "poll:1:worker_down",
                                         "line:worker was killed by signal 9"};
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  ASSERT_GE(taken.size(), expected.size());
  taken.resize(expected.size());
  EXPECT_EQ(taken, expected);
  // The second worker polled only at its start: its restart backs off further.
  for (const char* line :
       {"line a: its worker does not answer; killing it",
        "line a: starting its worker again in 1 s", "line a: starting its worker again in 2 s"})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
}

TEST_F(RunnerFixture, StalenessCountsFromTheLastPollNotFromWhatLaterWorkersSaid) {
  WorkerMessage soon = Poll(0, Reason::kOk, {});
  soon.nextMs = 0;
  // Each later worker says that it will try its open again in 30 s, and dies before it reports
  // the failed open as its meters' polls.
  WorkerMessage shut;
  shut.kind = WorkerMessage::Kind::kLine;
  shut.state = WorkerMessage::LineState::kOpenFailed;
  shut.detail = "Connection refused";
  shut.nextMs = 30000;
  const std::string later = EncodeMessage(shut);
  testing::internal::CaptureStderr();
  const std::vector<std::string> taken =
      Run(EncodeMessage(soon), 1, "poll:1:worker_down", 1, &later);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(), "poll:0:ok");
  // Within the bound of that poll, not 30 s after the later workers' frames.
  EXPECT_NE(std::find(taken.begin(), taken.end(), "poll:1:worker_down"), taken.end());
}

TEST_F(RunnerFixture, ALineWhoseWorkersDieIsDownWithoutWaitingForATrickledRepliesLongest) {
  // At 300 ms a running worker may take 58 s over a reply trickled a byte at a time; workers
  // that end leave nothing receiving, so the meters are down a few seconds after the due poll.
  line_.line.timeoutMs = 300;
  WorkerMessage soon = Poll(0, Reason::kOk, {});
  soon.nextMs = 0;
  const std::string nothing;
  testing::internal::CaptureStderr();
  const std::vector<std::string> taken =
      Run(EncodeMessage(soon), 1, "poll:1:worker_down", 1, &nothing);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(), "poll:0:ok");
  EXPECT_NE(std::find(taken.begin(), taken.end(), "poll:1:worker_down"), taken.end());
}

TEST_F(RunnerFixture, TheLogDirectoryOfAnEndedWorkerIsRemoved) {
  const std::string tap = root_ + "/kt58-tap-AbC123";
  const std::string other = root_ + "/kt58-other-AbC123";
  for (const std::string& directory : {tap, other}) {
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::ofstream(directory + "/ZrLoggerEx.lock") << "";
  }
  for (const std::string& named : {tap, other}) {
    WorkerMessage message;
    message.kind = WorkerMessage::Kind::kTap;
    message.detail = named;
    Run(EncodeMessage(message), 1, "line:worker ended with exit code 1");
  }
  struct stat info {};
  EXPECT_NE(stat(tap.c_str(), &info), 0);    // removed with its file
  EXPECT_EQ(stat(other.c_str(), &info), 0);  // not a log name's: left alone
}

}  // namespace
}  // namespace gateway
