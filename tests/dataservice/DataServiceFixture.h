#pragma once
// A configured host with the data service: stand-in install controllers
// that record what the service asks of them, a trace of the service's
// notifications, and the telemetry events that reached the module. The
// service is process-wide and CTest runs every test in a process of its
// own, so each test starts with sequence number 0.
#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataService.h"
#include "Manager/LauncherManager.h"
#include "Network/HttpRequestManagerEx.h"
#include "ReportFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/OwnProcess.h"

namespace ds_test {

using Nerith::Launcher::DataService;
using nlohmann::json;

// One game's install controller: only its three chunk status signals.
class FakeController : public QObject {
  Q_OBJECT
 signals:
  void onUpdateChunkVersionStatus(QString gameSlug, QString errCode);
  void onUpdateChunkSizeStatus(QString gameSlug, QString errCode, bool needNofity);
  void onUpdateChunkPreDownloadSizeStatus(QString gameSlug, QString errCode, bool needNofity);
};

// Every call lands in the shared trace as "<call>:<game>".
class FakeLink : public Nerith::Launcher::InstallControlLink {
 public:
  explicit FakeLink(std::vector<std::string>& trace) : m_trace(trace) {}
  QObject* Controller(const QString& gameSlug) override {
    auto& c = controllers[gameSlug.toStdString()];
    if (!c) c = std::make_unique<FakeController>();
    return c.get();
  }
  void FetchChunkVersion(const QString& g) override { add("version", g); }
  void FetchChunkSize(const QString& g) override { add("size", g); }
  void FetchPredownloadChunkSize(const QString& g) override { add("presize", g); }
  void StopDownload(const QString& g) override { add("stop", g); }
  bool StopPreDownload(const QString& g) override {
    add("stoppre", g);
    return stopPreDownloadResult;
  }
  void DropPreDownload(const QString& g) override { add("droppre", g); }

  std::map<std::string, std::unique_ptr<FakeController>> controllers;
  bool stopPreDownloadResult = true;

 private:
  void add(const char* call, const QString& g) { m_trace.push_back(std::string(call) + ":" + g.toStdString()); }
  std::vector<std::string>& m_trace;
};

// Lines holding `text`.
inline size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The trace without the entries starting with `prefix`.
inline std::vector<std::string> without(const std::vector<std::string>& trace, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& t : trace)
    if (t.rfind(prefix, 0) != 0) out.push_back(t);
  return out;
}

class ServiceTest : public report::ReportTest {
 protected:
  void SetUp() override {
    // Data centers and the data service live as long as the process.
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
  }
  void TearDown() override {
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }

  // Configures the host (web API at `baseUrl`) and wires the service.
  void start(const std::string& baseUrl = "http://127.0.0.1:9", json moreApp = json::object()) {
    moreApp["WebApiBaseUrl"] = baseUrl;
    configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log", moreApp);
    service = DataService::instance();
    service->SetInstallControlLink(fakeControllers ? &link : nullptr);
    QObject::connect(service, &DataService::updateLocalGameStatus, [this](const std::string& s) {
      statuses.push_back(json::parse(s));
      trace.push_back("status:" + statuses.back()["gameSlug"].get<std::string>());
    });
    QObject::connect(service, &DataService::updateCheckGameUpdateInfo, [this](const std::string& s) {
      trace.push_back("check:" + json::parse(s)["gameSlug"].get<std::string>());
    });
    QObject::connect(service, &DataService::updateGameInstallInfo, [this](const std::string& s) {
      installInfos.push_back(s);
      trace.push_back("installinfo:" + json::parse(s)["gameSlug"].get<std::string>());
    });
    QObject::connect(service, &DataService::resumeDownloadBecauseOf403,
                     [this](const QString& g) { trace.push_back("resume:" + g.toStdString()); });
    HttpRequestManager* http = LauncherManager::instance()->GetHttpRequestManager();
    const auto add = [this](int bit) {
      return [this, bit](bool ok, const QString&, const QStringList& games, qulonglong seq) {
        replies.push_back({bit, ok, games, seq});
      };
    };
    QObject::connect(http, &HttpRequestManager::onGetGamePlugins, add(DataService::GetPlugins));
    QObject::connect(http, &HttpRequestManager::onGetGameChannelSDKs, add(DataService::GetChannelSDKs));
    QObject::connect(http, &HttpRequestManager::onGetGameConfigs, add(DataService::GetGameConfigs));
    QObject::connect(http, &HttpRequestManager::onGetGameDeprecatedFileConfigs, add(DataService::GetDeprecatedFiles));
    QObject::connect(http, &HttpRequestManager::onGetGamePackages, add(DataService::GetPackages));
    QObject::connect(http, &HttpRequestManager::onGetGameBranches, add(DataService::GetBranches));
  }

  // Games "a", "b", "c" with ids 11, 22, 33 (and the extra entries).
  void knownGames(const std::string& extra = "") {
    service->SetGameIdsMap(QString::fromStdString(
        R"({"games":[{"gameSlug":"a","gameId":"11"},{"gameSlug":"b","gameId":"22"},{"gameSlug":"c","gameId":"33"})" +
        extra + "]}"));
  }

  // Runs the tasks posted to the main thread (a cycle starts) but no
  // network events, so no reply can arrive meanwhile.
  static void runPostedTasks() { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); }

  // Every reply kind of cycle `seq` for `games`, successful unless its bit
  // is in `failed`.
  void finishAll(const QStringList& games, quint64 seq, int failed = 0) {
    for (int bit : kBits) service->onRequestFinished(games, bit, "RequestType::x", seq, !(bit & failed));
  }

  // "<game>:<type>:<result>" of every "qlt_initinforequestresult".
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.first == "qlt_initinforequestresult")
        out.push_back(e.second["game_key"].get<std::string>() + ":" + e.second["type"].get<std::string>() + ":" +
                      e.second["result"].get<std::string>());
    return out;
  }

  struct Reply {
    int bit;
    bool ok;
    QStringList games;
    qulonglong seq;
  };

  static constexpr int kBits[] = {DataService::GetPlugins,  DataService::GetChannelSDKs, DataService::GetGameConfigs,
                                  DataService::GetDeprecatedFiles, DataService::GetPackages, DataService::GetBranches};

  bool fakeControllers = true;  // false: the launcher controller's table
  DataService* service = nullptr;
  std::vector<std::string> trace;
  FakeLink link{trace};
  std::vector<json> statuses;
  std::vector<std::string> installInfos;
  std::vector<Reply> replies;
};

}  // namespace ds_test
