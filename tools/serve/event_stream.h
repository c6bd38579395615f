// /events: the site as Server-Sent Events: "poll" (a meter's JSON as the API gives it, after
// each poll), "log" (a driver log line: its line, time and text with the English gloss) and
// "line" (a line opened, lost, its worker restarted). A publisher: while a client is connected
// it formats each event once and hands it to every client, each with a bounded queue of its own; a
// client that falls behind loses its oldest events, not the others' nor the lines'. A new client
// first gets the last log lines kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/serve/hub.h"

namespace serve {

class EventStream : public Publisher {
 public:
  // Client: one browser's queue of formatted events.
  class Client {
   public:
    // Next: waits at most timeout for an event; false on time-out or when closed (closed()).
    bool Next(std::chrono::milliseconds timeout, std::string* frame);
    bool closed() const;

   private:
    friend class EventStream;
    void Push(const std::string& frame, size_t capacity);
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> frames_;
    uint64_t dropped_ = 0;
    bool closed_ = false;
  };

  EventStream(std::vector<MeterInfo> meters, size_t logKept, size_t clientCapacity,
              size_t maxClients)
      : meters_(std::move(meters)),
        logKept_(logKept),
        clientCapacity_(clientCapacity),
        maxClients_(maxClients) {}

  void Consume(const SiteEvent& event) override;

  // Join: a new client with the kept log lines queued; null when maxClients are connected.
  std::shared_ptr<Client> Join();
  void Leave(const std::shared_ptr<Client>& client);

  // CloseAll: ends every client's stream (the server stops).
  void CloseAll();

  // Frame: an event's text on the stream.
  static std::string Frame(const char* type, const std::string& data);

 private:
  const std::vector<MeterInfo> meters_;
  const size_t logKept_;
  const size_t clientCapacity_;
  const size_t maxClients_;
  std::mutex mutex_;
  static std::string Text(const char* type, const SiteEvent& event);

  std::deque<SiteEvent> log_;  // the last log lines
  std::list<std::shared_ptr<Client>> clients_;
  bool closed_ = false;
};

}  // namespace serve
