// Fanning site events out, a queue and a thread per publisher.
#include "tools/gateway/hub/hub.h"

namespace gateway {

void Hub::AttachQueued(const std::string& name, Publisher* publisher, size_t capacity) {
  Attach(name, publisher, capacity, false);
}

void Hub::AttachInline(const std::string& name, Publisher* publisher) {
  Attach(name, publisher, 0, true);
}

void Hub::Attach(const std::string& name, Publisher* publisher, size_t capacity, bool inlined) {
  auto spoke = std::make_unique<Spoke>();
  spoke->name = name;
  spoke->publisher = publisher;
  spoke->capacity = capacity;
  for (int kind = 0; kind < SiteEvent::kKinds; ++kind)
    spoke->takes[kind] = publisher->Takes(static_cast<SiteEvent::Kind>(kind));
  spoke->inline_ = inlined;
  spokes_.push_back(std::move(spoke));
}

void Hub::Start() {
  for (auto& spoke : spokes_) {
    if (!spoke->inline_) spoke->thread = std::thread(&Hub::Run, spoke.get());
  }
}

void Hub::Stop() {
  for (auto& spoke : spokes_) {
    std::lock_guard<std::mutex> lock(spoke->mutex);
    spoke->stopping = true;
    spoke->ready.notify_all();
  }
  for (auto& spoke : spokes_) {
    if (spoke->thread.joinable()) spoke->thread.join();
  }
}

void Hub::Publish(const std::vector<SharedEvent>& events) {
  for (auto& spoke : spokes_) {
    if (spoke->inline_)
      ConsumeInline(spoke.get(), events);
    else
      Queue(spoke.get(), events);
  }
}

// Queue: the events the spoke takes, behind its queue, waking its thread at most once.
void Hub::Queue(Spoke* spoke, const std::vector<SharedEvent>& events) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(spoke->mutex);
    if (spoke->stopping) return;
    for (const SharedEvent& event : events) {
      if (!spoke->takes[static_cast<int>(event->kind)]) continue;
      if (spoke->queue.size() >= spoke->capacity) {
        spoke->queue.pop_front();
        ++spoke->dropped;
      }
      spoke->queue.push_back(event);
      wake = spoke->waiting;
    }
  }
  // a thread that is not waiting takes the queue whole once its batch is done
  if (wake) spoke->ready.notify_one();
}

// ConsumeInline: the events the spoke takes, handed to its publisher at once, until the stop.
void Hub::ConsumeInline(Spoke* spoke, const std::vector<SharedEvent>& events) {
  {
    std::lock_guard<std::mutex> lock(spoke->mutex);
    if (spoke->stopping) return;
  }
  for (const SharedEvent& event : events) {
    if (spoke->takes[static_cast<int>(event->kind)]) spoke->publisher->Consume(*event);
  }
}

void Hub::Publish(const SiteEvent& event) { Publish({std::make_shared<const SiteEvent>(event)}); }

std::vector<std::pair<std::string, uint64_t>> Hub::Dropped() const {
  std::vector<std::pair<std::string, uint64_t>> counts;
  for (const auto& spoke : spokes_) {
    std::lock_guard<std::mutex> lock(spoke->mutex);
    counts.emplace_back(spoke->name, spoke->dropped + spoke->publisher->Dropped());
  }
  return counts;
}

std::string Hub::Families() const {
  std::string families;
  for (const auto& spoke : spokes_) families += spoke->publisher->Families();
  return families;
}

// Run: hands the queue's events to the publisher outside the lock, one at a time, until
// stopped and empty. The thread sleeps only on an empty queue, so a batch that arrives while
// it works costs no wake.
void Hub::Run(Spoke* spoke) {
  std::unique_lock<std::mutex> lock(spoke->mutex);
  for (;;) {
    if (spoke->queue.empty() && !spoke->stopping) {
      spoke->waiting = true;
      spoke->ready.wait(lock, [spoke] { return spoke->stopping || !spoke->queue.empty(); });
      spoke->waiting = false;
    }
    if (spoke->queue.empty()) return;
    SharedEvent event = std::move(spoke->queue.front());
    spoke->queue.pop_front();
    lock.unlock();
    spoke->publisher->Consume(*event);
    event.reset();
    lock.lock();
  }
}

}  // namespace gateway
