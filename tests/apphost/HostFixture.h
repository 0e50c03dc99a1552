#pragma once
// An installed test host: apphost_host copied beside its own "app.conf.dat"
// (signed with the build's keys) and "resources/feapp.dat", with the outside
// modules linked in, a loopback server for the web API, and helpers that
// start, stop and read back host processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppConfFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

extern char** environ;

namespace apphost {

namespace fs = std::filesystem;
using nlohmann::json;
using nr::test::HttpRoute;

// Upper bound of every wait for a host process (a slow sanitizer build
// under load included); the waits end as soon as their condition holds.
constexpr int kWaitMs = 20000;

struct LogLine {
  long pid = 0;
  std::string level, function, message;
};

// How a host process ended.
struct Exit {
  bool exited = false;
  int code = -1;
  int signal = 0;
};

struct HostRun {
  Exit exit;
  json out;  // the host's --out answer
};

class HostTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    serveSwitches(json::object());
    server.route("POST", "/upload", HttpRoute::json("{}"));
    server.route("POST", "/h5log", HttpRoute::json("{}"));
    server.route("POST", "/abtest/result", HttpRoute::json(R"({"retcode":0,"data":[]})"));
    exe = env.path("app/bin/apphost");
    install(config());
  }

  void TearDown() override {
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
              {"CPS", "cps9"},
              {"ClientEnv", "production"},
              {"WebApiBaseUrl", base}}},
            {"Box", {{"Url", base + "/box/vals"}}},
            {"ABTest", {{"Url", base + "/abtest/result"}}},
            {"DataUpload", {{"Url", base + "/upload"}}},
            {"H5Log", {{"Url", base + "/h5log"}}},
            {"APM", {{"AppId", "apm-id-1"}, {"AppKey", "apm-key-SECRET"}}},
            {"Updater", {{"AppId", "upd-id-2"}, {"AppKey", "upd-key-SECRET"}, {"ReportUrl", base + "/report"}}}};
  }

  // Lays out the application folder; a null config leaves "app.conf.dat" out.
  void install(const json& conf) { install(exe, conf); }
  void install(const std::string& program, const json& conf) {
    const fs::path dir = fs::path(program).parent_path();
    fs::create_directories(dir / "resources");
    std::error_code ec;
    // Once per test: a running host's program cannot be overwritten.
    if (!fs::exists(program)) {
      fs::copy_file(nr::test::binDir() + "/apphost_host", program, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    for (const char* module : {"libtelemetry.so", "libOrrelis.so"}) {
      fs::remove(dir / module, ec);
      fs::create_symlink(fs::path(nr::test::binDir()) / module, dir / module, ec);
    }
    put(dir / "resources" / "feapp.dat", "bundle");
    fs::remove(dir / "app.conf.dat", ec);
    if (!conf.is_null()) {
      const std::vector<uint8_t> file = appconf::pack(conf.dump());
      put(dir / "app.conf.dat", std::string(file.begin(), file.end()));
    }

  }

  static void put(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // The remote switch values the server answers with.
  void serveSwitches(const json& vals) {
    server.route("GET", "/box/vals", HttpRoute::json(json{{"retcode", 0}, {"data", {{"vals", vals}}}}.dump()));
  }

  std::string outPath(const std::string& tag) const { return env.path("out-" + tag + ".json"); }

  // Module traces of the processes started with `traceTag`.
  std::string telemetryTrace(const std::string& traceTag = "") const {
    return env.path("telemetry" + traceTag + ".jsonl");
  }
  std::string orrelisTrace(const std::string& traceTag = "") const {
    return env.path("orrelis" + traceTag + ".jsonl");
  }

  // Starts the host with `args` after the program path.
  // `program` is an installed copy (default: exe).
  pid_t start(const std::vector<std::string>& args, bool crashable = false, const std::string& traceTag = "",
              const std::string& program = "") {
    const std::string path = program.empty() ? exe : program;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("ASAN_OPTIONS=", 0) != 0 && v.rfind("TSAN_OPTIONS=", 0) != 0) vars.push_back(v);
    }
    vars.push_back("LD_LIBRARY_PATH=" + nr::test::binDir());
    vars.push_back("NR_MESSAGEBOX_LOG=" + env.path("boxes.txt"));
    vars.push_back("NR_TELEMETRY_TRACE=" + telemetryTrace(traceTag));
    vars.push_back("NR_ORRELIS_TRACE=" + orrelisTrace(traceTag));
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = asan ? asan : "";
    // Under the address sanitizer its own handlers would stand behind the
    // crash-report module's.
    if (crashable)
      asanOptions += std::string(asanOptions.empty() ? "" : ":") +
                     "handle_segv=0:handle_sigbus=0:handle_abort=0:use_sigaltstack=0:detect_leaks=0";
    if (!asanOptions.empty()) vars.push_back("ASAN_OPTIONS=" + asanOptions);
    // The same for the thread sanitizer.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    std::string tsanOptions = tsan ? tsan : "";
    if (crashable)
      tsanOptions += std::string(tsanOptions.empty() ? "" : ":") +
                     "handle_segv=0:handle_sigbus=0:handle_abort=0:use_sigaltstack=0";
    if (!tsanOptions.empty()) vars.push_back("TSAN_OPTIONS=" + tsanOptions);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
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

  Exit wait(pid_t pid, int timeoutMs = kWaitMs) {
    Exit out;
    int status = 0;
    const bool done = nr::test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) return out;
    running.erase(std::remove(running.begin(), running.end(), pid), running.end());
    out.exited = WIFEXITED(status);
    out.code = out.exited ? WEXITSTATUS(status) : -1;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return out;
  }

  // Runs the host to its end; its --out answer is read back.
  // The host's own options go first: a --url=<URL> ends the command line.
  HostRun run(const std::string& tag, std::vector<std::string> args) {
    args.insert(args.begin(), "--out=" + outPath(tag));
    HostRun r;
    r.exit = wait(start(args));
    EXPECT_TRUE(r.exit.exited && r.exit.code == 0) << "signal " << r.exit.signal;
    r.out = json::parse(nr::test::readFile(outPath(tag)), nullptr, false);
    return r;
  }

  // Starts a serving host and waits until its init succeeded.
  pid_t serve(const std::string& tag, std::vector<std::string> args, bool crashable = false,
              const std::string& traceTag = "", const std::string& program = "") {
    args.insert(args.begin(), {"--serve", "--ready=" + outPath(tag + "-ready"), "--out=" + outPath(tag)});
    const pid_t pid = start(args, crashable, traceTag, program);
    const bool ready = nr::test::waitUntil([&] { return fs::exists(outPath(tag + "-ready")); }, kWaitMs);
    EXPECT_TRUE(ready) << tag;
    return pid;
  }

  // Asks a serving host to stop and waits for its clean end.
  json ready(const std::string& tag) const {
    return json::parse(nr::test::readFile(outPath(tag + "-ready")), nullptr, false);
  }

  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const Exit e = wait(pid);
    EXPECT_TRUE(e.exited && e.code == 0) << "signal " << e.signal;
  }

  // The boxes shown, one "title\ttext" each.
  std::vector<std::string> boxes() const { return lines(env.path("boxes.txt")); }

  std::vector<json> trace(const std::string& file) const {
    std::vector<json> out;
    for (const std::string& l : lines(file)) out.push_back(json::parse(l));
    return out;
  }

  // Names of the calls in a module trace.
  std::vector<std::string> calls(const std::string& file) const {
    std::vector<std::string> out;
    for (const json& l : trace(file)) out.push_back(l["call"]);
    return out;
  }

  static std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(nr::test::readFile(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static std::string logFile(const json& out) { return out["logs"].get<std::string>() + "/apphost.log"; }

  // The log lines of one process (every process when pid is 0).
  static std::vector<LogLine> log(const json& out, long pid = 0) {
    static const std::regex kLine(R"(^\[[^\]]*\]\[(\d+):\d+\]\[([a-z]+)\]:\([^)]*\)\[([^\]]*)\](.*)$)");
    std::vector<LogLine> result;
    const std::string all = nr::test::readFile(logFile(out));
    for (size_t pos = 0, nl; (nl = all.find("\r\n", pos)) != std::string::npos; pos = nl + 2) {
      std::smatch m;
      const std::string raw = all.substr(pos, nl - pos);
      if (!std::regex_match(raw, m, kLine)) continue;
      LogLine line{std::stol(m[1]), m[2], m[3], m[4]};
      if (pid == 0 || line.pid == pid) result.push_back(line);
    }
    return result;
  }

  static std::vector<std::string> messages(const std::vector<LogLine>& log, const std::string& level = "") {
    std::vector<std::string> out;
    for (const LogLine& l : log)
      if (level.empty() || l.level == level) out.push_back(l.message);
    return out;
  }

  nr::test::HttpTestServer server;
  std::string exe;
  std::vector<pid_t> running;
};

}  // namespace apphost
