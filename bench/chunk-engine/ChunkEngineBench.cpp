// The chunk engine over loopback: a download of NR_BENCH_CHUNKS (2000) chunks
// of 1 MiB beside curl fetching the same chunk list one by one and 8 in
// parallel, and the repair pass over the installed tree (every file rehashed,
// nothing fetched) beside md5sum over the same files. Reports bytes/s.
// BM_EngineUpdate: an update of NR_BENCH_UPDATE_FILES (2000) files of 48 KiB
// (two chunks each), every file changed, from an installed 1.0 (copied in
// untimed before each round): the cost of building every file beside the
// old one, checking it and switching all into place at the end.
// With --rounds=N: N pairs of an engine download and curl (8 in parallel)
// with md5sum of the same bytes, printing CPU seconds per GiB of each and
// their ratio (min / median / max). The loopback server runs in this
// process: its share, taken from the curl run of the same bytes, is left
// out of the engine's CPU.
// With --targets: the engine's install, verify and memory beside the same
// work by hand, against nginx (ChunkTargets.cpp).
#include "lattix/Engine.h"
#include "nrtest/HttpTestServer.h"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "nrbench/Rounds.h"
#include "nrbench/ListOnly.h"
#include "nrbench/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Packs random files into a chunked content tree in a temporary folder, serves it from this
// process and runs the engine, curl and md5sum over it. main sets g_dir and g_server first, then
// prepare() fills the URL list, the file list and g_bytes, which the measurements only read. The
// runs also share folders: the download leaves "game" behind for the repair, and "update-v1" is
// the installed base that each update round copies. Either the registered benchmarks run or
// pairedRounds(), which compares CPU time instead of wall time.
std::string g_dir;
nr::test::HttpTestServer* g_server = nullptr;
std::vector<std::string> g_chunkUrls, g_files;
long long g_bytes = 0;

long long chunks() {
  const char* v = std::getenv("NR_BENCH_CHUNKS");
  return v && *v ? std::atoll(v) : 2000;
}

// Writes the source files, packs them and reads the manifest back for the chunk URLs. A file takes
// 100 blocks of 1 MiB and the last one the rest: 2000 blocks make 20 files, 250 make files of 100,
// 100 and 50. The fixed seed gives the same bytes on each run.
void prepare() {
  const long long n = chunks();
  const long long perFile = 100;
  std::mt19937 rng(1);
  std::vector<char> block(1 << 20);
  for (long long f = 0; f * perFile < n; ++f) {
    const std::string rel = "data/f" + std::to_string(f) + ".bin";
    fs::create_directories(g_dir + "/src/data");
    std::ofstream out(g_dir + "/src/" + rel, std::ios::binary);
    for (long long c = 0; c < perFile && f * perFile + c < n; ++c) {
      for (auto& b : block) b = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      g_bytes += static_cast<long long>(block.size());
    }
    g_files.push_back(rel);
  }
  lattix::BuildOptions o;
  o.source = g_dir + "/src";
  o.out = g_dir + "/cdn";
  o.package_id = "bench";
  o.branch = "main";
  o.version = "1.0";
  o.build_id = "1";
  std::string err;
  lattix::buildContentTree(o, &err);
  std::ifstream in(g_dir + "/cdn/" + lattix::manifestPath("bench", "main", ""));
  const auto doc = nlohmann::json::parse(in);
  for (const auto& d : doc["depots"])
    for (const auto& f : d["files"])
      for (const auto& c : f["chunks"]) {
        const std::string id = c["id"];
        // The folder is the first two characters of the id, so a chunk "ab12" is fetched from
        // chunks/ab/ab12.
        g_chunkUrls.push_back(g_server->baseUrl() + "/cdn/chunks/" + id.substr(0, 2) + "/" + id);
      }
}

lattix::Request request(int action, const std::string& branch = "main", const std::string& dir = "game") {
  lattix::Request r;
  r.action = action;
  r.package_id = "bench";
  r.branch = branch;
  r.install_dir = g_dir + "/" + dir;
  // The staging and chunk folders lie inside the install folder, so removing that one folder also
  // drops the engine's state file, and the next download starts from nothing.
  r.staging_dir = g_dir + "/" + dir + "/staging";
  r.chunk_dir = g_dir + "/" + dir + "/chunk";
  return r;
}

lattix::Config config() {
  lattix::Config c;
  c.server = g_server->baseUrl() + "/cdn";
  return c;
}

// Runs args[0], a full path because execv does not search PATH, with its standard output
// discarded. Answers the exit code, 127 if the program cannot be executed, or -1 if a signal ends
// it.
int runArgs(const std::vector<std::string>& args) {
  // Built before the fork: the server's threads run in this process, and the child of a threaded
  // process may make only async-signal-safe calls, which rules out allocating there.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_EngineDownload(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(g_dir + "/game");
    state.ResumeTiming();
    lattix::CancelToken cancel;
    const auto r = lattix::run(config(), request(lattix::Download), cancel, nullptr);
    if (r.status != "Success") state.SkipWithError(r.error_msg.c_str());
  }
  state.SetBytesProcessed(state.iterations() * g_bytes);
}
BENCHMARK(BM_EngineDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void curlRun(benchmark::State& state, bool parallel) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(g_dir + "/curl");
    fs::create_directories(g_dir + "/curl");
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-f"};
    if (parallel) args.insert(args.end(), {"--parallel", "--parallel-max", "8"});
    for (size_t i = 0; i < g_chunkUrls.size(); ++i) args.insert(args.end(), {"-o", g_dir + "/curl/" + std::to_string(i), g_chunkUrls[i]});
    state.ResumeTiming();
    if (runArgs(args) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * g_bytes);
}
void BM_CurlOneByOne(benchmark::State& s) { curlRun(s, false); }
void BM_CurlParallel8(benchmark::State& s) { curlRun(s, true); }
// curl works in a child process, which the CPU time of this one does not show, so wall time is
// used.
BENCHMARK(BM_CurlOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlParallel8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_EngineRepairVerify(benchmark::State& state) {
  {
    lattix::CancelToken cancel;
    // The repair needs an installed tree. The download benchmark leaves one, but with a filter
    // this benchmark can run alone; the tree is then fetched here, ahead of the timed loop.
    if (!fs::exists(g_dir + "/game/chunk/lattix-state.json")) lattix::run(config(), request(lattix::Download), cancel, nullptr);
  }
  for (auto _ : state) {
    lattix::CancelToken cancel;
    const auto r = lattix::run(config(), request(lattix::Repair), cancel, nullptr);
    if (r.status != "Success") state.SkipWithError(r.error_msg.c_str());
  }
  state.SetBytesProcessed(state.iterations() * g_bytes);
}
BENCHMARK(BM_EngineRepairVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Md5sumTree(benchmark::State& state) {
  std::vector<std::string> args = {"/usr/bin/md5sum"};
  for (const auto& f : g_files) args.push_back(g_dir + "/src/" + f);
  for (auto _ : state) runArgs(args);
  state.SetBytesProcessed(state.iterations() * g_bytes);
}
BENCHMARK(BM_Md5sumTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

long long updateFiles() {
  const char* v = std::getenv("NR_BENCH_UPDATE_FILES");
  return v && *v ? std::atoll(v) : 2000;
}

// Builds 1.0 and 2.0 of a game of updateFiles() files (branches "u1", "u2")
// and installs 1.0 once into "update-v1".
bool prepareUpdate(long long& bytes) {
  // One generator runs on through both versions, so "u2" has the names and sizes of "u1" but
  // different bytes. Seeding it anew for each version would make them identical and leave nothing
  // to update.
  std::mt19937 rng(7);
  std::vector<char> block(48 << 10);
  bytes = 0;
  for (const char* version : {"u1", "u2"}) {
    for (long long f = 0; f < updateFiles(); ++f) {
      const std::string dir = g_dir + "/" + version + "/data/d" + std::to_string(f / 100);
      fs::create_directories(dir);
      std::ofstream out(dir + "/f" + std::to_string(f) + ".bin", std::ios::binary);
      for (auto& b : block) b = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      // Counts the files of "u2" alone, the content an update has to produce: 2000 files of 48 KiB
      // make 98,304,000 bytes.
      if (version[1] == '2') bytes += static_cast<long long>(block.size());
    }
    lattix::BuildOptions o;
    o.source = g_dir + "/" + version;
    o.out = g_dir + "/cdn";
    o.package_id = "bench";
    o.branch = version;
    o.version = version;
    o.build_id = version;
    o.chunk_size = 32 << 10;
    std::string err;
    if (!lattix::buildContentTree(o, &err)) return false;
  }
  lattix::CancelToken cancel;
  return lattix::run(config(), request(lattix::Download, "u1", "update-v1"), cancel, nullptr).status == "Success";
}

void BM_EngineUpdate(benchmark::State& state) {
  static long long bytes = -1;
  if (bytes < 0 && !prepareUpdate(bytes)) {
    state.SkipWithError("cannot prepare the update");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(g_dir + "/update");
    // Each round updates a fresh copy, so "update-v1" stays at 1.0. The copy includes the chunk
    // folder, and with it the state of the installation.
    runArgs({"/bin/cp", "-a", g_dir + "/update-v1", g_dir + "/update"});
    state.ResumeTiming();
    lattix::CancelToken cancel;
    const auto r = lattix::run(config(), request(lattix::Download, "u2", "update"), cancel, nullptr);
    if (r.status != "Success") state.SkipWithError(r.error_msg.c_str());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["files"] = static_cast<double>(updateFiles());
}
BENCHMARK(BM_EngineUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Covers all threads of the process, the loopback server's as well as the engine's, which is why
// pairedRounds() has to subtract the server's share.
double cpuSelf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Counts only children that have been waited for. runArgs() waits, so the difference around one
// call is the CPU time of that command.
double cpuChildren() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void pairedRounds(int rounds) {
  const double gib = double(g_bytes) / double(1 << 30);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(g_dir + "/game");
    double self = cpuSelf();
    lattix::CancelToken cancel;
    const auto result = lattix::run(config(), request(lattix::Download), cancel, nullptr);
    if (result.status != "Success") {
      std::fprintf(stderr, "engine: %s\n", result.error_msg.c_str());
      std::exit(1);
    }
    const double engineWithServer = cpuSelf() - self;

    fs::remove_all(g_dir + "/curl");
    fs::create_directories(g_dir + "/curl");
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-f", "--no-progress-meter", "--parallel", "--parallel-max", "8"};
    for (size_t i = 0; i < g_chunkUrls.size(); ++i)
      args.insert(args.end(), {"-o", g_dir + "/curl/" + std::to_string(i), g_chunkUrls[i]});
    // Read after the argument list is built, so that building it is not taken for work of the
    // server.
    self = cpuSelf();
    double children = cpuChildren();
    if (runArgs(args) != 0) std::exit(1);
    const double server = cpuSelf() - self;
    const double curl = cpuChildren() - children;
    std::vector<std::string> sum = {"/usr/bin/md5sum"};
    for (size_t i = 0; i < g_chunkUrls.size(); ++i) sum.push_back(g_dir + "/curl/" + std::to_string(i));
    children = cpuChildren();
    runArgs(sum);
    const double md5 = cpuChildren() - children;
    // If the engine's run took 6.0 s and the server's share is 1.5 s, 4.5 s remain; against 2.0 s
    // of curl and 1.0 s of md5sum the ratio is 1.5. The lower bound keeps measuring noise from
    // giving a negative time.
    const double engine = std::max(0.0, engineWithServer - server);
    ratios.push_back(engine / (curl + md5));
    std::printf("round %d: engine %.2f s CPU per GiB, curl %.2f + md5sum %.2f s CPU per GiB, ratio %.2f\n", r + 1,
                engine / gib, curl / gib, md5 / gib, ratios.back());
  }
  std::printf("engine / (curl + md5sum) CPU over %d rounds: %s\n", rounds, nrbench::minMedianMax(ratios).c_str());
}

}  // namespace

// Defined in ChunkTargets.cpp and declared here by hand, so both signatures must be kept the same.
// They stand outside the unnamed namespace, which would give them internal linkage.
int chunkTargetsMain(int argc, char** argv);
int chunkTargetsChild(int argc, char** argv);

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  // The --targets run starts this program again with this as its first argument; it is handled
  // before the temporary folder and the server are made.
  if (argc > 1 && std::strcmp(argv[1], "--targets-child") == 0) return chunkTargetsChild(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--targets") == 0) return chunkTargetsMain(argc, argv);
  int rounds = 0;
  // The value follows the 9 characters of the prefix and is raised to at least 1, so rounds stays
  // 0 only when the option is absent, and 0 selects the benchmarks.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  g_dir = nrbench::makeTempFolder("chunkbench");
  if (g_dir.empty()) return 1;
  // A machine of its own, which lists the loopback server for plain HTTP.
  ::setenv("NR_PLATFORM_ROOT", (g_dir + "/platform").c_str(), 1);
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  server.serveFolder("/cdn/", g_dir + "/cdn");
  nr::test::trustPlainHttp(server);
  // prepare() takes the base of the chunk URLs from g_server, so the server must be started and
  // this pointer set before it.
  g_server = &server;
  prepare();
  if (rounds > 0) {
    pairedRounds(rounds);
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  server.stop();
  fs::remove_all(g_dir);
  return 0;
}
