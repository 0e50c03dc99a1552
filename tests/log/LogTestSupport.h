#pragma once
// Reading back the process log in the tests.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "nrtest/TempEnv.h"

namespace logtest {

struct Line {
  std::string raw;    // without "\r\n"
  long pid = 0;
  long tid = 0;
  std::string level;  // "info", "warning", ...
  std::string message;
};

// Splits a log file into lines; every line must end with "\r\n" and carry
// the pattern's prefix.
inline std::vector<Line> parse(const std::string& content) {
  static const std::regex kLine(
      R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{2}:\d{2}\]\[(\d+):(\d+)\]\[([a-z]+)\]:([\s\S]*)$)");
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find("\r\n", pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "line without CR LF: " << content.substr(pos);
      break;
    }
    Line l;
    l.raw = content.substr(pos, nl - pos);
    std::smatch m;
    if (std::regex_match(l.raw, m, kLine)) {
      l.pid = std::stol(m[1]);
      l.tid = std::stol(m[2]);
      l.level = m[3];
      l.message = m[4];
    } else {
      ADD_FAILURE() << "line without the prefix: " << l.raw;
    }
    out.push_back(l);
    pos = nl + 2;
  }
  return out;
}

inline std::vector<std::string> messages(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.message);
  return out;
}

inline const char* kStarted = "********************* Application Started *********************";
inline const char* kEnd = "********************* Log End *********************";

// The start banners for an app version.
inline std::vector<std::string> banners(const std::string& appVersion) {
  std::vector<std::string> b(6, "");
  b.push_back(kStarted);
  b.push_back("[Microsoft Windows Version: 10.0.19045.0] [App Version: " + appVersion + "]");
  return b;
}

}  // namespace logtest
