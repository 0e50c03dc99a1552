#pragma once
// Opens the process log in a folder for the length of a test and hands back
// the lines written, after the log is closed (so every queued line is in).
#include <QDir>
#include <QStringList>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Logger.h"
#include "nrtest/TempEnv.h"

namespace nr::test {

class LogLines {
 public:
  explicit LogLines(std::string dir) : m_dir(std::move(dir)) {
    Nerith::Common::Log::InitializeLogger(m_dir, Nerith::Common::LogLevel::TRACE);
  }
  ~LogLines() { Nerith::Common::Log::ExitLogger(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Closes the log; the lines of every log file in the folder.
  std::vector<std::string> close() {
    Nerith::Common::Log::ExitLogger();
    std::vector<std::string> lines;
    const QStringList files = QDir(QString::fromStdString(m_dir)).entryList({"*.log"}, QDir::Files);
    for (const QString& name : files) {
      std::istringstream in(readFile(m_dir + "/" + name.toStdString()));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // Closes the log; the lines that hold every one of the given texts.
  std::vector<std::string> closeAndFind(std::initializer_list<std::string> texts) {
    std::vector<std::string> found;
    for (const std::string& line : close()) {
      if (std::all_of(texts.begin(), texts.end(),
                      [&](const std::string& t) { return line.find(t) != std::string::npos; }))
        found.push_back(line);
    }
    return found;
  }

 private:
  std::string m_dir;
};

}  // namespace nr::test
