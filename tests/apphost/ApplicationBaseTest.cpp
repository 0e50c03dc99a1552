// The application host started and stopped in real processes against a
// loopback web API: the order of the start-up steps, the box of each failing
// step, one instance per singleton key, the remote switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/ApplicationBase.h"
#include "Common/CmdLineArgs.h"
#include "HostFixture.h"

namespace apphost {
namespace {

using Nerith::Base::ApplicationBase;
using Nerith::Common::CmdLineArgs;

// Messages of `log` that start with the given texts, in the given order, as
// the first occurrence after the previous one; the missing one is reported.
::testing::AssertionResult inOrder(const std::vector<std::string>& log, const std::vector<std::string>& prefixes) {
  // The position moves past each match, so a prefix listed twice needs two messages. Other
  // messages in between are allowed. With the log A, B, A the prefixes A, A pass, while B, B fail
  // at the second B.
  size_t at = 0;
  for (const std::string& p : prefixes) {
    while (at < log.size() && log[at].rfind(p, 0) != 0) ++at;
    // Also reached by a message that exists but stands before the previous match.
    if (at == log.size()) return ::testing::AssertionFailure() << "missing or out of order: " << p;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Compares whole lines, unlike inOrder, which compares their beginnings.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Makes two inherited methods callable from the test, on a host that has no command line and is
// not initialized.
struct TypeProbe : ApplicationBase {
  TypeProbe() : ApplicationBase(0, nullptr) {}
  using ApplicationBase::updateOpenType;
  using ApplicationBase::updateShowType;
};

TEST(ApplicationContext, OpenTypeAndShowTypeFollowUrlDataAndUpdate) {
  // The first option that applies decides: a URL, then data, then update, then normal. An empty
  // value counts as absent, so an empty --url with --data=d gives v2.
  const struct {
    const char* line;
    const char* open;
    const char* show;
    const char* showAgain;  // after updateShowType with the same arguments
  } cases[] = {
      {"QLT --url=qlt://x --data=d --update", "link", "link", "link"},
      {"QLT --url= --data=d", "v2", "v2", "v2"},
      {"QLT --data=d --update", "v2", "v2", "v2"},
      {"QLT --update", "self", "self", "normal"},
      {"QLT --url= --data=", "normal", "normal", "normal"},
      {"QLT", "normal", "normal", "normal"},
  };
  TypeProbe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CmdLineArgs args{std::string(c.line)};
    // Sets both types from the arguments.
    probe.updateOpenType(args);
    EXPECT_EQ(ApplicationBase::context()["open_type"], c.open);
    EXPECT_EQ(ApplicationBase::context()["show_type"], c.show);
    // Touches the show type alone and does not know "self": with --update as the sole option the
    // show type falls from self to normal while the open type stays self.
    probe.updateShowType(args);
    EXPECT_EQ(ApplicationBase::context()["open_type"], c.open);
    EXPECT_EQ(ApplicationBase::context()["show_type"], c.showAgain);
  }
  // The context is shared by all hosts of the process, so a leftover entry would be seen by the
  // next one; constructing a host clears it.
  ApplicationBase::context()["extra"] = 1;
  TypeProbe second;
  EXPECT_FALSE(ApplicationBase::context().contains("extra")) << "a new host starts a new context";
  EXPECT_EQ(ApplicationBase::context()["open_type"], "normal");
}

TEST_F(HostTest, StartUpRunsEveryStepInOrderAndLogsNoApplicationKey) {
  const std::string mark = env.path("mark.txt");
  // The URL is there to make the open type "link", and the AB test to make the host send its
  // request.
  const pid_t host =
      serve("a", {"--name=qlt", "--abtest=exp", "--on-box=mark", "--box-mark=" + mark, "--url=qlt://open"});
  // The host's own listener runs after the base ones, so a line in this file means that the
  // switches have already been applied.
  ASSERT_TRUE(nr::test::waitUntil([&] { return !lines(mark).empty(); }, kWaitMs)) << "remote switches arrived";
  const auto asked = [&](const std::string& method, const std::string& path) {
    for (const auto& request : server.requests())
      if (request.method == method && request.path == path) return true;
    return false;
  };
  // The mark file says nothing about this request, so it is waited for separately before the host
  // is stopped.
  EXPECT_TRUE(nr::test::waitUntil([&] { return asked("POST", "/abtest/result"); }, kWaitMs)) << "AB tests asked for";
  stop(host);
  HostRun r;
  // The host writes this file as its last act, after uninit, so it can be read once the host has
  // been stopped.
  r.out = json::parse(nr::test::readFile(outPath("a")), nullptr, false);
  ASSERT_EQ(r.out["init"], json::array({true}));
  EXPECT_EQ(r.out["context"]["open_type"], "link");
  EXPECT_TRUE(boxes().empty());
  const std::vector<std::string> info = messages(log(r.out), "info");
  EXPECT_TRUE(inOrder(info, {"AppConfig.App.Region:global",
                             "AppConfig.App.Channel:1",
                             "AppConfig.App.SubChannel:2",
                             "AppConfig.App.Company:Nerith",
                             "AppConfig.App.Product:QLT",
                             "AppConfig.App.Standalone:false",
                             "AppConfig.App.LauncherId:77",
                             "AppConfig.App.CPS:cps9",
                             "AppConfig.App.PrimaryGame:",
                             "AppConfig.App.ClientEnv:production",
                             "AppConfig.App.EnableBetaLogin:false",
                             "AppConfig.Launcher.PlatApp:",
                             "AppConfig.Launcher.LogDebugMode:false",
                             "AppConfig.Launcher.Win7PatchEnable:false",
                             "AppConfig.Launcher.Win7PatchMd5:",
                             "AppConfig.Launcher.Win7PatchUrl:",
                             "AppConfig.APM.AppId:apm-id-1",
                             "AppConfig.Updater.AppId:upd-id-2",
                             "Check app singleton:qlt-global-1-2",
                             "Create app singleton:qlt-global-1-2",
                             "User settings initialized successfully",
                             "App data storage initialized successfully",
                             "language value from user settings:",
                             "language manager initialized language value:en-us",
                             "Language manager initialized successfully, current language:en-us",
                             "Network client initialized successfully"}));
  // The modules folder, the area, then the event and log services.
  const std::vector<json> telemetry = trace(telemetryTrace());
  // An ASSERT, because the four entries are indexed below; later calls, such as those of the
  // shutdown, may follow them.
  ASSERT_GE(telemetry.size(), 4u);
  EXPECT_EQ(telemetry[0]["call"], "Telemetry_InitEnv");
  // Derives the expected modules folder from the logs folder: the last four characters, "logs",
  // are replaced, so a path ending in /1_2/logs becomes /1_2/modules.
  EXPECT_EQ(telemetry[0]["args"][0], r.out["logs"].get<std::string>().replace(
                                         r.out["logs"].get<std::string>().size() - 4, 4, "modules"));
  EXPECT_EQ(telemetry[0]["args"][1], 1);
  EXPECT_EQ(telemetry[0]["args"][2], 1);
  EXPECT_EQ(telemetry[1]["call"], "Telemetry_SetConfig");
  EXPECT_EQ(telemetry[1]["args"][0], R"({"area":"global"})");
  EXPECT_EQ(telemetry[2]["call"], "Telemetry_StartLogUploadService");
  EXPECT_EQ(telemetry[3]["call"], "Telemetry_StartKibanaService");
  // The switch request went out; without an "apm_switch" crash reporting starts.
  EXPECT_TRUE(asked("GET", "/box/vals"));
  // An exact comparison, so a repeated or additional call would fail too.
  EXPECT_EQ(calls(orrelisTrace()), (std::vector<std::string>{"Orrelis_Init", "Orrelis_SetConfig",
                                                             "Orrelis_InstallFaultrelay", "Orrelis_Start"}));
  // A normal first start: the single-instance check finds no first instance
  // without an error, and no log file appears beside the program.
  for (const LogLine& line : log(r.out)) {
    // The two prefixes pick out the functions that take part in the single-instance check; errors
    // of other functions are not judged here.
    const bool singleInstance = line.function.rfind("Nerith::Common::AppSingleton", 0) == 0 ||
                                line.function.rfind("Nerith::Common::WinUtils", 0) == 0;
    EXPECT_FALSE(line.level == "error" && singleInstance) << line.function << ": " << line.message;
  }
  EXPECT_FALSE(fs::exists(fs::path(exe).replace_extension(".log")));
  // No secret of the configuration or of the AB test in any file of the logs folder.
  for (const auto& e : fs::directory_iterator(r.out["logs"].get<std::string>())) {
    // The AB test key set by the host contains this word, so a logged key would be found. The
    // search covers all files of the folder, not just the main log.
    const std::string text = nr::test::readFile(e.path().string());
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << e.path();
  }
}

TEST_F(HostTest, FailingStepShowsItsBoxAndStopsThere) {
  // Names the one thing that is broken in an otherwise good install.
  enum Spoil { NoConfig, ForeignSignature, NoBundle, RegistryBlocked };
  const struct {
    const char* name;
    Spoil spoil;
    const char* box;
  } cases[] = {
      {"no config file", NoConfig, "Missing or invalid app config file"},
      {"config signed by another key", ForeignSignature, "Missing or invalid app config file"},
      {"no built-in front-end bundle", NoBundle, "Failed to initialize filesystem manager"},
      {"registry not writable", RegistryBlocked, "Failed to initialize registry manager"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so each starts from a good install with no registry and no old
    // boxes. Without this the file that blocks the registry, or an earlier box, would carry over
    // into the next case.
    install(config());
    fs::remove_all(env.path("platform/registry"));
    fs::remove(env.path("boxes.txt"));
    switch (c.spoil) {
      case NoConfig:
        install(json());
        break;
      case ForeignSignature: {
        // The content is the valid configuration and just the signing key differs, so the
        // signature alone must cause the refusal.
        const auto file = appconf::pack(config().dump(), appconf::otherPrivateKey());
        env.writeFile("app/bin/app.conf.dat", std::string(file.begin(), file.end()));
        break;
      }
      case NoBundle:
        fs::remove(env.path("app/bin/resources/feapp.dat"));
        break;
      case RegistryBlocked:
        // A plain file where the registry's folder belongs keeps it from being written.
        env.writeFile("platform/registry", "not a folder");
        break;
    }
    // The counter gives each run an output file of its own. It is raised here, so n == 1 below
    // means the first case.
    const HostRun r = run("f" + std::to_string(n++), {"--name=qlt"});
    EXPECT_EQ(r.out["init"], json::array({false}));
    // Exactly one box: the start ends at the broken step, and no later step adds a message.
    EXPECT_EQ(boxes(), std::vector<std::string>{std::string("Error\t") + c.box});
    if (n == 1) {
      // Without a configuration nothing of the user's was touched.
      EXPECT_FALSE(fs::exists(fs::path(std::getenv("XDG_DATA_HOME")) / "Nerith"));
      EXPECT_FALSE(fs::exists(env.path("platform/registry/HKCU.json")));
    }
  }
}

// The first instance has to be serving before the second starts, as the roles follow from the
// order. Afterwards the second one's result, the first one's inbox and the second one's log are
// compared.
TEST_F(HostTest, SecondInstanceHandsItsCommandLineToTheFirstAndStops) {
  const std::string inbox = env.path("messages.txt");
  const pid_t first = serve("first", {"--name=qlt", "--messages=" + inbox});
  const std::vector<std::string> secondArgs = {"--name=qlt", "--out=" + outPath("second"), "--url=qlt://open"};
  const pid_t second = start(secondArgs);
  const Exit e = wait(second);
  // Finding another instance is not a crash or an error exit: init returns false and the program
  // ends with 0.
  EXPECT_TRUE(e.exited && e.code == 0);
  const json out = json::parse(nr::test::readFile(outPath("second")), nullptr, false);
  EXPECT_EQ(out["init"], json::array({false}));
  EXPECT_TRUE(boxes().empty());
  // The message is the program and its arguments joined by blanks. None of them needs quotes here;
  // the test with the forged line covers one that does.
  std::string expected = exe;
  for (const std::string& a : secondArgs) expected += " " + a;
  // The text is written by the other process, which may do so after the second one has ended.
  ASSERT_TRUE(nr::test::waitUntil([&] { return !lines(inbox).empty(); }, kWaitMs));
  EXPECT_EQ(lines(inbox), std::vector<std::string>{expected});
  // Both instances have the same configuration and so the same logs folder; the pid selects the
  // lines of the second.
  const std::vector<std::string> secondLog = messages(log(out, second), "info");
  EXPECT_TRUE(inOrder(secondLog, {"Check app singleton:qlt-global-1-2",
                                  "App singleton exists, pass command line:" + expected}));
  EXPECT_FALSE(contains(secondLog, "User settings initialized successfully")) << "no store opened";
  stop(first);
}

// A start by the URL protocol as the registered command "<host>" "--url=%1"
// splits when the URL holds a quote: what follows the URL is its text, no
// option of the host's.
TEST_F(HostTest, AUrlStartTakesNoOptionFromTheUrlsText) {
  // All that follows --url must be ignored, and each of these options would leave a trace if it
  // were taken. The URL itself still counts.
  const pid_t pid = start({"--name=qlt", "--out=" + outPath("url"), "--url=qlt-test://x", "--version-check",
                           "--show-from=QLT", "--cycles=2", "--out=" + outPath("other"), ""});
  const Exit e = wait(pid);
  EXPECT_TRUE(e.exited && e.code == 0);
  const json out = json::parse(nr::test::readFile(outPath("url")), nullptr, false);
  // One result, not two: --cycles=2 had no effect.
  EXPECT_EQ(out["init"], json::array({true}));
  EXPECT_FALSE(out.contains("versionChanged"));
  EXPECT_EQ(out["context"]["open_type"], "link");
  // Had --show-from=QLT been taken, the show type would be normal.
  EXPECT_EQ(out["context"]["show_type"], "link");
  // Would exist if the second --out had replaced the first.
  EXPECT_FALSE(fs::exists(outPath("other")));
}

// A later start's URL reaches the first instance whole, and its line breaks
// forge no line in the log; a command line too long for the channel is
// logged as refused and the first instance still hears of the start.
TEST_F(HostTest, ASecondStartsUrlIsLoggedOnOneBoundedLine) {
  const std::string inbox = env.path("messages.txt");
  const pid_t first = serve("first", {"--name=qlt", "--messages=" + inbox});
  // The part after the line break imitates the log's own line format, so written raw it would read
  // as a separate entry.
  const std::string url = "--url=qlt-test://x\r\n[2026-12-17 10:00:00.000 +00:00][1:1][info]:(Forged.cpp:1)"
                          "[Forged::line]forged";
  const pid_t second = start({"--name=qlt", "--out=" + outPath("second"), url});
  EXPECT_TRUE(wait(second).exited);
  const json out = json::parse(nr::test::readFile(outPath("second")), nullptr, false);
  EXPECT_EQ(out["init"], json::array({false}));
  // The argument holds blanks and is therefore quoted in the message, while the others stay bare.
  const std::string sent = exe + " --name=qlt --out=" + outPath("second") + " \"" + url + "\"";
  // Compares the whole file, since the message itself contains a line break and would be split by
  // lines().
  ASSERT_TRUE(nr::test::waitUntil([&] { return nr::test::readFile(inbox) == sent + "\n"; }, kWaitMs))
      << nr::test::readFile(inbox);
  // The log reader would report this function name if the line break had reached the file.
  for (const LogLine& line : log(out)) EXPECT_NE(line.function, "Forged::line") << line.message;
  std::string logged = "App singleton exists, pass command line:" + sent;
  // In the log the two control characters appear as the four visible characters \r\n.
  logged.replace(logged.find("\r\n"), 2, "\\r\\n");
  EXPECT_TRUE(contains(messages(log(out, second), "info"), logged));

  // The host opens its message file anew for each message and creates it if needed, so the next
  // message starts a fresh file.
  std::remove(inbox.c_str());
  const std::string huge = "--url=qlt-test://" + std::string(100000, 'a');
  const pid_t third = start({"--name=qlt", "--out=" + outPath("third"), huge});
  EXPECT_TRUE(wait(third).exited);
  // The long arguments are dropped, and the first instance receives just the quoted program path.
  ASSERT_TRUE(nr::test::waitUntil([&] { return nr::test::readFile(inbox) == "\"" + exe + "\"\n"; }, kWaitMs))
      << nr::test::readFile(inbox).substr(0, 200);
  const std::vector<LogLine> thirdLog = log(out, third);
  // The 19 bytes are the fixed parts: 11 for " --name=qlt", 7 for " --out=" and 1 for the blank
  // before the URL.
  const std::string length = std::to_string(exe.size() + outPath("third").size() + huge.size() + 19);
  bool passed = false, refused = false;
  for (const LogLine& line : thirdLog) {
    // No line may carry the 100000 characters of the URL; the message is cut and its full length
    // noted instead.
    EXPECT_LT(line.message.size(), 4200u);
    if (line.message.rfind("App singleton exists, pass command line:", 0) == 0)
      passed = line.message.find("...(cut, " + length + " bytes)") != std::string::npos;
    // Each warning overwrites the result, so the last warning of the run has to be the refusal.
    if (line.level == "warning")
      refused = line.message == "Command line refused by the app singleton: " + length +
                                    " bytes, limit 16383; passing the program alone";
  }
  EXPECT_TRUE(passed);
  EXPECT_TRUE(refused);
  stop(first);
}

// The key starts as name, region, channel and sub-channel. Standalone adds the game and the
// launcher id, and an environment other than production comes last: qlt-global-1-2 becomes
// qlt-global-1-2-gameA-77-test.
TEST_F(HostTest, SingletonKeyNamesStandaloneGameAndEnvironmentOutsideProduction) {
  json conf = config();
  conf["App"]["Standalone"] = true;
  conf["App"]["PrimaryGame"] = "gameA";
  conf["App"]["ClientEnv"] = "test";
  install(conf);
  const pid_t first = serve("test", {"--name=qlt"});
  // A running host writes its log on a thread of its own: the lines may
  // come after the ready file.
  const auto keyLogged = [&] {
    return inOrder(messages(log(ready("test"), first), "info"),
                   {"Check app singleton:qlt-global-1-2-gameA-77-test",
                    "Create app singleton:qlt-global-1-2-gameA-77-test"});
  };
  // The outcome of the wait is not checked here; the expectation after it repeats the test and
  // names the missing line.
  nr::test::waitUntil([&] { return bool(keyLogged()); }, kWaitMs);
  EXPECT_TRUE(keyLogged());
  // The same program in another environment is another instance.
  conf["App"]["ClientEnv"] = "dev";
  install(conf);
  // The first host is still running, so a successful init shows that the two keys differ.
  const HostRun other = run("dev", {"--name=qlt"});
  EXPECT_EQ(other.out["init"], json::array({true}));
  EXPECT_TRUE(inOrder(messages(log(other.out), "info"), {"Create app singleton:qlt-global-1-2-gameA-77-dev"}));
  stop(first);
}

TEST_F(HostTest, EmptyNameMakesNoSingleInstanceCheck) {
  // No --name, so init gets an empty name. The second host has the same configuration and would be
  // turned away if there were a check.
  const pid_t first = serve("first", {});
  const HostRun second = run("second", {});
  EXPECT_EQ(second.out["init"], json::array({true}));
  // The search respects case and finds both the "Check app singleton" and the "Create app
  // singleton" line.
  for (const std::string& m : messages(log(second.out)))
    EXPECT_EQ(m.find("app singleton"), std::string::npos) << m;
  stop(first);
}

TEST_F(HostTest, KilledFirstInstanceDoesNotBlockTheNextStart) {
  const pid_t first = serve("first", {"--name=qlt"});
  // SIGKILL cannot be handled, so uninit does not run and the guard is not given back by the
  // program.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(wait(first).signal, SIGKILL);
  const std::string inbox = env.path("messages.txt");
  const pid_t next = serve("next", {"--name=qlt", "--messages=" + inbox});
  // It is the first instance now: a later start reaches it.
  const HostRun later = run("later", {"--name=qlt"});
  // Turned away by the instance that took over, which also receives its command line.
  EXPECT_EQ(later.out["init"], json::array({false}));
  EXPECT_TRUE(nr::test::waitUntil([&] { return lines(inbox).size() == 1; }, kWaitMs));
  stop(next);
}

TEST_F(HostTest, UninitThenInitAgainStartsEveryServiceAgain) {
  const std::string mark = env.path("mark.txt");
  // The host runs init, uninit and init again, then serves with the second init still open. The
  // version check follows both inits.
  const pid_t host = serve("a", {"--name=qlt", "--cycles=2", "--version-check", "--on-box=mark", "--box-mark=" + mark});
  ASSERT_TRUE(nr::test::waitUntil([&] { return !lines(mark).empty(); }, kWaitMs));
  stop(host);
  HostRun r;
  r.out = json::parse(nr::test::readFile(outPath("a")), nullptr, false);
  EXPECT_EQ(r.out["init"], json::array({true, true}));
  // The switch listeners were registered once: the result applied once.
  EXPECT_EQ(calls(orrelisTrace()).size(), 4u);
  // The first run counts as a version change, the second is the same version.
  EXPECT_EQ(r.out["versionChanged"], json::array({true, false}));
  const std::vector<std::string> info = messages(log(r.out), "info");
  // The repeated texts must be found again further down, so the list holds only if both starts
  // logged them.
  EXPECT_TRUE(inOrder(info, {"Create app singleton:", "Network client initialized successfully",
                             "Create app singleton:", "User settings initialized successfully",
                             "Network client initialized successfully"}));
  // The guard was given back: a new process is the first instance again.
  EXPECT_EQ(run("b", {"--name=qlt", "--version-check"}).out["versionChanged"], json::array({false}));
}

TEST_F(HostTest, RemoteSwitchesDecideCrashReportingAndStopTelemetry) {
  const std::vector<std::string> crashReporting = {"Orrelis_Init", "Orrelis_SetConfig", "Orrelis_InstallFaultrelay",
                                                   "Orrelis_Start"};
  // Only the text "false" switches a service off. A missing entry or the text "true" leaves it on,
  // and a JSON boolean is reported as an error and otherwise ignored, so false without quotes
  // keeps the service running.
  const struct {
    json vals;
    bool crashReportingOn;
    const char* error;  // start of the one ERROR line of the host, or null
    bool telemetryStopped;
  } cases[] = {
      {json::object(), true, nullptr, false},
      {{{"apm_switch", "false"}}, false, nullptr, false},
      {{{"apm_switch", false}}, true, "Orrelis's box config is not a string: ", false},
      {{{"apm_switch", "true"}, {"telemetry_switch", "true"}}, true, nullptr, false},
      {{{"telemetry_switch", "false"}}, true, nullptr, true},
      {{{"telemetry_switch", false}}, true, "Telemetry's box config is not a string: ", false},
  };
  // One host per case (no singleton name), each installed with its own
  // switch route and writing its own module traces. They run one after
  // another: six hosts starting at once on a loaded machine could outlast
  // the web API's reply time-out.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.vals.dump());
    // Added to the route, program folder, mark file and traces, so that no case reads what an
    // earlier one left.
    const std::string tag = "-" + std::to_string(i);
    const std::string route = "/box/case" + tag;
    server.route("GET", route, HttpRoute::json(json{{"retcode", 0}, {"data", {{"vals", c.vals}}}}.dump()));
    json conf = config();
    // Set before the install, so that the host asks the route of its own case for the switches.
    conf["Box"]["Url"] = server.baseUrl() + route;
    const std::string program = env.path("app" + tag + "/bin/apphost");
    install(program, conf);
    // Without --name there is no single-instance check. The mark listener tells when the switches
    // have been applied.
    const pid_t host = start({"--serve", "--on-box=mark", "--box-mark=" + env.path("mark" + tag),
                              "--ready=" + outPath("s" + tag + "-ready")},
                             false, tag, program);
    // Failures of earlier cases count in HasFailure() as well. Remembering them here keeps the
    // report below to the first case that fails.
    const bool failedBefore = HasFailure();
    // What the host did, for a failure report.
    const auto report = [&] {
      const json readyOut = ready("s" + tag);
      std::string text = "ready file: " + readyOut.dump() + "\n";
      if (readyOut.is_object())
        for (const LogLine& l : log(readyOut, host)) text += l.level + " " + l.function + " " + l.message + "\n";
      for (const std::string& trace : {telemetryTrace(tag), orrelisTrace(tag)})
        for (const std::string& l : lines(trace)) text += l + "\n";
      return text;
    };
    // The mark is written after the base listeners have run, so the traces already show the effect
    // of the switches.
    const bool marked = nr::test::waitUntil([&] { return !lines(env.path("mark" + tag)).empty(); }, kWaitMs);
    ASSERT_TRUE(marked) << "remote switches never arrived\n" << report();
    stop(host);
    EXPECT_EQ(calls(orrelisTrace(tag)), c.crashReportingOn ? crashReporting : std::vector<std::string>{});
    const std::vector<std::string> errors = messages(log(ready("s" + tag), host), "error");
    bool found = false;
    // Compares the beginning, because the rejected value follows the colon. With no error expected
    // the result stays false.
    for (const std::string& m : errors) found = found || (c.error && m.rfind(c.error, 0) == 0);
    EXPECT_EQ(found, c.error != nullptr);
    const std::vector<std::string> telemetry = calls(telemetryTrace(tag));
    // Gives end() for a call that is absent, which sorts behind all calls that are present.
    const auto at = [&](const char* call) { return std::find(telemetry.begin(), telemetry.end(), call); };
    if (c.telemetryStopped) {
      EXPECT_LT(at("Telemetry_StartKibanaService"), at("Telemetry_StopLogUploadService"));
      EXPECT_LT(at("Telemetry_StopLogUploadService"), at("Telemetry_StopKibanaService"));
      // Together with the two comparisons above, this proves that all three calls are present:
      // each stands before the next, and the last is not end().
      EXPECT_NE(at("Telemetry_StopKibanaService"), telemetry.end());
    } else {
      EXPECT_EQ(at("Telemetry_StopLogUploadService"), telemetry.end());
      EXPECT_EQ(at("Telemetry_StopKibanaService"), telemetry.end());
    }
    // The log and the traces are added just when something failed, as they are long.
    if (!failedBefore && HasFailure()) ADD_FAILURE() << report();
  }
}

TEST_F(HostTest, CrashAfterCrashReportingStartedLeavesACrashFile) {
  // The fault comes from the host's own listener, which runs after the base ones, so crash
  // reporting has already been started when it happens.
  const pid_t host = serve("a", {"--name=qlt", "--on-box=crash"}, true);
  const Exit e = wait(host);
  // The process still ends by the signal, so writing the crash file does not hide the crash from
  // whoever started it.
  EXPECT_EQ(e.signal, SIGSEGV);
  // Taken from the ready file, because a crashed host does not get as far as writing its output
  // file.
  const std::string dump = ready("a")["dump"];
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dump)) files.push_back(entry.path());
  // One fault leaves exactly one file; the ASSERT guards the index below.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("crash-", 0), 0u);
  // The file opens with the number and name of the signal, 11 being SIGSEGV on Linux.
  EXPECT_EQ(nr::test::readFile(files[0].string()).rfind("signal: 11 SIGSEGV\n", 0), 0u);
}

}  // namespace
}  // namespace apphost
