// A whole chunk-engine task on damaged documents of its own: an installed
// game (downloaded once per process from a loopback content server) is
// copied, its state and job replaced by the input's (split at the part
// mark), and repaired twice. The first byte's bits: 1 the state is the
// input's first part, 2 the job is its second part, 4 a game file is cut
// short, 8 the state is removed, 16 the folder holds a link "link" to a
// folder outside it, 32 a temporary file of the engine's own writes is left
// in "chunk" as a kill would leave it, 64 the job is made one of this
// install: its record of the engine's own folders ("own") names this
// install's "chunk" and "staging", and each move of its switch finds its
// staged file (the bytes of the file it moves to, else of bin/game.exe).
// No document makes a repair fail with the full-disk code (but for a
// resumed move that meets the link), nothing is written through the link,
// the second repair always brings back every file, and no temporary file
// is left.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "FuzzTarget.h"
#include "lattix/Engine.h"
#include "nrplatform/BoundedJson.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/HttpTestServer.h"

namespace nr::fuzz::chunk_task_target {

namespace fs = std::filesystem;

struct Content {
  std::unique_ptr<nr::test::HttpTestServer> server;
  std::string source, installed;
  std::map<std::string, std::string> files;  // relative path -> bytes
};


lattix::Result runTask(const Content& c, const lattix::Request& req) {
  lattix::Config cfg;
  cfg.server = c.server->baseUrl() + "/cdn";
  cfg.retries = 1;
  cfg.parallel = 2;
  lattix::CancelToken cancel;
  return lattix::run(cfg, req, cancel, nullptr);
}

const Content& content() {
  static const Content made = [] {
    Content c;
    const std::string base = nr::fuzz::scratch() + "/chunk-content";
    c.source = base + "/src";
    c.files = {{"bin/game.exe", std::string(3000, 'g')}, {"data/a.pak", std::string(2500, 'a') + std::string(2500, 'b')},
               {"Audio/English/v.wem", std::string(100, 'v')}, {"readme.txt", ""}};
    for (const auto& [rel, bytes] : c.files) {
      fs::create_directories(fs::path(c.source + "/" + rel).parent_path());
      nr::fuzz::writeFile(c.source + "/" + rel, bytes);
    }
    lattix::BuildOptions o;
    o.source = c.source;
    o.out = base + "/cdn";
    o.package_id = "pkg1";
    o.branch = "main";
    o.password = "pw";
    o.version = "1.0.0";
    o.build_id = "b1";
    o.depots = {{"game", ""}, {"en-us", "Audio/English"}};
    o.chunk_size = 1024;
    std::string error;
    if (!lattix::buildContentTree(o, &error)) nr::fuzz::checkFailed(__FILE__, __LINE__, "buildContentTree", error);
    c.server = std::make_unique<nr::test::HttpTestServer>();
    if (!c.server->start()) nr::fuzz::checkFailed(__FILE__, __LINE__, "server", "the content server does not start");
    c.server->serveFolder("/cdn/", base + "/cdn");
    nr::test::trustPlainHttp(*c.server);
    c.installed = base + "/installed";
    const lattix::Result r = runTask(c, nr::test::chunkTaskRequest(lattix::Download, c.installed));
    if (r.status != "Success") nr::fuzz::checkFailed(__FILE__, __LINE__, "download", r.error_msg);
    return c;
  }();
  return made;
}

void checkFiles(const Content& c, const std::string& install, const char* when) {
  for (const auto& [rel, bytes] : c.files)
    NR_FUZZ_CHECK(nr::fuzz::readFile(install + "/" + rel) == bytes && nr::fuzz::fileSize(install + "/" + rel) == static_cast<long long>(bytes.size()),
                  std::string(when) + " left " + rel + " otherwise");
}

// The job text made one of this install, when asked and the text is a
// JSON object.
std::string asThisInstallsJob(const Content& c, const std::string& install, std::string_view job, bool make) {
  if (!make) return std::string(job);
  nlohmann::json doc = nr::platform::parseJsonBounded(job);
  if (!doc.is_object()) return std::string(job);
  for (const char* folder : {"chunk", "staging"}) {
    const std::string path = install + "/" + folder;
    fs::create_directories(path);
    struct stat st {};
    ::stat(path.c_str(), &st);
    doc["own"][folder] = {{"dev", uint64_t(st.st_dev)}, {"ino", uint64_t(st.st_ino)}};
  }
  const auto sw = doc.find("switch");
  if (sw != doc.end() && sw->is_object() && sw->contains("moves") && (*sw)["moves"].is_array()) {
    for (const nlohmann::json& move : (*sw)["moves"]) {
      if (!move.is_object() || !move.contains("from") || !move["from"].is_string()) continue;
      const std::string from = move["from"];
      if (from.empty() || from.find('/') != std::string::npos || from == "." || from == "..") continue;
      const std::string to = move.contains("to") && move["to"].is_string() ? move["to"].get<std::string>() : "";
      const auto known = c.files.find(to);
      nr::fuzz::writeFile(install + "/staging/" + from,
                          known != c.files.end() ? known->second : c.files.at("bin/game.exe"));
    }
  }
  return doc.dump(1);
}

}  // namespace nr::fuzz::chunk_task_target

NR_FUZZ_TARGET(chunk_task) {
  using namespace nr::fuzz::chunk_task_target;
  if (size == 0) return;
  const unsigned flags = data[0];
  const auto parts = nr::fuzz::splitParts(data + 1, size - 1, 2);
  const Content& c = content();
  const std::string install = nr::fuzz::freshFolder("chunk_task") + "/game";
  fs::copy(c.installed, install, fs::copy_options::recursive);
  if (flags & 1) nr::fuzz::writeFile(install + "/chunk/lattix-state.json", parts[0]);
  if (flags & 2)
    nr::fuzz::writeFile(install + "/chunk/lattix-job.json", asThisInstallsJob(c, install, parts[1], flags & 64));
  if (flags & 4) fs::resize_file(install + "/data/a.pak", 10);
  if (flags & 8) fs::remove(install + "/chunk/lattix-state.json");
  const std::string outside = install + "/../outside";
  fs::create_directories(outside);
  if (flags & 16) fs::create_directory_symlink("../outside", install + "/link");
  const std::string leftover = install + "/chunk/.lattix-state.json.nrtmp.99999.1";
  if (flags & 32) nr::fuzz::writeFile(leftover, "{\"format\": \"lattix-state\"");

  const lattix::Result first = runTask(c, nr::test::chunkTaskRequest(lattix::Repair, install));
  // (A move of a resumed switch that meets the link cannot be written: that
  // one refusal has the write code.)
  const bool linkInTheWay = (flags & 16) && first.error_msg.find("a link is in the way") != std::string::npos;
  NR_FUZZ_CHECK(first.error_code != lattix::WriteError || linkInTheWay,
                "a repair failed with the full-disk code: " + first.error_msg);
  if (first.status == "Success") checkFiles(c, install, "a repair");
  const lattix::Result second = runTask(c, nr::test::chunkTaskRequest(lattix::Repair, install));
  NR_FUZZ_CHECK(second.status == "Success",
                "the repair after it failed (" + std::to_string(second.error_code) + "): " + second.error_msg);
  checkFiles(c, install, "the second repair");
  NR_FUZZ_CHECK(fs::is_empty(outside), "a repair wrote through the link");
  NR_FUZZ_CHECK(!(flags & 16) || fs::is_symlink(install + "/link"), "a repair removed the link");
  NR_FUZZ_CHECK(nr::fuzz::fileSize(leftover) < 0, "a temporary file of the engine is left");
}
