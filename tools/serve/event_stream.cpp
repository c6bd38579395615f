// Formatting site events for the browsers and queueing them per client.
#include "tools/serve/event_stream.h"

#include "tools/serve/api.h"

namespace serve {

// Turns site events into Server-Sent Events text and passes it to browsers through one queue per
// client. Consume formats an event and pushes the frame to each joined client; the connection's
// side draws frames with Next until closed() is true, then calls Leave. Where both locks are
// needed, the stream's is taken before the client's; Next takes the client's alone, so a waiting
// reader does not hold up Consume.
bool EventStream::Client::Next(std::chrono::milliseconds timeout, std::string* frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [this] { return closed_ || !frames_.empty(); })) return false;
  // Only a close wakes the wait with an empty queue. Frames still queued at the close are handed
  // out first.
  if (frames_.empty()) return false;
  *frame = std::move(frames_.front());
  frames_.pop_front();
  return true;
}

bool EventStream::Client::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void EventStream::Client::Push(const std::string& frame, size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.size() >= capacity) {
    frames_.pop_front();
    ++dropped_;
  }
  frames_.push_back(frame);
  ready_.notify_one();
}

std::string EventStream::Frame(const char* type, const std::string& data) {
  // The blank line ends the event, so data must hold no raw line break; DumpJson escapes those
  // inside strings.
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

// Text: the frame of a log or line event.
std::string EventStream::Text(const char* type, const SiteEvent& event) {
  return Frame(type, DumpJson({{"line", event.line}, {"time", event.time}, {"text", event.text}}));
}

// Consume: keeps a log line as it came and formats an event only while a client is there to
// read it; a client that joins later gets the kept lines formatted then.
void EventStream::Consume(const SiteEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.kind == SiteEvent::Kind::kLog) {
    SiteEvent kept;
    kept.kind = event.kind;
    kept.line = event.line;
    kept.time = event.time;
    kept.text = event.text;
    log_.push_back(std::move(kept));
    if (log_.size() > logKept_) log_.pop_front();
  }
  // This comes after the log line is kept, so the history grows with nobody connected.
  if (clients_.empty()) return;
  std::string frame;
  switch (event.kind) {
    case SiteEvent::Kind::kPoll:
      if (event.snapshot->meter >= meters_.size()) return;
      frame =
          Frame("poll", DumpJson(MeterJson(meters_[event.snapshot->meter], event.snapshot.get())));
      break;
    case SiteEvent::Kind::kLog:
      frame = Text("log", event);
      break;
    case SiteEvent::Kind::kLine:
      frame = Text("line", event);
      break;
  }
  for (const auto& client : clients_) client->Push(frame, clientCapacity_);
}

std::shared_ptr<EventStream::Client> EventStream::Join() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || clients_.size() >= maxClients_) return nullptr;
  auto client = std::make_shared<Client>();
  // The larger limit lets the whole history in: with a capacity of 100 and 200 kept lines it is
  // 300, so none is dropped. The stream's lock is held until the client is listed, so no event
  // falls between history and live frames.
  for (const SiteEvent& line : log_) client->Push(Text("log", line), clientCapacity_ + logKept_);
  clients_.push_back(client);
  return client;
}

void EventStream::Leave(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.remove(client);
}

void EventStream::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the same lock that Join takes, so no client can join after the loop and miss the
  // close.
  closed_ = true;
  for (const auto& client : clients_) {
    std::lock_guard<std::mutex> clientLock(client->mutex_);
    client->closed_ = true;
    client->ready_.notify_all();
  }
}

}  // namespace serve
