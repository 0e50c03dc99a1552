#pragma once
// The chunk content a test's game installs from (package "pkg1" with one
// depot "game", its build named by the branch and the version), and a hold
// of a chunk job at its first finished chunk.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/Engine.h"

namespace nr::test {

inline lattix::BuildOptions chunkContent(const std::string& source, const std::string& out, const std::string& branch,
                                         const std::string& password, const std::string& version,
                                         int64_t chunkSize = 128 << 10) {
  lattix::BuildOptions o;
  o.source = source;
  o.out = out;
  o.package_id = "pkg1";
  o.branch = branch;
  o.password = password;
  o.version = version;
  o.build_id = branch + version;
  o.depots = {{"game", ""}};
  o.chunk_size = chunkSize;
  return o;
}

// A request of `action` for that package ("pkg1", branch "main", password
// "pw", depots "game" and "en-us") into `install`, with its staging and
// chunk folders inside it.
inline lattix::Request chunkTaskRequest(int action, const std::string& install) {
  lattix::Request req;
  req.action = action;
  req.package_id = "pkg1";
  req.branch = "main";
  req.password = "pw";
  req.install_dir = install;
  req.staging_dir = install + "/staging";
  req.chunk_dir = install + "/chunk";
  req.matching_fields = {"game", "en-us"};
  return req;
}

// Every kill of a kill table: "<moment>:N" for each pass N of each named
// moment of `moments` that `run` (a job left to end) goes through, in the
// order of `moments`.
inline std::vector<std::string> everyPass(const std::vector<std::string>& moments, const std::function<void()>& run) {
  std::map<std::string, int> passes;
  std::mutex mu;
  lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
    std::lock_guard<std::mutex> lock(mu);
    ++passes[name];
  });
  run();
  lattix::setFaultHook(nullptr);
  std::vector<std::string> out;
  for (const std::string& m : moments)
    for (int n = 1; n <= passes[m]; ++n) out.push_back(m + ":" + std::to_string(n));
  return out;
}

// While it lives, the first chunk a job finishes waits until release(); the
// hook goes when it does (a job still running then is let go).
class FirstChunkHold {
 public:
  FirstChunkHold() : state_(std::make_shared<State>()) {
    lattix::setFaultHook([state = state_](const char* name, lattix::CancelToken&) {
      if (std::string(name) == "chunk-done" && !state->held.exchange(true)) state->released.wait();
    });
  }
  ~FirstChunkHold() {
    release();
    lattix::setFaultHook(nullptr);
  }
  FirstChunkHold(const FirstChunkHold&) = delete;
  FirstChunkHold& operator=(const FirstChunkHold&) = delete;

  bool held() const { return state_->held.load(); }
  void release() {
    if (!state_->done.exchange(true)) state_->release.set_value();
  }

 private:
  struct State {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace nr::test
