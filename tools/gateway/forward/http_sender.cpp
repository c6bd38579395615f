// POSTs by libcurl's easy interface, with a body the receiver's reason is read from.
#include "tools/gateway/forward/http_sender.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace forward {
namespace {

constexpr size_t kReasonBytes = 300;  // of a receiver's body, what a log line keeps
constexpr size_t kSecretBytes = 4096;

// Reply: what a request's callbacks collect.
struct Reply {
  std::string body;
  std::string retryAfter;
};

// Keeps the start of the body but reports the whole chunk as taken, since libcurl fails the
// transfer on a smaller count. With 290 bytes held, a chunk of 100 adds 10 and still returns 100.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const size_t room = kReasonBytes - std::min(kReasonBytes, reply->body.size());
  reply->body.append(data, std::min(room, size * count));
  return size * count;
}

// Called by libcurl for each header line, which has no terminating zero, hence the explicit
// length. Header names ignore case, so the name is lowered before comparing: "Retry-After:
// 120\r\n" leaves "120".
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const std::string line(data, size * count);
  static const std::string kName = "retry-after:";
  if (line.size() > kName.size()) {
    std::string head = line.substr(0, kName.size());
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kName) {
      std::string value = line.substr(kName.size());
      value.erase(0, value.find_first_not_of(" \t"));
      // For a value of nothing but blanks the search gives npos, and npos + 1 is 0, so the whole
      // text is erased.
      value.erase(value.find_last_not_of(" \t\r\n") + 1);
      static_cast<Reply*>(user)->retryAfter = value;
    }
  }
  return size * count;
}

// Printable: a receiver's words on one line, its control characters as spaces.
std::string Printable(const std::string& text) {
  std::string out;
  // The cast matters: iscntrl is undefined for negative values, which bytes above 127 can be where
  // char is signed.
  for (char c : text) out.push_back(std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c);
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

// A nonzero return makes libcurl abandon the transfer, which is how setting the abort flag ends a
// request that is still waiting.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort != nullptr && abort->load() ? 1 : 0;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Several targets may open senders, but libcurl's global set-up is to run once per process.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// 204 is sent, 400 is dropped, 429 and 503 are retried. A 3xx is retried too, as redirects are not
// followed here.
Outcome ClassifyStatus(long status) {
  if (status >= 200 && status < 300) return Outcome::kSent;
  if (status >= 400 && status < 500 && status != 429) return Outcome::kDrop;
  return Outcome::kRetry;
}

// -1 means no usable wait, and the forwarder then falls back on its own backoff. Seconds become
// milliseconds: "120" gives 120000.
int64_t ParseRetryAfter(const std::string& text, int64_t nowMs) {
  if (text.empty()) return -1;
  // At most nine digits are converted, so stoll cannot go out of range.
  if (text.find_first_not_of("0123456789") == std::string::npos)
    return text.size() > 9 ? -1 : std::stoll(text) * 1000;
  // Anything but digits is read as an HTTP date; one already past gives a wait of 0.
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return -1;
  return std::max<int64_t>(0, static_cast<int64_t>(when) * 1000 - nowMs);
}

bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error) {
  // O_NONBLOCK keeps open from hanging on a FIFO, which the check below then turns away.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined is the one that is read.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    *error = path + ": not a readable regular file";
    return false;
  }
  char buffer[kSecretBytes];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  std::string text(buffer, got > 0 ? got : 0);
  // Only the first line counts: "abc\n" gives "abc". A failed read and a blank first line both end
  // as empty.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) {
    *error = path + ": empty";
    return false;
  }
  *secret = text;
  return true;
}

Sender::Sender(const ForwardTarget& target) : target_(target) {}

Sender::~Sender() {
  if (headers_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(headers_));
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Must succeed before Post, which uses the handle without checking it. The secrets come first, so
// an unreadable file fails before any handle exists.
bool Sender::Open(std::string* error) {
  if (!target_.passwordFile.empty() && !ReadSecretFile(target_.passwordFile, &password_, error))
    return false;
  if (!target_.bearerTokenFile.empty() && !ReadSecretFile(target_.bearerTokenFile, &bearer_, error))
    return false;
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    *error = "libcurl: no handle";
    return false;
  }
  curl_ = curl;
  curl_slist* headers = nullptr;
  if (target_.kind == ForwardKind::kRemoteWrite) {
    headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
    headers = curl_slist_append(headers, "Content-Encoding: snappy");
    headers = curl_slist_append(headers, "X-Prometheus-Remote-Write-Version: 0.1.0");
  } else {
    headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
  }
  if (!bearer_.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer_).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  // libcurl keeps a pointer to this list instead of a copy, so it must live as long as requests
  // are made.
  headers_ = headers;
  curl_easy_setopt(curl, CURLOPT_URL, target_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kt58-forward");
  // Keeps libcurl from using signals for its time-outs, as each target sends from its own thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(target_.timeoutMs));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(target_.timeoutMs));
  if (!target_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, target_.caFile.c_str());
  if (!target_.user.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, target_.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  // The progress callback is called only with this switched off; it is on by default.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  return true;
}

Answer Sender::Post(const std::string& body) {
  CURL* curl = static_cast<CURL*>(curl_);
  Reply reply;
  // libcurl does not copy the body, which has to outlive the perform call. The explicit size is
  // needed because a snappy body may contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // reply lives on this call's stack, so both pointers are set anew for every request.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort_);
  const CURLcode code = curl_easy_perform(curl);
  Answer answer;
  if (code != CURLE_OK) {
    answer.reason = curl_easy_strerror(code);
    return answer;  // no answer at all: retried
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.outcome = ClassifyStatus(answer.status);
  answer.retryAfterMs = ParseRetryAfter(reply.retryAfter, NowMs());
  answer.reason = Printable(reply.body);
  return answer;
}

}  // namespace forward
