// A scrape load on the gateway: CLIENTS threads, each with its own keep-alive connection,
// fetch PATH back to back, all starting together, each REQUESTS times. Prints one line of
// figures: the latency spread in ms over every scrape, the body size and the failures. The
// Accept-Encoding asked for is ENCODING ("identity" by default; Prometheus asks for "gzip").
//   kt58_serve_scrape --port N [--host H] [--path P] [--clients C] [--requests R]
//                     [--encoding ENCODING]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/metrics";
  int clients = 10;
  int requests = 200;
  std::string encoding = "identity";
};

// Scraper: one client's scrapes.
struct Scraper {
  std::vector<double> latencyMs;
  size_t bytes = 0;
  int failures = 0;
  std::string lastError;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--host") {
      options->host = value;
    } else if (name == "--port") {
      options->port = std::atoi(value);
    } else if (name == "--path") {
      options->path = value;
    } else if (name == "--clients") {
      options->clients = std::atoi(value);
    } else if (name == "--requests") {
      options->requests = std::atoi(value);
    } else if (name == "--encoding") {
      options->encoding = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options->port > 0 && options->clients > 0 && options->requests > 0;
}

// Scrape: one client's run, once every client is connected and the start is given.
void Scrape(const Options& options, const std::atomic<bool>& go, std::atomic<int>* ready,
            Scraper* scraper) {
  httplib::Client client(options.host, options.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as Go's clients, Prometheus among them
  client.set_read_timeout(5, 0);
  const httplib::Headers headers = {{"Accept-Encoding", options.encoding}};
  client.Get("/healthz");  // opens the connection before the clock starts
  ready->fetch_add(1);
  while (!go) std::this_thread::yield();
  for (int i = 0; i < options.requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const httplib::Result result = client.Get(options.path, headers);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!result || result->status != 200) {
      ++scraper->failures;
      scraper->lastError =
          result ? "status " + std::to_string(result->status) : httplib::to_string(result.error());
      continue;
    }
    scraper->latencyMs.push_back(took.count());
    scraper->bytes = result->body.size();
  }
}

double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: kt58_serve_scrape --port N [--host H] [--path P] [--clients C] "
                 "[--requests R] [--encoding E]\n");
    return 1;
  }
  std::vector<Scraper> scrapers(static_cast<size_t>(options.clients));
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (Scraper& scraper : scrapers)
    threads.emplace_back(Scrape, std::cref(options), std::cref(go), &ready, &scraper);
  while (ready < options.clients) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::vector<double> all;
  size_t bytes = 0;
  int failures = 0;
  std::string lastError;
  for (const Scraper& scraper : scrapers) {
    all.insert(all.end(), scraper.latencyMs.begin(), scraper.latencyMs.end());
    bytes = std::max(bytes, scraper.bytes);
    failures += scraper.failures;
    if (!scraper.lastError.empty()) lastError = scraper.lastError;
  }
  std::sort(all.begin(), all.end());
  std::printf(
      "scrapes %zu clients %d p50_ms %.3f p90_ms %.3f p99_ms %.3f max_ms %.3f bytes %zu "
      "per_s %.1f failures %d%s%s\n",
      all.size(), options.clients, Percentile(all, 0.50), Percentile(all, 0.90),
      Percentile(all, 0.99), all.empty() ? 0.0 : all.back(), bytes,
      static_cast<double>(all.size()) / took.count(), failures, lastError.empty() ? "" : " last ",
      lastError.c_str());
  return failures == 0 ? 0 : 2;
}
