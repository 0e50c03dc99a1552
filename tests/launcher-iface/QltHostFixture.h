#pragma once
// The main program QLT installed in a test's folder as the launcher core's
// host, against a loopback web API: it runs a script of export calls and the
// test reads its log.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../appconfig/AppConfFixture.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

namespace qlt_host {

using nlohmann::json;
using nr::test::HttpRoute;
using nr::test::HttpTestServer;

class QltHost : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    APPCONF_REQUIRE_PRIVATE_KEY();
    const std::string empty = R"({"retcode":0,"message":"","data":{}})";
    server.setFallback(HttpRoute::json(R"({"retcode":0,"message":""})"));
    for (const char* path : {"/api/getGamePlugins", "/api/getGameChannelSDKs", "/api/getGameConfigs",
                             "/api/getGameDeprecatedFileConfigs", "/api/getGamePackages",
                             "/api/getGamePackagesByAuthToken"})
      server.route("GET", path, HttpRoute::json(empty));
    server.route("GET", "/api/getGameBranches", HttpRoute::json(R"({"retcode":0,"message":"","data":{"game_branches":[
        {"game":{"slug":"g1"},"main":{"branch":"main","package_id":"p1","password":"pw","tag":"1.2.0"}}]}})"));
    addRoutes();
    ASSERT_TRUE(server.start());
    install();
  }

  // More or other routes of the web API, before the server starts.
  virtual void addRoutes() {}
  // The App section's values beyond the common ones.
  virtual json moreApp() const { return json::object(); }

  // The program in a version folder of an application root, beside the
  // build's libraries and a signed configuration naming the server.
  void install() {
    const QString bin = QString::fromUtf8(NR_BIN_DIR);
    folder = env.makeDir("install/Nerith/1.0.0.0");
    program = folder + "/QLT.exe";
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(NR_QLT_PROGRAM), QString::fromStdString(program)));
    for (const QString& lib : QDir(bin).entryList({"lib*.so*"}, QDir::Files))
      ASSERT_TRUE(QFile::link(bin + "/" + lib, QString::fromStdString(folder) + "/" + lib));
    env.writeFile("install/Nerith/1.0.0.0/resources/feapp.dat", "front end\n");
    const std::string base = server.baseUrl();
    const json config = {
        {"_meta_ver", "1"},
        {"App",
         {{"Region", "global"},
          {"Language", "en-us"},
          {"Company", "Nerith"},
          {"Standalone", false},
          {"Channel", "1"},
          {"SubChannel", "1"},
          {"LauncherId", "host-test"},
          {"CPS", "t"},
          {"ClientEnv", "production"},
          {"EnableBetaLogin", false},
          {"WebApiBaseUrl", base + "/"}}},
        {"FE", {{"BridgeName", "nrbridge"}, {"PackageKey", "t"}}},
        {"Launcher", {{"LogDebugMode", false}, {"PlatApp", "t"}, {"Win7PatchEnable", false}}},
        {"ABTest", {{"Url", base + "/abtest/result"}}},
        {"Box", {{"Url", base + "/box/vals"}}},
        {"H5Log", {{"Url", base + "/h5log/upload"}}},
        {"DataUpload", {{"Url", base + "/dataupload/report"}}},
        {"APM", {{"AppId", "t-apm"}, {"AppKey", "apm-key"}}},
        {"Updater", {{"AppId", "t-up"}, {"AppKey", "up-key"}, {"ReportUrl", base + "/updater/report"}}}};
    json withMore = config;
    withMore["App"].update(moreApp());
    appconf::write(env, "install/Nerith/1.0.0.0/app.conf.dat", appconf::pack(withMore.dump()));
  }

  // Runs QLT with the script; its exit status (-1 when it did not end).
  int run(const std::string& script, const QStringList& more = {}) {
    const std::string file = env.writeFile("script.txt", script);
    QProcess qlt;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("NR_MESSAGEBOX_LOG", QString::fromStdString(env.path("messagebox.log")));
    qlt.setProcessEnvironment(environment);
    qlt.setWorkingDirectory(QString::fromStdString(env.path("install/Nerith")));
    qlt.setProcessChannelMode(QProcess::MergedChannels);
    qlt.start(QString::fromStdString(program), QStringList{QString::fromStdString("--script=" + file)} + more);
    if (!qlt.waitForFinished(90000)) {
      qlt.kill();
      qlt.waitForFinished();
      return -1;
    }
    output = qlt.readAll().toStdString();
    return qlt.exitStatus() == QProcess::NormalExit ? qlt.exitCode() : -1;
  }

  // The lines of QLT's log, wherever its folder layout put it.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    QDirIterator it(QString::fromStdString(env.dir()), {"QLT.log"}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      std::istringstream in(nr::test::readFile(it.next().toStdString()));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // Index of the first line at or after `from` holding `text`, -1 if none.
  static int find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return -1;
  }

  HttpTestServer server;
  std::string folder;
  std::string program;
  std::string output;
};

}  // namespace qlt_host
