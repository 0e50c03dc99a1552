// Event records with two data providers, as the UI thread makes them, beside
// the bare JSON work of one record (copy of the common record, two merge
// patches, compact text) in the same run. Reports records/s.
#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Base/DataUploadReport.h"
#include "Base/TelemetryManager.h"
#include "nrbench/ListOnly.h"
#include "nrbench/TempFolder.h"

namespace {

using nlohmann::json;
using Nerith::Base::DataUploadReport;

class Provider : public DataUploadReport::DataProvider {
 public:
  // The reporter is given the address of a provider, so the object must outlive its registration.
  explicit Provider(json data) : m_data(std::move(data)) {}
  // Returns by value, so each call copies the whole object; that copy counts towards the time of a
  // report that asks for it.
  json getProviderData() override { return m_data; }

 private:
  json m_data;
};

// Built on the first call and kept for the life of the process; both benchmarks take their
// provider data from here and from accountData(), so they work on equal content.
const json& gameData() {
  static const json data = {{"game_id", "g-1042"}, {"game_version", "1.8.3"}, {"install_state", 3}};
  return data;
}
const json& accountData() {
  static const json data = {{"account_type", "guest"}, {"region", "eu"}, {"vip", false}};
  return data;
}

DataUploadReport& reporter() { return Nerith::Common::StackSingleton<DataUploadReport>::getInstance(); }

// The providers live on this stack frame and are registered by address. The library may call this
// function several times while it looks for an iteration count, so both must be removed before it
// returns; otherwise the shared reporter would keep pointers to dead objects.
void BM_DataUploadReportTwoProviders(benchmark::State& state) {
  Provider game(gameData());
  Provider account(accountData());
  reporter().addDataProvider("game", &game);
  reporter().addDataProvider("account", &account);
  const json content = {{"button", "play"}, {"page", "library"}};
  for (auto _ : state) reporter().report("qlt_click", content);
  reporter().removeDataProvider("game", &game);
  reporter().removeDataProvider("account", &account);
  // kIsRate divides the count by the measured time: 10000 iterations in half a second show as
  // 20000 records/s.
  state.counters["records/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataUploadReportTwoProviders);

// A common record of the reporter's shape.
json commonRecord() {
  json device = json::object();
  for (const char* key : {"ip", "system_info", "device_model", "device_name", "dpi", "sci_x", "sci_y", "scn", "ost",
                          "osv", "osb", "remain_memory", "total_memory", "cpu", "gpu", "device_id", "bundle_id"})
    device[key] = std::string(16, 'x');
  // A braced list becomes a JSON object only when each element is a pair that starts with a
  // string. Hence the double braces of "channel": with single ones it would be the array
  // ["qlt","1"].
  return {{"applicationId", 900021},
          {"applicationName", "qlt"},
          {"eventId", 100019},
          {"eventName", "qlt"},
          {"uploadContent",
           {{"channel", {{"qlt", "1"}}},
            {"deviceInfo", device},
            {"logInfo", {{"session_id", std::string(32, 's')}, {"utag", "tag5"}}}}}};
}

void BM_PlainJsonCopyMergeDump(benchmark::State& state) {
  const json common = commonRecord();
  const json content = {{"button", "play"}, {"page", "library"}};
  for (auto _ : state) {
    // The copy is part of the measured work, and it gives each iteration a record without the keys
    // added below.
    json record = common;
    record["game"] = json::object();
    // Merging into an empty object adds all three keys of the data. A null value would remove its
    // key instead, but the data holds none.
    record["game"].merge_patch(gameData());
    record["account"] = json::object();
    record["account"].merge_patch(accountData());
    // operator[] creates the missing key, so logInfo grows from two entries to four with the next
    // line.
    record["uploadContent"]["logInfo"]["action_name"] = "qlt_click";
    record["uploadContent"]["logInfo"]["c_body"] = content;
    // dump() without an indent writes one compact line; DoNotOptimize keeps the compiler from
    // dropping the unused text.
    benchmark::DoNotOptimize(record.dump());
  }
  state.counters["records/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainJsonCopyMergeDump);

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  // A private machine state and no screen: the reporter reads the display and the registry.
  const std::string rootFolder = nrbench::makeTempFolder("nr-report-bench");
  if (rootFolder.empty()) return 1;
  const char* root = rootFolder.c_str();
  // The environment is set before QApplication is constructed, because Qt chooses its platform
  // plugin there. The last argument 1 replaces a value inherited from the shell.
  setenv("NR_PLATFORM_ROOT", root, 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("NR_TELEMETRY_TRACE");
  QApplication app(argc, argv);
  // Records go to the module, which has no upload service started and drops them.
  Nerith::Common::StackSingleton<Nerith::Base::TelemetryManager>::getInstance().initEnv(std::string(root) + "/modules",
                                                                                       1, 1);
  // QApplication has already taken the options it knows out of argc and argv, so the library
  // parses what is left.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error_code remove_all reports a failure instead of throwing, so leftover files do not
  // change the exit code.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
