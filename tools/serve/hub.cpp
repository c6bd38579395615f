// Fanning site events out, a queue and a thread per publisher.
#include "tools/serve/hub.h"

namespace serve {

// Gives each publisher its own bounded queue, lock and thread, so a slow one delays and loses only
// its own events. Publish copies an event into each queue, and Run hands it on. The list of spokes
// has no lock, so Attach calls must be over before Start or Publish; Run keeps a raw pointer to
// its spoke, which stays valid because each is allocated separately.
void Hub::Attach(const std::string& name, Publisher* publisher, size_t capacity) {
  auto spoke = std::make_unique<Spoke>();
  spoke->name = name;
  spoke->publisher = publisher;
  spoke->capacity = capacity;
  spokes_.push_back(std::move(spoke));
}

void Hub::Start() {
  for (auto& spoke : spokes_) spoke->thread = std::thread(&Hub::Run, spoke.get());
}

void Hub::Stop() {
  for (auto& spoke : spokes_) {
    std::lock_guard<std::mutex> lock(spoke->mutex);
    spoke->stopping = true;
    spoke->ready.notify_all();
  }
  // Joining starts only after every spoke was told to stop, so the queues drain side by side.
  for (auto& spoke : spokes_) {
    if (spoke->thread.joinable()) spoke->thread.join();
  }
}

void Hub::Publish(const SiteEvent& event) {
  for (auto& spoke : spokes_) {
    std::lock_guard<std::mutex> lock(spoke->mutex);
    if (spoke->stopping) continue;
    // A full queue loses its oldest event: at capacity 3, holding 1, 2, 3, event 4 leaves 2, 3, 4.
    if (spoke->queue.size() >= spoke->capacity) {
      spoke->queue.pop_front();
      ++spoke->dropped;
    }
    spoke->queue.push_back(event);
    spoke->ready.notify_one();
  }
}

std::vector<std::pair<std::string, uint64_t>> Hub::Dropped() const {
  std::vector<std::pair<std::string, uint64_t>> counts;
  for (const auto& spoke : spokes_) {
    std::lock_guard<std::mutex> lock(spoke->mutex);
    counts.emplace_back(spoke->name, spoke->dropped);
  }
  return counts;
}

// Run: hands the queue's events to the publisher outside the lock, until stopped and empty.
void Hub::Run(Spoke* spoke) {
  std::unique_lock<std::mutex> lock(spoke->mutex);
  for (;;) {
    spoke->ready.wait(lock, [spoke] { return spoke->stopping || !spoke->queue.empty(); });
    if (spoke->queue.empty()) return;
    SiteEvent event = std::move(spoke->queue.front());
    spoke->queue.pop_front();
    lock.unlock();
    spoke->publisher->Consume(event);
    lock.lock();
  }
}

}  // namespace serve
