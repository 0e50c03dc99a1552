#include "ManifestKeep.h"
#include "Digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace lattix::detail {

namespace {

// More than the manifests of a few games' branches at once are not kept.
constexpr size_t kMostKept = 8;

struct Kept {
  std::string key, digest;
  std::shared_ptr<int> fd;  // closed when the last reader lets go
  size_t size = 0;
  uint64_t used = 0;
};

struct Keep {
  std::mutex mu;
  std::vector<Kept> entries;
  uint64_t clock = 0;
};

Keep& keep() {
  static Keep* k = new Keep;  // never destroyed: tasks may end after static destruction began
  return *k;
}

std::shared_ptr<int> ownFd(int fd) {
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

// An unnamed file in the temp folder: nothing of it stays once it is closed.
int unnamedTempFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/lattix-manifest-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool writeAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void drop(Keep& k, const std::string& key, const std::string* digest = nullptr) {
  k.entries.erase(std::remove_if(k.entries.begin(), k.entries.end(),
                                 [&](const Kept& e) { return e.key == key && (!digest || e.digest == *digest); }),
                  k.entries.end());
}

}  // namespace

std::string manifestKeepKey(const std::string& server, const std::string& path, const std::string& token) {
  // The token only by its digest: the key holds no secret.
  return server + "\n" + path + "\n" + (token.empty() ? std::string() : sha256Hex(token));
}

void keepManifest(const std::string& key, const std::string& digest, std::string_view text) {
  const int raw = unnamedTempFile();
  std::shared_ptr<int> fd = raw >= 0 ? ownFd(raw) : nullptr;
  const bool written = fd && writeAll(*fd, text);
  Keep& k = keep();
  std::lock_guard<std::mutex> lock(k.mu);
  drop(k, key);
  if (!written) return;
  if (k.entries.size() >= kMostKept)
    k.entries.erase(std::min_element(k.entries.begin(), k.entries.end(),
                                     [](const Kept& a, const Kept& b) { return a.used < b.used; }));
  k.entries.push_back({key, digest, std::move(fd), text.size(), ++k.clock});
}

bool keptManifest(const std::string& key, const std::string& digest, const std::function<char*(size_t)>& room) {
  Keep& k = keep();
  std::shared_ptr<int> fd;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(k.mu);
    for (Kept& e : k.entries)
      if (e.key == key && e.digest == digest) {
        e.used = ++k.clock;
        fd = e.fd;
        size = e.size;
      }
  }
  if (!fd) return false;
  char* out = room(size);
  if (out && readAll(*fd, out, size) && sha256Hex(std::string_view(out, size)) == digest) return true;
  std::lock_guard<std::mutex> lock(k.mu);
  drop(k, key, &digest);
  return false;
}

}  // namespace lattix::detail
