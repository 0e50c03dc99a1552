#pragma once
// A fresh temporary machine state for one test: NR_PLATFORM_ROOT, HOME,
// XDG_* and TMPDIR point into a new folder that is removed afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace nr::test {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  // The temporary folder itself (no trailing "/").
  const std::string& dir() const { return dir_; }
  // dir() + "/" + rel.
  std::string path(const std::string& rel) const;
  // Creates dir() + "/" + rel (with parents) and returns its path.
  std::string makeDir(const std::string& rel) const;
  // Writes a file below dir() (parents made) and returns its path.
  std::string writeFile(const std::string& rel, const std::string& content) const;

  std::string platformRoot() const { return path("platform"); }
  std::string home() const { return path("home"); }

 private:
  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The machine state of the whole test process: made on the first call (the
// test main calls it before anything else) and removed only at exit, after
// every object made later is gone. Function statics and library singletons
// that a test starts and that write when they are destroyed (a fingerprint
// library released at exit, a web profile, a worker joined at exit) so
// write into it, never into the real machine state. A test's own TempEnv
// restores to it.
TempEnv& processEnv();

// Fixture form: every test gets its own TempEnv as `env`.
class TempEnvTest : public ::testing::Test {
 protected:
  TempEnv env;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Relative path -> content of every regular file below root; entries named in
// `skip` (files or folders, relative paths) are left out.
std::map<std::string, std::string> fileTree(const std::string& root, const std::set<std::string>& skip = {});

// The names of two such trees whose files differ or are in one alone: a
// comparison of large trees that names what differs, not every byte.
std::set<std::string> differingFiles(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b);

// n bytes of a fixed pseudo-random sequence for `seed` (file contents for tests).
std::string randomBytes(size_t n, unsigned seed);

// Folder of the test program, where every built program and library lies.
std::string binDir();

// Caps the size of any file this process writes while it lives (a guard
// for tests of output bounds); the limit before comes back at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_before);
    struct rlimit limit = m_before;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_before); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit m_before {};
};

}  // namespace nr::test
