// Real jobs of the launcher core run under the recorder; every state a
// power cut may leave them in (by the recorded order of their writes,
// syncs and name changes) is then started again: the start reports one
// whole version truly or none, and the job it then offers ends with the
// new version in place.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CutStates.h"
#include "lattix/Engine.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/RunProgram.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using Tree = std::map<std::string, std::string>;

std::string Md5(const std::string& data) {
  return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toHex().toStdString();
}

// States checked per rule set and job: every one (PL_STATES=<n> takes n
// spread over the job, for a quicker look by hand).
constexpr size_t kStatesPerRules = std::numeric_limits<size_t>::max();


class PowerLoss : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    cdn = env.makeDir("cdn");
    server.serveFolder("/cdn/", cdn);
    world = env.path("world");
  }

  std::string url(const std::string& name) const { return server.baseUrl() + "/cdn/" + name; }

  // A version's files with their pkg_manifest, below env/<rel>.
  Tree WriteVersion(const std::string& rel, Tree files, bool manifest) {
    if (manifest) {
      std::string list;
      for (const auto& [name, content] : files)
        list += json{{"remoteName", name}, {"md5", Md5(content)}, {"fileSize", content.size()}}.dump() + "\n";
      files["pkg_manifest"] = list;
    }
    for (const auto& [name, content] : files) env.writeFile(rel + "/" + name, content);
    return files;
  }
  // The package of env/<rel> on the server, and its single files for repairs.
  json Pack(const std::string& rel, const std::string& name) {
    const std::string archive = cdn + "/" + name;
    EXPECT_EQ(nr::test::runProgram("7z", {"a", "-t7z", QString::fromStdString(archive), "."}, env.path(rel)), 0);
    const std::string data = nr::test::readFile(archive);
    qint64 unpacked = 0;
    for (const auto& [path, content] : nr::test::fileTree(env.path(rel))) {
      unpacked += content.size();
      env.writeFile("cdn/res/" + path, content);
    }
    return {{"url", url(name)}, {"md5", Md5(data)}, {"size", data.size()}, {"decompressed_size", unpacked}};
  }
  json PackageModel(const std::string& version, const json& pkg) const {
    return {{"kind", "package"},
            {"port", server.port()},
            {"new", version},
            {"main", {{"major", {{"version", version}, {"res_list_url", url("res")}, {"game_pkgs", {pkg}}}}}}};
  }
  json ChunkModel(const std::string& src, const std::string& version) {
    std::string err;
    EXPECT_TRUE(lattix::buildContentTree(nr::test::chunkContent(env.path(src), cdn, "main", "pw", version), &err)) << err;
    return {{"kind", "chunk"},
            {"port", server.port()},
            {"new", version},
            {"lattix", {{"server", server.baseUrl() + "/cdn"}, {"progress_interval_ms", 20}, {"retries", 0}}}};
  }

  // Runs one job of the helper on the world; its result. With `log` the
  // recorder watches the world and writes there.
  json Job(const std::string& job, const json& model, const std::string& log = "") {
    const std::string modelFile = env.writeFile("model-" + std::to_string(runs) + ".json", model.dump());
    const std::string out = env.path("out-" + std::to_string(runs++) + ".json");
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("PL_WORLD", QString::fromStdString(world));
    e.insert("PL_MODEL", QString::fromStdString(modelFile));
    e.insert("PL_JOB", QString::fromStdString(job));
    e.insert("PL_OUT", QString::fromStdString(out));
    e.insert("QT_QPA_PLATFORM", "offscreen");
    if (!log.empty()) {
      e.insert("LD_PRELOAD", QString::fromStdString(nr::test::binDir() + "/libnr-pl-recorder.so"));
      e.insert("NR_PL_LOG", QString::fromStdString(log));
      e.insert("NR_PL_WATCH", QString::fromStdString(world));
      // A sanitizer's runtime then is not the first library: it still works.
      e.insert("ASAN_OPTIONS", e.value("ASAN_OPTIONS") + (e.value("ASAN_OPTIONS").isEmpty() ? "" : ":") +
                                   "verify_asan_link_order=0");
    }
    QProcess p;
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromStdString(nr::test::binDir() + "/power_loss_job"), {"--gtest_brief=1"});
    // A guard against a hang only.
    const bool ended = p.waitForFinished(180000);
    const std::string output = p.readAll().toStdString();
    if (!ended) p.kill();
    EXPECT_TRUE(ended && p.exitCode() == 0) << job << ":\n" << output;
    const std::string text = nr::test::readFile(out);
    return text.empty() ? json{{"helper", output}} : json::parse(text);
  }

  void FreshWorld() {
    fs::remove_all(world);
    for (const char* d : {"game", "kv", "desktop"}) fs::create_directories(world + "/" + d);
  }

  // The listed files that are missing or differ from the version's.
  std::vector<std::string> Differing(const Tree& version) const {
    std::vector<std::string> out;
    for (const auto& [name, content] : version)
      if (Md5(nr::test::readFile(world + "/game/" + name)) != Md5(content)) out.push_back(name);
    return out;
  }

  // Runs `job` recorded, then starts again on every state a cut leaves
  // under both rule sets. `versions` are the versions the game may be at,
  // `latest` the one the job brings. A failure names the state.
  // `damaged` files were bad before the job: a report of a whole version
  // is not judged by them.
  void CutEverywhere(const std::string& job, json model, const std::map<std::string, Tree>& versions,
                     const std::string& latest, const std::set<std::string>& damaged = {}) {
    for (const auto& [v, files] : versions)
      for (const auto& [name, content] : files)
        if (!damaged.count(name)) model["versions"][v][name] = Md5(content);
    const std::string log = env.path("job.log");
    const powerloss::Before before = powerloss::TakeBefore(world, env.path("before"));
    const json done = Job(job, model, log);
    ASSERT_EQ(done["job"]["status"], "success") << done.dump();
    const std::string after = env.path("after");
    fs::rename(world, after);
    if (const char* keep = std::getenv("PL_KEEP")) {
      // For a look at the log: it and its contents, by the test's name.
      const std::string to = std::string(keep) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      fs::remove_all(to);
      fs::create_directories(to);
      fs::copy(log, to + "/job.log");
      fs::copy(log + ".blobs", to + "/blobs");
    }

    std::set<std::string> checked;
    std::vector<std::string> failures;
    size_t states = 0;
    for (const auto rules : {powerloss::Rules::Ordered, powerloss::Rules::Strict}) {
      const char* rulesName = rules == powerloss::Rules::Ordered ? "ordered" : "strict";
      const char* cap = std::getenv("PL_STATES");
      const size_t limit = cap ? std::stoul(cap) : kStatesPerRules;
      for (const powerloss::CutState& s : powerloss::BuildStates(log, world, after, before, rules, limit)) {
        if (!checked.insert(powerloss::StateKey(s)).second) continue;
        ++states;
        std::string where = std::string(rulesName) + " cut after record " + std::to_string(s.record) + " (" + s.what + ")";
        if (!s.emptied.empty()) {
          where += ", empty:";
          for (const auto& f : s.emptied) where += " " + f;
        }
        const std::string failure = CheckStart(s, model, versions, latest);
        if (!failure.empty()) failures.push_back(where + ": " + failure);
        if (!failure.empty() && std::getenv("PL_KEEP")) {
          // The failing state as it was cut, for a start by hand.
          const std::string to = std::string(std::getenv("PL_KEEP")) + "/" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + rulesName +
                                 "-" + std::to_string(s.record);
          fs::remove_all(to);
          powerloss::Materialize(s, to);
          std::ofstream(to + ".model.json") << model.dump();
        }
      }
    }
    // The recorder saw the job (every job opens the game record at least).
    EXPECT_FALSE(nr::test::readFile(log).empty());
    EXPECT_GE(states, 1u);
    std::string all;
    for (const auto& f : failures) all += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << states << " states fail:" << all;
  }

  // The start on one state: "" or what is wrong.
  std::string CheckStart(const powerloss::CutState& s, const json& model, const std::map<std::string, Tree>& versions,
                         const std::string& latest) {
    powerloss::Materialize(s, world);
    const json r = Job("start", model);
    if (!r.contains("job")) return "the start failed: " + r.value("helper", std::string());
    if (model.contains("shortcut"))
      return r["job"]["status"] == "success" ? "" : "no shortcut after asking again: " + r["job"].dump();
    const json& claims = r["claims"];
    std::string problem;
    const std::string v = claims["version"];
    if (!claims["downloading"].get<bool>() && !v.empty()) {
      // Reported as a whole version: its files are in place.
      if (!versions.count(v)) return "reports an unknown version " + v;
      if (!r["claimBad"].empty()) problem += "reports " + claims.dump() + " but these differ: " + r["claimBad"].dump() + "; ";
    }
    if (r["job"]["status"] != "success")
      problem += "the offered job (" + r["offered"].dump() + ") ends " + r["job"].dump() + " after " + claims.dump();
    const std::vector<std::string> bad = Differing(versions.at(latest));
    if (!bad.empty()) {
      problem += "after the offered job (" + r["offered"].dump() + ", " + r["job"].dump() + " after " + claims.dump() + ") " +
                 std::to_string(bad.size()) + " files differ from " + latest + ":";
      for (const auto& b : bad) problem += " " + b;
    }
    if (r["job"]["status"] == "success" && r["after"]["version"] != latest) problem += "after the offered job it reports " + r["after"].dump();
    return problem;
  }

  nr::test::HttpTestServer server;
  std::string cdn;
  std::string world;
  int runs = 0;
};

}  // namespace

namespace {

// Small games: a few files of a few KiB.
Tree Files(unsigned seed) {
  return {{"bin/game.exe", nr::test::randomBytes(6 << 10, seed)},
          {"data/a.txt", "alpha " + std::to_string(seed) + "\n"},
          {"data/b.bin", nr::test::randomBytes(3 << 10, seed + 1)}};
}

}  // namespace

TEST_F(PowerLoss, PackageInstall) {
  FreshWorld();
  const Tree v1 = WriteVersion("v1", Files(1), true);
  CutEverywhere("install", PackageModel("1.0.0", Pack("v1", "game_1.0.0.7z")), {{"1.0.0", v1}}, "1.0.0");
}

TEST_F(PowerLoss, PackageUpdate) {
  FreshWorld();
  const Tree v1 = WriteVersion("v1", Files(1), true);
  ASSERT_EQ(Job("install", PackageModel("1.0.0", Pack("v1", "game_1.0.0.7z")))["job"]["status"], "success");
  // 2.0.0 patches b.bin (the patch tool runs as a child), brings c.txt.
  Tree files = Files(1);
  files["data/b.bin"] = v1.at("data/b.bin").substr(0, 1000) + "changed" + v1.at("data/b.bin").substr(1500);
  files["data/c.txt"] = "new in 2.0.0\n";
  const Tree v2 = WriteVersion("v2", files, true);
  env.writeFile("patch/data/c.txt", v2.at("data/c.txt"));
  env.writeFile("patch/pkg_manifest", v2.at("pkg_manifest"));
  env.writeFile("patch/patchfiles.txt", "{\"remoteName\":\"data/b.bin\"}\n");
  ASSERT_EQ(nr::test::runProgram(QString::fromStdString(nr::test::binDir() + "/mkpatch"),
                                 {QString::fromStdString(env.path("v1/data/b.bin")),
                                  QString::fromStdString(env.path("v2/data/b.bin")),
                                  QString::fromStdString(env.path("patch/data/b.bin.hdiff"))},
                                 env.dir()),
            0);
  json model = PackageModel("2.0.0", Pack("v2", "game_2.0.0.7z"));
  model["main"]["patches"] = {{{"version", "1.0.0"}, {"game_pkgs", {Pack("patch", "game_1.0.0_2.0.0.7z")}}}};
  // The single files the repair fetches are 2.0.0's.
  for (const auto& [name, content] : v2) env.writeFile("cdn/res/" + name, content);
  CutEverywhere("update", model, {{"1.0.0", v1}, {"2.0.0", v2}}, "2.0.0");
}

TEST_F(PowerLoss, PackageRepair) {
  FreshWorld();
  const Tree v1 = WriteVersion("v1", Files(1), true);
  json model = PackageModel("1.0.0", Pack("v1", "game_1.0.0.7z"));
  ASSERT_EQ(Job("install", model)["job"]["status"], "success");
  model["follow"] = "repair";
  fs::remove(world + "/game/data/a.txt");
  env.writeFile("world/game/data/b.bin", "damaged");
  CutEverywhere("repair", model, {{"1.0.0", v1}}, "1.0.0", {"data/a.txt", "data/b.bin"});
}

// A plug-in's install into the game's folder: the game stays whole at every
// cut, and the plug-in's install asked for again ends with its files too.
TEST_F(PowerLoss, PlugInInstall) {
  FreshWorld();
  const Tree v1 = WriteVersion("v1", Files(1), true);
  json model = PackageModel("1.0.0", Pack("v1", "game_1.0.0.7z"));
  ASSERT_EQ(Job("install", model)["job"]["status"], "success");
  const Tree tool = WriteVersion("tool", {{"plug/tool.dll", nr::test::randomBytes(5 << 10, 7)}, {"plug/tool.txt", "tool 5.0\n"}},
                                 false);
  json validation = json::array();
  for (const auto& [name, content] : tool) validation.push_back({{"path", name}, {"md5", Md5(content)}});
  json pkg = Pack("tool", "tool_5.0.7z");
  pkg["validation"] = validation.dump();
  model["plugins"] = json::array({{{"plugin_id", "tool"}, {"version", "5.0"}, {"plugin_pkg", pkg}}});
  model["follow"] = "plugin";
  Tree whole = v1;
  std::set<std::string> plugin;
  for (const auto& [name, content] : tool) {
    whole[name] = content;
    plugin.insert(name);
  }
  // A start says nothing of the plug-in: its files are judged after the job.
  CutEverywhere("plugin", model, {{"1.0.0", whole}}, "1.0.0", plugin);
}

// A start of the launcher over an installed game, with nothing to do.
TEST_F(PowerLoss, AStartOverAnInstalledGame) {
  FreshWorld();
  const Tree v1 = WriteVersion("v1", Files(1), true);
  const json model = PackageModel("1.0.0", Pack("v1", "game_1.0.0.7z"));
  ASSERT_EQ(Job("install", model)["job"]["status"], "success");
  CutEverywhere("idle", model, {{"1.0.0", v1}}, "1.0.0");
}

TEST_F(PowerLoss, ChunkInstall) {
  FreshWorld();
  const Tree v1 = WriteVersion("c1", Files(1), false);
  CutEverywhere("install", ChunkModel("c1", "1.0.0"), {{"1.0.0", v1}}, "1.0.0");
}

TEST_F(PowerLoss, ChunkUpdate) {
  FreshWorld();
  const Tree v1 = WriteVersion("c1", Files(1), false);
  ASSERT_EQ(Job("install", ChunkModel("c1", "1.0.0"))["job"]["status"], "success");
  Tree files = Files(1);
  files["data/b.bin"] = nr::test::randomBytes(3 << 10, 9);
  files["data/c.txt"] = "new in 2.0.0\n";
  const Tree v2 = WriteVersion("c2", files, false);
  CutEverywhere("update", ChunkModel("c2", "2.0.0"), {{"1.0.0", v1}, {"2.0.0", v2}}, "2.0.0");
}

// An uninstall cut anywhere: the start never calls the game whole over the
// files already gone, and the install it offers then ends whole.
TEST_F(PowerLoss, PackageUninstall) {
  FreshWorld();
  const Tree v1 = WriteVersion("v1", Files(1), true);
  const json model = PackageModel("1.0.0", Pack("v1", "game_1.0.0.7z"));
  ASSERT_EQ(Job("install", model)["job"]["status"], "success");
  CutEverywhere("uninstall", model, {{"1.0.0", v1}}, "1.0.0");
}

// The same of a chunk game in a folder the launcher made, which goes whole.
TEST_F(PowerLoss, ChunkUninstall) {
  FreshWorld();
  const Tree v1 = WriteVersion("c1", Files(1), false);
  json model = ChunkModel("c1", "1.0.0");
  ASSERT_EQ(Job("install", model)["job"]["status"], "success");
  model["made"] = true;
  CutEverywhere("uninstall", model, {{"1.0.0", v1}}, "1.0.0");
}

TEST_F(PowerLoss, DesktopShortcut) {
  FreshWorld();
  env.writeFile("world/game/bin/game.exe", "exe");
  json model = {{"kind", "package"}, {"port", server.port()}, {"shortcut", "Game One"}, {"main", json::object()}};
  CutEverywhere("shortcut", model, {{"", {}}}, "");
}
