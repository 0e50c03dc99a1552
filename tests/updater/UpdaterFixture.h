#pragma once
// An installed updater: the program copied into the version folder of an
// application root beside its own "app.conf.dat", with launcher.exe in the
// root, a loopback server for the web API, the event uploads and the
// package, 7z packages made on the spot, and helpers that run the updater
// and read back its events, step reports and log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppConfFixture.h"
#include "NRQComm/MD5CheckWorker.h"
#include "NRQComm/Process7zWorker.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/RunProgram.h"
#include "nrtest/TempEnv.h"
#include "nrtest/TestSigner.h"

extern char** environ;

namespace updatertest {

namespace fs = std::filesystem;
using nlohmann::json;
using nr::test::HttpRoute;

// A bound for what a loaded machine may take, never a pace: every wait ends
// as soon as what it waits for is there.
constexpr int kWaitMs = 120000;
constexpr int kRestartCode = 0xC000001;
constexpr const char* kCurrentVersion = "1.0.0.0";
constexpr const char* kNewVersion = "1.2.0.0";

struct Exit {
  bool exited = false;
  int code = -1;
};

class UpdaterTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.route("GET", "/box/vals", HttpRoute::json(R"({"retcode":0,"data":{"vals":{}}})"));
    server.route("POST", "/abtest/result", HttpRoute::json(R"({"retcode":0,"data":[]})"));
    server.route("POST", "/upload", HttpRoute::json("{}"));
    server.route("POST", "/h5log", HttpRoute::json("{}"));
    server.route("POST", "/report", HttpRoute::json(R"({"retcode":0,"message":"","data":{}})"));
    // The company's signing certificate, its root trusted on this machine.
    signer = std::make_unique<nr::test::TestSigner>(env.path("signing"));
    ASSERT_TRUE(signer->ok());
    ASSERT_TRUE(signer->trustIn(env.platformRoot()));
    root = env.path("Nerith");
    pkgDir = env.makeDir("served");
    server.serveFolder("/pkg/", pkgDir);
    install("NRUpdater");
    oldLauncher = recorderScript("old");
    put(root + "/launcher.exe", oldLauncher, true);
  }

  void TearDown() override {
    if (HasFailure()) {
      // What the updater wrote, for a failure seen only on a loaded machine.
      std::cerr << "-- NRUpdater.log\n" << logText();
      for (pid_t pid : std::vector<pid_t>(running)) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) running.erase(std::find(running.begin(), running.end(), pid));  // reaped: never signal it
        std::cerr << "-- child " << pid << ": ";
        if (got == 0)
          std::cerr << "still running, " << nr::test::readFile("/proc/" + std::to_string(pid) + "/wchan") << "\n";
        else if (got == pid && WIFEXITED(status))
          std::cerr << "exited with " << WEXITSTATUS(status) << "\n";
        else if (got == pid && WIFSIGNALED(status))
          std::cerr << "ended by signal " << WTERMSIG(status) << "\n";
        else
          std::cerr << "not found\n";
      }
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(env.path("hold"), ec))
        std::cerr << "-- hold file " << e.path().filename().string() << "\n";
    }
    for (pid_t pid : running) {
      ::kill(pid, SIGKILL);  // only children this test started
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    server.stop();
  }

  json config() const {
    const std::string base = server.baseUrl();
    return {{"App",
             {{"Region", "global"},
              {"Language", "en-us"},
              {"Company", "Nerith"},
              {"Channel", "1"},
              {"SubChannel", "2"},
              {"LauncherId", "77"},
              {"ClientEnv", "production"},
              {"WebApiBaseUrl", base}}},
            {"Box", {{"Url", base + "/box/vals"}}},
            {"ABTest", {{"Url", base + "/abtest/result"}}},
            {"DataUpload", {{"Url", base + "/upload"}}},
            {"H5Log", {{"Url", base + "/h5log"}}},
            {"Updater", {{"AppId", "upd"}, {"AppKey", "upd-key"}, {"ReportUrl", base + "/report"}}}};
  }

  // The program `name` of the build as the updater of the installation.
  void install(const std::string& name) {
    const fs::path dir = fs::path(root) / kCurrentVersion;
    fs::create_directories(dir / "resources");
    exe = (dir / "NRUpdater").string();
    std::error_code ec;
    fs::remove(exe, ec);
    fs::copy_file(fs::path(nr::test::binDir()) / name, exe, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* module : {"libtelemetry.so", "libOrrelis.so"}) {
      fs::remove(dir / module, ec);
      fs::create_symlink(fs::path(nr::test::binDir()) / module, dir / module, ec);
    }
    put((dir / "resources" / "feapp.dat").string(), "bundle");
    const std::vector<uint8_t> file = appconf::pack(config().dump());
    put((dir / "app.conf.dat").string(), std::string(file.begin(), file.end()));
  }

  static void put(const std::string& file, const std::string& content, bool executable = false) {
    fs::create_directories(fs::path(file).parent_path());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << content;
    }
    if (executable) fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  }

  // A launcher.exe that appends "<tag> <arguments>" to the record file.
  std::string recorderScript(const std::string& tag) const {
    return "#!/bin/sh\necho \"" + tag + " $*\" >> '" + recordPath() + "'\nexit 0\n";
  }
  std::string recordPath() const { return env.path("launcher-record.txt"); }
  std::vector<std::string> launcherRecord() const { return lines(recordPath()); }

  // Signs a file of a package (relative path, path) or leaves it as it is.
  using Signing = std::function<void(const std::string& rel, const std::string& path)>;
  // Changes the package's folder after its list was made.
  using Tamper = std::function<void(const std::string& folder)>;
  // Packs the files (relative path -> content) into served/<name>; its MD5.
  // The programs (*.exe) are signed by the company, or as `signing` does;
  // the list of the package's files (version `version`) is made and signed
  // by the company (or `by`) with nr-pack, then `tamper` runs; `packed`
  // holds each file as packed.
  std::string makePackage(const std::map<std::string, std::string>& files, const std::string& name = "pkg.7z",
                          Signing signing = {}, const std::string& version = kNewVersion, Tamper tamper = {},
                          const nr::test::TestSigner* by = nullptr) {
    if (!by) by = signer.get();
    if (!signing) signing = [by](const std::string& rel, const std::string& path) {
      if (rel.find(".exe") != std::string::npos) EXPECT_TRUE(by->sign({path}));
    };
    const std::string staging = env.makeDir("staging-" + name);
    for (const auto& [rel, content] : files) {
      put(staging + "/" + rel, content, rel.find(".exe") != std::string::npos);
      signing(rel, staging + "/" + rel);
    }
    EXPECT_TRUE(listPackage(staging, version, *by));
    if (tamper) tamper(staging);
    packed.clear();
    for (const auto& entry : files) packed[entry.first] = nr::test::readFile(staging + "/" + entry.first);
    const std::string archive = pkgDir + "/" + name;
    std::error_code ec;
    fs::remove(archive, ec);
    const std::string command = "cd '" + staging + "' && '" + Process7zWorker::ProgramPath().toStdString() +
                                "' a -bd -y '" + archive + "' . >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return MD5CheckWorker().GetMd5(QString::fromStdString(archive)).toStdString();
  }

  // Writes the signed list of the package folder's files (nr-pack list).
  static bool listPackage(const std::string& folder, const std::string& version, const nr::test::TestSigner& by) {
    return nr::test::runProgram(QString::fromStdString(nr::test::binDir() + "/nr-pack"),
                                {"list", "--folder", QString::fromStdString(folder), "--version",
                                 QString::fromStdString(version), "--key", QString::fromStdString(by.keyFile()),
                                 "--cert", QString::fromStdString(by.certificateFile())},
                                nr::test::binDir()) == 0;
  }

  // The standard package: the new version's launcher.exe and main program.
  // `filler` bytes of noise make the package that much bigger.
  std::string makeStandardPackage(size_t filler = 0) {
    newLauncher = recorderScript("new");
    std::map<std::string, std::string> files = {{std::string(kNewVersion) + "/launcher.exe", newLauncher},
                                                {std::string(kNewVersion) + "/QLT.exe", "main program"}};
    if (filler > 0) files[std::string(kNewVersion) + "/data.bin"] = nr::test::randomBytes(filler, 5);
    const std::string md5 = makePackage(files);
    newLauncher = packed[std::string(kNewVersion) + "/launcher.exe"];
    return md5;
  }

  json updateData(const std::string& md5, const std::string& file = "pkg.7z?x=1") const {
    return {{"package_url", server.baseUrl() + "/pkg/" + file},
            {"unzip_path", root},
            {"package_md5", md5},
            {"update_type", 1},
            {"package_version", kNewVersion},
            {"strategy_id", 17}};
  }

  // Starts the updater (or `program`) with the test's environment.
  pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {},
              const std::string& program = "") {
    std::vector<std::string> vars;
    std::string asan = "ASAN_OPTIONS=exitcode=86";  // a sanitizer report is no exit code of ours
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("ASAN_OPTIONS=", 0) == 0)
        asan = v + ":exitcode=86";
      else
        vars.push_back(v);
    }
    vars.push_back(asan);
    vars.push_back("LD_LIBRARY_PATH=" + nr::test::binDir());
    vars.push_back("NR_MESSAGEBOX_LOG=" + env.path("boxes.txt"));
    vars.push_back("NR_TELEMETRY_TRACE=" + env.path("telemetry.jsonl"));
    vars.push_back("NR_ORRELIS_TRACE=" + env.path("orrelis.jsonl"));
    for (const auto& [k, v] : extraEnv) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string path = program.empty() ? exe : program;
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    running.push_back(pid);
    return pid;
  }

  Exit wait(pid_t pid) {
    Exit out;
    int status = 0;
    if (!nr::test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs)) return out;
    running.erase(std::remove(running.begin(), running.end(), pid), running.end());
    out.exited = WIFEXITED(status);
    out.code = out.exited ? WEXITSTATUS(status) : -1;
    return out;
  }

  Exit run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) {
    return wait(start(args, extraEnv));
  }

  // The updater's events in order: name and own members (c_body).
  struct Event {
    std::string name;
    json body;
  };
  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const std::string& l : lines(env.path("telemetry.jsonl"))) {
      const json line = json::parse(l, nullptr, false);
      if (!line.is_object() || line["call"] != "Telemetry_ReportToLogUpload") continue;
      const json record = json::parse(line["args"][1].get<std::string>(), nullptr, false);
      const json& info = record["uploadContent"]["logInfo"];
      if (info["action_name"].get<std::string>().rfind("qlt_self_update_", 0) != 0) continue;
      out.push_back({info["action_name"].get<std::string>(), info["c_body"]});
    }
    return out;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.name);
    return out;
  }
  std::vector<Event> eventsNamed(const std::string& name) const {
    std::vector<Event> out;
    for (const Event& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  // The step numbers that reached the server, sorted: the reports go out
  // side by side, so their order on the wire is not fixed.
  // The step reports that reached the server, in their order of arrival.
  std::vector<nr::test::HttpRequestRecord> stepRequests() const {
    std::vector<nr::test::HttpRequestRecord> out;
    for (const auto& r : server.requests())
      if (r.path == "/report") out.push_back(r);
    return out;
  }
  std::vector<int> steps() const {
    std::vector<int> out;
    for (const auto& r : stepRequests()) out.push_back(json::parse(r.body)["step"].get<int>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The updater's log file (found below the per-user data folder).
  std::string logText() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(env.home(), ec))
      if (e.path().filename() == "NRUpdater.log") return nr::test::readFile(e.path().string());
    return "";
  }
  // The application cache folder.
  std::string cacheFolder() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(env.home(), ec))
      if (e.is_directory() && e.path().filename() == "cache" && e.path().parent_path().filename() == "1_2")
        return e.path().string();
    return "";
  }

  std::vector<std::string> boxes() const { return lines(env.path("boxes.txt")); }

  // Where a test's pictures go: NR_SCREENSHOT_DIR/<test name> when set, else
  // a folder of the test's own.
  std::string shotDir() const {
    const char* base = std::getenv("NR_SCREENSHOT_DIR");
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string dir = base && *base ? std::string(base) + "/" + name : env.path("screenshots/" + name);
    fs::create_directories(dir);
    return dir;
  }

  // Holds the updater at `point` (see updater_probe): the environment for it,
  // the file that tells it was reached and the one that releases it.
  std::map<std::string, std::string> holdEnv(const std::string& point) const {
    return {{"NR_PROBE_HOLD_AT", point}, {"NR_PROBE_HOLD_DIR", env.makeDir("hold")}};
  }
  std::string holdReached(const std::string& point) const { return env.path("hold/" + point + ".reached"); }
  void release(const std::string& point) const { put(env.path("hold/" + point + ".go"), ""); }

  static std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(nr::test::readFile(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& w : want) {
      while (at < all.size() && all[at] != w) ++at;
      if (at == all.size()) return false;
      ++at;
    }
    return true;
  }

  std::string fileText(const std::string& rel) const { return nr::test::readFile(root + "/" + rel); }

  nr::test::HttpTestServer server;
  std::unique_ptr<nr::test::TestSigner> signer;
  std::map<std::string, std::string> packed;
  std::string root, pkgDir, exe;
  std::string oldLauncher, newLauncher;
  std::vector<pid_t> running;
};

}  // namespace updatertest
