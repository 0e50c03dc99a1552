/*
 * Loads the built shared library and drives it through its exported functions, as a host program
 * would. The tests cover its symbol table and dependencies, the reference count behind the class
 * object, and the way from Setup and Refresh to the callback and the registry. The host callbacks
 * gather what they receive in the one Calls instance, which is why the fixture resets it before
 * each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "LoadedLibrary.h"
#include "nrplatform/Registry.h"

using fpe2e::Calls;
using fpe2e::Library;
namespace reg = nr::platform::registry;

namespace {

class FpLibrary : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    Calls::instance().reset();
    // A fatal failure in SetUp makes gtest skip the test body, so no test calls into a library
    // that did not load.
    ASSERT_TRUE(lib.load(env.path("app"), ""));
  }
  Library lib;
};

std::string readStored(const char* name) {
  reg::Value v;
  std::string text;
  if (reg::queryValue(reg::Hive::CurrentUser, "Software\\CorvaloSDK", name, v) != reg::kOk) return "<none>";
  reg::stringFromData(v.data, text);
  return text;
}

}  // namespace

TEST_F(FpLibrary, ExportsExactlyTheSevenFunctionsAndNoQt) {
  FILE* nm = popen(("nm -D --defined-only '" + lib.path + "'").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string text(line);
    // A line of nm ends in the symbol name, after the address and the type, so the name is what
    // follows the last space.
    const size_t space = text.rfind(' ');
    std::string name = text.substr(space + 1);
    name.erase(name.find_last_not_of("\n\r") + 1);
    exported.insert(name);
  }
  pclose(nm);
  // Comparing whole sets catches a missing export as well as an extra one. Hosts look functions up
  // by name, so each spelling here is part of the interface.
  EXPECT_EQ(exported, (std::set<std::string>{
                          "NerithDeviceFpSDK_GetClassObject", "NerithDeviceFpSDK_ReleaseObject",
                          "NerithDeviceFpSDK_Setup", "NerithDeviceFpSDK_Refresh", "NerithDeviceFpSDK_DeviceFp",
                          "NerithDeviceFpSDK_Release", "NerithDeviceFpSDK_RegisterReportLogHander"}));
  FILE* ldd = popen(("ldd '" + lib.path + "'").c_str(), "r");
  ASSERT_NE(ldd, nullptr);
  std::string deps;
  while (std::fgets(line, sizeof line, ldd)) deps += line;
  pclose(ldd);
  EXPECT_EQ(deps.find("Qt5"), std::string::npos) << deps;
  EXPECT_EQ(deps.find("NRCommon"), std::string::npos) << deps;
}

TEST_F(FpLibrary, ObjectReferences) {
  INerithSDKDeviceFp* first = nullptr;
  INerithSDKDeviceFp* second = nullptr;
  // A marker that is never dereferenced: a request with an unknown or null id must leave the
  // caller's pointer as it was.
  INerithSDKDeviceFp* wrong = reinterpret_cast<INerithSDKDeviceFp*>(0x1234);
  lib.getClassObject("182eb5e0-4815-4372-8994-dc0500d417ef", &first);
  ASSERT_NE(first, nullptr);
  lib.getClassObject(NERITH_DEVICEFP_IID, &second);
  EXPECT_EQ(first, second);
  lib.getClassObject("00000000-0000-0000-0000-000000000000", &wrong);
  lib.getClassObject(nullptr, &wrong);
  EXPECT_EQ(wrong, reinterpret_cast<INerithSDKDeviceFp*>(0x1234));
  // If this call took a reference, the count would be 3 and the two releases below would not
  // destroy the object.
  lib.getClassObject(NERITH_DEVICEFP_IID, nullptr);  // counts nothing

  lib.releaseObject(&wrong);  // a foreign pointer is ignored
  EXPECT_EQ(wrong, reinterpret_cast<INerithSDKDeviceFp*>(0x1234));
  INerithSDKDeviceFp* none = nullptr;
  lib.releaseObject(&none);
  // A copy is needed because releaseObject sets the pointer it is given to null.
  INerithSDKDeviceFp* stale = first;
  lib.releaseObject(&first);
  EXPECT_EQ(first, nullptr);
  lib.releaseObject(&second);  // the count reaches 0: the object is gone
  EXPECT_EQ(second, nullptr);
  // The object is gone, so the old address is treated like a foreign pointer: it is ignored and
  // not set to null.
  lib.releaseObject(&stale);
  EXPECT_NE(stale, nullptr);

  // The engine outlives its objects: the fingerprint stays the same.
  INerithSDKDeviceFp* again = nullptr;
  lib.getClassObject(NERITH_DEVICEFP_IID, &again);
  ASSERT_NE(again, nullptr);
  char* fp = again->DeviceFp();
  ASSERT_NE(fp, nullptr);
  // Copied because the buffer goes back through Release, while the text is compared again later.
  const std::string value = fp;
  again->Release(fp);
  again->Release(nullptr);

  // Once a forwarding export was called, the object lives to the end.
  char* viaExport = lib.deviceFp();
  ASSERT_NE(viaExport, nullptr);
  EXPECT_EQ(std::string(viaExport), value);
  lib.release(viaExport);
  lib.release(nullptr);
  INerithSDKDeviceFp* kept = again;
  lib.releaseObject(&again);
  EXPECT_EQ(again, nullptr);
  INerithSDKDeviceFp* later = nullptr;
  lib.getClassObject(NERITH_DEVICEFP_IID, &later);
  // The release above gave back the last counted reference, yet the same address comes back.
  EXPECT_EQ(later, kept);
}

TEST_F(FpLibrary, BeforeSetupRefreshAnswersAtOnceOnTheCaller) {
  Calls& calls = Calls::instance();
  lib.registerHandler(&Calls::onEvent);
  lib.refresh(&Calls::onRefreshed);
  ASSERT_EQ(calls.fingerprints.size(), 1u);  // before Refresh returned
  EXPECT_EQ(calls.callbackThreads[0], std::this_thread::get_id());
  EXPECT_TRUE(std::regex_match(calls.fingerprints[0], std::regex("[0-9]{10}"))) << calls.fingerprints[0];
  EXPECT_EQ(readStored("CORVALOSDK_DEVICE_FP"), calls.fingerprints[0]);
  char* fp = lib.deviceFp();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(std::string(fp), calls.fingerprints[0]);
  lib.release(fp);
  // The refresh callback has already run on this thread, but the event may still be on its way, so
  // it has to be waited for.
  ASSERT_TRUE(calls.waitForEvent("generate_default_fp"));
  EXPECT_EQ(calls.engineEvents(), std::vector<std::string>{"generate_default_fp"});
}

TEST_F(FpLibrary, SetupCompanyMovesTheFallbackKey) {
  // A binary value under the configured fallback key is taken over.
  ASSERT_EQ(reg::createKey(reg::Hive::CurrentUser, "Software\\Acme\\CorvaloSDK"), reg::kOk);
  // Thirteen characters, so the all-digits rule for lengths 10 and 11 does not reject it. It is
  // stored without a terminator, its length being old.size().
  const std::string old = "acmefp1234567";
  ASSERT_EQ(reg::setValue(reg::Hive::CurrentUser, "Software\\Acme\\CorvaloSDK", "CORVALOSDK_DEVICE_FP", reg::kBinary,
                          old.data(), old.size()),
            reg::kOk);
  DeviceFpConfig c = fpe2e::config(0, "Acme", "");
  // Setup without endpoints: the refresh fails at once without traffic.
  lib.setup(&c);
  char* fp = lib.deviceFp();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(std::string(fp), old);
  lib.release(fp);
  // The value found under the fallback key must also have been copied to the library's own key.
  EXPECT_EQ(readStored("CORVALOSDK_DEVICE_FP"), old);
  // The refresh DeviceFp started, then this one, end on the worker before
  // the test's machine state goes away.
  lib.refresh(&Calls::onRefreshed);
  ASSERT_TRUE(Calls::instance().waitForFingerprints(1));
  std::lock_guard<std::mutex> lock(Calls::instance().mutex);
  EXPECT_EQ(Calls::instance().fingerprints[0], old);
}
