// chunk_engine_bench --targets: the engine beside the same work done by hand
// with Debian's tools, against Debian's nginx on loopback, in interleaved
// rounds (engine, hand, engine, hand, ...), everything warm in the page cache.
//
//   install: a download and the repair after it (the two tasks of a chunk
//            install), beside `xargs -P8 curl -K` of the chunk files, `cat`
//            of the chunks of each multi-chunk file and `md5sum -c` of every
//            file by `xargs -P8`; target at most 1.0x.
//   verify:  a repair of the intact install, beside `md5sum -c` of every
//            file by `xargs -P<cores>`; target at most 1.3x.
//   memory:  the engine's most memory held over an install, less that of an
//            install of a fifth of the files, per file more; beside package mode's per file
//            (measured: its pkg_manifest check of the same files, the same way;
//            --package-kib-per-file=K gives a fixed figure instead); target at most 1.0x.
//
//   chunk_engine_bench --targets [--quick] [--rounds=3] [--files=20000]
//                      [--bytes=1073741824] [--package-kib-per-file=K] [--hold]
//
// --quick: 200 MiB in 4000 files. nginx is $NR_BENCH_NGINX, else
// /usr/sbin/nginx (Debian's package `nginx`). Files go to $NR_BENCH_DIR,
// else a temporary folder, and are removed at the end.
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nrbench/Rounds.h"

namespace fs = std::filesystem;

namespace chunktargets {

struct TargetFile {
  std::string path, md5;
  std::vector<std::string> chunks;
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
  std::vector<char> pool(size_t(32) << 20);
  for (size_t i = 0; i < pool.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(pool.data() + i, &v, 8);
  }
  std::vector<char> buf;
  for (long long f = 0; f < files; ++f) {
    const long long size = std::max(1LL, static_cast<long long>(double(sizes[size_t(f)]) * scale));
    const std::string sub = dir + "/d" + std::to_string(f / 200);
    if (f % 200 == 0) fs::create_directories(sub);
    buf.resize(static_cast<size_t>(size));
    for (long long at = 0; at < size;) {
      const size_t from = static_cast<size_t>(rng() % (pool.size() / 2));
      const long long n = std::min<long long>(size - at, static_cast<long long>(pool.size() / 2));
      std::memcpy(buf.data() + at, pool.data() + from, static_cast<size_t>(n));
      at += n;
    }
    // Every 1 MiB piece unique: its file and place written into its start.
    for (long long at = 0; at < size; at += 1 << 20) {
      char tag[32];
      const int n = std::snprintf(tag, sizeof tag, "%lld:%lld;", f, at);
      std::memcpy(buf.data() + at, tag, static_cast<size_t>(std::min<long long>(n, size - at)));
    }
    std::ofstream out(sub + "/f" + std::to_string(f) + ".bin", std::ios::binary);
    out.write(buf.data(), static_cast<std::streamsize>(size));
  }
}

Tree pack(const std::string& src, const std::string& cdn, const std::string& package) {
  lattix::BuildOptions o;
  o.source = src;
  o.out = cdn;
  o.package_id = package;
  o.branch = "main";
  o.version = "1.0";
  o.build_id = "1";
  std::string err;
  if (!lattix::buildContentTree(o, &err)) {
    std::fprintf(stderr, "pack: %s\n", err.c_str());
    std::exit(1);
  }
  std::ifstream in(cdn + "/" + lattix::manifestPath(package, "main", ""));
  const auto doc = nlohmann::json::parse(in);
  Tree t;
  for (const auto& d : doc["depots"])
    for (const auto& f : d["files"]) {
      TargetFile tf;
      tf.path = f["path"];
      tf.md5 = f["md5"];
      t.bytes += f["size"].get<long long>();
      for (const auto& c : f["chunks"]) tf.chunks.push_back(c["id"]);
      t.files.push_back(std::move(tf));
    }
  return t;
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
  std::ofstream conf(p + "/nginx.conf");
  conf << "daemon off;\nworker_processes " << cores() << ";\npid " << p << "/nginx.pid;\nerror_log " << p
       << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
       << "  keepalive_requests 1000000;\n  default_type application/octet-stream;\n";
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

// The engine in a process of its own: "<seconds> <most KiB held>".
struct EngineRun {
  double seconds = 0;
  long maxKiB = 0;
};

EngineRun engine(const std::string& action, const std::string& server, const std::string& package, const std::string& dir) {
  ::sync();  // the writes of the road before are not this road's
  const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --targets-child " + action + " " + server + " " +
                          package + " " + dir;
  FILE* p = ::popen(cmd.c_str(), "r");
  EngineRun r;
  char line[256] = {0};
  if (!p || !std::fgets(line, sizeof line, p) || std::sscanf(line, "%lf %ld", &r.seconds, &r.maxKiB) != 2) {
    std::fprintf(stderr, "engine %s failed: %s\n", action.c_str(), line);
    std::exit(1);
  }
  ::pclose(p);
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

}  // namespace chunktargets

// The package-mode child: checks <dir> against its list <name> (the
// pkg_manifest lines of the package path) and prints time and memory.
int chunkTargetsPackageCheck(const std::string& dir, const std::string& name);

// The child: runs one road of the engine and prints its time and memory.
int chunkTargetsChild(int argc, char** argv) {
  using namespace chunktargets;
  if (argc < 6) return 64;
  const std::string action = argv[2], server = argv[3], package = argv[4], dir = argv[5];
  if (action == "pkgcheck") return chunkTargetsPackageCheck(dir, package);
  lattix::Config c;
  c.server = server;
  const double t0 = now();
  std::vector<int> actions;
  if (action == "install") actions = {lattix::Download, lattix::Repair};
  else if (action == "download") actions = {lattix::Download};
  else actions = {lattix::Repair};  // "verify", "repair"
  for (int a : actions) {
    lattix::CancelToken cancel;
    const auto r = lattix::run(c, targetRequest(a, package, dir), cancel, nullptr);
    if (r.status != "Success") {
      std::printf("failed %s\n", r.error_msg.c_str());
      return 1;
    }
  }
  const double secs = now() - t0;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("%.4f %ld\n", secs, u.ru_maxrss);
  return 0;
}

int chunkTargetsMain(int argc, char** argv) {
  using namespace chunktargets;
  bool quick = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  const int rounds = static_cast<int>(std::max(1LL, nrbench::intOption(argc, argv, "rounds", 3)));
  const long long files = nrbench::intOption(argc, argv, "files", quick ? 4000 : 20000);
  const long long bytes = nrbench::intOption(argc, argv, "bytes", quick ? (200LL << 20) : (1LL << 30));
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
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  // nginx's workers may run as another user: they read the content tree.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  ::setenv("NR_PLATFORM_ROOT", (dir + "/platform").c_str(), 1);

  std::printf("content: %lld files, %lld MiB; %d cores\n", files, bytes >> 20, cores());
  std::fflush(stdout);
  makeContent(dir + "/src", files, bytes);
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
  fs::remove_all(dir + "/src");
  fs::remove_all(dir + "/src5");

  const int port = nr::test::unusedLoopbackPort();
  const pid_t nginxPid = startNginx(nginx, dir, port);
  const std::string hosts = nr::platform::plainHttpHostsFile();
  fs::create_directories(fs::path(hosts).parent_path());
  std::ofstream(hosts) << "127.0.0.1:" << port << "\n";
  const std::string server = "http://127.0.0.1:" + std::to_string(port) + "/cdn";

  // The hand road's lists: curl configurations (chunks of one-chunk files
  // straight to their place, the others to parts/), the cat steps and the
  // md5sum lists.
  std::vector<std::string> curlLines, catLines, sumLines;
  for (const auto& f : tree.files) {
    sumLines.push_back(f.md5 + "  " + f.path);
    if (f.chunks.size() == 1) {
      curlLines.push_back("url = \"" + server + "/chunks/" + f.chunks[0].substr(0, 2) + "/" + f.chunks[0] + "\"\noutput = \"tree/" +
                          f.path + "\"");
      continue;
    }
    std::string cat = "cat";
    for (const auto& id : f.chunks) {
      curlLines.push_back("url = \"" + server + "/chunks/" + id.substr(0, 2) + "/" + id + "\"\noutput = \"parts/" + id + "\"");
      cat += " parts/" + id;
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
                                  dir + "/lists/sum8.all)";
  const std::string handVerify = "cd " + dir + "/game && xargs -P" + std::to_string(cores()) + " -n1 md5sum -c --quiet < " + dir +
                                 "/lists/sumc.all";

  const EngineRun fifthRun = engine("install", server, "tgt5", dir + "/game5");
  // Package mode's per-file memory, measured the same way: its file check
  // of a pkg_manifest naming every installed file, less that of a list of
  // the fifth, per extra file (the package path's per-file data is held by
  // this check; the download and 7z unpack hold none per file).
  auto pkgList = [&](const Tree& t, const std::string& game) {
    std::ofstream out(game + "/pkg_manifest");
    for (const auto& f : t.files) out << "{\"remoteName\":\"" << f.path << "\",\"md5\":\"" << f.md5 << "\"}\n";
  };
  pkgList(small, dir + "/game5");
  const EngineRun pkgFifth = engine("pkgcheck", server, "pkg_manifest", dir + "/game5");
  fs::remove_all(dir + "/game5");
  std::vector<double> pkgKiBs;
  const double extraFiles = double(tree.files.size() - small.files.size());
  std::vector<double> installRatios, verifyRatios, memRatios;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir + "/game");
    const EngineRun e = engine("install", server, "tgt", dir + "/game");
    fs::remove_all(dir + "/hand");
    fs::create_directories(dir + "/hand/parts");
    double t0 = now();
    if (shell(handInstall) != 0) {
      std::fprintf(stderr, "hand install failed\n");
      return 1;
    }
    const double hand = now() - t0;
    // Both verifies read a tree warm in the page cache (the hand road's
    // writes may have pushed it out): read once, untimed.
    shell("cd " + dir + "/game && find . -type f -print0 | xargs -0 cat > /dev/null");
    const EngineRun v = engine("verify", server, "tgt", dir + "/game");
    pkgList(tree, dir + "/game");
    const EngineRun pk = engine("pkgcheck", server, "pkg_manifest", dir + "/game");
    fs::remove(dir + "/game/pkg_manifest");
    t0 = now();
    if (shell(handVerify) != 0) {
      std::fprintf(stderr, "md5sum -c failed\n");
      return 1;
    }
    const double sum = now() - t0;
    const double kib = double(std::max(0L, e.maxKiB - fifthRun.maxKiB)) / std::max(1.0, extraFiles);
    installRatios.push_back(e.seconds / hand);
    verifyRatios.push_back(v.seconds / sum);
    const double pkgKiB =
        packageKiB > 0 ? packageKiB : double(std::max(1L, pk.maxKiB - pkgFifth.maxKiB)) / std::max(1.0, extraFiles);
    pkgKiBs.push_back(pkgKiB);
    memRatios.push_back(kib / pkgKiB);
    std::printf("round %d: install engine %.2f s, hand %.2f s (%.2fx); verify engine %.2f s, md5sum -c %.2f s (%.2fx); "
                "memory %.2f KiB per file (%ld KiB most, %ld KiB with a fifth of the files), package mode %.2f KiB per file "
                "(%ld / %ld KiB): %.2fx\n",
                r + 1, e.seconds, hand, installRatios.back(), v.seconds, sum, verifyRatios.back(), kib, e.maxKiB, fifthRun.maxKiB,
                pkgKiB, pk.maxKiB, pkgFifth.maxKiB, memRatios.back());
    std::fflush(stdout);
  }
  std::printf("install / hand road (target <= 1.0): %s\n", nrbench::minMedianMax(installRatios).c_str());
  std::printf("verify / md5sum -c by xargs -P%d (target <= 1.3): %s\n", cores(), nrbench::minMedianMax(verifyRatios).c_str());
  std::printf("package mode's memory per file, KiB%s: %s\n", packageKiB > 0 ? " (given)" : "",
              nrbench::minMedianMax(pkgKiBs).c_str());
  std::printf("memory per file / package mode's (target <= 1.0): %s\n", nrbench::minMedianMax(memRatios).c_str());
  // --hold: the content, the server and the last install stay until
  // <dir>/release exists (to look at one road on its own).
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--hold") == 0) {
      std::printf("holding %s, server %s; touch %s/release to end\n", dir.c_str(), server.c_str(), dir.c_str());
      std::fflush(stdout);
      while (!fs::exists(dir + "/release")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  (void)nginxPid;
  stopNginx();
  fs::remove_all(dir);
  return 0;
}
