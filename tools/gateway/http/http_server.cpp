// The HTTP side on libmicrohttpd: the daemon's options, the answer to each request, the event
// stream's suspended connections, the job threads, and the warden, a thread that ends requests
// sent too slowly and keeps quiet event streams alive.
#include "tools/gateway/http/http_server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/gateway/http/compress.h"
#include "tools/gateway/http/listen_socket.h"
#include "tools/gateway/site/descriptor_budget.h"

namespace gateway {
namespace {

// kThreads: the epoll threads, each serving its share of the connections; more than one so
// that large replies (a site's /metrics) to several scrapers at once go out side by side
constexpr unsigned kThreads = 4;
constexpr unsigned kMaxConnections = 1024;
constexpr unsigned kPerAddress = 64;   // a browser's tabs and a scraper stay well under
constexpr unsigned kIdleSeconds = 10;  // a connection that makes no progress is closed
constexpr auto kRequestTime = std::chrono::seconds(10);  // to send a request's headers
constexpr auto kYieldAfter = std::chrono::seconds(3);    // idle so long, it makes way at the cap
constexpr size_t kMaxYielding = 16;  // shut down to make way and not yet closed, at once
constexpr size_t kConnectionMemory = 16 * 1024;  // a request's headers and their list
constexpr unsigned kMaxHeaders = 100;
constexpr size_t kStreamBlock = 16 * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(10);  // a comment line keeps proxies open
constexpr size_t kMaxJobs = 64;                        // jobs waiting for the job threads at once
constexpr unsigned kJobThreads = 2;  // two large replies or password checks side by side

const char kAllowed[] = "GET, HEAD";
const char kRealm[] = "Basic realm=\"kt58 serve\", charset=\"UTF-8\"";

// StreamState: one /events connection: its client's frames, and what of them is not sent yet.
struct StreamState {
  std::shared_ptr<EventStream::Client> client;
  HttpServer* server;
  MHD_Connection* connection;
  std::string pending;
  size_t sent = 0;
};

MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
      key, value != nullptr ? value : "");
  return MHD_YES;
}

std::string Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// AddressKey: a client's address (not its port) as bytes, to count its connections by.
std::string AddressKey(const sockaddr* address) {
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return std::string();
}

void FreeBody(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

ssize_t NoBody(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

// ReadStream: the next bytes of an event stream; with none queued the connection is suspended
// until its client is woken (a frame, a keep-alive, the end).
ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t room) {
  auto* stream = static_cast<StreamState*>(cls);
  if (stream->sent == stream->pending.size()) {
    stream->pending.clear();
    stream->sent = 0;
    MHD_Connection* connection = stream->connection;
    if (!stream->client->Take(&stream->pending,
                              [connection] { MHD_suspend_connection(connection); }))
      return MHD_CONTENT_READER_END_OF_STREAM;
    if (stream->pending.empty()) return 0;
  }
  const size_t count = std::min(room, stream->pending.size() - stream->sent);
  std::memcpy(buffer, stream->pending.data() + stream->sent, count);
  stream->sent += count;
  return static_cast<ssize_t>(count);
}

// Compress: the reply's body gzip-compressed for a client that takes gzip (the route's own
// compressed body, or compressed here).
void Compress(bool takesGzip, HttpReply* reply) {
  reply->headers.emplace_back("Vary", "Accept-Encoding");
  if (!takesGzip) return;
  if (!reply->gzip && !reply->body->empty()) {
    auto compressed = std::make_shared<const std::string>(Gzip(*reply->body));
    if (!compressed->empty()) reply->gzip = std::move(compressed);
  }
  if (!reply->gzip) return;
  reply->body = reply->gzip;
  reply->headers.emplace_back("Content-Encoding", "gzip");
}

void AddHeaders(MHD_Response* response, const HttpReply& reply) {
  MHD_add_response_header(response, "Content-Type", reply.type.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& [name, value] : reply.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
}

// RefusalReply: the reply to a request refused on its head, its connection closed after it.
HttpReply RefusalReply(int status, std::string text) {
  HttpReply reply = TextReply(status, std::move(text));
  reply.headers.emplace_back("Connection", "close");
  return reply;
}

}  // namespace

// HttpGlue: libmicrohttpd's callbacks, passed on to the server.
struct HttpGlue {
  // Target: called with the request target as it came, before libmicrohttpd decodes it or
  // parses its query; the request's state starts here with what the target alone earns.
  static void* Target(void*, const char* uri, MHD_Connection*) {
    auto* state = new HttpServer::RequestState;
    state->target = TargetRefusal(uri);
    if (state->target.status == 414) {
      // each argument takes a record of the connection's memory, and libmicrohttpd 0.9.75 closes
      // unanswered a connection whose arguments run that memory out; the query (found already,
      // in the buffer that holds the target) is emptied so that the 414 can go out
      char* query = std::strchr(const_cast<char*>(uri), '?');
      if (query != nullptr) query[1] = '\0';
    }
    return state;
  }

  // Answer: called when the headers are in and again for the request's end (or its body). A
  // request that cannot be served (framing that could be read two ways, a method other than GET
  // and HEAD, too many headers, a body) is refused at once, and its connection closed rather
  // than a body read; the others are answered at the second call, which keeps the connection for
  // the next request.
  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char*, size_t* uploadSize,
                           void** request) {
    auto* server = static_cast<HttpServer*>(cls);
    if (*request == nullptr) *request = new HttpServer::RequestState;
    auto* state = static_cast<HttpServer::RequestState*>(*request);
    if (!state->started) {
      state->started = true;
      server->Waiting(connection, false);
      const int refused = server->Refused(connection, method, version, *state);
      return static_cast<MHD_Result>(refused >= 0 ? refused : MHD_YES);
    }
    *uploadSize = 0;  // a body is never read: no endpoint takes one
    return static_cast<MHD_Result>(server->Answer(connection, url, method, state));
  }

  static MHD_Result Admit(void* cls, const sockaddr* address, socklen_t) {
    return static_cast<MHD_Result>(static_cast<HttpServer*>(cls)->Admit(AddressKey(address)));
  }

  static void Completed(void* cls, MHD_Connection* connection, void** request,
                        MHD_RequestTerminationCode) {
    delete static_cast<HttpServer::RequestState*>(*request);
    *request = nullptr;
    static_cast<HttpServer*>(cls)->Waiting(connection, true);
  }

  static void Notify(void* cls, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      server->Opened(connection);
    else
      server->Closed(connection);
  }

  static void StreamEnded(void* cls) {
    auto* stream = static_cast<StreamState*>(cls);
    stream->server->StreamEnded(stream->client);
    delete stream;
  }
};

unsigned ConnectionCap(size_t lines) {
  rlimit limit{};
  const rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  const rlim_t reserved = kReservedFds + kReservedFdsPerLine * static_cast<rlim_t>(lines);
  const rlim_t room = soft > reserved ? soft - reserved : 0;
  return static_cast<unsigned>(
      std::clamp<rlim_t>(room, kMinConnections, static_cast<rlim_t>(kMaxConnections)));
}

HttpServer::HttpServer(const HttpSetting& setting, const WebConfig& web, unsigned maxConnections,
                       const SiteState* state, EventStream* events, const Hub* hub,
                       const History* history)
    : setting_(setting),
      web_(web),
      auth_(web.users),
      maxConnections_(maxConnections),
      sources_(state, events, hub, history) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string* error) {
  const int fd = OpenListener(setting_.host, setting_.port, &port_, error);
  if (fd < 0) return false;
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
  if (web_.tls()) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      // the cap is kept by Admit: libmicrohttpd 0.9.75 at its own limit (each thread's share
      // of it) leaves the connections it holds unserved, their clients' closes unseen, until
      // one times out; so no thread's share can be reached
      {MHD_OPTION_CONNECTION_LIMIT, (maxConnections_ + 1) * kThreads, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, kThreads, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, std::min(kPerAddress, maxConnections_), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpGlue::Completed), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpGlue::Notify), this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&HttpGlue::Target), this},
  };
  if (web_.tls()) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(web_.certPem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(web_.keyPem.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  warden_ = std::thread([this] { Watch(); });
  for (unsigned i = 0; i < kJobThreads; ++i) jobThreads_.emplace_back([this] { RunJobs(); });
  daemon_ = MHD_start_daemon(flags, 0, &HttpGlue::Admit, this, &HttpGlue::Answer, this,
                             MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    close(fd);
    Stop();
    *error = "cannot serve HTTP" + std::string(web_.tls() ? "S" : "") + " on port " +
             std::to_string(port_) + " (libmicrohttpd refused its options)";
    return false;
  }
  return true;
}

void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(jobMutex_);
    jobsStopping_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& thread : jobThreads_) thread.join();
  jobThreads_.clear();
  if (daemon_ != nullptr) {
    // every suspended stream and job is resumed to its end before the daemon stops
    sources_.events->CloseAll();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (warden_.joinable()) warden_.join();
}

// Admit: whether a new connection from that address is under the cap, or an idle one made way
// for it; one refused is closed at once, which costs its descriptor for no longer than the
// accept.
bool HttpServer::Admit(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tracked_.size() < maxConnections_) return true;
  return yielding_ < kMaxYielding && MakeWay(address);
}

// MakeWay: the address holding the most connections, if it holds at least two more than the
// newcomer's, gives up its connection that has waited longest for a request, if for kYieldAfter
// or more: it is shut down (libmicrohttpd then closes it as a client's close). False when no
// connection may make way, so that newcomers from a crowd only ever displace one another.
bool HttpServer::MakeWay(const std::string& address) {
  std::unordered_map<std::string, size_t> held;
  for (const auto& [connection, tracked] : tracked_)
    if (!tracked.yielded) ++held[tracked.address];
  const Clock::time_point idle = Clock::now() - kYieldAfter;
  Tracked* oldest = nullptr;
  for (auto& [connection, tracked] : tracked_) {
    if (!tracked.pending || tracked.fd < 0 || tracked.since > idle) continue;
    if (held[tracked.address] < held[address] + 2) continue;
    const bool heavier = oldest != nullptr && held[tracked.address] > held[oldest->address];
    const bool same = oldest != nullptr && held[tracked.address] == held[oldest->address];
    if (oldest == nullptr || heavier || (same && tracked.since < oldest->since)) oldest = &tracked;
  }
  if (oldest == nullptr) return false;
  shutdown(oldest->fd, SHUT_RDWR);
  oldest->pending = false;
  oldest->yielded = true;
  ++yielding_;
  return true;
}

void HttpServer::Opened(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* client =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::lock_guard<std::mutex> lock(mutex_);
  Tracked& tracked = tracked_[connection];
  tracked.fd = info != nullptr ? info->connect_fd : -1;
  tracked.address = AddressKey(client != nullptr ? client->client_addr : nullptr);
  tracked.since = Clock::now();
  tracked.deadline = tracked.since + kRequestTime;
  wake_.notify_all();
}

// Closed: the connection is forgotten before its socket is closed, so the warden never shuts
// down a descriptor that another connection took over.
void HttpServer::Closed(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tracked_.find(connection);
  if (found == tracked_.end()) return;
  if (found->second.yielded) --yielding_;
  tracked_.erase(found);
}

// Waiting: a request came in (pending false), or the last one was answered and the next must
// come within the request time (pending true).
void HttpServer::Waiting(MHD_Connection* connection, bool pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tracked_.find(connection);
  if (found == tracked_.end() || found->second.yielded) return;
  found->second.pending = pending;
  found->second.since = Clock::now();
  found->second.deadline = found->second.since + kRequestTime;
}

// Refused: the answer to a request refused on its target and headers alone, or -1 for one to
// serve.
int HttpServer::Refused(MHD_Connection* connection, const char* method, const char* version,
                        const RequestState& state) {
  if (state.target.status != 0)
    return Send(connection, RefusalReply(state.target.status, state.target.text));
  if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) >
      static_cast<int>(kMaxHeaders))
    return Send(connection, RefusalReply(431, "too many header fields\n"));
  const Refusal head = HeadRefusal(connection, std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0);
  if (head.status != 0) return Send(connection, RefusalReply(head.status, head.text));
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    HttpReply reply = RefusalReply(405, "every endpoint only reads\n");
    reply.headers.emplace_back("Allow", kAllowed);
    return Send(connection, std::move(reply));
  }
  const std::string length = Header(connection, "Content-Length");
  if ((!length.empty() && length != "0") || !Header(connection, "Transfer-Encoding").empty())
    return Send(connection, RefusalReply(413, "no endpoint takes a body\n"));
  return -1;
}

int HttpServer::Answer(MHD_Connection* connection, const char* url, const char* method,
                       RequestState* state) {
  const int refused = Authorize(connection, state);
  if (refused >= 0) return refused;
  if (state->built) return Send(connection, std::move(*state->built));
  HttpRequest request;
  request.path = url;
  const Route* route = FindRoute(request.path, &request.captures);
  if (route == nullptr) return Send(connection, TextReply(404, "not found\n"));
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Collect, &request.query);
  request.takesGzip = AcceptsGzip(Header(connection, "Accept-Encoding"));
  request.head = std::strcmp(method, "HEAD") == 0;
  if (route->heavy) return Build(connection, *route, std::move(request), state);
  HttpReply reply = route->answer(sources_, request);
  if (reply.streamHead) return SendStreamHead(connection, reply);
  if (reply.stream) return SendStream(connection, std::move(reply));
  Compress(request.takesGzip, &reply);
  return Send(connection, std::move(reply));
}

// Build: a heavy route's reply, built and compressed on a job thread while the request waits;
// 503 when too many are waiting.
int HttpServer::Build(MHD_Connection* connection, const Route& route, HttpRequest request,
                      RequestState* state) {
  auto run = [this, &route, request = std::move(request), state](bool stopping) {
    HttpReply reply =
        stopping ? TextReply(503, "the gateway is stopping\n") : route.answer(sources_, request);
    Compress(request.takesGzip, &reply);
    state->built = std::make_unique<HttpReply>(std::move(reply));
  };
  if (Post(connection, std::move(run))) return MHD_YES;
  HttpReply reply = TextReply(503, "too many large replies at once\n");
  reply.headers.emplace_back("Retry-After", "1");
  return Send(connection, std::move(reply));
}

// Authorize: -1 for a request that may be served (no users, or its user passed); else the
// result of what was done with it: its check handed on, or 401.
int HttpServer::Authorize(MHD_Connection* connection, RequestState* state) {
  if (!auth_.enabled() || state->auth == Auth::kPassed) return -1;
  if (state->auth == Auth::kUnchecked) {
    const std::string credentials = Header(connection, "Authorization");
    if (!auth_.Known(credentials)) {
      // a bcrypt check takes tens of milliseconds: it is a job, so no other connection waits
      state->auth = Auth::kChecking;
      auto run = [this, credentials, state](bool stopping) {
        state->auth = !stopping && auth_.Verify(credentials) ? Auth::kPassed : Auth::kFailed;
      };
      if (Post(connection, std::move(run))) return MHD_YES;
      HttpReply reply = TextReply(503, "too many password checks at once\n");
      reply.headers.emplace_back("Retry-After", "1");
      return Send(connection, std::move(reply));
    }
    state->auth = Auth::kPassed;
    return -1;
  }
  HttpReply reply = TextReply(401, "a user and password are asked for\n");
  reply.headers.emplace_back("WWW-Authenticate", kRealm);
  return Send(connection, std::move(reply));
}

// Post: hands run to the job threads and suspends the request until it is done (suspended under
// the lock, so before any job thread can resume it); false when too many wait or the job threads
// have stopped, since nothing may then be left suspended for them.
bool HttpServer::Post(MHD_Connection* connection, std::function<void(bool stopping)> run) {
  std::lock_guard<std::mutex> lock(jobMutex_);
  if (jobsStopping_ || jobs_.size() >= kMaxJobs) return false;
  jobs_.push_back(Job{connection, std::move(run)});
  MHD_suspend_connection(connection);
  jobReady_.notify_one();
  return true;
}

// RunJobs: a job thread: each job run and its request resumed; once the server stops, the jobs
// left only fail.
void HttpServer::RunJobs() {
  std::unique_lock<std::mutex> lock(jobMutex_);
  for (;;) {
    jobReady_.wait(lock, [this] { return jobsStopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool stopping = jobsStopping_;
    lock.unlock();
    job.run(stopping);
    MHD_resume_connection(job.connection);
    lock.lock();
  }
}

int HttpServer::Send(MHD_Connection* connection, HttpReply reply) {
  auto* held = new std::shared_ptr<const std::string>(std::move(reply.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      (*held)->size(), const_cast<char*>((*held)->data()), &FreeBody, held);
  if (response == nullptr) {
    delete held;
    return MHD_NO;
  }
  AddHeaders(response, reply);
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

// SendStream: the event stream, chunked, its client woken by resuming the connection.
int HttpServer::SendStream(MHD_Connection* connection, HttpReply reply) {
  auto* stream = new StreamState{reply.stream, this, connection, std::string(), 0};
  stream->client->SetWake([connection] { MHD_resume_connection(connection); });
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, kStreamBlock, &ReadStream, stream, &HttpGlue::StreamEnded);
  if (response == nullptr) {
    HttpGlue::StreamEnded(stream);
    return MHD_NO;
  }
  AddHeaders(response, reply);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_++ == 0) nextKeepAlive_ = Clock::now() + kKeepAlive;
  }
  wake_.notify_all();
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

// SendStreamHead: the answer to a HEAD of the event stream: its headers, without the chunked
// framing a body would have (libmicrohttpd ends a chunked reply with its last chunk even for a
// HEAD), so the connection is closed after it as an HTTP/1.0 stream's would be.
int HttpServer::SendStreamHead(MHD_Connection* connection, const HttpReply& reply) {
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &NoBody, nullptr, nullptr);
  if (response == nullptr) return MHD_NO;
  MHD_set_response_options(response, MHD_RF_HTTP_VERSION_1_0_ONLY, MHD_RO_END);
  AddHeaders(response, reply);
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

// StreamEnded: an event stream's connection finished with it.
void HttpServer::StreamEnded(const std::shared_ptr<EventStream::Client>& client) {
  sources_.events->Leave(client);
  std::lock_guard<std::mutex> lock(mutex_);
  --streams_;
}

// Watch: the warden: shuts down each connection whose request did not come in time, and sends
// the event streams' keep-alives; it sleeps while no connection is open.
void HttpServer::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [connection, tracked] : tracked_)
      if (tracked.pending) next = std::min(next, tracked.deadline);
    if (streams_ > 0) next = std::min(next, nextKeepAlive_);
    if (next == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next);
    const Clock::time_point now = Clock::now();
    for (auto& [connection, tracked] : tracked_) {
      if (!tracked.pending || tracked.deadline > now || tracked.fd < 0) continue;
      shutdown(tracked.fd, SHUT_RDWR);  // libmicrohttpd then closes it as a client's close
      tracked.pending = false;
    }
    if (streams_ > 0 && now >= nextKeepAlive_) {
      nextKeepAlive_ = now + kKeepAlive;
      lock.unlock();
      sources_.events->KeepAlive();
      lock.lock();
    }
  }
}

}  // namespace gateway
