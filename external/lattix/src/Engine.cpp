// The engine's public face: the download policy, the cancel token, the
// report's JSON text and the run of one task.
#include "lattix/Engine.h"

#include "Common.h"
#include "Task.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <thread>

namespace lattix {

void Policy::setBandwidth(int64_t bytesPerSecond) {
  bandwidth_.store(std::max<int64_t>(0, bytesPerSecond));
  // Raised after the rate is stored, and even when the rate is unchanged: sleepers in throttle()
  // see another generation and return at once, instead of finishing a wait worked out at the old
  // rate.
  generation_.fetch_add(1);
}

void Policy::setProgressIntervalMs(int ms) { progressMs_.store(std::max(10, ms)); }

// Calls book time one after another on a shared clock, then sleep without the lock until their own
// booking ends. At 1,000,000 bytes per second, two threads that each bring 500,000 bytes at the
// same moment wake after about 0.5 s and 1 s.
void Policy::throttle(int64_t bytes, const CancelToken& cancel) {
  using Clock = std::chrono::steady_clock;
  // Read before the rate, the reverse of the order setBandwidth() writes them. A change between
  // the two loads then leaves an outdated generation here, which ends the wait early; the other
  // order could serve a full wait at the old rate.
  const uint64_t generation = generation_.load();
  const int64_t rate = bandwidth_.load();
  if (rate <= 0 || bytes <= 0) return;
  Clock::time_point wakeAt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    // A new limit starts from now; time not used does not pile up credit.
    if (dueGeneration_ != generation || due_ < now) {
      due_ = now;
      dueGeneration_ = generation;
    }
    due_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate)));
    wakeAt = due_;
  }
  for (auto now = Clock::now(); now < wakeAt; now = Clock::now()) {
    if (cancel.cancelled() || generation_.load() != generation) return;
    // Slept in slices of at most 20 ms, so that a cancel or a new limit cuts even a long booking
    // short.
    std::this_thread::sleep_for(std::min<Clock::duration>(wakeAt - now, std::chrono::milliseconds(20)));
  }
}

void CancelToken::cancel() {
  // Set before the lock is taken: a socket registered earlier is found in the set below, and one
  // registered later sees the flag in addSocket(). Neither order misses one.
  flag_.store(true);
  std::lock_guard<std::mutex> lock(mu_);
  // Shut down, not closed: a blocked transfer wakes, while the descriptor still belongs to whoever
  // opened it.
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void CancelToken::addSocket(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.insert(fd);
  if (flag_.load()) ::shutdown(fd, SHUT_RDWR);
}

// Must come before the descriptor is closed, or cancel() could shut down an unrelated socket that
// was given the same number.
void CancelToken::removeSocket(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.erase(fd);
}

std::string Result::json() const {
  nlohmann::json j;
  j["completed"] = status == "Success" || status == "Failed" || status == "Cancelled";
  j["action"] = detail::actionName(action);
  j["status"] = status;
  j["error_msg"] = error_msg;
  j["error_code"] = error_code;
  j["build_id"] = build_id;
  j["local_version"] = local_version;
  j["server_version"] = server_version;
  j["manifest_sha256"] = manifest_sha256;
  j["current_successful_chunk_num"] = chunks_done;
  j["total_to_preprocess_chunk_num"] = chunks_preprocess;
  j["total_to_process_chunk_num"] = chunks_total - chunks_preprocess;
  j["total_chunk_num"] = chunks_total;
  j["bandwidth_byte"] = bandwidth;
  j["current_download_byte"] = bytes_done;
  j["total_download_byte"] = action == FetchSize ? compressed_bytes : bytes_total;
  j["total_uncompressed_byte"] = uncompressed_bytes;
  j["local_depot_versions"] = local_depots;
  j["server_depot_versions"] = server_depots;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : depots) {
    list.push_back({{"depot_guid", d.guid},
                    {"matching_field", d.field},
                    {"status", d.status},
                    {"error_code", d.error_code},
                    {"chunk_info", {{"total", d.chunks_total}, {"done", d.chunks_done}}},
                    {"file_info", {{"total", d.files_total}, {"done", d.files_done}}}});
  }
  j["depot_list"] = list;
  j["depot_manifest_list"] = list;
  // A message may quote bytes from outside: never a reason to throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result run(const Config& config, const Request& request, CancelToken& cancel, const ProgressFn& progress) {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curlReady;
  detail::Task task(config, request, cancel, progress);
  return task.run();
}

Result endSwitch(const Request& request, CancelToken& cancel) {
  Request req = request;
  req.action = EndSwitch;
  const Config config;
  const ProgressFn none;
  detail::Task task(config, req, cancel, none);
  return task.run();
}

}  // namespace lattix
