#pragma once
// Sends the process log of one test to a folder of its own and reads it.
#include "Common/Logger.h"
#include "nrtest/TempEnv.h"

#include <filesystem>
#include <string>

namespace kobj {

class LogCapture {
 public:
  explicit LogCapture(const std::string& dir) : dir_(dir) {
    Nerith::Common::Log::InitializeLogger(dir_, Nerith::Common::LogLevel::TRACE);
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far (ends the capture).
  std::string text() {
    stop();
    return peek();
  }
  // What the log file holds now (every line is flushed as it is written).
  std::string peek() const {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").stem().string();
    return nr::test::readFile(dir_ + "/" + exe + ".log");
  }
  bool has(const std::string& piece) {
    if (text_.empty()) text_ = text();
    return text_.find(piece) != std::string::npos;
  }

 private:
  void stop() {
    if (!stopped_) Nerith::Common::Log::ExitLogger();
    stopped_ = true;
  }
  std::string dir_;
  std::string text_;
  bool stopped_ = false;
};

}  // namespace kobj
