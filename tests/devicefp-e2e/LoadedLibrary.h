/*
 * Loads a private copy of the library at run time and gathers its callbacks in one process-wide
 * store. A test calls Library::load, fills a record with config(), passes it to setup and then
 * calls refresh with Calls::onRefreshed. The callbacks are plain function pointers with no context
 * argument, so the recorders are static and reach the Calls singleton themselves. They write under
 * its mutex and signal its condition variable, on which the wait methods block for up to 60
 * seconds. The singleton outlives each test, so reset has to run before the next one records.
 */
#pragma once
// A private copy of NerithDeviceFpSDK in a test folder, with an endpoints
// file beside it, loaded by full path; and recorders for what it calls back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NerithDeviceFpSDK/NerithDeviceFpSDK.h"
#include "nrtest/TempEnv.h"

namespace fpe2e {

// The function pointers are null until load has resolved them, and they stay valid only while
// handle is open; nothing here closes it.
struct Library {
  void* handle = nullptr;
  NerithDeviceFpSDK_GetClassObjectFn getClassObject = nullptr;
  NerithDeviceFpSDK_ReleaseObjectFn releaseObject = nullptr;
  void (*setup)(const DeviceFpConfig*) = nullptr;
  void (*refresh)(DeviceFpRefreshCallback) = nullptr;
  char* (*deviceFp)() = nullptr;
  void (*release)(char*) = nullptr;
  void (*registerHandler)(DeviceFpReportLogHandler) = nullptr;
  std::string path;

  // Copies the built library into `folder`, writes `endpoints` beside it
  // (unless empty) and loads it.
  bool load(const std::string& folder, const std::string& endpoints) {
    std::filesystem::create_directories(folder);
    path = folder + "/libNerithDeviceFpSDK.so";
    std::filesystem::copy_file(nr::test::binDir() + "/libNerithDeviceFpSDK.so", path,
                               std::filesystem::copy_options::overwrite_existing);
    if (!endpoints.empty()) {
      FILE* f = std::fopen((folder + "/NerithDeviceFpSDK.endpoints.json").c_str(), "w");
      std::fputs(endpoints.c_str(), f);
      std::fclose(f);
    }
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load and not a later
    // call. RTLD_LOCAL keeps this copy's symbols out of the lookup for libraries loaded
    // afterwards.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      ADD_FAILURE() << dlerror();
      return false;
    }
    getClassObject = sym<NerithDeviceFpSDK_GetClassObjectFn>("NerithDeviceFpSDK_GetClassObject");
    releaseObject = sym<NerithDeviceFpSDK_ReleaseObjectFn>("NerithDeviceFpSDK_ReleaseObject");
    setup = sym<decltype(setup)>("NerithDeviceFpSDK_Setup");
    refresh = sym<decltype(refresh)>("NerithDeviceFpSDK_Refresh");
    deviceFp = sym<decltype(deviceFp)>("NerithDeviceFpSDK_DeviceFp");
    release = sym<decltype(release)>("NerithDeviceFpSDK_Release");
    registerHandler = sym<decltype(registerHandler)>("NerithDeviceFpSDK_RegisterReportLogHander");
    // dlsym gives null for a name it can't find, so one missing export makes load return false. No
    // failure is recorded on this path, so the caller has to check the result.
    return getClassObject && releaseObject && setup && refresh && deviceFp && release && registerHandler;
  }
  template <class F>
  F sym(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

struct Event {
  std::string name;
  int code;
  std::string message;
  std::string extra;
};

// What the library called back, from any of its threads.
struct Calls {
  // Guards the three vectors below; cv is always waited on with this mutex.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> fingerprints;
  std::vector<std::thread::id> callbackThreads;
  std::vector<Event> events;

  static Calls& instance() {
    static Calls calls;
    return calls;
  }
  // Forgets what earlier tests recorded.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    fingerprints.clear();
    callbackThreads.clear();
    events.clear();
  }
  static void onRefreshed(const char* fp) {
    Calls& c = instance();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The text is copied during the call, so nothing depends on the pointer afterwards. A null
    // must be replaced first, since a std::string can't be built from one.
    c.fingerprints.push_back(fp ? fp : "<null>");
    c.callbackThreads.push_back(std::this_thread::get_id());
    c.cv.notify_all();
  }
  static void onEvent(const char* event, int code, const char* message, const char* extra) {
    Calls& c = instance();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.events.push_back({event, code, message, extra});
    c.cv.notify_all();
  }
  bool waitForFingerprints(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return fingerprints.size() >= n; });
  }
  // Waits until `count` events of that name have arrived.
  bool waitForEvent(const std::string& name, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    // The count starts at the last reset, not at this call: with one matching event already
    // recorded, a count of 2 waits for just one more.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t seen = 0;
      for (const auto& e : events)
        if (e.name == name) ++seen;
      return seen >= count;
    });
  }
  // Leaves out network_request, which comes once per try, so the expected order doesn't depend on
  // how often a request was retried.
  std::vector<std::string> engineEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name != "network_request") out.push_back(e.name);
    return out;
  }
  std::vector<Event> allEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

inline DeviceFpConfig config(int environment, const char* company = "", const char* product = "") {
  DeviceFpConfig c;
  // Zeroing the record leaves the fields not set below, such as engineName, as empty strings. The
  // strcpy calls need each text to fit its field with the closing zero.
  std::memset(&c, 0, sizeof c);
  c.environment = environment;
  c.platform = 3;
  std::strcpy(c.appName, "QLT_global");
  std::strcpy(c.deviceId, "device-123");
  std::strcpy(c.appVersion, "1.2.3");
  std::strcpy(c.company, company);
  std::strcpy(c.product, product);
  return c;
}

}  // namespace fpe2e
