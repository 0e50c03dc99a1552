#pragma once
// Collects the engine's log lines ("function: message") from DEBUG up while
// it lives; the default sink and threshold come back afterwards.
#include <algorithm>
#include <string>
#include <vector>

#include "Core/EngineLog.h"

namespace kvcore {

inline std::vector<std::string> g_logged;

class EngineLogCapture {
 public:
  EngineLogCapture() {
    g_logged.clear();
    mapstore::setEngineLogThreshold(mapstore::kLogDebug);
    mapstore::setEngineLogSink(collect);
  }
  ~EngineLogCapture() {
    mapstore::setEngineLogSink(nullptr);
    mapstore::setEngineLogThreshold(mapstore::kLogInfo);
  }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

 private:
  static void collect(int, const char*, int, const char* function, const char* message) {
    g_logged.push_back(std::string(function) + ": " + message);
  }
};

// True when a collected line holds text.
inline bool logged(const std::string& text) {
  return std::any_of(g_logged.begin(), g_logged.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace kvcore
