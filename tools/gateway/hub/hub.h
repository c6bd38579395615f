// The hub: one stream of site events fanned out to the publishers (metrics and API state,
// the browser's event stream, MQTT), each behind a bounded queue and a thread of its own, so
// that a publisher that stalls (a broker that does not answer) holds up neither the lines nor
// the other publishers. A full queue drops its oldest event and counts it.
//
// A publisher whose Consume only keeps the event under a short lock of its own (the state,
// the history) is called on the publishing thread instead: a thread woken for that would cost
// more than the work, and such a publisher never stalls.
//
// Events are handed over in batches (a poll and its log lines): a publisher's thread wakes
// once for a batch, not once for each event, and not at all while it is still at work. The
// events are shared, not copied, between the publishers; a publisher says which kinds it
// takes, and is never woken for the others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/hub/site_event.h"

namespace gateway {

// Publisher: a consumer of site events, called on its own thread, one event at a time (or on
// the publishing thread, when it says Inline).
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Consume(const SiteEvent& event) = 0;
  // Takes: whether the publisher wants events of that kind at all (all, unless it says).
  virtual bool Takes(SiteEvent::Kind) const { return true; }
  // Inline: Consume is called on the publishing thread, with no queue and no thread of its
  // own; only for a Consume that never waits but for a short lock, and is safe to call from
  // two lines' threads at once.
  virtual bool Inline() const { return false; }
  // Dropped: the events the publisher itself could not pass on (a broker away), beside those
  // its full queue dropped.
  virtual uint64_t Dropped() const { return 0; }
  // Families: metric families of the publisher's own, in the exposition format; "" for none.
  virtual std::string Families() const { return {}; }
};

using SharedEvent = std::shared_ptr<const SiteEvent>;

class Hub {
 public:
  Hub() = default;
  ~Hub() { Stop(); }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Attach: a publisher with a queue of capacity events, before Start; name is for the
  // counts of dropped events.
  void Attach(const std::string& name, Publisher* publisher, size_t capacity);

  void Start();

  // Stop: lets each publisher take what its queue still holds, then ends the threads.
  void Stop();

  // Publish: queues the events, in order, for every publisher that takes them, waking each
  // at most once; never waits for one.
  void Publish(const std::vector<SharedEvent>& events);
  void Publish(const SiteEvent& event);

  // Dropped: per publisher, the events its full queue had to drop and those it dropped itself.
  std::vector<std::pair<std::string, uint64_t>> Dropped() const;

  // Families: the publishers' own metric families, one after the other.
  std::string Families() const;

 private:
  struct Spoke {
    std::string name;
    Publisher* publisher = nullptr;
    size_t capacity = 0;
    bool takes[3] = {true, true, true};  // by SiteEvent::Kind
    bool inline_ = false;                // consumed on the publishing thread
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<SharedEvent> queue;
    uint64_t dropped = 0;
    bool stopping = false;
    bool waiting = false;  // the thread sleeps for the next batch
    std::thread thread;
  };
  static void Run(Spoke* spoke);
  static void Queue(Spoke* spoke, const std::vector<SharedEvent>& events);
  static void ConsumeInline(Spoke* spoke, const std::vector<SharedEvent>& events);

  std::vector<std::unique_ptr<Spoke>> spokes_;
};

}  // namespace gateway
