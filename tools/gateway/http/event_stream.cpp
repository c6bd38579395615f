// Formatting site events for the browsers and queueing them per client.
#include "tools/gateway/http/event_stream.h"

#include "tools/gateway/http/api.h"
#include "tools/poll/log_tap.h"

namespace gateway {
namespace {

const char kKeepAliveFrame[] = ": keep-alive\n\n";

}  // namespace

bool EventStream::Client::Take(std::string* out, const std::function<void()>& wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) {
    if (closed_) return false;
    waiting_ = true;
    wait();
    return true;
  }
  for (const std::string& frame : frames_) out->append(frame);
  frames_.clear();
  bytes_ = 0;
  return true;
}

bool EventStream::Client::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void EventStream::Client::Push(const std::string& frame, size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  if (bytes_ + frame.size() > capacity) {
    // a client this far behind is not reading: it is dropped, its queue freed
    frames_.clear();
    bytes_ = 0;
    closed_ = true;
  } else {
    frames_.push_back(frame);
    bytes_ += frame.size();
  }
  Wake();
}

void EventStream::Client::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  Wake();
}

// Wake: the client's wake, once, if it waits (under the client's lock).
void EventStream::Client::Wake() {
  if (!waiting_) return;
  waiting_ = false;
  if (wake_) wake_();
}

std::string EventStream::Frame(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

// Text: the frame of a log or line event.
std::string EventStream::Text(const char* type, const SiteEvent& event) {
  return Frame(type, JsonDump({{"line", event.line},
                               {"time", LocalTimestampMs(event.timeMs)},
                               {"text", event.text}},
                              false));
}

// EventFrame: the frame of any event; empty for a poll of a meter not in the site.
std::string EventStream::EventFrame(const SiteEvent& event) const {
  switch (event.kind) {
    case SiteEvent::Kind::kPoll:
      if (event.snapshot->meter >= meters_.size()) return std::string();
      return Frame(
          "poll", JsonDump(MeterJson(meters_[event.snapshot->meter], event.snapshot.get()), false));
    case SiteEvent::Kind::kLog:
      return Text("log", event);
    case SiteEvent::Kind::kLine:
      return Text("line", event);
  }
  return std::string();
}

// Consume: keeps a log line as it came and formats an event only while a client is there to
// read it, once, outside the stream's lock; a client that joins later gets the kept lines
// formatted then. The frame goes to the clients there when the event was kept, so that a
// client that joins meanwhile gets the line once, from the kept ones.
void EventStream::Consume(const SiteEvent& event) {
  const std::vector<std::shared_ptr<Client>> clients = KeepAndListClients(event);
  if (clients.empty()) return;
  const std::string frame = EventFrame(event);
  if (frame.empty()) return;
  for (const auto& client : clients) client->Push(frame, clientBytes_);
}

// KeepAndListClients: keeps a log event and gives the clients connected, under the lock.
std::vector<std::shared_ptr<EventStream::Client>> EventStream::KeepAndListClients(
    const SiteEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.kind == SiteEvent::Kind::kLog) {
    SiteEvent kept;
    kept.kind = event.kind;
    kept.line = event.line;
    kept.timeMs = event.timeMs;
    kept.text = event.text;
    log_.push_back(std::move(kept));
    if (log_.size() > logKept_) log_.pop_front();
  }
  return {clients_.begin(), clients_.end()};
}

void EventStream::Client::SetWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

std::shared_ptr<EventStream::Client> EventStream::Join() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || clients_.size() >= maxClients_) return nullptr;
  auto client = std::make_shared<Client>();
  // the kept lines come first whatever their size; the bound holds for what follows
  for (const SiteEvent& line : log_) {
    client->frames_.push_back(Text("log", line));
    client->bytes_ += client->frames_.back().size();
  }
  clients_.push_back(client);
  return client;
}

void EventStream::Leave(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.remove(client);
}

void EventStream::KeepAlive() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& client : clients_) {
    std::lock_guard<std::mutex> clientLock(client->mutex_);
    if (!client->frames_.empty() || client->closed_) continue;
    client->frames_.push_back(kKeepAliveFrame);
    client->bytes_ += sizeof kKeepAliveFrame - 1;
    client->Wake();
  }
}

void EventStream::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (const auto& client : clients_) client->Close();
}

}  // namespace gateway
