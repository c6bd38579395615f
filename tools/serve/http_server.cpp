// The HTTP endpoints.
#include "tools/serve/http_server.h"

#include <httplib.h>

#include <chrono>

#include "tools/serve/api.h"
#include "tools/serve/compress.h"

namespace serve {
namespace {

// Answers HTTP requests from objects owned elsewhere: handlers turn the site state, the history,
// the hub's drop counts or a fixed page into a body for Send, which settles gzip and the headers.
// The event stream goes round Send because its length is not known. Start registers the handlers
// through Route and binds before thread_ begins to listen; the handlers then run on the library's
// pool, so the gzip cache they share sits behind gzipMutex_.
constexpr size_t kThreads = 24;  // more than the event stream's clients, so scrapes get one
constexpr time_t kTimeoutSeconds = 5;
constexpr size_t kMaxBody = 4096;
constexpr auto kKeepAlive = std::chrono::seconds(10);  // a comment line keeps proxies open

void Secure(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

// Send: a reply, gzip-compressed (compressed, or compressed here when null) if the client
// takes gzip. The body goes out through a provider of known length, which the library sends
// as it is: the gateway alone chooses the encoding, and never Brotli.
void Send(const httplib::Request& req, httplib::Response& res, int status,
          std::shared_ptr<const std::string> body, const char* type,
          std::shared_ptr<const std::string> compressed = nullptr) {
  Secure(res);
  res.status = status;
  if (AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
    if (!compressed) {
      auto text = std::make_shared<std::string>(Gzip(*body));
      // When Gzip gives nothing, compressed stays null and the plain body goes out with no
      // Content-Encoding.
      if (!text->empty()) compressed = std::move(text);
    }
    if (compressed) {
      res.set_header("Content-Encoding", "gzip");
      body = std::move(compressed);
    }
  }
  // Set on plain replies too, since this request header decided between plain and gzip.
  res.set_header("Vary", "Accept-Encoding");
  if (body->empty()) {
    res.set_content(std::string(), type);
    return;
  }
  // The library calls the provider after the handler has returned, so the lambda's copy of the
  // shared pointer is what keeps the body alive until it is written.
  res.set_content_provider(
      body->size(), type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        // a range past the end ends the reply
        if (offset >= body->size()) return false;
        // With a body of 100 bytes, offset 90 and length 50, this writes min(50, 10) = 10 bytes.
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      });
}

void SendText(const httplib::Request& req, httplib::Response& res, int status, std::string body,
              const char* type) {
  Send(req, res, status, std::make_shared<const std::string>(std::move(body)), type);
}

}  // namespace

// The pointers are kept, not owned, so what they point to must outlive the server; state is also
// dereferenced here for metrics_ and cannot be null.
HttpServer::HttpServer(const HttpSetting& setting, const SiteState* state, EventStream* events,
                       const Hub* hub, const History* history)
    : setting_(setting),
      state_(state),
      metrics_(*state),
      events_(events),
      hub_(hub),
      history_(history),
      server_(std::make_unique<httplib::Server>()) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Route() {
  httplib::Server& server = *server_;
  server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    static const auto page = std::make_shared<const std::string>(kServePage);
    static const auto compressed = std::make_shared<const std::string>(Gzip(*page));
    // What is not listed is blocked: the page may connect to its own origin, but a script from
    // another host would not load.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src "
                   "'unsafe-inline'; connect-src 'self'; img-src 'self' data:");
    Send(req, res, 200, page, "text/html; charset=utf-8", compressed);
  });
  server.Get("/healthz", [](const httplib::Request& req, httplib::Response& res) {
    SendText(req, res, 200, "ok\n", "text/plain; charset=utf-8");
  });
  server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
    const std::shared_ptr<const std::string> page = metrics_.Text(hub_->Dropped());
    Send(req, res, 200, page, "text/plain; version=0.0.4; charset=utf-8",
         AcceptsGzip(req.get_header_value("Accept-Encoding")) ? CompressedMetrics(page) : nullptr);
  });
  server.Get("/api/v1/meters", [this](const httplib::Request& req, httplib::Response& res) {
    SendText(req, res, 200, MetersText(*state_), "application/json");
  });
  // [^/]+ takes no slash, so /api/v1/meters/a/history does not match here and falls to the next
  // pattern.
  server.Get(
      R"(/api/v1/meters/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const int index = state_->Find(req.matches[1]);
        if (index < 0) {
          SendText(req, res, 404,
                   DumpJson({{"error", "no meter is named " + std::string(req.matches[1])}}) + "\n",
                   "application/json");
          return;
        }
        SendText(req, res, 200, MeterText(*state_, index), "application/json");
      });
  server.Get(R"(/api/v1/meters/([^/]+)/history)", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
    ApiReply reply = HistoryReply(*state_, *history_, req.matches[1], req.get_param_value("keys"),
                                  req.get_param_value("last"));
    SendText(req, res, reply.status, std::move(reply.body), "application/json");
  });
  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<EventStream::Client> client = events_->Join();
    if (!client) {
      SendText(req, res, 503, "too many event streams are open\n", "text/plain; charset=utf-8");
      return;
    }
    Secure(res);
    res.set_chunked_content_provider(
        "text/event-stream",
        [client](size_t, httplib::DataSink& sink) {
          // Each call waits up to 10 s for a frame, then sends it, ends the stream if the client
          // was closed, or sends the comment line.
          std::string frame;
          if (client->Next(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive),
                           &frame))
            return sink.write(frame.data(), frame.size());
          if (client->closed()) return false;
          return sink.write(": keep-alive\n\n", 14);
        },
        [this, client](bool) { events_->Leave(client); });
  });
  const auto refuse = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Allow", "GET, HEAD");
    SendText(req, res, 405, "every endpoint only reads\n", "text/plain; charset=utf-8");
  };
  // The pattern covers unknown paths too, so a POST to one gets 405, not 404.
  server.Post(".*", refuse);
  server.Put(".*", refuse);
  server.Patch(".*", refuse);
  server.Delete(".*", refuse);
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) SendText(req, res, 404, "not found\n", "text/plain; charset=utf-8");
  });
}

// CompressedMetrics: the page compressed, kept while the page stays the same; a page that
// changed is compressed outside the lock, so that the scrapes of another page do not wait.
std::shared_ptr<const std::string> HttpServer::CompressedMetrics(
    const std::shared_ptr<const std::string>& page) {
  {
    // Compares pointers, not text: a hit needs the very same page object. gzipOf_ keeps that page
    // alive, so a new page cannot take its address and be mistaken for it.
    std::lock_guard<std::mutex> lock(gzipMutex_);
    if (gzipOf_ == page) return gzip_;
  }
  auto compressed = std::make_shared<const std::string>(Gzip(*page));
  // Nothing is cached on failure; given null, Send tries Gzip itself and falls back to the plain
  // page.
  if (compressed->empty()) return nullptr;
  std::lock_guard<std::mutex> lock(gzipMutex_);
  gzipOf_ = page;
  gzip_ = compressed;
  return compressed;
}

bool HttpServer::Start(std::string* error) {
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_read_timeout(kTimeoutSeconds, 0);
  server.set_write_timeout(kTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kTimeoutSeconds);
  // a compressed reply is written as its headers and then a small body: without this the
  // body waits for the client's delayed acknowledgement of the headers, 40 ms
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBody);
  Route();
  // Binding here, not on the thread, lets a failure be returned to the caller. A setting of 0
  // takes the system's port; a failed bind gives -1.
  port_ = setting_.port == 0
              ? server.bind_to_any_port(setting_.host)
              : (server.bind_to_port(setting_.host, setting_.port) ? setting_.port : -1);
  if (port_ <= 0) {
    *error = "cannot listen on " + setting_.host + ":" + std::to_string(setting_.port);
    return false;
  }
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  return true;
}

void HttpServer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!thread_.joinable()) return;
  // The join below waits for the pool's threads, and an open stream occupies one of them; closing
  // the clients lets their providers return false.
  events_->CloseAll();
  server_->stop();
  thread_.join();
}

}  // namespace serve
