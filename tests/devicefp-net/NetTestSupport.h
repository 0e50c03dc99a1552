/*
 * Connects the shared network engine to recorders that live in the test fixture. SetUp installs
 * callbacks that append to reports and waits under the mutex, and tests read them through copying
 * getters. The engine is a singleton and the callbacks capture the fixture, so TearDown must
 * detach them before the fixture is destroyed.
 */
#pragma once
// Shared pieces of the HTTP engine's tests: a fresh machine, no proxy from
// the environment, and the engine's reports and retry waits recorded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "NetworkEngine.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

namespace fptest {

struct Report {
  std::string url;
  int curlCode;
  std::string message;
  std::string body;
  long status;
  std::string traceId;
};

class EngineTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    // HTTP_PROXY is not in the list because libcurl reads that variable in lower case only.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    engine = corvalo_sdk::NerithNetworkEngine::Instance();
    engine->SetRequestReportHandler([this](const char* url, int code, const char* message, const char* body,
                                           long status, const char* traceId, const char* extra) {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_STREQ(extra, "");
      reports.push_back({url, code, message, body, status, traceId});
    });
    corvalo_sdk::detail::SetRetryWaitHook([this](int ms) {
      std::lock_guard<std::mutex> lock(mutex);
      waits.push_back(ms);
    });
  }
  void TearDown() override {
    engine->SetRequestReportHandler(nullptr);
    engine->SetErrorMessageHandler(nullptr);
    corvalo_sdk::detail::SetRetryWaitHook(nullptr);
    corvalo_sdk::detail::FailEasyHandles(0);
  }
  // Returns a copy and clears nothing, so a second call gives the earlier reports again; takeWaits
  // works the same way.
  std::vector<Report> takeReports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  std::vector<int> takeWaits() {
    std::lock_guard<std::mutex> lock(mutex);
    return waits;
  }

  corvalo_sdk::NerithNetworkEngine* engine = nullptr;
  std::mutex mutex;
  std::vector<Report> reports;
  std::vector<int> waits;
};

// A reply with extra headers.
inline nr::test::HttpRoute reply(int status, nr::test::HeaderList headers, std::string body) {
  nr::test::HttpRoute r = nr::test::HttpRoute::text(std::move(body), status);
  // Appends to the headers that text() has set, so a name already present is sent twice, not
  // replaced.
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  return r;
}

// A loopback port nothing listens on.
inline int closedPort() { return nr::test::unusedLoopbackPort(); }

}  // namespace fptest
