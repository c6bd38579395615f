// forward_feed: a gateway's forwarding without its lines, for the tests against the real
// engines: meters polled every 250 ms into an in-memory backlog (one poll in seven failed),
// one forward target reading it, its forwarder stopped and started again once if asked (a
// restart on the same store). Each poll made is written to OUT as a JSON line; the exit code
// is 0 once the receiver took every poll, 1 if it has not 2 minutes after the last.
//   forward_feed KIND URL GATEWAY METERS SECONDS RESTART_AT_SECOND OUT
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/tools/gateway/forward/fake_backlog.h"
#include "tools/gateway/forward/batch_body.h"
#include "tools/gateway/forward/forwarder.h"

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string PollJson(const store::StoredPoll& poll) {
  std::string json = "{\"meter\":\"" + poll.meter +
                     "\",\"address\":" + std::to_string(poll.address) +
                     ",\"t\":" + std::to_string(poll.timeMs) +
                     ",\"ok\":" + (poll.result == "ok" ? "true" : "false") + ",\"v\":[";
  for (size_t i = 0; i < poll.values.size(); ++i)
    json += (i ? ",\"" : "\"") + forward::ValueText(poll.values[i], 0) + "\"";
  char energy[128];
  std::snprintf(energy, sizeof energy, "],\"e\":[%.17g,%.17g,%.17g]}\n", poll.activeEnergyKwh,
                poll.reactiveEnergyKvarh, poll.unmeasuredSeconds);
  return json + energy;
}

std::unique_ptr<forward::Forwarder> Open(const forward::ForwardTarget& target,
                                         store::Backlog* backlog) {
  auto forwarder = std::make_unique<forward::Forwarder>(
      target, forward::MeterLabels{}, backlog,
      [](const std::string& line) { std::fprintf(stderr, "forward_feed: %s\n", line.c_str()); });
  std::string error;
  if (!forwarder->Open(&error)) {
    std::fprintf(stderr, "forward_feed: %s\n", error.c_str());
    std::exit(2);
  }
  forwarder->Start();
  return forwarder;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: forward_feed KIND URL GATEWAY METERS SECONDS RESTART_AT OUT\n");
    return 2;
  }
  forward::ForwardTarget target;
  target.name = "central";
  target.kind = std::string(argv[1]) == "influx" ? forward::ForwardKind::kInflux
                                                 : forward::ForwardKind::kRemoteWrite;
  target.url = argv[2];
  target.externalLabels = {{"site", "test"}, {"gateway", argv[3]}};
  target.batchPolls = 20;
  target.backlogRate = 200;
  target.flushMs = 250;
  target.timeoutMs = 2000;
  const int meters = std::stoi(argv[4]);
  const int rounds = std::stoi(argv[5]) * 4;
  const int restartRound = std::stoi(argv[6]) * 4;
  std::ofstream out(argv[7]);
  forward_test::FakeBacklog backlog;
  auto forwarder = Open(target, &backlog);
  const int64_t start = NowMs();
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(start + round * 250)));
    if (round == restartRound) {
      forwarder->Stop();
      forwarder = Open(target, &backlog);
    }
    for (int meter = 1; meter <= meters; ++meter) {
      const int64_t position = backlog.Add(meter, start + round * 250 + meter, (round + meter) % 7);
      std::vector<store::StoredPoll> poll;
      std::string error;
      backlog.ReadAfter(position - 1, 1, &poll, &error);
      out << PollJson(poll.at(0));
    }
  }
  out.flush();
  const int64_t deadline = NowMs() + 120000;
  while (NowMs() < deadline && backlog.Cursor("central") < backlog.Newest())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  forwarder->Stop();
  const bool done = backlog.Cursor("central") == backlog.Newest();
  std::fprintf(stderr, "forward_feed: %s: %lld of %lld poll(s) taken, %llu retried\n",
               done ? "done" : "NOT DONE", static_cast<long long>(backlog.Cursor("central")),
               static_cast<long long>(backlog.Newest()),
               static_cast<unsigned long long>(forwarder->counts().retries));
  return done ? 0 : 1;
}
