// A target's POSTs over libcurl: one connection kept between requests, TLS checked against the
// target's CA file (or the system's), basic auth or a bearer token read from files at the
// start, and each answer sorted into what the forwarder does with its batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/gateway/site/forward_target.h"

namespace forward {

// Outcome: what became of one request.
enum class Outcome {
  kSent,   // a 2xx: the batch is the receiver's
  kRetry,  // a 5xx, a 429, a time-out or a lost connection: the same batch again, later
  kDrop,   // any other answer from 400 to 499: the receiver refuses the batch for good
};

// Answer: one request's outcome and what the receiver said.
struct Answer {
  Outcome outcome = Outcome::kRetry;
  long status = 0;            // the HTTP status; 0 when none came
  int64_t retryAfterMs = -1;  // from Retry-After; -1 when absent
  std::string reason;         // the receiver's own words (its body's start) or curl's
};

// Sender: the target's connection; not shared between threads.
class Sender {
 public:
  explicit Sender(const ForwardTarget& target);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Open: reads the credentials' files and makes the handle; false with *error.
  bool Open(std::string* error);

  // Post: sends one body; the content type and encoding follow the target's kind.
  Answer Post(const std::string& body);

  // SetAbort: a request under way ends (to be retried) once *abort is true.
  void SetAbort(const std::atomic<bool>* abort) { abort_ = abort; }

 private:
  ForwardTarget target_;
  std::string password_;
  std::string bearer_;
  void* curl_ = nullptr;
  void* headers_ = nullptr;
  const std::atomic<bool>* abort_ = nullptr;
};

// ClassifyStatus: the outcome of an HTTP status.
Outcome ClassifyStatus(long status);

// ParseRetryAfter: Retry-After's seconds or HTTP date, as milliseconds from nowMs; -1 when
// the text is neither. A date in the past is 0.
int64_t ParseRetryAfter(const std::string& text, int64_t nowMs);

// ReadSecretFile: the first line of a regular file, its line break dropped; never empty.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error);

}  // namespace forward
