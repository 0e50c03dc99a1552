/*
 * Checks a small key/value store of application state from two processes: this one, through
 * AppDataStorage, and appstore_helper, started on the same root folder. The fixture opens the
 * store before a test and closes it afterwards. Comparing the getters here with the helper's JSON
 * answer separates what is held in memory from what is stored, and a snapshot of the folder's
 * bytes shows whether a setter wrote at all.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/AppDataStorage.h"
#include "Common/KVStore.h"
#include "ProbeRunner.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;
using Nerith::Base::AppDataStorage;
using Nerith::Common::KVStore;
using nlohmann::json;

namespace {

class AppDataStorageTest : public nr::test::TempEnvTest {
 protected:
  std::string root() const { return env.path("data"); }

  void SetUp() override {
    fs::create_directories(root());
    // The folder is made before the store is opened in it; without an open store the tests have
    // nothing to check, hence the ASSERT.
    ASSERT_TRUE(KVStore::initialize(root()));
  }
  void TearDown() override { KVStore::uninitialize(); }

  // A second program of the product on the same store.
  json other(const std::vector<std::string>& steps) {
    std::string command = appconf::quote(nr::test::binDir() + "/appstore_helper") + " " + appconf::quote(root());
    // Quoting keeps an empty value as an argument of its own: the step route with an empty text
    // reaches the helper as 'route' ''.
    for (const std::string& s : steps) command += " " + appconf::quote(s);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return json();
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    // pclose waits for the helper to end, so its writes are done when this method returns.
    const int rc = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
    // Exceptions are off: output that is not JSON gives a discarded value and fails the caller's
    // comparison.
    return json::parse(text, nullptr, false);
  }

  // The bytes of every file of the store folder: any write changes them.
  std::string storeBytes() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root()))
      if (e.is_regular_file()) all += e.path().string() + "\n" + nr::test::readFile(e.path().string());
    return all;
  }
};

TEST_F(AppDataStorageTest, FirstRunReadsEmptyAndValuesSurviveRestart) {
  json r = other({"load", "lastTimeClientVersion"});
  EXPECT_EQ(r["feLastRoute"], "");
  EXPECT_EQ(r["feShowUpdateToast"], false);
  EXPECT_EQ(r["loads"]["lastTimeClientVersion"], "");

  other({"route", "/library", "toast", "1", "store", "lastTimeClientVersion", "1.2.3.4"});
  r = other({"load", "lastTimeClientVersion"});
  EXPECT_EQ(r["feLastRoute"], "/library");
  EXPECT_EQ(r["feShowUpdateToast"], true);
  EXPECT_EQ(r["loads"]["lastTimeClientVersion"], "1.2.3.4");

  // Back to the empty text and false: stored, not dropped.
  other({"route", "", "toast", "0"});
  r = other({"load", "feLastRoute"});
  EXPECT_EQ(r["feLastRoute"], "");
  EXPECT_EQ(r["feShowUpdateToast"], false);
  EXPECT_EQ(r["loads"]["feLastRoute"], "");
}

TEST_F(AppDataStorageTest, OtherProcessWriteIsSeenByLoadButNotByCachedGetter) {
  AppDataStorage storage;
  ASSERT_TRUE(storage.initialize());
  storage.feLastRoute("/home");
  EXPECT_EQ(other({"load", "feLastRoute"})["loads"]["feLastRoute"], "/home");

  other({"route", "/store"});
  // The getter answers from the cache filled by the setter, while loadStringData reads the store
  // and finds the other process's value.
  EXPECT_EQ(storage.feLastRoute(), "/home");
  EXPECT_EQ(storage.loadStringData("feLastRoute"), "/store");

  // The cache already holds "/home": setting it again writes nothing.
  storage.feLastRoute("/home");
  EXPECT_EQ(other({"load", "feLastRoute"})["loads"]["feLastRoute"], "/store");
  storage.feLastRoute("/news");
  // The helper starts with no earlier cache, so its getter shows what is stored.
  EXPECT_EQ(other({})["feLastRoute"], "/news");
}

TEST_F(AppDataStorageTest, EqualSetWritesNothing) {
  AppDataStorage storage;
  ASSERT_TRUE(storage.initialize());
  // Taken after initialize, so anything that call writes is not counted as a write of the setters.
  const std::string fresh = storeBytes();
  storage.feShowUpdateToast(false);
  storage.feLastRoute("");
  EXPECT_EQ(storeBytes(), fresh) << "the cache already held false and \"\"";

  storage.feLastRoute("/a");
  storage.feShowUpdateToast(true);
  const std::string written = storeBytes();
  // Shows that the snapshot does notice a write; without this the equalities would prove nothing.
  EXPECT_NE(written, fresh);
  storage.feLastRoute("/a");
  storage.feShowUpdateToast(true);
  EXPECT_EQ(storeBytes(), written);
  EXPECT_EQ(other({})["feShowUpdateToast"], true);
}

TEST_F(AppDataStorageTest, StringRecordsGoStraightToTheStore) {
  AppDataStorage& storage = AppDataStorage::getInstance();
  ASSERT_TRUE(storage.initialize());
  EXPECT_EQ(AppDataStorage::Fields.feLastRoute, "feLastRoute");
  EXPECT_EQ(AppDataStorage::Fields.feShowUpdateToast, "feShowUpdateToast");

  const std::string record = R"({"failed_times":2,"strategy_id":"s"})";
  storage.storeStringData("updateSilentResult", record);
  EXPECT_EQ(storage.loadStringData("updateSilentResult"), record);
  EXPECT_EQ(other({"load", "updateSilentResult"})["loads"]["updateSilentResult"], record);

  other({"store", "abtest-result", "[]"});
  EXPECT_EQ(storage.loadStringData("abtest-result"), "[]");
  EXPECT_TRUE(storage.removeKey("abtest-result"));
  EXPECT_EQ(storage.loadStringData("abtest-result"), "");
  // The return value tells whether the key was there: true for the first removal, false for the
  // second.
  EXPECT_FALSE(storage.removeKey("abtest-result"));
  EXPECT_EQ(other({"load", "abtest-result"})["loads"]["abtest-result"], "");
}

}  // namespace
