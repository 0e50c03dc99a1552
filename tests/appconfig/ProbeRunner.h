#pragma once
// Runs nrbase_probe as a host program installed at a chosen path, so that the
// folder of "the executable" is a test folder, and reads back its JSON answer
// and its log.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppConfFixture.h"
#include "nrtest/TempEnv.h"

namespace appconf {

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ProbeRun {
  int status = -1;
  nlohmann::json out;            // the probe's answer
  std::vector<Entry> log;        // its log lines (when a log step ran)
  const nlohmann::json& step(size_t i) const { return out["steps"].at(i); }
  std::string path(const char* name) const { return out["paths"].value(name, std::string()); }
};

// Copies the probe to `exe` (folders made) and runs it with `steps`; the
// log goes to <folder of exe>/probe-log. `envPrefix` is put before the
// command (for example "env -u XDG_DATA_HOME").
inline ProbeRun runProbe(const std::string& exe, const std::vector<std::string>& steps,
                         const std::string& envPrefix = "") {
  namespace fs = std::filesystem;
  ProbeRun run;
  const fs::path exePath(exe);
  fs::create_directories(exePath.parent_path());
  std::error_code ec;
  fs::copy_file(nr::test::binDir() + "/nrbase_probe", exePath, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  const std::string logDir = (exePath.parent_path() / "probe-log").string();
  fs::remove_all(logDir, ec);
  std::string command = envPrefix + " env LD_LIBRARY_PATH=" + quote(nr::test::binDir()) + " " + quote(exe) +
                        " log " + quote(logDir);
  for (const std::string& s : steps) command += " " + quote(s);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  const int rc = ::pclose(pipe);
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  run.out = nlohmann::json::parse(text, nullptr, false);
  EXPECT_EQ(run.status, 0) << command;
  EXPECT_TRUE(run.out.is_object()) << text;
  run.log = parseEntries(nr::test::readFile(logDir + "/" + exePath.filename().string() + ".log"));
  return run;
}

// Log lines at `level` from `function`.
inline std::vector<std::string> messages(const std::vector<Entry>& log, const std::string& level,
                                         const std::string& function = "") {
  std::vector<std::string> out;
  for (const Entry& e : log)
    if (e.level == level && (function.empty() || e.function == function)) out.push_back(e.message);
  return out;
}

}  // namespace appconf
