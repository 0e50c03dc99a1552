#include "Task.h"

#include <condition_variable>

namespace lattix::detail {

void Task::spreadOverFiles(BigVec<Fetch>& todo) {
  const size_t width = static_cast<size_t>(std::max(1, cfg.parallel));
  BigVec<Fetch> out;
  out.reserve(todo.size());
  std::vector<BigVec<Fetch>> group;
  uint32_t last = kNone;
  auto flush = [&] {
    for (size_t k = 0;; ++k) {
      bool any = false;
      for (auto& run : group)
        if (k < run.size()) {
          out.push_back(run[k]);
          any = true;
        }
      if (!any) break;
    }
    group.clear();
  };
  for (const Fetch& f : todo) {
    // The file of its first place; a chunk with none is a group of its own.
    const uint32_t file = f.place != kNone ? fileOfChunk[f.place] : kNone;
    if (group.empty() || file != last || file == kNone) {
      if (group.size() == width) flush();
      group.emplace_back();
      last = file;
    }
    group.back().push_back(f);
  }
  flush();
  todo = std::move(out);
}

bool Task::fetchOne(Http& http, const ChunkRef& c, LattixText& body, bool check) {
  std::string why;
  for (int attempt = 0; attempt <= cfg.retries && !cancel.cancelled(); ++attempt) {
    int64_t bytes = 0;
    if (!http.get(chunkRel(c.id), body, &why, c.size, BadChunk, &bytes)) continue;
    if (static_cast<int64_t>(body.size()) == c.size && (!check || md5Of(body.data(), body.size()) == c.id)) return true;
    why = "chunk " + c.id.hex() + " fails its check";
  }
  if (cancel.cancelled()) return false;
  failWith(why.rfind("chunk ", 0) == 0 ? BadChunk : Network, why);
}

void Task::fetchChunks(const Manifest& m, const BigVec<Fetch>& todo, bool intoFiles) {
  if (todo.empty()) return;
  std::mutex qmu;
  std::condition_variable done;
  size_t next = 0, finished = 0;
  std::optional<Failure> failure;
  auto worker = [&] {
    Http http{cfg, req, cancel};
    LattixText body;  // kept: its room serves the next chunk
    for (;;) {
      Fetch fe;
      {
        std::lock_guard<std::mutex> lock(qmu);
        if (next >= todo.size() || failure || cancel.cancelled()) break;
        fe = todo[next++];
      }
      const ChunkRef& c = m.chunks[fe.chunk];
      try {
        // A chunk that goes only into files checked whole as they are
        // completed is checked there, with the file: each byte is hashed once.
        if (!fetchOne(http, c, body, !(intoFiles && fe.withFile))) break;
        if (intoFiles) {
          for (uint32_t p = fe.place; p != kNone; p = nextPlace[p]) {
            const uint32_t file = fileOfChunk[p];
            writeAt(staging, stagedNameOf(file), m.chunks[p].offset, body.data(), c.size);
            markWritten(p);
            arrived(file, http);
          }
        } else {
          writeBlob(c.id, body);
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          ++res.chunks_done;
          res.bytes_done += c.size;
          if (fe.depot < res.depots.size()) ++res.depots[fe.depot].chunks_done;
        }
        faultPoint("chunk-done", cancel);
      } catch (const Failure& f) {
        std::lock_guard<std::mutex> lock(qmu);
        if (!failure) failure = f;  // the other fetches stop after their chunk
      }
      std::lock_guard<std::mutex> lock(qmu);
      ++finished;
      done.notify_all();
    }
    std::lock_guard<std::mutex> lock(qmu);
    done.notify_all();
  };
  const int n = std::max(1, std::min<int>(cfg.parallel, static_cast<int>(todo.size())));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(worker);
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_lock<std::mutex> lock(qmu);
    // Checked before the wait: the last chunk may have ended while progress
    // was reported. The wait is short enough to follow a new progress
    // interval of the policy.
    bool over = finished >= todo.size() || failure || cancel.cancelled();
    if (!over) {
      done.wait_for(lock, std::chrono::milliseconds(std::clamp(progressIntervalMs() / 4, 5, 250)));
      over = finished >= todo.size() || failure || cancel.cancelled();
    }
    lock.unlock();
    {
      std::lock_guard<std::mutex> l(mu);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      res.bandwidth = secs > 0 ? static_cast<int64_t>(res.bytes_done / secs) : 0;
    }
    if (over) break;
    report("Progressing", false);
  }
  for (auto& t : threads) t.join();
  cancelPoint();
  if (failure) throw *failure;
}

}  // namespace lattix::detail
