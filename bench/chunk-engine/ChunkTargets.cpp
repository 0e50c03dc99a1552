// chunk_engine_bench --targets: the engine beside the same work done by hand
// with Debian's tools, against Debian's nginx on loopback, in interleaved
// rounds (engine, hand, engine, hand, ...), everything warm in the page cache.
//
//   install: a download and the repair after it (the two tasks of a chunk
//            install), beside `xargs -P8 curl -K` of the chunk files, `cat`
//            of the chunks of each multi-chunk file and `md5sum -c` of every
//            file by `xargs -P8`; target at most 1.0x.
//   verify:  a repair of the intact install (chunk mode), and package mode's
//            check of a pkg_manifest naming every file, each beside
//            `md5sum -c` of every file by `xargs -P<cores>`; target at most 1.1x.
//   update:  the download and the repair of an update from an installed 1.0
//            to 1.1 (10 % of the files changed, 21 added, 20 removed),
//            beside the hand road that fetches the new chunks (`xargs -P8
//            curl -K`, a file of one chunk straight over the old one),
//            builds each changed file from them and the old file in place
//            (`dd conv=notrunc`, `cat`, `truncate`, `rm` by `xargs
//            -P<cores>`) and checks every file of 1.1 (`md5sum -c` by `xargs
//            -P8`); target at most 1.05x. The manifest requests of each job
//            are counted in nginx's access log; its most memory held and its
//            most disk used beside the game (staging and chunk folder) are
//            reported.
//   package install: a whole package-mode job of the launcher core (the
//            download of one 7z archive of the game with its MD5 check, the
//            unpacking, the switch into the game folder, the check of every
//            file), beside `curl -o`, `md5sum -c` of the archive, `7zz x`
//            and `md5sum -c` of every file by `xargs -P<cores>`; target at
//            most 1.0x.
//   package update: the same job from an installed 1.0 with the patch
//            archive of 1.1 (its changed and new files, its list, the files
//            it deletes), beside `curl -o`, `md5sum -c`, `7zz x`, `rm` and
//            `md5sum -c` of every file of 1.1; target at most 1.05x.
//   Every hand road that writes ends with one `sync` of the game's file
//   system, as every job of the launcher makes its writes durable.
//   Each engine job runs after the check the launcher makes before it
//   (untimed): the version query, and for an install or update the size
//   query; each task names the manifest the one before it used.
//   memory:  the engine's most memory held over an install, less that of an
//            install of a fifth of the files, per file more; beside package mode's per file
//            (measured: its pkg_manifest check of the same files, the same way;
//            --package-kib-per-file=K gives a fixed figure instead); target at most 1.0x.
//
//   chunk_engine_bench --targets [--quick | --large] [--rounds=3] [--files=20000]
//                      [--bytes=1073741824] [--package-kib-per-file=K] [--hold]
//                      [--only=chunk | --only=update | --only=package]
//
// --quick: 200 MiB in 4000 files; --large: 3 GiB in 60000 files. --only=chunk
// runs the roads of chunk mode alone (install, verify, update and the memory
// a file: package mode's check stays, for its per-file memory), no package
// archive made; --only=update the chunk update alone; --only=package the
// package install and update alone, each beside its hand road. nginx is
// $NR_BENCH_NGINX, else /usr/sbin/nginx (Debian's package `nginx`). Files go
// to $NR_BENCH_DIR, else a temporary folder, and are removed at the end.
// $NR_BENCH_ENGINE_WRAP, if set, is put before each engine process's command
// line ("<wrap> <program> --targets-child <action> ..."): a profiler.
#include "lattix/Engine.h"
#include "nrtest/HttpTestServer.h"
#include "nrplatform/PlainHttpHosts.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nrbench/Rounds.h"

namespace fs = std::filesystem;

namespace chunktargets {

struct TargetChunk {
  std::string id;
  long long offset = 0, size = 0;
};

struct TargetFile {
  std::string path, md5;
  long long size = 0;
  std::vector<TargetChunk> chunks;
};

struct Tree {
  std::vector<TargetFile> files;
  long long bytes = 0;
};

int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string load() {
  double l[3] = {0, 0, 0};
  ::getloadavg(l, 3);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return text;
}

// Random bytes from a pool, each 1 MiB piece of a file made unique by a tag
// at its start (its file's name, its place and a mark of the version).
class Bytes {
 public:
  explicit Bytes(uint64_t seed) : rng_(seed), pool_(size_t(32) << 20) {
    for (size_t i = 0; i < pool_.size(); i += 8) {
      const uint64_t v = rng_();
      std::memcpy(pool_.data() + i, &v, 8);
    }
  }
  std::mt19937_64& rng() { return rng_; }
  // `size` bytes into buf at `at`, the pieces from `at` on tagged with `mark`.
  void fill(std::vector<char>& buf, long long at, long long size, const std::string& mark) {
    for (long long done = 0; done < size;) {
      const size_t from = static_cast<size_t>(rng_() % (pool_.size() / 2));
      const long long n = std::min<long long>(size - done, static_cast<long long>(pool_.size() / 2));
      std::memcpy(buf.data() + at + done, pool_.data() + from, static_cast<size_t>(n));
      done += n;
    }
    for (long long p = at; p < at + size; p += 1 << 20) {
      const std::string tag = mark + ":" + std::to_string(p) + ";";
      std::memcpy(buf.data() + p, tag.data(), static_cast<size_t>(std::min<long long>(tag.size(), at + size - p)));
    }
  }

 private:
  std::mt19937_64 rng_;
  std::vector<char> pool_;
};

void writeFile(const std::string& path, const std::vector<char>& buf, long long size) {
  std::ofstream out(path, std::ios::binary);
  out.write(buf.data(), static_cast<std::streamsize>(size));
}

// Files of unique bytes: most small, one in fifty of 1 to 8 MiB (several
// chunks), the sizes scaled to `bytes` in all.
void makeContent(const std::string& dir, long long files, long long bytes) {
  std::mt19937_64 rng(17);
  std::vector<long long> sizes(static_cast<size_t>(files));
  long long sum = 0;
  for (auto& s : sizes) {
    s = rng() % 50 == 0 ? (1 << 20) + static_cast<long long>(rng() % (7 << 20)) : 1 + static_cast<long long>(rng() % (64 << 10));
    sum += s;
  }
  const double scale = double(bytes) / double(std::max(1LL, sum));
  Bytes gen(rng());
  std::vector<char> buf;
  for (long long f = 0; f < files; ++f) {
    const long long size = std::max(1LL, static_cast<long long>(double(sizes[size_t(f)]) * scale));
    const std::string sub = dir + "/d" + std::to_string(f / 200);
    if (f % 200 == 0) fs::create_directories(sub);
    buf.resize(static_cast<size_t>(size));
    gen.fill(buf, 0, size, std::to_string(f));
    writeFile(sub + "/f" + std::to_string(f) + ".bin", buf, size);
  }
}

// The next version of a content folder in `next` (unchanged files linked):
// a tenth of the files changed (a small file anew, a file of several
// chunks in one 1 MiB piece), 21 added (one folder of them new), 20 removed.
void makeNextVersion(const std::string& src, const std::string& next, long long files) {
  Bytes gen(29);
  std::vector<long long> order(static_cast<size_t>(files));
  for (long long i = 0; i < files; ++i) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), gen.rng());
  const size_t changed = static_cast<size_t>(files / 10), removed = 20;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path to = fs::path(next) / fs::relative(e.path(), src);
    if (e.is_directory()) fs::create_directories(to);
    else fs::create_hard_link(e.path(), to);
  }
  auto rel = [](long long f) { return "d" + std::to_string(f / 200) + "/f" + std::to_string(f) + ".bin"; };
  std::vector<char> buf;
  for (size_t k = 0; k < changed + removed && k < order.size(); ++k) {
    const long long f = order[k];
    const std::string to = next + "/" + rel(f);
    const long long size = static_cast<long long>(fs::file_size(to));
    if (k >= changed) {
      fs::remove(to);
      continue;
    }
    buf.resize(static_cast<size_t>(size));
    std::ifstream(to, std::ios::binary).read(buf.data(), static_cast<std::streamsize>(size));
    fs::remove(to);  // a link to the old version's file
    if (size <= (1 << 20)) {
      gen.fill(buf, 0, size, "u" + std::to_string(f));
    } else {
      const long long piece = static_cast<long long>(gen.rng()() % static_cast<uint64_t>((size + (1 << 20) - 1) >> 20));
      const long long at = piece << 20;
      gen.fill(buf, at, std::min<long long>(1 << 20, size - at), "u" + std::to_string(f));
    }
    writeFile(to, buf, size);
  }
  fs::create_directories(next + "/added");
  for (int a = 0; a < 21; ++a) {
    const long long size = a == 0 ? (3 << 20) + 12345 : 1 + static_cast<long long>(gen.rng()() % (32 << 10));
    const std::string to = a % 2 ? next + "/d" + std::to_string(a) + "/n" + std::to_string(a) + ".bin"
                                 : next + "/added/n" + std::to_string(a) + ".bin";
    buf.resize(static_cast<size_t>(size));
    gen.fill(buf, 0, size, "n" + std::to_string(a));
    writeFile(to, buf, size);
  }
}

std::string manifestFile(const std::string& cdn, const std::string& package) {
  return cdn + "/" + lattix::manifestPath(package, "main", "");
}

Tree readTree(const std::string& manifest) {
  std::ifstream in(manifest);
  const auto doc = nlohmann::json::parse(in);
  Tree t;
  for (const auto& d : doc["depots"])
    for (const auto& f : d["files"]) {
      TargetFile tf;
      tf.path = f["path"];
      tf.md5 = f["md5"];
      tf.size = f["size"].get<long long>();
      t.bytes += tf.size;
      for (const auto& c : f["chunks"]) tf.chunks.push_back({c["id"], c["offset"].get<long long>(), c["size"].get<long long>()});
      t.files.push_back(std::move(tf));
    }
  return t;
}

Tree pack(const std::string& src, const std::string& cdn, const std::string& package, const std::string& version = "1.0") {
  lattix::BuildOptions o;
  o.source = src;
  o.out = cdn;
  o.package_id = package;
  o.branch = "main";
  o.version = version;
  o.build_id = version;
  std::string err;
  if (!lattix::buildContentTree(o, &err)) {
    std::fprintf(stderr, "pack: %s\n", err.c_str());
    std::exit(1);
  }
  return readTree(manifestFile(cdn, package));
}

// Puts a kept manifest in place on the server (a new file renamed over).
void serveManifest(const std::string& kept, const std::string& served) {
  fs::copy_file(kept, served + ".new", fs::copy_options::overwrite_existing);
  fs::rename(served + ".new", served);
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t g_nginx = 0;
std::string g_accessLog;

// Every way out of the bench stops the server it started.
void stopNginx() {
  if (g_nginx > 0) {
    ::kill(g_nginx, SIGQUIT);
    ::waitpid(g_nginx, nullptr, 0);
    g_nginx = 0;
  }
}

pid_t startNginx(const std::string& nginx, const std::string& dir, int port) {
  const std::string p = dir + "/nginx";
  fs::create_directories(p + "/tmp");
  g_accessLog = p + "/access.log";
  std::ofstream conf(p + "/nginx.conf");
  conf << "daemon off;\nworker_processes " << cores() << ";\npid " << p << "/nginx.pid;\nerror_log " << p
       << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n"
       << "  log_format counted '$request_uri $http_x_lattix_action';\n  access_log " << g_accessLog << " counted;\n"
       << "  sendfile on;\n  keepalive_requests 1000000;\n  default_type application/octet-stream;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) conf << "  " << t << "_temp_path " << p << "/tmp;\n";
  conf << "  server {\n    listen 127.0.0.1:" << port << ";\n    location /cdn/ { alias " << dir << "/cdn/; }\n  }\n}\n";
  conf.close();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(nginx.c_str(), nginx.c_str(), "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e",
            (p + "/error.log").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  g_nginx = pid;
  std::atexit(stopNginx);
  for (int i = 0; i < 500 && !canConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!canConnect(port)) {
    std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", p.c_str());
    std::exit(1);
  }
  return pid;
}

// Where the access log ends now, and the manifest requests logged since `from`.
long long accessLogEnd() {
  std::error_code ec;
  const auto n = fs::file_size(g_accessLog, ec);
  return ec ? 0 : static_cast<long long>(n);
}

int manifestRequestsSince(long long from) {
  std::ifstream in(g_accessLog);
  in.seekg(from);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("/manifest/") != std::string::npos) ++n;
  return n;
}

int shell(const std::string& script) {
  ::sync();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The engine in a process of its own: "<seconds> <most KiB held>", for an
// update also "<seconds of its queries> <most bytes beside the game>".
struct EngineRun {
  double seconds = 0;
  long maxKiB = 0;
  double querySeconds = 0;
  long long diskPeak = 0;
  int manifests = 0;
};

EngineRun engine(const std::string& action, const std::string& server, const std::string& package, const std::string& dir) {
  ::sync();  // the writes of the road before are not this road's
  const char* wrap = std::getenv("NR_BENCH_ENGINE_WRAP");  // a profiler, say, that runs the rest
  const std::string cmd = std::string(wrap ? wrap : "") + " /proc/" + std::to_string(::getpid()) + "/exe --targets-child " +
                          action + " " + server + " " + package + " " + dir;
  const long long logAt = accessLogEnd();
  FILE* p = ::popen(cmd.c_str(), "r");
  EngineRun r;
  char line[256] = {0};
  if (!p || !std::fgets(line, sizeof line, p) ||
      std::sscanf(line, "%lf %ld %lf %lld", &r.seconds, &r.maxKiB, &r.querySeconds, &r.diskPeak) < 2) {
    std::fprintf(stderr, "engine %s failed: %s\n", action.c_str(), line);
    std::exit(1);
  }
  ::pclose(p);
  r.manifests = manifestRequestsSince(logAt);
  return r;
}

lattix::Request targetRequest(int action, const std::string& package, const std::string& dir) {
  lattix::Request r;
  r.action = action;
  r.package_id = package;
  r.branch = "main";
  r.install_dir = dir;
  r.staging_dir = dir + "/staging";
  r.chunk_dir = dir + "/chunk";
  return r;
}

// Splits lines into `parts` files "<base>.<n>" round robin; returns their names.
std::vector<std::string> splitInto(const std::vector<std::string>& lines, const std::string& base, int parts) {
  std::vector<std::ofstream> outs;
  std::vector<std::string> names;
  for (int i = 0; i < parts; ++i) {
    names.push_back(base + "." + std::to_string(i));
    outs.emplace_back(names.back());
  }
  for (size_t i = 0; i < lines.size(); ++i) outs[i % size_t(parts)] << lines[i] << "\n";
  return names;
}

void writeList(const std::string& file, const std::vector<std::string>& names) {
  std::ofstream out(file);
  for (const auto& n : names) out << n << "\n";
}

std::string chunkUrl(const std::string& server, const std::string& id) {
  return server + "/chunks/" + id.substr(0, 2) + "/" + id;
}

// The hand road of an update in `dir`/lists, as a person would take it in
// the installed folder: "ucurl.all" (the chunks of the new version that the
// old files do not hold where the new ones need them: a file of one chunk
// straight over the old file, the others into parts/), "ubuild.all" (scripts
// that write those parts into the old files at their places, `dd
// conv=notrunc`, build the new files of several chunks with `cat`, cut a
// file grown shorter and remove the files the new version drops) and
// "usum8.all" (the new version's md5sum lists). Answers the bytes of the
// files to build.
long long handUpdateLists(const Tree& from, const Tree& to, const std::string& server, const std::string& dir) {
  std::map<std::string, const TargetFile*> old;
  for (const auto& f : from.files) old[f.path] = &f;
  std::set<std::string> folders, oldFolders, fetched;
  for (const auto& f : from.files) oldFolders.insert(fs::path(f.path).parent_path().string());
  std::vector<std::string> curlLines, buildLines, sumLines;
  long long changedBytes = 0;
  for (const auto& f : to.files) {
    sumLines.push_back(f.md5 + "  " + f.path);
    auto o = old.find(f.path);
    const TargetFile* was = o != old.end() ? o->second : nullptr;
    if (o != old.end()) old.erase(o);
    if (was && was->md5 == f.md5) continue;
    changedBytes += f.size;
    const std::string folder = fs::path(f.path).parent_path().string();
    if (!oldFolders.count(folder)) folders.insert(folder);
    if (f.chunks.size() == 1) {
      fetched.insert(f.chunks[0].id);
      curlLines.push_back("url = \"" + chunkUrl(server, f.chunks[0].id) + "\"\noutput = \"" + f.path + "\"");
      continue;
    }
    std::map<long long, std::string> oldAt;  // offset -> id of the old file's chunk there
    if (was)
      for (const auto& c : was->chunks) oldAt[c.offset] = c.id;
    std::string build, cat = "cat";
    for (const auto& c : f.chunks) {
      auto at = oldAt.find(c.offset);
      if (was && at != oldAt.end() && at->second == c.id) continue;  // in place already
      if (fetched.insert(c.id).second)
        curlLines.push_back("url = \"" + chunkUrl(server, c.id) + "\"\noutput = \"parts/" + c.id + "\"");
      cat += " parts/" + c.id;
      build += "dd if=parts/" + c.id + " of='" + f.path + "' bs=1M oflag=seek_bytes seek=" + std::to_string(c.offset) +
               " conv=notrunc status=none && ";
    }
    if (!was) {
      buildLines.push_back(cat + " > '" + f.path + "'");
      continue;
    }
    if (was->size > f.size) build += "truncate -s " + std::to_string(f.size) + " '" + f.path + "' && ";
    buildLines.push_back(build + "true");
  }
  for (const auto& [path, f] : old) buildLines.push_back("rm -f '" + path + "'");
  fs::create_directories(dir + "/lists");
  auto curlFiles = splitInto(curlLines, dir + "/lists/ucurl", 64);
  for (const auto& name : curlFiles) std::ofstream(name, std::ios::app) << "create-dirs\n";
  writeList(dir + "/lists/ucurl.all", curlFiles);
  // The new folders first, then the builds side by side.
  std::vector<std::string> scripts = splitInto(buildLines, dir + "/lists/ubuild", cores());
  {
    std::ofstream mk(dir + "/lists/umkdir.sh");
    for (const auto& d : folders) mk << "mkdir -p '" << d << "'\n";
  }
  writeList(dir + "/lists/ubuild.all", scripts);
  {
    std::ofstream out(dir + "/lists/unew");  // the new chunks on the server, to warm before each road
    for (const auto& id : fetched) out << "chunks/" << id.substr(0, 2) << "/" << id << "\n";
  }
  writeList(dir + "/lists/usum8.all", splitInto(sumLines, dir + "/lists/usum8", 64));
  writeList(dir + "/lists/usumc.all", splitInto(sumLines, dir + "/lists/usumc", std::max(8, cores() * 8)));
  return changedBytes;
}

// The manifest digest a task answers and the next one names (an older
// engine has neither, and is measured as it was).
template <class R>
auto answeredManifest(const R& r, int) -> decltype(std::string(r.manifest_sha256)) {
  return r.manifest_sha256;
}
template <class R>
std::string answeredManifest(const R&, long) {
  return std::string();
}
template <class Q>
auto nameManifest(Q& q, const std::string& digest, int) -> decltype(q.kept_manifest_sha256 = digest, void()) {
  q.kept_manifest_sha256 = digest;
}
template <class Q>
void nameManifest(Q&, const std::string&, long) {}

// The most bytes the files below the folders take while `sample` runs.
class DiskPeak {
 public:
  explicit DiskPeak(std::vector<std::string> folders) : folders_(std::move(folders)) {
    base_ = used();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), used());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The most taken beyond what was there at the start.
  long long stop() {
    stop_ = true;
    thread_.join();
    peak_ = std::max(peak_.load(), used());
    return std::max(0LL, peak_.load() - base_);
  }

 private:
  long long used() const {
    long long sum = 0;
    for (const auto& f : folders_) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(f, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) sum += static_cast<long long>(st.st_blocks) * 512;
      }
    }
    return sum;
  }
  std::vector<std::string> folders_;
  long long base_ = 0;
  std::atomic<long long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace chunktargets

// The package-mode child: checks <dir> against its list <name> (the
// pkg_manifest lines of the package path) and prints time and memory.
int chunkTargetsPackageCheck(const std::string& dir, const std::string& name);
// The package-mode job child: "pkginstall" or "pkgupdate" of <dir> from the
// game model in the file <model>; prints time and memory.
int chunkTargetsPackageJob(const std::string& kind, const std::string& model, const std::string& dir);

// The child: runs one road of the engine and prints its time and memory.
int chunkTargetsChild(int argc, char** argv) {
  using namespace chunktargets;
  if (argc < 6) return 64;
  const std::string action = argv[2], server = argv[3], package = argv[4], dir = argv[5];
  if (action == "pkgcheck") return chunkTargetsPackageCheck(dir, package);
  if (action == "pkginstall" || action == "pkgupdate") return chunkTargetsPackageJob(action, package, dir);
  lattix::Config c;
  c.server = server;
  // Each task names the manifest the one before it used, as the chunk
  // manager's do within a job.
  std::string kept;
  auto runOne = [&](int a) {
    lattix::CancelToken cancel;
    lattix::Request req = targetRequest(a, package, dir);
    nameManifest(req, kept, 0);
    const auto r = lattix::run(c, req, cancel, nullptr);
    if (r.status != "Success") {
      std::printf("failed %d %s\n", a, r.error_msg.c_str());
      std::exit(1);
    }
    kept = answeredManifest(r, 0);
    return r;
  };
  // The check the launcher makes before it starts a job (untimed): the
  // version query, and before an install or an update the size query.
  const double q0 = now();
  runOne(lattix::FetchVersion);
  if (action == "install" || action == "update") runOne(lattix::FetchSize);
  const double queries = now() - q0;
  std::vector<int> actions;
  if (action == "install" || action == "update") actions = {lattix::Download, lattix::Repair};
  else if (action == "download") actions = {lattix::Download};
  else actions = {lattix::Repair};  // "verify", "repair"
  std::unique_ptr<DiskPeak> disk;
  if (action == "update") disk.reset(new DiskPeak({dir + "/staging", dir + "/chunk"}));
  const double t0 = now();
  for (int a : actions) runOne(a);
  const double secs = now() - t0;
  const long long diskPeak = disk ? disk->stop() : 0;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("%.4f %ld %.4f %lld\n", secs, u.ru_maxrss, queries, diskPeak);
  return 0;
}

int chunkTargetsMain(int argc, char** argv) {
  using namespace chunktargets;
  bool quick = false, large = false, hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--large") == 0) large = true;
    if (std::strcmp(argv[i], "--hold") == 0) hold = true;
  }
  std::string only;  // "": every road
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
  if (!only.empty() && only != "chunk" && only != "update" && only != "package") {
    std::fprintf(stderr, "--only takes chunk, update or package\n");
    return 64;
  }
  const bool pkgRoads = only.empty() || only == "package";
  const bool installRoads = only.empty() || only == "chunk", updateRoad = only != "package";
  const int rounds = static_cast<int>(std::max(1LL, nrbench::intOption(argc, argv, "rounds", 3)));
  const long long files = nrbench::intOption(argc, argv, "files", quick ? 4000 : large ? 60000 : 20000);
  const long long bytes = nrbench::intOption(argc, argv, "bytes", quick ? (200LL << 20) : large ? (3LL << 30) : (1LL << 30));
  double packageKiB = 0;  // measured unless given
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--package-kib-per-file=", 23) == 0) packageKiB = std::atof(argv[i] + 23);
  const char* nginxEnv = std::getenv("NR_BENCH_NGINX");
  const std::string nginx = nginxEnv && *nginxEnv ? nginxEnv : "/usr/sbin/nginx";
  if (::access(nginx.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no nginx at %s (install Debian's nginx or set NR_BENCH_NGINX)\n", nginx.c_str());
    return 1;
  }
  const char* base = std::getenv("NR_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/chunktargets-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a folder %s: %s\n", tmpl.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string dir = tmpl;
  // nginx's workers may run as another user: they read the content tree.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  ::setenv("NR_PLATFORM_ROOT", (dir + "/platform").c_str(), 1);

  std::printf("content: %lld files, %lld MiB; %d cores; load %s\n", files, bytes >> 20, cores(), load().c_str());
  std::fflush(stdout);
  makeContent(dir + "/src", files, bytes);
  makeNextVersion(dir + "/src", dir + "/src2", files);
  // The same files, a fifth of them: the memory the engine holds whatever
  // the number of files drops out of the difference.
  const long long fifth = std::max(1LL, files / 5);
  for (long long f = 0; f < fifth; ++f) {
    const std::string rel = "/d" + std::to_string(f / 200) + "/f" + std::to_string(f) + ".bin";
    fs::create_directories(fs::path(dir + "/src5" + rel).parent_path());
    fs::create_hard_link(dir + "/src" + rel, dir + "/src5" + rel);
  }
  const Tree tree = pack(dir + "/src", dir + "/cdn", "tgt");
  const Tree small = pack(dir + "/src5", dir + "/cdn", "tgt5");
  // The update's package: 1.0 (the chunks of "tgt"), then 1.1 beside it;
  // both manifests kept, the one served put in place.
  const std::string served = manifestFile(dir + "/cdn", "upd");
  const Tree v1 = pack(dir + "/src", dir + "/cdn", "upd", "1.0");
  fs::copy_file(served, dir + "/upd-1.0.json");
  const Tree v2 = pack(dir + "/src2", dir + "/cdn", "upd", "1.1");
  fs::copy_file(served, dir + "/upd-1.1.json");
  // Package mode's content: the game of 1.0 in one archive with its list,
  // and the patch archive of 1.1 (its changed and new files, its list, the
  // files it deletes), stored without compression as the chunks are.
  auto pkgLines = [](const Tree& t) {
    std::string out;
    for (const auto& f : t.files)
      out += "{\"remoteName\":\"" + f.path + "\",\"md5\":\"" + f.md5 + "\",\"fileSize\":" + std::to_string(f.size) + "}\n";
    return out;
  };
  fs::create_directories(dir + "/cdn/pkg");
  std::ofstream(dir + "/src/pkg_manifest") << pkgLines(v1);
  std::set<std::string> pkgDropped;
  {
    std::map<std::string, std::string> was;
    for (const auto& f : v1.files) was[f.path] = f.md5;
    std::string deletes;
    std::set<std::string> now;
    for (const auto& f : v2.files) {
      now.insert(f.path);
      auto it = was.find(f.path);
      if (it != was.end() && it->second == f.md5) continue;
      fs::create_directories(fs::path(dir + "/patch/" + f.path).parent_path());
      fs::create_hard_link(dir + "/src2/" + f.path, dir + "/patch/" + f.path);
    }
    for (const auto& f : v1.files)
      if (!now.count(f.path)) {
        pkgDropped.insert(f.path);
        deletes += f.path + "\n";
      }
    std::ofstream(dir + "/patch/pkg_manifest") << pkgLines(v2);
    std::ofstream(dir + "/patch/deletefiles.txt") << deletes;
  }
  if (pkgRoads &&
      (shell("cd " + dir + "/src && 7zz a -t7z -mx0 -bd " + dir + "/cdn/pkg/game_1.0.7z . > /dev/null") != 0 ||
       shell("cd " + dir + "/patch && 7zz a -t7z -mx0 -bd " + dir + "/cdn/pkg/game_1.0_1.1.7z . > /dev/null") != 0)) {
    std::fprintf(stderr, "7zz a failed\n");
    return 1;
  }
  fs::remove_all(dir + "/src");
  fs::remove_all(dir + "/src2");
  fs::remove_all(dir + "/src5");
  fs::remove_all(dir + "/patch");

  const int port = nr::test::unusedLoopbackPort();
  const pid_t nginxPid = startNginx(nginx, dir, port);
  const std::string hosts = nr::platform::plainHttpHostsFile();
  fs::create_directories(fs::path(hosts).parent_path());
  std::ofstream(hosts) << "127.0.0.1:" << port << "\n";
  const std::string server = "http://127.0.0.1:" + std::to_string(port) + "/cdn";

  // The game models of package mode: 1.0 alone, and 1.1 with the patch from 1.0.
  auto pkgEntry = [&](const std::string& name, long long unpacked) {
    const std::string file = dir + "/cdn/pkg/" + name;
    FILE* p = ::popen(("md5sum " + file).c_str(), "r");
    char sum[64] = {0};
    if (!p || std::fscanf(p, "%32s", sum) != 1) std::exit(1);
    ::pclose(p);
    return nlohmann::json{{"url", server + "/pkg/" + name}, {"md5", sum}, {"size", fs::file_size(file)},
                          {"decompressed_size", unpacked}};
  };
  long long patchBytes = 0;
  {
    std::map<std::string, std::string> was;
    for (const auto& f : v1.files) was[f.path] = f.md5;
    for (const auto& f : v2.files)
      if (was.count(f.path) == 0 || was[f.path] != f.md5) patchBytes += f.size;
  }
  nlohmann::json pkg10, patch;
  std::string handPkgInstall, handPkgUpdate;
  if (pkgRoads) {
    pkg10 = pkgEntry("game_1.0.7z", v1.bytes);
    patch = pkgEntry("game_1.0_1.1.7z", patchBytes);
    std::ofstream(dir + "/pmodel-1.0.json")
        << nlohmann::json{{"main", {{"major", {{"version", "1.0"}, {"res_list_url", server + "/pkg/res"}, {"game_pkgs", {pkg10}}}}}}}.dump();
    std::ofstream(dir + "/pmodel-1.1.json")
        << nlohmann::json{{"main",
                           {{"major", {{"version", "1.1"}, {"res_list_url", server + "/pkg/res"}, {"game_pkgs", {pkg10}}}},
                            {"patches", {{{"version", "1.0"}, {"game_pkgs", {patch}}}}}}}}
               .dump();
    fs::create_directories(dir + "/lists");
    {
      std::ofstream out(dir + "/lists/pdeleted");
      for (const auto& p : pkgDropped) out << p << "\n";
  }
  handPkgInstall = "cd " + dir + "/phand && curl -s -f -o game.7z " + pkg10["url"].get<std::string>() +
                                     " && echo '" + pkg10["md5"].get<std::string>() +
                                     "  game.7z' | md5sum -c --quiet && 7zz x -y -bd game.7z > /dev/null && rm game.7z && "
                                     "xargs -P" + std::to_string(cores()) + " -n1 md5sum -c --quiet < " + dir +
                                     "/lists/sumc.all && sync -f .";
  handPkgUpdate = "cd " + dir + "/puhand && curl -s -f -o patch.7z " + patch["url"].get<std::string>() +
                                    " && echo '" + patch["md5"].get<std::string>() +
                                    "  patch.7z' | md5sum -c --quiet && 7zz x -y -bd patch.7z > /dev/null && rm patch.7z "
                                    "deletefiles.txt && xargs rm -f < " + dir + "/lists/pdeleted && xargs -P" +
                                    std::to_string(cores()) + " -n1 md5sum -c --quiet < " + dir + "/lists/usumc.all && sync -f .";
  }

  // The hand road's lists: curl configurations (chunks of one-chunk files
  // straight to their place, the others to parts/), the cat steps and the
  // md5sum lists.
  std::vector<std::string> curlLines, catLines, sumLines;
  for (const auto& f : tree.files) {
    sumLines.push_back(f.md5 + "  " + f.path);
    if (f.chunks.size() == 1) {
      curlLines.push_back("url = \"" + chunkUrl(server, f.chunks[0].id) + "\"\noutput = \"tree/" + f.path + "\"");
      continue;
    }
    std::string cat = "cat";
    for (const auto& c : f.chunks) {
      curlLines.push_back("url = \"" + chunkUrl(server, c.id) + "\"\noutput = \"parts/" + c.id + "\"");
      cat += " parts/" + c.id;
    }
    catLines.push_back(cat + " > 'tree/" + f.path + "'");
  }
  fs::create_directories(dir + "/lists");
  auto curlFiles = splitInto(curlLines, dir + "/lists/curl", 64);
  for (const auto& name : curlFiles) std::ofstream(name, std::ios::app) << "create-dirs\n";
  writeList(dir + "/lists/curl.all", curlFiles);
  {
    std::ofstream out(dir + "/lists/cat.sh");
    for (const auto& l : catLines) out << l << "\n";
  }
  writeList(dir + "/lists/sum8.all", splitInto(sumLines, dir + "/lists/sum8", 64));
  writeList(dir + "/lists/sumc.all", splitInto(sumLines, dir + "/lists/sumc", std::max(8, cores() * 8)));
  const std::string handInstall = "cd " + dir + "/hand && xargs -P8 -n1 curl -s -f -K < " + dir +
                                  "/lists/curl.all && sh " + dir + "/lists/cat.sh && (cd tree && xargs -P8 -n1 md5sum -c --quiet < " +
                                  dir + "/lists/sum8.all) && sync -f .";
  const std::string handVerify = "cd " + dir + "/game && xargs -P" + std::to_string(cores()) + " -n1 md5sum -c --quiet < " + dir +
                                 "/lists/sumc.all";
  const long long changedBytes = handUpdateLists(v1, v2, server, dir);
  const std::string handUpdate = "cd " + dir + "/uhand && xargs -P8 -n1 curl -s -f -K < " + dir + "/lists/ucurl.all && sh " +
                                 dir + "/lists/umkdir.sh && xargs -P" + std::to_string(cores()) + " -n1 sh < " + dir +
                                 "/lists/ubuild.all && xargs -P8 -n1 md5sum -c --quiet < " + dir + "/lists/usum8.all && sync -f .";
  // Both results checked whole, untimed, against the new version's list.
  auto checkUpdated = [&](const std::string& tree) {
    return shell("cd " + tree + " && xargs -P" + std::to_string(cores()) + " -n1 md5sum -c --quiet < " + dir +
                 "/lists/usumc.all") == 0;
  };
  // The installed 1.0 every update round starts from (its files linked in).
  if (updateRoad) {
    serveManifest(dir + "/upd-1.0.json", served);
    engine("install", server, "upd", dir + "/upd-1.0");
    serveManifest(dir + "/upd-1.1.json", served);
  }
  std::set<std::string> dropped;
  std::vector<std::string> writtenInPlace;  // files of 1.0 that 1.1 changes
  {
    std::map<std::string, std::string> next;
    for (const auto& f : v2.files) next[f.path] = f.md5;
    for (const auto& f : v1.files) {
      auto it = next.find(f.path);
      if (it == next.end()) dropped.insert(f.path);
      else if (it->second != f.md5) writtenInPlace.push_back(f.path);
    }
    std::sort(writtenInPlace.begin(), writtenInPlace.end());
    std::ofstream out(dir + "/lists/u10sum");
    for (const auto& f : v1.files)
      if (std::binary_search(writtenInPlace.begin(), writtenInPlace.end(), f.path)) out << f.md5 << "  " << f.path << "\n";
  }

  // The package-mode 1.0 every package update round starts from.
  if (pkgRoads) engine("pkginstall", server, dir + "/pmodel-1.0.json", dir + "/pupd-1.0");
  std::vector<double> pkgInstallRatios, pkgUpdateRatios, pkgInstallKiB, pkgUpdateKiB;
  EngineRun fifthRun, pkgFifth;
  if (installRoads) fifthRun = engine("install", server, "tgt5", dir + "/game5");
  // Package mode's per-file memory, measured the same way: its file check
  // of a pkg_manifest naming every installed file, less that of a list of
  // the fifth, per extra file (the package path's per-file data is held by
  // this check; the download and 7z unpack hold none per file).
  auto pkgList = [&](const Tree& t, const std::string& game) {
    std::ofstream out(game + "/pkg_manifest");
    for (const auto& f : t.files) out << "{\"remoteName\":\"" << f.path << "\",\"md5\":\"" << f.md5 << "\"}\n";
  };
  if (installRoads) {
    pkgList(small, dir + "/game5");
    pkgFifth = engine("pkgcheck", server, "pkg_manifest", dir + "/game5");
    fs::remove_all(dir + "/game5");
  }
  std::vector<double> pkgKiBs;
  const double extraFiles = double(tree.files.size() - small.files.size());
  std::vector<double> installRatios, verifyRatios, pkgVerifyRatios, updateRatios, memRatios, updateKiB, updateDisk, manifests;
  std::printf("update: %lld MiB of files to build (%zu files of 1.0, %zu of 1.1, %zu dropped)\n", changedBytes >> 20,
              v1.files.size(), v2.files.size(), dropped.size());
  // What a road reads is read once before it, untimed, so that each finds
  // it in the page cache whatever the road before it pushed out; trees no
  // later road reads go at once.
  auto warm = [&](const std::string& folder, const std::string& list = std::string()) {
    shell("cd " + folder + " && " + (list.empty() ? "find . -type f -print0 | xargs -0 cat" : "xargs cat < " + list) +
          " > /dev/null");
  };
  for (int r = 0; r < rounds; ++r) {
    EngineRun e, v, pk;
    double hand = 0, sum = 0, t0 = 0;
    if (installRoads) {
      fs::remove_all(dir + "/game");
      warm(dir + "/cdn");
      e = engine("install", server, "tgt", dir + "/game");
      fs::create_directories(dir + "/hand/parts");
      warm(dir + "/cdn");
      t0 = now();
      if (shell(handInstall) != 0) {
        std::fprintf(stderr, "hand install failed\n");
        return 1;
    }
    hand = now() - t0;
    fs::remove_all(dir + "/hand");
    warm(dir + "/game");
    v = engine("verify", server, "tgt", dir + "/game");
    pkgList(tree, dir + "/game");
    warm(dir + "/game");
    pk = engine("pkgcheck", server, "pkg_manifest", dir + "/game");
    fs::remove(dir + "/game/pkg_manifest");
    warm(dir + "/game");
    t0 = now();
    if (shell(handVerify) != 0) {
      std::fprintf(stderr, "md5sum -c failed\n");
      return 1;
    }
    sum = now() - t0;
    if (!hold || r + 1 < rounds) fs::remove_all(dir + "/game");
    }

    EngineRun u;
    double handUpd = 0;
    size_t left = 0;
    if (updateRoad) {
      // The update: each road from a copy of the installed 1.0, warm, its
      // files linked: the engine builds beside and renames over, never
      // writing an installed file; the hand road gets copies of the files it
      // writes in.
      fs::remove_all(dir + "/upd");
      fs::remove_all(dir + "/uhand");
      shell("cp -al " + dir + "/upd-1.0 " + dir + "/upd && cp -al " + dir + "/upd-1.0 " + dir + "/uhand && mkdir " + dir +
            "/uhand/parts");
      for (const auto& p : writtenInPlace) {
        fs::remove(dir + "/uhand/" + p);
        fs::copy_file(dir + "/upd-1.0/" + p, dir + "/uhand/" + p);
      }
      warm(dir + "/upd-1.0");
      warm(dir + "/cdn", dir + "/lists/unew");
      u = engine("update", server, "upd", dir + "/upd");
      warm(dir + "/uhand");
      warm(dir + "/cdn", dir + "/lists/unew");
      t0 = now();
      if (shell(handUpdate) != 0) {
        std::fprintf(stderr, "hand update failed\n");
        return 1;
      }
      handUpd = now() - t0;
      if (!checkUpdated(dir + "/upd") || !checkUpdated(dir + "/uhand")) {
        std::fprintf(stderr, "an update is not the new version\n");
        return 1;
      }
      if (shell("cd " + dir + "/upd-1.0 && md5sum -c --quiet " + dir + "/lists/u10sum") != 0) {
        std::fprintf(stderr, "the installed 1.0 the updates start from was written\n");
        return 1;
      }
      for (const auto& p : dropped) left += fs::exists(dir + "/upd/" + p);
      fs::remove_all(dir + "/upd");
      fs::remove_all(dir + "/uhand");
    }

    // Package mode: the install, then the update from a copy of the
    // installed 1.0 (linked in; the hand road gets copies of the files
    // the patch writes over).
    if (pkgRoads) {
      fs::remove_all(dir + "/pgame");
      fs::remove_all(dir + "/pgame.kv");
      warm(dir + "/cdn/pkg");
      const EngineRun pi = engine("pkginstall", server, dir + "/pmodel-1.0.json", dir + "/pgame");
      fs::remove_all(dir + "/pgame");
      fs::remove_all(dir + "/pgame.kv");
      fs::create_directories(dir + "/phand");
      warm(dir + "/cdn/pkg");
      t0 = now();
      if (shell(handPkgInstall) != 0) {
        std::fprintf(stderr, "hand package install failed\n");
        return 1;
    }
    const double handPi = now() - t0;
    fs::remove_all(dir + "/phand");
    fs::remove_all(dir + "/pupd");
    fs::remove_all(dir + "/pupd.kv");
    fs::remove_all(dir + "/puhand");
    shell("cp -al " + dir + "/pupd-1.0 " + dir + "/pupd && cp -al " + dir + "/pupd-1.0 " + dir + "/puhand");
    for (const auto& p : writtenInPlace) {
      fs::remove(dir + "/puhand/" + p);
      fs::copy_file(dir + "/pupd-1.0/" + p, dir + "/puhand/" + p);
    }
    fs::remove(dir + "/puhand/pkg_manifest");
    fs::copy_file(dir + "/pupd-1.0/pkg_manifest", dir + "/puhand/pkg_manifest");
    warm(dir + "/pupd-1.0");
    warm(dir + "/cdn/pkg");
    const EngineRun pu = engine("pkgupdate", server, dir + "/pmodel-1.1.json", dir + "/pupd");
    warm(dir + "/puhand");
    warm(dir + "/cdn/pkg");
    t0 = now();
    if (shell(handPkgUpdate) != 0) {
      std::fprintf(stderr, "hand package update failed\n");
      return 1;
    }
    const double handPu = now() - t0;
    if (!checkUpdated(dir + "/pupd") || !checkUpdated(dir + "/puhand")) {
      std::fprintf(stderr, "a package update is not the new version\n");
      return 1;
    }
    if (shell("cd " + dir + "/pupd-1.0 && xargs -P" + std::to_string(cores()) + " -n1 md5sum -c --quiet < " + dir +
              "/lists/sumc.all") != 0) {
      std::fprintf(stderr, "the installed package 1.0 the updates start from was written\n");
      return 1;
    }
    fs::remove_all(dir + "/pupd");
    fs::remove_all(dir + "/pupd.kv");
    fs::remove_all(dir + "/puhand");
    pkgInstallRatios.push_back(pi.seconds / handPi);
    pkgUpdateRatios.push_back(pu.seconds / handPu);
    pkgInstallKiB.push_back(double(pi.maxKiB));
    pkgUpdateKiB.push_back(double(pu.maxKiB));
    std::printf("round %d package mode: install %.2f s, hand %.2f s (%.2fx, %ld KiB most); update %.2f s, hand %.2f s "
                "(%.2fx, %ld KiB most)\n",
                r + 1, pi.seconds, handPi, pkgInstallRatios.back(), pi.maxKiB, pu.seconds, handPu, pkgUpdateRatios.back(),
                pu.maxKiB);
    }
    std::fflush(stdout);
    if (!updateRoad) continue;

    updateRatios.push_back(u.seconds / handUpd);
    updateKiB.push_back(double(u.maxKiB));
    updateDisk.push_back(double(u.diskPeak) / double(std::max(1LL, changedBytes)));
    manifests.push_back(u.manifests);
    if (!installRoads) {
      std::printf("round %d (load %s): update engine %.2f s (its check %.2f s; %d manifest requests; %ld KiB most; %.1f MiB "
                  "most beside the game; %zu dropped files left), hand %.2f s (%.2fx)\n",
                  r + 1, load().c_str(), u.seconds, u.querySeconds, u.manifests, u.maxKiB, double(u.diskPeak) / 1048576.0,
                  left, handUpd, updateRatios.back());
      std::fflush(stdout);
      continue;
    }
    const double kib = double(std::max(0L, e.maxKiB - fifthRun.maxKiB)) / std::max(1.0, extraFiles);
    installRatios.push_back(e.seconds / hand);
    verifyRatios.push_back(v.seconds / sum);
    pkgVerifyRatios.push_back(pk.seconds / sum);
    const double pkgKiB =
        packageKiB > 0 ? packageKiB : double(std::max(1L, pk.maxKiB - pkgFifth.maxKiB)) / std::max(1.0, extraFiles);
    pkgKiBs.push_back(pkgKiB);
    memRatios.push_back(kib / pkgKiB);
    std::printf("round %d (load %s): install engine %.2f s, hand %.2f s (%.2fx); verify chunk %.2f s, package %.2f s, "
                "md5sum -c %.2f s (%.2fx, %.2fx); update engine %.2f s (its check %.2f s; %d manifest requests; %ld KiB "
                "most; %.1f MiB most beside the game; %zu dropped files left), hand %.2f s (%.2fx); "
                "memory %.2f KiB per file (%ld KiB most, %ld KiB with a fifth of the files), package mode %.2f KiB per file "
                "(%ld / %ld KiB): %.2fx\n",
                r + 1, load().c_str(), e.seconds, hand, installRatios.back(), v.seconds, pk.seconds, sum, verifyRatios.back(),
                pkgVerifyRatios.back(), u.seconds, u.querySeconds, u.manifests, u.maxKiB, double(u.diskPeak) / 1048576.0,
                left, handUpd, updateRatios.back(), kib, e.maxKiB, fifthRun.maxKiB, pkgKiB, pk.maxKiB, pkgFifth.maxKiB,
                memRatios.back());
    std::fflush(stdout);
  }
  if (installRoads) std::printf("install / hand road (target <= 1.0): %s\n", nrbench::minMedianMax(installRatios).c_str());
  if (pkgRoads) {
    std::printf("package install / hand road (target <= 1.0): %s\n", nrbench::minMedianMax(pkgInstallRatios).c_str());
    std::printf("package update / hand road (target <= 1.05): %s\n", nrbench::minMedianMax(pkgUpdateRatios).c_str());
    std::printf("package install, most memory held, KiB: %s\n", nrbench::minMedianMax(pkgInstallKiB).c_str());
    std::printf("package update, most memory held, KiB: %s\n", nrbench::minMedianMax(pkgUpdateKiB).c_str());
  }
  if (installRoads) {
    std::printf("verify, chunk mode / md5sum -c by xargs -P%d (target <= 1.05): %s\n", cores(),
                nrbench::minMedianMax(verifyRatios).c_str());
    std::printf("verify, package mode / md5sum -c by xargs -P%d (target <= 1.05): %s\n", cores(),
                nrbench::minMedianMax(pkgVerifyRatios).c_str());
  }
  if (updateRoad) {
    std::printf("update / hand road (target <= 1.05): %s\n", nrbench::minMedianMax(updateRatios).c_str());
    std::printf("update: manifest requests of the job (version, size, download, repair): %s\n",
                nrbench::minMedianMax(manifests).c_str());
    std::printf("update: most memory held, KiB: %s\n", nrbench::minMedianMax(updateKiB).c_str());
    std::printf("update: most disk beside the game per byte to build: %s\n", nrbench::minMedianMax(updateDisk).c_str());
  }
  if (installRoads) {
    std::printf("package mode's memory per file, KiB%s: %s\n", packageKiB > 0 ? " (given)" : "",
                nrbench::minMedianMax(pkgKiBs).c_str());
    std::printf("memory per file / package mode's (target <= 1.0): %s\n", nrbench::minMedianMax(memRatios).c_str());
  }
  std::printf("load at the end: %s\n", load().c_str());
  // --hold: the content, the server and the last install stay until
  // <dir>/release exists (to look at one road on its own).
  if (hold) {
    std::printf("holding %s, server %s; touch %s/release to end\n", dir.c_str(), server.c_str(), dir.c_str());
    std::fflush(stdout);
    while (!fs::exists(dir + "/release")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  (void)nginxPid;
  stopNginx();
  fs::remove_all(dir);
  return 0;
}
