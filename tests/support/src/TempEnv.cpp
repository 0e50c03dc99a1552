/*
 * Gives a test process a new directory of its own and points the home, XDG and temporary-file
 * variables into it, so that code under test reads and writes there. The constructor saves the old
 * values before it sets new ones; the destructor puts them back and deletes the tree. The free
 * functions beside it read files and compare whole directory trees by content.
 */
#include "nrtest/TempEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace nr::test {
namespace {

const char* const kVars[] = {"NR_PLATFORM_ROOT", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "TMPDIR", "NR_MESSAGEBOX_LOG"};

}  // namespace

TempEnv::TempEnv() {
  const char* base = std::getenv("TMPDIR");
  // Because TMPDIR is itself redirected below, a second TempEnv made while one is alive gets its
  // directory inside the first one's "tmp".
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nrtest-XXXXXX";
  std::string buf = tmpl;
  if (!::mkdtemp(buf.data())) {
    tmpl = "/tmp/nrtest-XXXXXX";
    // A failed mkdtemp may have changed the buffer, so the second try starts from a fresh
    // template.
    buf = tmpl;
    ::mkdtemp(buf.data());
  }
  dir_ = buf;
  for (const char* v : kVars) {
    const char* old = std::getenv(v);
    // nullopt keeps "was not set" apart from "was empty", so the destructor knows which variables
    // to unset.
    saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  const std::pair<const char*, const char*> layout[] = {
      {"NR_PLATFORM_ROOT", "platform"}, {"HOME", "home"},          {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_STATE_HOME", "home/.local/state"},
      {"XDG_RUNTIME_DIR", "run"},        {"TMPDIR", "tmp"}};
  for (const auto& [var, rel] : layout) {
    std::string p = makeDir(rel);
    ::setenv(var, p.c_str(), 1);
  }
  // The XDG rules want the runtime directory open to its owner alone, while create_directories
  // follows the umask.
  fs::permissions(path("run"), fs::perms::owner_all, fs::perm_options::replace);
  ::unsetenv("NR_MESSAGEBOX_LOG");
}

TempEnv::~TempEnv() {
  for (const auto& [var, value] : saved_) {
    if (value)
      ::setenv(var.c_str(), value->c_str(), 1);
    else
      ::unsetenv(var.c_str());
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

TempEnv& processEnv() {
  // A function static: destroyed after every static constructed after it.
  static TempEnv env;
  return env;
}

std::string TempEnv::path(const std::string& rel) const { return rel.empty() ? dir_ : dir_ + "/" + rel; }

std::string TempEnv::makeDir(const std::string& rel) const {
  std::string p = path(rel);
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

std::string TempEnv::writeFile(const std::string& rel, const std::string& content) const {
  std::string p = path(rel);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string binDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().string();
}

std::map<std::string, std::string> fileTree(const std::string& root, const std::set<std::string>& skip) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (skip.count(rel)) {
      // A skipped directory takes everything below it along: with skip {"logs"}, logs/a.txt is
      // left out but sub/logs/a.txt is kept.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = readFile(it->path().string());
  }
  return out;
}

std::set<std::string> differingFiles(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::set<std::string> out;
  for (const auto& [name, content] : a) {
    const auto it = b.find(name);
    // With a = {x:1, y:2} and b = {y:3, z:4} this loop finds x and y, the next one z.
    if (it == b.end() || it->second != content) out.insert(name);
  }
  for (const auto& [name, content] : b)
    if (!a.count(name)) out.insert(name);
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace nr::test
