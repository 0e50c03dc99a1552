// The Windows 7 update: when it applies, the hot-fix list, the patch archive
// from a loopback server, the list check, the installer queue through the
// wusa stand-in, the popups and the reboot through the shutdown stand-in.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../kobj/LogCapture.h"
#include "Manager/WindowsPatchManager.h"
#include "NRQComm/DownloadController.h"
#include "NRQComm/DownloadTaskModel.h"
#include "NRQComm/Process7zWorker.h"
#include "ReportFixture.h"
#include "nrplatform/StandIns.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/RunProgram.h"

namespace {

using nlohmann::json;
using Calls = std::vector<std::vector<std::string>>;

const char* const kBase = "Windows6.1-KB2921916-x64.msu";
const char* const kKey = "Windows6.1-KB3033929-x64.msu";

std::string Md5(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5).toHex().toStdString();
}

class Probe : public WindowsPatchManager {
 public:
  using WindowsPatchManager::WindowsPatchManager;
  QString cache;
  DownloadController& Downloader() { return *downloader; }
  int GroupId() const { return downloadGroupId; }
  void Bounds(qint64 bytes, int ms) {
    archiveMaxBytes = bytes;
    archiveMaxMs = ms;
  }

 protected:
  QString CacheFolder() const override { return cache; }
};

class Win7Patch : public report::ReportTest {
 protected:
  void SetUp() override {
    if (const char* w = getenv("WINDIR")) savedWindir = w;
    unsetenv("WINDIR");
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    server.stop();
    if (savedWindir) setenv("WINDIR", savedWindir->c_str(), 1);
    ReportTest::TearDown();
  }

  // The configuration, the application folders and a Windows 7 machine
  // whose crypt32 is older than the update (wintrust as given).
  void Machine(bool enable, const std::string& md5, const std::string& os = "6.1.7601",
               const std::string& crypt32 = "6.1.7601.18740", const std::string& wintrust = "6.1.7601.18741") {
    configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log", json::object(),
              {{"Launcher",
                {{"Win7PatchEnable", enable}, {"Win7PatchUrl", server.baseUrl() + "/dl/win7.zip"},
                 {"Win7PatchMd5", md5}}}});
    cache = QString::fromStdString(env.makeDir("cache"));
    patchDir = cache + "/patch";
    env.writeFile("platform/system/osversion", os + "\n");
    const std::string sys = env.makeDir("platform/Windows/System32");
    Stamp(sys + "/crypt32.dll", crypt32);
    Stamp(sys + "/wintrust.dll", wintrust);
  }
  void Stamp(const std::string& out, const std::string& version) {
    const QString tool = QString::fromStdString(nr::test::binDir() + "/nr-version");
    const QString self = QString::fromStdString(nr::test::binDir() + "/win7_patch_test");
    ASSERT_EQ(nr::test::runProgram(tool, {"--restamp", self, QString::fromStdString(out),
                                          QString::fromStdString(version)},
                                   env.dir()),
              0);
  }
  void Hotfixes(const std::string& lines) { env.writeFile("platform/system/hotfixes", lines); }
  void ExitCodes(const std::string& lines) { env.writeFile("platform/system/wusa-exitcodes", lines); }

  // How the list beside the packages is.
  enum class List { kWhole, kEmpty, kWithoutKey };
  static std::string Body(const char* name) { return std::string("msu ") + name; }
  // The unpacked patch below `dir`: both packages and their list; `damage`
  // changes the KB3033929 package after the list was written.
  void PatchFiles(const std::string& dir, bool damage = false, List kind = List::kWhole) {
    std::string list;
    for (const char* name : {kBase, kKey}) {
      const std::string body = Body(name);
      env.writeFile(dir + "/windows/" + name, damage && name == kKey ? body + "!" : body);
      if (kind == List::kEmpty || (kind == List::kWithoutKey && name == kKey)) continue;
      list += json{{"remoteName", std::string("windows/") + name}, {"md5", Md5(body)}, {"fileSize", body.size()}}
                  .dump() +
              "\n";
    }
    env.writeFile(dir + "/patch_windows_pkg_manifest", list);
  }
  // The patch as the server's archive; its MD5.
  std::string Archive(List kind = List::kWhole) {
    PatchFiles("src", false, kind);
    env.makeDir("www");
    EXPECT_EQ(nr::test::runProgram(Process7zWorker::ProgramPath(),
                                   {"a", QString::fromStdString(env.path("www/win7.zip")), "."}, env.path("src")),
              0);
    return Md5(nr::test::readFile(env.path("www/win7.zip")));
  }
  // Packages kept from an earlier run in the cache.
  void CachedPatch(bool damage = false, List kind = List::kWhole) {
    const std::string cache = patchDir.toStdString();
    PatchFiles(cache.substr(env.dir().size() + 1), damage, kind);
  }

  // "stage/status/result/content/error_code" of every stage report.
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const json& e : events("qlt_launcher_patch_stage")) {
      EXPECT_EQ(e["type"], 1);
      out.push_back(e["stage"].get<std::string>() + "/" + e["status"].get<std::string>() + "/" +
                    e["result"].get<std::string>() + "/" + e["content"].get<std::string>() + "/" +
                    e["error_code"].get<std::string>());
    }
    return out;
  }
  static Calls WusaCalls() { return nr::platform::recordedCalls("wusa"); }
  Calls Installs(std::initializer_list<const char*> names) const {
    Calls out;
    for (const char* name : names) out.push_back({"/quiet", "/norestart", (patchDir + "/windows/" + name).toStdString()});
    return out;
  }
  static std::string Popup(const json& object) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(object.dump())).toJson().toStdString();
  }
  static std::vector<std::string> Texts(const QSignalSpy& spy) {
    std::vector<std::string> out;
    for (const QList<QVariant>& args : spy) out.push_back(args.at(0).toString().toStdString());
    return out;
  }

  nr::test::HttpTestServer server;
  QString cache;
  QString patchDir;
  std::optional<std::string> savedWindir;
};

TEST(Win7PatchVersion, LibraryVersionsOlderThanTheUpdateAreOutdated) {
  const struct {
    const char* version;
    bool outdated;
  } cases[] = {
      {"6.1.7601.18741", false}, {"6.1.7601.18740", true}, {"6.2.9200.0", false},   {"5.1.2600.0", true},
      {"6.0.6002.18005", true},  {"6.1.7601", true},       {"", true},              {"10.0.19041.1", false},
      {"6.1.0.99999", false},    {"6.1.x.18741", false},   {"6.x.7601.1", true},    {"6.1.7601.18741.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsPatchManager::IsDllVersionOutdated(c.version), c.outdated) << c.version;
}

// When the update does not apply, Start only logs; the library report says
// which versions were seen once the system is Windows 7.
TEST_F(Win7Patch, StartDoesNothingWhenTheUpdateDoesNotApply) {
  const struct {
    const char* name;
    bool enable;
    const char* os;
    const char* crypt32;
    const char* wintrust;
    int dllReports;
    bool disabledLine;
  } cases[] = {
      {"switched off", false, "6.1.7601", "6.1.7601.18740", "6.1.7601.18740", 0, true},
      {"newer system", true, "6.2.9200", "6.1.7601.18740", "6.1.7601.18740", 0, false},
      {"current libraries", true, "6.1.7601", "6.1.7601.18741", "6.1.7601.24000", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(c.enable, "00", c.os, c.crypt32, c.wintrust);
    const std::string logs = env.makeDir(std::string("logs-") + c.name);
    kobj::LogCapture log(logs);
    Probe m;
    m.cache = cache;
  m.cache = cache;
    m.Start();
    nr::test::spinFor(50);
    const std::string text = log.text();
    const size_t notNeeded = text.find("widnows patch is not need");
    ASSERT_NE(notNeeded, std::string::npos);
    EXPECT_NE(text.find("current QOperatingSystemVersion: " + std::string(c.os).substr(0, 1)), std::string::npos);
    if (c.disabledLine) {
      EXPECT_LT(text.find("win7 patch is disabled!"), notNeeded);
    }
    EXPECT_EQ(text.find("get windows patchlist start"), std::string::npos);
    const std::vector<json> dll = events("qlt_launcher_patch_dll");
    ASSERT_EQ(dll.size(), static_cast<size_t>(c.dllReports));
    if (!dll.empty()) {
      EXPECT_EQ(dll[0]["result"], 1);
      EXPECT_EQ(dll[0]["crypt32_version"], c.crypt32);
      EXPECT_EQ(dll[0]["wintrust_version"], c.wintrust);
    }
    std::remove(tracePath.c_str());
  }
}

// An outdated wintrust is enough; with KB3033929 installed nothing further
// happens.
TEST_F(Win7Patch, InstalledKeyUpdateEndsAfterTheHotfixList) {
  Machine(true, "00", "6.1.7601", "6.1.7601.18741", "6.1.7600.16385");
  Hotfixes("KB2921916\nKB3033929\n");
  kobj::LogCapture log(env.makeDir("logs"));
  Probe m;
  m.cache = cache;
  m.Start();
  ASSERT_TRUE(nr::test::waitUntil([&] { return log.peek().find("KB3033929 is installed, just return") != std::string::npos; },
                                  60000));
  nr::test::spinFor(50);
  const std::vector<json> dll = events("qlt_launcher_patch_dll");
  ASSERT_EQ(dll.size(), 1u);
  EXPECT_EQ(dll[0]["result"], 0);
  EXPECT_EQ(dll[0]["wintrust_version"], "6.1.7600.16385");
  EXPECT_TRUE(Stages().empty());
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(WusaCalls().empty());
  EXPECT_EQ(log.text().find("widnows patch is not need"), std::string::npos);
}

// The whole road: archive downloaded and checked, unpacked, list checked,
// both packages installed one after the other, the success popup. An error
// of another task group on the same downloader during the download is
// ignored.
TEST_F(Win7Patch, DownloadsUnpacksChecksAndInstallsBothPackages) {
  Machine(true, Archive());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const std::string zip = nr::test::readFile(env.path("www/win7.zip"));
  nr::test::HttpRoute held;
  held.handler = [&](const nr::test::HttpRequestRecord&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    return nr::test::HttpRoute::text(zip);
  };
  server.route("GET", "/dl/win7.zip", held);
  Probe m;
  m.cache = cache;
  QSignalSpy popups(&m, &WindowsPatchManager::showPopup);
  m.Start();
  ASSERT_TRUE(nr::test::waitUntil([&] { return server.requestCount() >= 1; }, 60000));
  const int patchGroup = m.GroupId();
  ASSERT_GT(patchGroup, 0);

  QSignalSpy errors(&m.Downloader(), &DownloadController::error);
  DownloadTaskModel other;
  other.Init(QString::fromStdString(server.baseUrl() + "/dl/missing.zip"), patchDir, "00", QString(), 0);
  const int otherGroup = m.Downloader().SetTask(QVector<DownloadTaskModel>{other}, 1);
  ASSERT_NE(otherGroup, patchGroup);
  m.Downloader().StartDownloadTask(otherGroup, patchDir);
  ASSERT_TRUE(nr::test::waitUntil([&] { return errors.count() >= 1; }, 60000));
  EXPECT_EQ(m.GroupId(), patchGroup);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();

  ASSERT_TRUE(nr::test::waitUntil([&] { return popups.count() >= 1; }, 60000));
  nr::test::spinFor(50);
  EXPECT_EQ(Texts(popups), std::vector<std::string>{Popup({{"event", "win7_patch_success"}})});
  EXPECT_EQ(Texts(popups)[0], "{\n    \"event\": \"win7_patch_success\"\n}\n");
  EXPECT_EQ(WusaCalls(), Installs({kBase, kKey}));
  const std::string url = server.baseUrl() + "/dl/win7.zip";
  EXPECT_EQ(Stages(), (std::vector<std::string>{
                          "download/start//" + url + "/",
                          "check/start//" + url + "/",
                          "download/end/success/" + url + "/",
                          "check/end/success/" + url + "/",
                          "zip/start//win7.zip/",
                          "zip/end/success/win7.zip/",
                          std::string("install/start//") + kBase + "/",
                          std::string("install/end/success/") + kBase + "/3010",
                          std::string("install/start//") + kKey + "/",
                          std::string("install/end/success/") + kKey + "/3010",
                      }));
  EXPECT_EQ(m.GroupId(), -1);
}

// Packages kept in the cache are installed without a download, after their
// list check. Every package's exit code counts: one failure fails the run
// with the first failing code, and a restart another package asked for is
// still asked; packages installed already change nothing. The first
// installer writes to its error output: the queue still waits for its end.
TEST_F(Win7Patch, CachedPackagesAndEveryExitCode) {
  const json success = {{"event", "win7_patch_success"}};
  const struct {
    const char* name;
    const char* hotfixes;
    const char* exitCodes;
    std::vector<const char*> installed;
    const char* firstEnd;  // of two packages
    const char* lastResult;
    const char* lastCode;
    std::optional<json> popup;
  } cases[] = {
      {"reboot needed", "KB2921916\n", "", {kKey}, "", "success", "3010", success},
      {"exit 0", "KB2921916\n", "KB3033929 0\n", {kKey}, "", "success", "0", success},
      {"already installed", "KB2921916\n", "KB3033929 2359302\n", {kKey}, "", "fail", "2359302", std::nullopt},
      {"failure", "KB2921916\n", "KB3033929 5\n", {kKey}, "", "fail", "5",
       json{{"event", "win7_patch_fail"}, {"errorCode", "5"}}},
      {"first fails, second asks a restart", "", "KB2921916 5\n", {kBase, kKey}, "fail/5", "success", "3010",
       json{{"event", "win7_patch_fail"}, {"errorCode", "5"}, {"needReboot", true}}},
      {"first writes errors", "", "KB2921916 1603\n", {kBase, kKey}, "fail/1", "success", "3010",
       json{{"event", "win7_patch_fail"}, {"errorCode", "1"}, {"needReboot", true}}},
      {"both fail, the first code", "", "KB2921916 5\nKB3033929 7\n", {kBase, kKey}, "fail/5", "fail", "7",
       json{{"event", "win7_patch_fail"}, {"errorCode", "5"}}},
      {"first installed already", "", "KB2921916 2359302\n", {kBase, kKey}, "fail/2359302", "success", "3010",
       success},
      {"both installed already", "", "KB2921916 2359302\nKB3033929 2359302\n", {kBase, kKey}, "fail/2359302",
       "fail", "2359302", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(true, "00");
    Hotfixes(c.hotfixes);
    ExitCodes(c.exitCodes);
    CachedPatch();
    env.writeFile("platform/system/wusa.calls", "");
    Probe m;
    m.cache = cache;
  m.cache = cache;
    QSignalSpy popups(&m, &WindowsPatchManager::showPopup);
    m.Start();
    ASSERT_TRUE(nr::test::waitUntil([&] { return WusaCalls().size() == c.installed.size() && Stages().size() == 2 * c.installed.size(); },
                                    60000));
    nr::test::spinFor(100);
    Calls want;
    for (const char* name : c.installed) want.push_back(Installs({name})[0]);
    EXPECT_EQ(WusaCalls(), want);
    const std::vector<std::string> stages = Stages();
    ASSERT_EQ(stages.size(), 2 * c.installed.size());
    EXPECT_EQ(stages.front(), std::string("install/start//") + c.installed.front() + "/");
    EXPECT_EQ(stages.back(), std::string("install/end/") + c.lastResult + "/" + kKey + "/" + c.lastCode);
    if (c.installed.size() == 2) {
      const std::string end(c.firstEnd);
      const size_t slash = end.find('/');
      EXPECT_EQ(stages[1], "install/end/" + end.substr(0, slash) + "/" + kBase + end.substr(slash));
    }
    EXPECT_EQ(Texts(popups), c.popup ? std::vector<std::string>{Popup(*c.popup)} : std::vector<std::string>{});
    EXPECT_EQ(server.requestCount(), 0u);
    std::remove(tracePath.c_str());
  }
}

// A package kept from an earlier run is started only when the list beside
// it names it with its MD5 and it matches: a damaged one, one under an
// empty list or one the list leaves out makes the patch go, and the patch
// is fetched again; the packages started are those of the new archive.
TEST_F(Win7Patch, KeptPackagesThatFailTheirListAreFetchedAgainNeverStarted) {
  const struct {
    const char* name;
    bool damage;
    List list;
    const char* line;
  } cases[] = {
      {"damaged", true, List::kWhole, "windows patch check md5 error:2007"},
      {"empty list, damaged", true, List::kEmpty, "windows patch check md5 error: a package is not in"},
      {"left out of the list", false, List::kWithoutKey, "windows patch check md5 error: a package is not in"},
  };
  const std::string md5 = Archive();
  server.serveFolder("/dl/", env.path("www"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(true, md5);
    Hotfixes("");
    CachedPatch(c.damage, c.list);
    env.writeFile("platform/system/wusa.calls", "");
    server.clearRequests();
    kobj::LogCapture log(env.makeDir(std::string("logs-") + c.name));
    Probe m;
    m.cache = cache;
    QSignalSpy popups(&m, &WindowsPatchManager::showPopup);
    m.Start();
    ASSERT_TRUE(nr::test::waitUntil([&] { return popups.count() >= 1; }, 60000));
    nr::test::spinFor(50);
    EXPECT_NE(log.text().find(c.line), std::string::npos);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(WusaCalls(), Installs({kBase, kKey}));
    EXPECT_EQ(Texts(popups), std::vector<std::string>{Popup({{"event", "win7_patch_success"}})});
    for (const char* name : {kBase, kKey})
      EXPECT_EQ(nr::test::readFile(patchDir.toStdString() + "/windows/" + name), Body(name)) << name;
    std::remove(tracePath.c_str());
  }
}

// An archive whose list leaves a package out is not trusted either; it is
// not fetched a second time, and nothing is started.
TEST_F(Win7Patch, ADownloadedPatchThatFailsItsListEndsTheUpdate) {
  Machine(true, Archive(List::kWithoutKey));
  server.serveFolder("/dl/", env.path("www"));
  Hotfixes("");
  kobj::LogCapture log(env.makeDir("logs"));
  Probe m;
  m.cache = cache;
  QSignalSpy popups(&m, &WindowsPatchManager::showPopup);
  m.Start();
  ASSERT_TRUE(nr::test::waitUntil(
      [&] { return log.peek().find("windows patch check md5 error: a package is not in") != std::string::npos; },
      60000));
  ASSERT_TRUE(nr::test::waitUntil([&] { return !QFileInfo::exists(patchDir); }, 60000));
  nr::test::spinFor(100);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(WusaCalls().empty());
  EXPECT_EQ(popups.count(), 0);
}

// The archive's size is not known beforehand: a reply that never ends stops
// at the bound, one whose headers never come at the exchange's time limit;
// each is a failed download, and no part file is left.
TEST_F(Win7Patch, TheArchiveDownloadIsBoundedInBytesAndInTime) {
  nr::test::HttpRoute endless;
  endless.body = std::string(16 << 10, 'z');
  endless.endless = true;
  nr::test::HttpRoute hang;
  hang.hang = true;
  const struct {
    const char* name;
    nr::test::HttpRoute reply;
    const char* code;
  } cases[] = {{"endless", endless, "8007"}, {"no headers", hang, "8003"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/dl/win7.zip", c.reply);
    Machine(true, std::string(32, '0'));
    Probe m;
    m.cache = cache;
    m.Bounds(64 << 10, 500);
    QSignalSpy popups(&m, &WindowsPatchManager::showPopup);
    m.Start();
    const std::string url = server.baseUrl() + "/dl/win7.zip";
    const std::string end = "download/end/fail/" + url + "/" + c.code;
    ASSERT_TRUE(nr::test::waitUntil([&] { const auto s = Stages(); return !s.empty() && s.back() == end; }, 60000));
    nr::test::spinFor(50);
    EXPECT_EQ(m.GroupId(), -1);
    EXPECT_FALSE(QFileInfo::exists(patchDir + "/win7.zip_tmp"));
    EXPECT_FALSE(QFileInfo::exists(patchDir + "/win7.zip"));
    EXPECT_TRUE(WusaCalls().empty());
    EXPECT_EQ(popups.count(), 0);
    std::remove(tracePath.c_str());
  }
  // The update's own bound is a few MiB.
  EXPECT_LE(WindowsPatchManager::kArchiveMaxBytes, qint64(16) << 20);
}

// A download that fails ends the update with its stage report: an archive
// with another MD5 is a failed check, a missing one a failed download.
TEST_F(Win7Patch, DownloadErrorsEndTheUpdate) {
  const std::string md5 = Archive();
  server.serveFolder("/dl/", env.path("www"));
  const struct {
    const char* name;
    bool missing;
    std::string md5;
    const char* stage;
    const char* code;
  } cases[] = {
      {"other md5", false, std::string(32, '0'), "check", "8002"},
      {"not found", true, md5, "download", "8001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(true, c.md5);
    if (c.missing) std::remove(env.path("www/win7.zip").c_str());
    Probe m;
    m.cache = cache;
  m.cache = cache;
    QSignalSpy popups(&m, &WindowsPatchManager::showPopup);
    m.Start();
    const std::string url = server.baseUrl() + "/dl/win7.zip";
    const std::string end = std::string(c.stage) + "/end/fail/" + url + "/" + c.code;
    ASSERT_TRUE(nr::test::waitUntil([&] { const auto s = Stages(); return !s.empty() && s.back() == end; }, 60000));
    nr::test::spinFor(100);
    EXPECT_EQ(Stages().front(), "download/start//" + url + "/");
    EXPECT_EQ(Stages().back(), end);
    EXPECT_EQ(m.GroupId(), -1);
    EXPECT_EQ(popups.count(), 0);
    EXPECT_TRUE(WusaCalls().empty());
    EXPECT_FALSE(QFileInfo::exists(patchDir + "/windows"));
    std::remove(tracePath.c_str());
  }
}

// Without an MD5 in the configuration the archive is never fetched, and
// without a cache folder there is no patch folder to work in.
TEST_F(Win7Patch, NothingIsFetchedWithoutAnMd5OrACacheFolder) {
  const struct {
    const char* name;
    const char* md5;
    bool cacheFolder;
    const char* line;
  } cases[] = {
      {"no md5", "", true, "windows patch url or md5 is not configured"},
      {"no cache folder", "0123456789abcdef0123456789abcdef", false, "windows patch has no cache folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(true, c.md5);
    kobj::LogCapture log(env.makeDir(std::string("logs-") + c.name));
    Probe m;
    if (c.cacheFolder) m.cache = cache;
    m.Start();
    ASSERT_TRUE(nr::test::waitUntil([&] { return log.peek().find(c.line) != std::string::npos; }, 60000));
    nr::test::spinFor(50);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(Stages().empty());
    EXPECT_EQ(m.GroupId(), -1);
    EXPECT_TRUE(WusaCalls().empty());
  }
}

TEST_F(Win7Patch, RebootRunsShutdownAndEndsTheEventLoop) {
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(60000);
  QTimer::singleShot(0, [] { WindowsPatchManager::Reboot(); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(nr::platform::recordedCalls("shutdown"), (Calls{{"-r", "-t", "2"}}));
}

}  // namespace
