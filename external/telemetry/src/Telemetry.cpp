// The telemetry module: a queue per service (kind + URL) drained by one
// sender thread that POSTs JSON arrays of records with libcurl.
#include "telemetry/Telemetry.h"
#include "nrplatform/BoundedJson.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The record and byte limits both close a batch, whichever is reached first; the bytes counted are
// those of the records alone, without the commas and brackets added later.
constexpr size_t kMaxBatchRecords = 50;
constexpr size_t kMaxBatchBytes = 512 * 1024;
// Counted per service and in records, not bytes; at the limit a new record pushes out the oldest.
constexpr size_t kMaxQueuedRecords = 5000;
// With the doubling backoff, four attempts mean pauses of 200, 400 and 800 ms, so 1.4 s of waiting
// besides the transfers themselves.
constexpr int kMaxAttempts = 4;
constexpr std::chrono::milliseconds kLinger{20};
constexpr std::chrono::milliseconds kFirstBackoff{200};
constexpr long kConnectTimeoutMs = 5000;
constexpr long kTransferTimeoutMs = 15000;

// The value is the first half of a ServiceKey, so one URL used for both kinds gives two separate
// services with their own queues.
enum class Kind : int { LogUpload = 0, Kibana = 1 };

// Building a std::string from a null pointer is undefined, so null becomes "". An empty URL or
// record is then ignored by start() and report().
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// One JSON line per entry-point call, appended to $NR_TELEMETRY_TRACE.
void trace(const char* call, json args, const char* outcome = nullptr) {
  const char* path = std::getenv("NR_TELEMETRY_TRACE");
  if (path == nullptr || path[0] == '\0') return;
  json line = {{"call", call}, {"args", std::move(args)}};
  if (outcome != nullptr) line["result"] = outcome;
  // Callers may pass bytes that are not UTF-8; the replace handler substitutes them, where the
  // default one would throw and lose the line.
  const std::string out = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  static std::mutex traceMutex;
  // Held across open, write and close, so lines from several threads of this process do not mix
  // even when a write is partial.
  std::lock_guard<std::mutex> lock(traceMutex);
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

struct Service {
  bool started = false;
  // Lets the sender tell a restarted service from the one it took a batch from: start, stop, start
  // gives 1, 2, 3, and a batch taken at 1 stays cancelled although `started` is true again.
  uint64_t generation = 0;  // changes at every start and stop
  std::deque<std::string> queue;
};

using ServiceKey = std::pair<int, std::string>;

// Only Retry leads to another attempt; Done and Abort both end the work on a batch.
enum class SendResult { Done, Retry, Abort };

// Callers change the services under m_mutex and signal m_wake; a single sender thread runs run(),
// taking batches under the lock and parsing and posting without it. Entries are never erased from
// m_services, so the sender's iterator stays valid while it waits.
class Module {
 public:
  ~Module() { shutdown(); }

  // Stops the sender for good; a transfer in flight is aborted.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Set under the mutex so that the sender cannot miss it between testing the flag and going
      // to sleep. It is never reset: later reports are dropped and no new sender is made.
      m_quit = true;
    }
    m_wake.notify_all();
    // May run twice, from the exit handler and from the destructor; after the first join the
    // thread is no longer joinable. A thread joining itself would deadlock, hence the id check.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
  }

  void initEnv(std::string folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_folder = std::move(folder);
  }

  void setConfig(const std::string& config) {
    // Parsed before locking, so a large text does not hold up reports or the sender.
    const json value = nr::platform::parseJsonBounded(config);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each call replaces the area: a config that is no object, or has no string "area", leaves it
    // empty and the header is then not sent. A batch already taken keeps the area it copied.
    m_area.clear();
    if (value.is_object()) {
      const auto it = value.find("area");
      if (it != value.end() && it->is_string()) m_area = it->get<std::string>();
    }
  }

  void start(Kind kind, const std::string& url) {
    if (url.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    Service& s = m_services[{static_cast<int>(kind), url}];
    if (s.started) return;
    s.started = true;
    ++s.generation;
    // One sender serves all services, so only the first start gets here. The new thread begins by
    // locking m_mutex and so waits until this method returns.
    if (!m_worker.joinable() && !m_quit) {
      // libcurl (and the TLS library under it) is set up here, before the
      // sender exists; the exit handler registered after it runs before the
      // TLS library's own clean-up, so the sender is gone by then.
      curl_global_init(CURL_GLOBAL_DEFAULT);
      std::atexit(&Module::stopAtExit);
      m_worker = std::thread([this] { run(); });
    }
  }

  void stop(Kind kind, const std::string& url) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_services.find({static_cast<int>(kind), url});
      if (it == m_services.end() || !it->second.started) return;
      it->second.started = false;
      ++it->second.generation;
      // Records still queued go here; the batch already taken out is given up through the changed
      // generation, and the notify below cuts a backoff short.
      it->second.queue.clear();
    }
    m_wake.notify_all();
  }

  // True when queued; records of a service that is not running are dropped.
  bool report(Kind kind, const std::string& url, std::string record) {
    if (record.empty()) return false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto it = m_services.find({static_cast<int>(kind), url});
      if (it == m_services.end() || !it->second.started || m_quit) return false;
      std::deque<std::string>& q = it->second.queue;
      if (q.size() >= kMaxQueuedRecords) q.pop_front();
      q.push_back(std::move(record));
    }
    m_wake.notify_all();
    return true;
  }

 private:
  // The next running service with records, round robin over the keys.
  std::map<ServiceKey, Service>::iterator nextReady() {
    // Begins just after the service served last and wraps, so a busy service cannot starve the
    // others. With keys A, B, C and B served last, the order tried is C, A, B.
    auto it = m_services.upper_bound(m_lastKey);
    for (size_t i = 0; i < m_services.size(); ++i, ++it) {
      if (it == m_services.end()) it = m_services.begin();
      if (it->second.started && !it->second.queue.empty()) return it;
    }
    return m_services.end();
  }

  // The caller must hold m_mutex.
  bool cancelled(const ServiceKey& key, uint64_t generation) {
    if (m_quit) return true;
    const auto it = m_services.find(key);
    return it == m_services.end() || !it->second.started || it->second.generation != generation;
  }

  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
      auto it = nextReady();
      if (it == m_services.end()) {
        m_wake.wait(lock);
        continue;
      }
      const ServiceKey key = it->first;
      const uint64_t generation = it->second.generation;
      // Give a burst of reports a moment to fill the batch.
      m_wake.wait_for(lock, kLinger, [&] {
        return cancelled(key, generation) || it->second.queue.size() >= kMaxBatchRecords;
      });
      // Recorded even if the service was cancelled meanwhile, so the rotation moves on in either
      // case.
      m_lastKey = key;
      if (cancelled(key, generation)) continue;
      std::vector<std::string> batch;
      size_t bytes = 0;
      std::deque<std::string>& q = it->second.queue;
      // The first record is taken whatever its size; without that, one above 512 KiB would stay at
      // the front and block its queue for good.
      while (!q.empty() && batch.size() < kMaxBatchRecords &&
             (batch.empty() || bytes + q.front().size() <= kMaxBatchBytes)) {
        bytes += q.front().size();
        batch.push_back(std::move(q.front()));
        q.pop_front();
      }
      const std::string area = m_area;
      // Checking the records can take time, so it is done on the sender's own copy while callers
      // go on queueing.
      lock.unlock();
      const std::string body = makeBody(batch);
      lock.lock();
      if (body.empty()) continue;
      auto backoff = kFirstBackoff;
      // The batch has left the queue, so it is lost once the attempts run out or the service
      // stops. Other services wait meanwhile, as there is one sender.
      for (int attempt = 0; attempt < kMaxAttempts && !cancelled(key, generation); ++attempt) {
        if (attempt > 0) {
          // True means cancelled; a wake caused by a new report leaves the predicate false and the
          // pause goes on.
          if (m_wake.wait_for(lock, backoff, [&] { return cancelled(key, generation); })) break;
          backoff *= 2;
        }
        // post() must run unlocked: onProgress() locks the same non-recursive mutex on this
        // thread.
        lock.unlock();
        const SendResult result = post(key, generation, area, body);
        lock.lock();
        if (result != SendResult::Retry) break;
      }
    }
  }

  // "[r1,r2,...]" of the records that are JSON values; "" when none is.
  static std::string makeBody(const std::vector<std::string>& batch) {
    std::string body = "[";
    bool any = false;
    for (const std::string& record : batch) {
      if (!nr::platform::acceptJsonBounded(record)) continue;
      if (any) body += ',';
      body += record;
      any = true;
    }
    if (!any) return std::string();
    body += ']';
    return body;
  }

  struct Transfer {
    Module* module;
    ServiceKey key;
    uint64_t generation;
  };

  // libcurl calls this regularly during a transfer; a nonzero result ends it with
  // CURLE_ABORTED_BY_CALLBACK, which is how stop() and shutdown() cut off a post in flight.
  static int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(data);
    std::lock_guard<std::mutex> lock(t->module->m_mutex);
    return t->module->cancelled(t->key, t->generation) ? 1 : 0;
  }

  // Returning fewer bytes than were given would make libcurl fail the transfer; without this
  // callback the response would go to stdout.
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

  SendResult post(const ServiceKey& key, uint64_t generation, const std::string& area, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return SendResult::Retry;
    Transfer transfer{this, key, generation};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty value removes the header, so libcurl does not pause for a "100 Continue" before
    // sending a larger body.
    headers = curl_slist_append(headers, "Expect:");
    // A line break in the area would end the header and begin another, so such an area is not
    // sent.
    if (!area.empty() && area.find_first_of("\r\n") == std::string::npos)
      headers = curl_slist_append(headers, ("X-Telemetry-Area: " + area).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, key.second.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // Keeps libcurl from using signals for timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "telemetry/1.0");
    // libcurl keeps only the pointer, so `body` has to outlive curl_easy_perform().
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Module::discard);
    // The progress callback is off by default; without this line cancelling would not reach a
    // running transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Module::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code == CURLE_ABORTED_BY_CALLBACK) return SendResult::Abort;
    if (code != CURLE_OK) return SendResult::Retry;
    if (status >= 200 && status < 300) return SendResult::Done;
    // A refused request does not get better by sending it again.
    if (status >= 400 && status < 500 && status != 408 && status != 429) return SendResult::Abort;
    // Left for this are 408, 429, 5xx and also 3xx, since redirects are not followed.
    return SendResult::Retry;
  }

  static void stopAtExit();

  std::mutex m_mutex;
  // Shared by the sender's three waits: for work, for a fuller batch and between attempts.
  std::condition_variable m_wake;
  std::map<ServiceKey, Service> m_services;
  // Kind -1 sorts before every real key, so the first search starts at the beginning of the map.
  ServiceKey m_lastKey{-1, std::string()};
  std::string m_folder;
  std::string m_area;
  bool m_quit = false;
  std::thread m_worker;
};

// Destroyed when the module is unloaded (or at exit): the sender stops first.
Module& module() {
  static Module instance;
  return instance;
}

// Registered in start(), when the static instance is already constructed, so at exit it runs
// before that instance's destructor.
void Module::stopAtExit() { module().shutdown(); }

void reportCall(const char* name, Kind kind, const char* url, const char* record, int priority, bool realtime) {
  // Priority and realtime do not influence queueing; they appear only in the trace line.
  const bool queued = module().report(kind, text(url), text(record));
  trace(name, json::array({text(url), text(record), priority, realtime}), queued ? "queued" : "dropped");
}

// Nothing escapes an entry point.
template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

extern "C" {

void Telemetry_InitEnv(const char* folder, int mode, int flags) {
  guarded([&] {
    module().initEnv(text(folder));
    trace("Telemetry_InitEnv", json::array({text(folder), mode, flags}));
  });
}

void Telemetry_SetConfig(const char* config) {
  guarded([&] {
    module().setConfig(text(config));
    trace("Telemetry_SetConfig", json::array({text(config)}));
  });
}

void Telemetry_StartLogUploadService(const char* url) {
  guarded([&] {
    module().start(Kind::LogUpload, text(url));
    trace("Telemetry_StartLogUploadService", json::array({text(url)}));
  });
}

void Telemetry_StopLogUploadService(const char* url) {
  guarded([&] {
    module().stop(Kind::LogUpload, text(url));
    trace("Telemetry_StopLogUploadService", json::array({text(url)}));
  });
}

void Telemetry_ReportToLogUpload(const char* url, const char* record, int priority, bool realtime) {
  guarded([&] {
    reportCall("Telemetry_ReportToLogUpload", Kind::LogUpload, url, record, priority, realtime);
  });
}

void Telemetry_StartKibanaService(const char* url) {
  guarded([&] {
    module().start(Kind::Kibana, text(url));
    trace("Telemetry_StartKibanaService", json::array({text(url)}));
  });
}

void Telemetry_StopKibanaService(const char* url) {
  guarded([&] {
    module().stop(Kind::Kibana, text(url));
    trace("Telemetry_StopKibanaService", json::array({text(url)}));
  });
}

void Telemetry_ReportToKibana(const char* url, const char* record, int priority, bool realtime) {
  guarded([&] {
    reportCall("Telemetry_ReportToKibana", Kind::Kibana, url, record, priority, realtime);
  });
}

}  // extern "C"
