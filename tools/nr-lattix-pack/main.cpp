// nr-lattix-pack: builds a chunk content tree (manifest and chunks) from a
// folder, for the loopback server's folder mode.
#include "lattix/Engine.h"
#include "nrplatform/BoundedJson.h"
#include "nrtool/QtCli.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

const char* const kTool = "nr-lattix-pack";

// A file that cannot be opened gives an empty string, not an error. treeMatches relies on its
// size, MD5 and content comparisons to notice that.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the tree; refuses a source that is missing or holds no file.
bool pack(const lattix::BuildOptions& o, std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(o.source, ec)) {
    error = o.source + ": no such folder";
    return false;
  }
  bool any = false;
  // The walk stops at the first regular file; subfolders alone do not count as content.
  // increment(ec) is used instead of ++ so that an unreadable folder ends the loop rather than
  // throwing. All this precedes the build, so a refused source leaves the output folder unmade.
  for (auto it = fs::recursive_directory_iterator(o.source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) {
      any = true;
      break;
    }
  if (!any) {
    error = o.source + ": the folder holds no file";
    return false;
  }
  return lattix::buildContentTree(o, &error);
}

// Every file of `o.source` in the manifest of its depot, with its size and
// MD5, and its chunks on disk joining up to its content.
bool treeMatches(const lattix::BuildOptions& o, const std::map<std::string, std::string>& depotOf) {
  // The manifest's place depends on package, branch and password together, so the check must use
  // the same options the tree was built with.
  const std::string text = readAll(fs::path(o.out) / lattix::manifestPath(o.package_id, o.branch, o.password));
  const nlohmann::json doc = nr::platform::parseJsonBounded(text, {std::size_t(lattix::kMaxManifestBytes), nr::platform::kJsonMaxDepth});
  nr::platform::JsonFields top(doc);
  const nlohmann::json* depots = top.array("depots");
  if (top.text("package_id") != o.package_id || top.text("branch") != o.branch || top.text("game_version") != o.version ||
      !depots || top.damaged())
    return false;
  // Counts the files that passed every test. Files outside depotOf are refused below, and one left
  // out of the manifest leaves this short: two listed files against three expected ones fails at
  // the end.
  size_t seen = 0;
  for (const auto& depot : *depots) {
    nr::platform::JsonFields depotFields(depot);
    const nlohmann::json* files = depotFields.array("files");
    const std::string field = depotFields.text("matching_field");
    if (!files || depotFields.damaged()) return false;
    for (const auto& file : *files) {
      nr::platform::JsonFields fileFields(file);
      const std::string path = fileFields.text("path");
      const auto owner = depotOf.find(path);
      if (owner == depotOf.end() || owner->second != field) return false;
      const std::string content = readAll(fs::path(o.source) / path);
      const nlohmann::json* chunks = fileFields.array("chunks");
      // The default of -1 cannot equal a real length, so a missing size fails even for an empty
      // file, where a default of 0 would have matched.
      if (fileFields.integer("size", -1) != int64_t(content.size()) ||
          fileFields.text("md5") != lattix::md5Hex(content.data(), content.size()) || !chunks || fileFields.damaged())
        return false;
      std::string joined;
      for (const auto& chunk : *chunks) {
        nr::platform::JsonFields chunkFields(chunk);
        const std::string id = chunkFields.text("id");
        // A chunk lies in a folder named by the first two characters of its id, as in
        // chunks/ab/ab12, so a shorter id cannot name one.
        if (id.size() < 2) return false;
        const std::string bytes = readAll(fs::path(o.out) / "chunks" / id.substr(0, 2) / id);
        // The id is the MD5 of the chunk's bytes, so hashing the file again shows whether it is
        // the right one and whole.
        if (lattix::md5Hex(bytes.data(), bytes.size()) != id || int64_t(bytes.size()) > o.chunk_size) return false;
        joined += bytes;
      }
      // The chunks must be listed in file order, since they are joined as they come. An empty file
      // may list no chunks: joined and content are then both empty.
      if (joined != content) return false;
      ++seen;
    }
  }
  return seen == depotOf.size();
}

bool selfCheck() {
  const fs::path dir = std::getenv("NR_PLATFORM_ROOT");
  lattix::BuildOptions o;
  o.source = (dir / "source").string();
  o.out = (dir / "tree").string();
  o.package_id = "check";
  o.branch = "main";
  o.version = "1.0.0";
  o.build_id = "7";
  // Small enough that the 2500-byte file below needs at least three chunks, so splitting and
  // joining are both exercised.
  o.chunk_size = 1000;
  // The empty prefix fits every path, and "audio" fits some of them too. depotOf below expects
  // audio/en.pak in en-us, so the more specific prefix must win.
  o.depots = {{"game", ""}, {"en-us", "audio"}};
  std::string error;
  // The folder exists but is empty, so the call below gets past the missing-folder test and is
  // refused for holding no file.
  fs::create_directories(o.source);
  if (pack(o, error) || fs::exists(o.out)) return false;  // an empty source writes nothing
  const std::map<std::string, std::string> depotOf = {
      {"bin/game.exe", "game"}, {"audio/en.pak", "en-us"}, {"empty.txt", "game"}};
  std::string big;
  // The letters repeat every 23 bytes, which does not divide 1000, so blocks of 1000 would start
  // with different letters (a, l, w). Chunks swapped or used twice would then change the joined
  // content.
  for (int i = 0; i < 2500; ++i) big.push_back(char('a' + i % 23));
  fs::create_directories(dir / "source/bin");
  fs::create_directories(dir / "source/audio");
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the
  // files are complete before pack reads them.
  std::ofstream(dir / "source/bin/game.exe", std::ios::binary) << big;
  std::ofstream(dir / "source/audio/en.pak", std::ios::binary) << "voice";
  std::ofstream(dir / "source/empty.txt", std::ios::binary);
  if (!pack(o, error)) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
    return false;
  }
  return treeMatches(o, depotOf);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Builds a chunk content tree (the manifest and the chunks) from the files of a folder.");
  nr::tool::addHelp(parser);
  const QCommandLineOption source("source", "Folder whose files are packed.", "DIR");
  const QCommandLineOption out("out", "Folder the tree is written to.", "DIR");
  const QCommandLineOption package("package", "Package id.", "ID");
  const QCommandLineOption branch("branch", "Branch name.", "NAME");
  const QCommandLineOption version("version", "Game version.", "V");
  const QCommandLineOption password("password", "Branch password.", "P");
  const QCommandLineOption buildId("build-id", "Build id (default: the version).", "B");
  const QCommandLineOption depot("depot", "A depot: matching field and folder prefix (repeatable).", "FIELD=PREFIX");
  const QCommandLineOption chunkSize("chunk-size", "Largest chunk in bytes (default 1048576).", "BYTES");
  const QCommandLineOption check("self-check", "Pack a small folder in a temporary state and check the tree.");
  parser.addOptions({source, out, package, branch, version, password, buildId, depot, chunkSize, check});
  // A result here is an exit status that ends the program; without one, parsing carries on below.
  if (const auto done = nr::tool::parse(parser, app.arguments(), kTool)) return *done;
  const std::string usage = nr::tool::usageText(parser, kTool);
  if (parser.isSet(check)) {
    if (parser.optionNames().size() != 1 || !parser.positionalArguments().isEmpty())
      return nr::tool::usageError(kTool, "--self-check takes no other argument", usage);
    return nr::tool::runSelfCheck(kTool, selfCheck);
  }
  if (!parser.positionalArguments().isEmpty())
    return nr::tool::usageError(kTool, "unexpected argument '" + parser.positionalArguments()[0].toStdString() + "'",
                                usage);
  lattix::BuildOptions o;
  o.source = parser.value(source).toStdString();
  o.out = parser.value(out).toStdString();
  o.package_id = parser.value(package).toStdString();
  o.branch = parser.value(branch).toStdString();
  o.version = parser.value(version).toStdString();
  o.password = parser.value(password).toStdString();
  o.build_id = parser.value(buildId).toStdString();
  if (o.source.empty() || o.out.empty() || o.package_id.empty() || o.branch.empty() || o.version.empty())
    return nr::tool::usageError(kTool, "--source, --out, --package, --branch and --version are needed", usage);
  // The size is set only when the option was given; otherwise the default inside BuildOptions
  // stays in force.
  if (parser.isSet(chunkSize)) {
    long long n = 0;
    if (!nr::tool::parseNumber(parser.value(chunkSize).toStdString(), 1, lattix::kMaxChunkSize, n))
      return nr::tool::usageError(
          kTool, "--chunk-size: expected a number of bytes from 1 to " + std::to_string(lattix::kMaxChunkSize), usage);
    o.chunk_size = n;
  }
  for (const QString& d : parser.values(depot)) {
    const int eq = d.indexOf('=');
    // Covers both a missing "=" (index -1) and an empty field name (index 0). The first "="
    // splits, so "en-us=audio" gives field en-us with prefix audio, and "game=" gives an empty
    // prefix. Naming a field twice keeps the later prefix.
    if (eq <= 0) return nr::tool::usageError(kTool, "--depot: expected FIELD=PREFIX, got '" + d.toStdString() + "'", usage);
    o.depots[d.left(eq).toStdString()] = d.mid(eq + 1).toStdString();
  }
  if (o.build_id.empty()) o.build_id = o.version;
  std::string error;
  if (!pack(o, error)) return nr::tool::fail(kTool, error);
  // Printed only after a successful build. The path is relative to --out, which is how treeMatches
  // joins it as well.
  std::printf("%s\n", lattix::manifestPath(o.package_id, o.branch, o.password).c_str());
  return 0;
}
