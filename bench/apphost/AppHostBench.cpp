// Wall time of the application host's start-up to success against loopback
// servers, next to the sum of its steps called one by one.
//
// The program first lays out an installation of itself under a fresh
// platform root (its copy in a version folder beside "app.conf.dat" and the
// front-end bundle), serves the web API from a loopback server and runs the
// copy, which measures. Each sample is one start-up followed (untimed) by
// waiting for the remote switch reply and a shut-down.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/ABTestManager.h"
#include "Base/AppConfigManager.h"
#include "Base/AppDataStorage.h"
#include "Base/ApplicationBase.h"
#include "Base/BoxConfigManager.h"
#include "Base/DataUploadReport.h"
#include "Base/DeviceManager.h"
#include "Base/FilesystemManager.h"
#include "Base/KibanaReport.h"
#include "Base/LanguageManager.h"
#include "Base/RegistryManager.h"
#include "Base/TelemetryManager.h"
#include "Base/UserSettingManager.h"
#include "Base/WebApiClient.h"
#include "Common/KVStore.h"
#include "Common/Logger.h"
#include "Common/Singleton.h"
#include "nrtest/HttpTestServer.h"
#include "nrbench/ListOnly.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace Nerith::Base;
using Nerith::Common::HeapSingleton;
using Nerith::Common::StackSingleton;

// Plays two parts, which main picks by an environment variable. Without it, parent() builds the
// installation, starts the server and spawns a copy of this program with the variable set; with
// it, the process registers and runs two benchmarks, one going through init() and one calling the
// steps itself. Both report their own measured time, and both read g_switchReplies before starting
// up, so that drainReplies() can tell when a reply has come and uninit() can follow.
extern char** environ;

namespace {

const char* const kChildMark = "NR_APPHOST_BENCH_CHILD";
const char* const kHostName = "apphost_bench";
constexpr int kSamples = 20;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The host with the protected steps reachable.
class BenchHost : public ApplicationBase {
 public:
  BenchHost(int argc, char** argv) : ApplicationBase(argc, argv) {}
  using ApplicationBase::checkOrSetupSingleton;
  using ApplicationBase::printAppConfig;
};

int g_argc = 0;
char** g_argv = nullptr;
// Raised by the listener that main registers and not reset between samples, so a waiter compares
// it with a value read earlier, not with zero.
std::atomic<int> g_switchReplies{0};

// Lets the remote switch reply of the start-up arrive before it shuts down.
void drainReplies(int before) {
  // The deadline keeps a reply that does not come from hanging the run; the sample has been timed
  // by then and stands.
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (g_switchReplies.load() == before && Clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  QCoreApplication::processEvents();
}

// Sorts a copy and takes the element at size / 2: of 20 values that is index 10, the eleventh
// smallest, not the mean of the middle two. No values give 0.
double percentile50(const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s.empty() ? 0.0 : s[s.size() / 2];
}

void BM_InitToSuccess(benchmark::State& state) {
  BenchHost host(g_argc, g_argv);
  for (auto _ : state) {
    // Read before init(), so that a reply arriving while init() still runs counts as a change too.
    const int before = g_switchReplies.load();
    const auto t0 = Clock::now();
    const bool ok = host.init(kHostName);
    const auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("init returned false");
      break;
    }
    // UseManualTime makes this the only time that counts, so the waiting and uninit() below stay
    // out of the result.
    state.SetIterationTime(seconds(t0, t1));
    drainReplies(before);
    host.uninit();
  }
}

// The steps of the start-up, each call timed on its own.
void BM_InitStepSum(benchmark::State& state) {
  BenchHost host(g_argc, g_argv);
  static const char* const kSteps[] = {
      "s01_config",      "s02_config_ini",  "s04_filesystem",   "s05_registry",   "s06_logger",
      "s07_print_config", "s08_registry_values", "s09_singleton", "s10_kvstore",    "s11_user_settings",
      "s12_app_data",    "s13_14_15_language", "s16_device",    "s17_web_api",    "s18_19_telemetry",
      "s20_event_reports", "s21_log_records", "s22_listeners",   "s23_switches",   "s24_ab_tests"};
  // The names in kSteps and the timed() calls below match by position alone: the first call fills
  // times[0] and is reported under the first name. Adding, removing or moving a step means
  // changing both, and a call beyond the 20 names would write past times.
  constexpr size_t kCount = sizeof kSteps / sizeof kSteps[0];
  std::vector<double> perStep[kCount];
  for (auto _ : state) {
    const int before = g_switchReplies.load();
    double times[kCount] = {};
    size_t i = 0;
    bool ok = true;
    const auto timed = [&](auto&& call) {
      const auto t0 = Clock::now();
      call();
      times[i++] = seconds(t0, Clock::now());
    };
    // The call stands to the left of "&& ok", so it runs even when an earlier step has failed; the
    // failure is reported once, after the last step.
    timed([&] { ok = AppConfigManager::initialize() && ok; });
    timed([] { AppConfigManager::syncConfigIniValues(FilesystemManager::configIniFilePath()); });
    const AppConfigManager::Model& model = AppConfigManager::model();
    // These lookups sit between timed calls and so are in no step and not in the sum; steps that
    // call getInstance() inside the lambda include it.
    FilesystemManager& files = StackSingleton<FilesystemManager>::getInstance();
    RegistryManager& registry = StackSingleton<RegistryManager>::getInstance();
    UserSettingManager& settings = StackSingleton<UserSettingManager>::getInstance();
    timed([&] { ok = files.initialize(model) && ok; });
    timed([&] { ok = registry.initialize(model) && ok; });
    timed([&] { Nerith::Common::Log::InitializeLogger(files.appLogsFolderPath(), Nerith::Common::LogLevel::INFO); });
    timed([&] { host.printAppConfig(); });
    timed([&] { AppConfigManager::loadRegistryValues(registry.keyObject()); });
    timed([&] { ok = host.checkOrSetupSingleton(kHostName) && ok; });
    timed([&] { Nerith::Common::KVStore::initialize(files.dataStoreFolderPath().u8string(), ""); });
    timed([&] { ok = settings.initialize() && ok; });
    timed([&] { ok = StackSingleton<AppDataStorage>::getInstance().initialize() && ok; });
    timed([&] {
      std::string lang = settings.language();
      // The same local goes through initialize() and then back into settings, so if initialize()
      // changes it, the changed language is what settings receives. All of this shares one slot.
      ok = HeapSingleton<LanguageManager>::getInstance().initialize(lang) && ok;
      settings.language(lang);
    });
    timed([] { StackSingleton<DeviceManager>::getInstance().init(); });
    timed([&] { ok = StackSingleton<WebApiClient>::getInstance().initialize(model.App.WebApiBaseUrl) && ok; });
    timed([&] {
      TelemetryManager& telemetry = StackSingleton<TelemetryManager>::getInstance();
      telemetry.initEnv(files.moduleFolderPath().string(), 1, 1);
      telemetry.setConfig(json{{"area", model.App.Region}});
    });
    timed([] { StackSingleton<DataUploadReport>::getInstance().start(); });
    timed([] { StackSingleton<KibanaReport>::getInstance().start(); });
    BoxConfigManager& box = StackSingleton<BoxConfigManager>::getInstance();
    timed([&] {
      box.registerListener([](const std::unordered_map<std::string, json>&) {});
      box.registerListener([](const std::unordered_map<std::string, json>&) {});
    });
    timed([&] { box.initialize(); });
    timed([] { StackSingleton<ABTestManager>::getInstance().initialize(); });
    if (!ok) {
      state.SkipWithError("a start-up step failed");
      break;
    }
    double sum = 0;
    for (size_t k = 0; k < kCount; ++k) {
      sum += times[k];
      perStep[k].push_back(times[k]);
    }
    state.SetIterationTime(sum);
    drainReplies(before);
    host.uninit();
  }
  // Microseconds of each step (p50 of this run's iterations); the
  // aggregates over the repetitions follow them.
  for (size_t k = 0; k < kCount; ++k) state.counters[std::string(kSteps[k]) + "_us"] = percentile50(perStep[k]) * 1e6;
}

void registerBenchmarks() {
  const auto p50 = [](const std::vector<double>& v) { return percentile50(v); };
  for (auto* b : {benchmark::RegisterBenchmark("BM_InitToSuccess", BM_InitToSuccess),
                  benchmark::RegisterBenchmark("BM_InitStepSum", BM_InitStepSum)}) {
    // Each repetition is a new call of the function with its own BenchHost and a single iteration,
    // so the repetitions are the samples from which p50 is computed.
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(kSamples)
        ->ComputeStatistics("p50", p50)->ReportAggregatesOnly(true);
  }
}

// ---- the parent: installation, loopback server, the measuring copy ----

bool writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Runs args[0], which must be a path because posix_spawn does not search PATH, and waits for it.
// Answers its exit code, or -1 if it cannot be started or a signal ends it.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The extra variables go first because getenv returns the first match, so they win over an
  // inherited variable of the same name.
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  // Pointers are taken only once envText is complete: growing that vector moves its strings and
  // would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int parent(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path bin = self.parent_path();
  std::string base = (fs::temp_directory_path() / "apphost-bench-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) return 1;
  const fs::path root = base;
  // Changes this process's own environment, which run() copies, so both nr-appconf and the
  // measuring copy inherit these folders.
  const auto setDir = [&](const char* name, const fs::path& dir) {
    fs::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  };
  setDir("NR_PLATFORM_ROOT", root / "platform");
  setDir("HOME", root / "home");
  setDir("XDG_DATA_HOME", root / "home/.local/share");
  setDir("XDG_CONFIG_HOME", root / "home/.config");
  setDir("XDG_CACHE_HOME", root / "home/.cache");
  setDir("XDG_RUNTIME_DIR", root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("NR_MESSAGEBOX_LOG", (root / "messagebox.log").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  const std::string url = server.baseUrl();
  server.route("GET", "/box/vals",
               nr::test::HttpRoute::json(R"({"retcode":0,"data":{"vals":{"apm_switch":"false","telemetry_switch":"true"}}})"));
  server.route("POST", "/abtest/result", nr::test::HttpRoute::json(R"({"retcode":0,"data":[]})"));
  server.route("POST", "/report*", nr::test::HttpRoute::json(R"({"retcode":0})"));

  const fs::path inst = root / "install/Nerith/1.0.0.0";
  fs::create_directories(inst / "resources");
  writeText(inst / "resources/feapp.dat", "front-end bundle\n");
  const fs::path copy = inst / self.filename();
  // Copied, not linked: /proc/self/exe of a linked program would resolve back to the build folder
  // instead of this installation.
  fs::copy_file(self, copy);
  for (const auto& entry : fs::directory_iterator(bin)) {
    const std::string name = entry.path().filename().string();
    // Takes names that start with "lib" and hold ".so" anywhere, so libfoo.so and libfoo.so.6 both
    // match. A link that cannot be made is passed over.
    if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos) {
      std::error_code ec;
      fs::create_symlink(entry.path(), inst / name, ec);
    }
  }
  const json config = {
      {"App",
       {{"Region", "global"}, {"Language", "en-us"}, {"Company", "Nerith"}, {"Channel", "1"}, {"SubChannel", "1"},
        {"LauncherId", "bench"}, {"ClientEnv", "production"}, {"WebApiBaseUrl", url}}},
      {"ABTest", {{"Url", url + "/abtest/result"}}},
      {"Box", {{"Url", url + "/box/vals"}}},
      {"H5Log", {{"Url", url + "/report/h5log"}}},
      {"DataUpload", {{"Url", url + "/report/data"}}},
      {"APM", {{"AppId", "bench"}}}};
  writeText(root / "config.json", config.dump());
  int status = run({(bin / "nr-appconf").string(), "pack", (root / "config.json").string(),
                    (inst / "app.conf.dat").string()});
  // Without a packed configuration the copy is not started, and the packer's status becomes the
  // exit code of this program.
  if (status == 0) {
    std::vector<std::string> args{copy.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    status = run(args, {std::string(kChildMark) + "=1"});
  } else {
    std::fprintf(stderr, "apphost_bench: nr-appconf could not pack the configuration\n");
  }
  server.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before the parent branch, so that listing the cases lays out no installation and
  // starts no server.
  if (nrbench::listOnly(argc, argv)) {
    registerBenchmarks();
    return nrbench::listCases(argc, argv);
  }
  if (std::getenv(kChildMark) == nullptr) return parent(argc, argv);
  QApplication app(argc, argv);
  g_argc = argc;
  g_argv = argv;
  // Registered before the benchmarks run, since drainReplies() has only this count to notice a
  // reply by.
  StackSingleton<BoxConfigManager>::getInstance().registerListener(
      [](const std::unordered_map<std::string, json>&) { ++g_switchReplies; });
  // One AB test, as a host registers it, so that the last step sends a request.
  ABTestManager::ABTestParam test;
  test.app_id = "bench";
  test.key = "bench-signing-key";
  test.uid = "bench-user";
  test.scene_id = "home";
  test.experiment_id = "exp-1";
  StackSingleton<ABTestManager>::getInstance().registerABTest("bench", test);
  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
