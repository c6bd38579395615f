// The hub: one stream of site events fanned out to the publishers, each attached in one of two
// ways. A queued publisher (MQTT) sits behind a bounded queue and a thread of its own, so that
// when it stalls (a broker that does not answer) it holds up neither the lines nor the other
// publishers; its full queue drops the oldest event and counts it. An inline publisher, whose
// Consume only keeps the event under a short lock of its own and never waits (the state that
// the HTTP endpoints read, the history, the browser's event stream), is called on the
// publishing thread instead: a thread woken for that would cost more than the work.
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

// Publisher: a consumer of site events, called one event at a time: on its own thread when it
// is queued, on the publishing thread when it is inline.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Consume(const SiteEvent& event) = 0;
  // Takes: whether the publisher wants events of that kind at all (all, unless it says).
  virtual bool Takes(SiteEvent::Kind) const { return true; }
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

  // AttachQueued: a publisher behind a queue of capacity events and a thread of its own,
  // before Start; name is for the counts of dropped events.
  void AttachQueued(const std::string& name, Publisher* publisher, size_t capacity);

  // AttachInline: a publisher whose Consume is called on the publishing thread, with no queue
  // and no thread of its own, before Start: only one whose Consume never waits but for a
  // short lock, and is safe to call from two lines' threads at once.
  void AttachInline(const std::string& name, Publisher* publisher);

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
    bool takes[SiteEvent::kKinds] = {};  // by SiteEvent::Kind
    bool inline_ = false;                // consumed on the publishing thread
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<SharedEvent> queue;
    uint64_t dropped = 0;
    bool stopping = false;
    bool waiting = false;  // the thread sleeps for the next batch
    std::thread thread;
  };
  void Attach(const std::string& name, Publisher* publisher, size_t capacity, bool inlined);
  static void Run(Spoke* spoke);
  static void Queue(Spoke* spoke, const std::vector<SharedEvent>& events);
  static void ConsumeInline(Spoke* spoke, const std::vector<SharedEvent>& events);

  std::vector<std::unique_ptr<Spoke>> spokes_;
};

}  // namespace gateway
