#pragma once
// Fake machines and a recorder of report events for the attribute tests.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ReportEvents.h"
#include "nrtest/OwnProcess.h"
#include "nrtest/TempEnv.h"

namespace fptest {

// The machine facts are read once and kept for the process: each test runs
// in a process of its own.
class FreshProcessTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
  }
};

struct Event {
  std::string name;
  int code;
  std::string message;
  std::string extra;
};

// Collects events; waitFor blocks until n have arrived.
class EventRecorder {
 public:
  corvalo_sdk::ReportHandler handler() {
    return [this](const char* event, int code, const char* message, const char* extra) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back({event, code, message, extra});
      m_cv.notify_all();
    };
  }
  std::vector<Event> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_events.size() >= n; });
    return m_events;
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
};

// An empty fake machine under the platform root: no firmware, disks, DRM
// devices or machine id until a test writes them.
inline void makeFakeMachine(const nr::test::TempEnv& env) { env.makeDir("platform/machine"); }

// One graphics adapter at card0 of the fake machine.
inline void addAdapter(const nr::test::TempEnv& env, const std::string& vendor, const std::string& device,
                       const std::string& vram = "") {
  env.writeFile("platform/machine/sys/class/drm/card0/device/vendor", vendor + "\n");
  env.writeFile("platform/machine/sys/class/drm/card0/device/device", device + "\n");
  if (!vram.empty()) env.writeFile("platform/machine/sys/class/drm/card0/device/mem_info_vram_total", vram + "\n");
}

}  // namespace fptest
