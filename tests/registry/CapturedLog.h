#pragma once
// The process log of one test, read back as (level, message) lines with the
// "(file:line)[function]" prefix taken off.
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "nrtest/TempEnv.h"

namespace nrlog {

using Line = std::pair<std::string, std::string>;  // level ("info", "warning", "error"), message

class CapturedLog {
 public:
  explicit CapturedLog(std::string dir) : dir_(std::move(dir)) {
    Nerith::Common::Log::InitializeLogger(dir_, Nerith::Common::LogLevel::TRACE);
  }
  ~CapturedLog() { Nerith::Common::Log::ExitLogger(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Closes the log and returns what our code wrote (the banners left out).
  std::vector<Line> lines() {
    Nerith::Common::Log::ExitLogger();
    std::string text = nr::test::readFile(dir_ + "/" + Nerith::Common::FileSystem::GetAppFileName() + ".log");
    static const std::regex kLine(R"(^\[[^\]]*\]\[[^\]]*\]\[([a-z]+)\]:\([^)]*\)\[[^\]]*\]([\s\S]*)$)");
    std::vector<Line> out;
    for (size_t pos = 0, nl; (nl = text.find("\r\n", pos)) != std::string::npos; pos = nl + 2) {
      std::smatch m;
      std::string raw = text.substr(pos, nl - pos);
      if (std::regex_match(raw, m, kLine)) out.emplace_back(m[1], m[2]);
    }
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace nrlog
