// /events: the site as Server-Sent Events: "poll" (a meter's JSON as the API gives it, after
// each poll), "log" (a driver log line: its line, time and text with the English gloss) and
// "line" (a line opened, lost, its worker restarted). A publisher: while a client is connected
// it formats each event once and hands it to every client, each with a queue of its own bounded
// in bytes; a client that falls that far behind (a browser that stopped reading) is dropped, so
// it costs neither the others nor the lines, nor memory. A new client first gets the last log
// lines kept. Nothing here waits: the HTTP layer takes a client's frames when its connection can
// send and is woken when frames arrive.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/gateway/hub/hub.h"

namespace gateway {

class EventStream : public Publisher {
 public:
  // Client: one browser's queue of formatted events.
  class Client {
   public:
    // Take: appends the frames queued to *out and returns true; with none queued on an open
    // stream it calls wait() under the client's lock (so that no frame slips in before the
    // wait is in place), and the next frame calls the client's wake. False (wait not called)
    // once the stream has ended and its frames are taken.
    bool Take(std::string* out, const std::function<void()>& wait);
    bool closed() const;

    // SetWake: what wakes the client's connection when a frame comes while it waits.
    void SetWake(std::function<void()> wake);

   private:
    friend class EventStream;
    // Push: queues a frame; a frame past capacity bytes closes the client instead.
    void Push(const std::string& frame, size_t capacity);
    void Close();
    void Wake();
    mutable std::mutex mutex_;
    std::function<void()> wake_;
    std::deque<std::string> frames_;
    size_t bytes_ = 0;
    bool waiting_ = false;
    bool closed_ = false;
  };

  // EventStream: clientBytes bounds each client's queue, maxClients the clients at once.
  EventStream(std::vector<MeterInfo> meters, size_t logKept, size_t clientBytes, size_t maxClients)
      : meters_(std::move(meters)),
        logKept_(logKept),
        clientBytes_(clientBytes),
        maxClients_(maxClients) {}

  void Consume(const SiteEvent& event) override;

  // Join: a new client with the kept log lines queued; null when maxClients are connected.
  std::shared_ptr<Client> Join();
  void Leave(const std::shared_ptr<Client>& client);

  // KeepAlive: a comment frame to every client with nothing queued, so that proxies and
  // browsers keep a quiet stream open and a client that went away is found.
  void KeepAlive();

  // CloseAll: ends every client's stream (the server stops).
  void CloseAll();

  // Frame: an event's text on the stream.
  static std::string Frame(const char* type, const std::string& data);

 private:
  const std::vector<MeterInfo> meters_;
  const size_t logKept_;
  const size_t clientBytes_;
  const size_t maxClients_;
  std::mutex mutex_;
  static std::string Text(const char* type, const SiteEvent& event);
  std::string EventFrame(const SiteEvent& event) const;
  std::vector<std::shared_ptr<Client>> KeepAndListClients(const SiteEvent& event);

  std::deque<SiteEvent> log_;  // the last log lines
  std::list<std::shared_ptr<Client>> clients_;
  bool closed_ = false;
};

}  // namespace gateway
