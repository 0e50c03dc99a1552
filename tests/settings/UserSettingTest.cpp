/*
 * Exercises the user settings manager against real storage: a key-value store in a temporary data
 * folder, registry values under the test's platform root, and the Run value that starts the
 * launcher at logon. The fixture brings up configuration, registry and store, and start() then
 * builds a manager that loads what is stored. A second start() stands for a restart, so a value
 * that survives it must have gone through the store or the registry. The fixture's own store
 * handle lets a test plant values before a load and see what a setter wrote. Two helper programs,
 * nr-reg and settings_probe, look at or change the same state from other processes.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/FilesystemManager.h"
#include "Base/RegistryManager.h"
#include "Base/UserSettingManager.h"
#include "Common/KVStore.h"
#include "Common/Singleton.h"
#include "Common/WinRegistry.h"
#include "SettingsEnv.h"

using Nerith::Base::FilesystemManager;
using Nerith::Base::RegistryManager;
using Nerith::Base::UserSettingManager;
using Nerith::Common::KVStore;
using Nerith::Common::StackSingleton;
using Nerith::Common::WinRegistry;
using nlohmann::json;

namespace {

// Windows runs the commands stored under this key at logon; below HKCU they apply to the current
// user only.
const char* const kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const kAppKey = "Software\\Corvalo\\QLT\\1_0";

// Reaches the protected members.
struct Settings : UserSettingManager {
  using UserSettingManager::autoRunValueName;
};

// Counts the keys it was told about.
struct Recorder : UserSettingManager::SettingFieldListener {
  // Indexing creates a missing key at zero, so the map has an entry only for a key that was
  // reported, and comparing whole maps also catches unexpected keys.
  void fieldUpdated(const std::string& key) override { ++calls[key]; }
  std::map<std::string, int> calls;
};

// Runs nr-reg; its standard output, or "<rc N>" on failure.
std::string nrReg(const QStringList& args) {
  QProcess process;
  process.start(QString::fromStdString(nr::test::binDir() + "/nr-reg"), args);
  // Allows 60 seconds. A tool that could not be started ends up here too, because
  // waitForFinished() then returns false.
  if (!process.waitForFinished(60000)) return "<timeout>";
  // A failing exit becomes text and not a test failure, so a caller can expect it: asking for an
  // absent value is compared with "<rc 2>".
  if (process.exitCode() != 0) return "<rc " + std::to_string(process.exitCode()) + ">";
  // Line ends are cut so the result equals the bare value. A command that prints nothing gives "",
  // which is how callers see that set, delete, create and protect succeeded.
  std::string out = process.readAllStandardOutput().toStdString();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// UTF-8 text of the path, without the quotes that the Run value has around it.
std::string launcherPath() { return FilesystemManager::appLauncherExeFilePath().u8string(); }

// Compares the whole message and ignores the entry's other fields; a message with one extra
// character is not counted.
size_t count(const std::vector<appconf::CapturedLog::Entry>& log, const std::string& message) {
  return std::count_if(log.begin(), log.end(), [&](const auto& e) { return e.message == message; });
}

class UserSettingTest : public nr::test::TempEnvTest {
 protected:
  // The order matters: the configuration is loaded first because the registry manager is
  // initialized from Config::model(), and the store is opened only once KVStore knows its data
  // folder. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    settingstest::useConfig(env);
    ASSERT_TRUE(StackSingleton<RegistryManager>::getInstance().initialize(settingstest::Config::model()));
    ASSERT_TRUE(KVStore::initialize(env.makeDir("data")));
    store = KVStore::getStore("usersettings.dat", "", "", true);
  }
  void TearDown() override {
    // Drops the fixture's handle before the store layer shuts down, so none is held past
    // uninitialize().
    store = KVStore();
    KVStore::uninitialize();
    // The application key lives under this test's platform root.
    StackSingleton<RegistryManager>::getInstance().uninitialize();
  }

  // A manager as at a fresh start of the process.
  std::unique_ptr<Settings> start() {
    // Each call gives a separate object, so an older manager may stay alive while a new one loads
    // the same store. The check is an EXPECT because ASSERT macros cannot be used in a function
    // that returns a value.
    auto settings = std::make_unique<Settings>();
    EXPECT_TRUE(settings->initialize());
    return settings;
  }

  // Refers to the same data as the managers: what a test writes here is loaded by the next
  // start(), and what a setter persists can be read here.
  KVStore store;
};

// With nothing stored, the getters give the built-in defaults and initialize() writes them out as
// well.
TEST_F(UserSettingTest, FirstStartWritesDefaultsForMissingKeys) {
  auto settings = start();
  EXPECT_EQ(settings->language(), "");
  EXPECT_FALSE(settings->enableDownloadSpeedLimit());
  EXPECT_EQ(settings->downloadSpeedLimit(), 0u);
  EXPECT_TRUE(settings->enableNotification());
  EXPECT_FALSE(settings->autorunAtSystemStart());
  EXPECT_EQ(settings->windowCloseAction(), 0);
  EXPECT_TRUE(settings->enableDownloadDuringGamePlay());
  EXPECT_FALSE(settings->enableSilentUpdate());

  // Presence is checked by itself, since reading false or 0 would not prove that the key was
  // written.
  for (const char* key : {"windowCloseAction", "enableDownloadSpeedLimit", "downloadSpeedLimit",
                          "enableDownloadDuringGamePlay", "enableSilentUpdate", "enableNotification",
                          "autorunAtSystemStart", "gameLibraryFolder"})
    EXPECT_TRUE(store.contains(key)) << key;
  // The language is kept in the registry, so the store must not gain a copy.
  EXPECT_FALSE(store.contains("language"));
  EXPECT_TRUE(store.getBoolean("enableNotification"));
  EXPECT_TRUE(store.getBoolean("enableDownloadDuringGamePlay"));

  // Comparing the whole object makes a key that is missing from or added to getAllSettings() fail
  // here. A new setting therefore has to be entered in this list too.
  const json all = settings->getAllSettings();
  EXPECT_EQ(all, (json{{"language", ""},
                       {"windowCloseAction", 0},
                       {"autorunAtSystemStart", false},
                       {"enableDownloadDuringGamePlay", true},
                       {"enableNotification", true},
                       {"enableSilentUpdate", false},
                       {"enableDownloadSpeedLimit", false},
                       {"downloadSpeedLimit", 0u},
                       {"gameLibraryFolder", settings->gameLibraryFolder()},
                       {"clientInstallRootFolder", FilesystemManager::appRootFolderPath().u8string()}}));
}

TEST_F(UserSettingTest, StoredValuesAndRegistryLanguageAreLoaded) {
  // Values are planted before start() because initialize() is what loads them. Those expected back
  // differ from their defaults, so a load that fell back to defaults would be noticed.
  store.setInt32("windowCloseAction", -3);
  store.setBoolean("enableNotification", false);
  store.setBoolean("enableDownloadDuringGamePlay", false);
  store.setBoolean("enableSilentUpdate", true);
  store.setBoolean("enableDownloadSpeedLimit", true);
  // This is 2^64 - 1, the largest value the type holds. A detour through double would round it to
  // 2^64 and lose it.
  store.setUInt64("downloadSpeedLimit", 18446744073709551615ull);
  // A stale copy: the Run value decides.
  store.setBoolean("autorunAtSystemStart", true);
  ASSERT_TRUE(StackSingleton<RegistryManager>::getInstance().setStringValue("language", "de-de", ""));

  auto settings = start();
  EXPECT_EQ(settings->language(), "de-de");
  EXPECT_EQ(settings->windowCloseAction(), -3);
  EXPECT_FALSE(settings->enableNotification());
  EXPECT_FALSE(settings->enableDownloadDuringGamePlay());
  EXPECT_TRUE(settings->enableSilentUpdate());
  EXPECT_TRUE(settings->enableDownloadSpeedLimit());
  EXPECT_EQ(settings->downloadSpeedLimit(), 18446744073709551615ull);
  EXPECT_FALSE(settings->autorunAtSystemStart());
  // Loading also corrects the store: there is no Run value, so the planted true is overwritten
  // with false.
  EXPECT_FALSE(store.getBoolean("autorunAtSystemStart"));
}

TEST_F(UserSettingTest, SettersWriteOnlyOnChangeAndPersist) {
  auto settings = start();
  // Values written behind the manager's back show whether a setter wrote.
  store.setInt32("windowCloseAction", 9);
  store.setBoolean("enableNotification", false);
  // The manager has 0 and true cached from start(), so neither call is a change to it. A setter
  // that wrote regardless would replace the planted 9 and false.
  settings->windowCloseAction(0);
  settings->enableNotification(true);
  EXPECT_EQ(store.getInt32("windowCloseAction"), 9);
  EXPECT_FALSE(store.getBoolean("enableNotification"));

  // These differ from the cached values and must be written; windowCloseAction, for one, turns the
  // planted 9 into 2.
  settings->windowCloseAction(2);
  settings->enableNotification(false);
  settings->enableDownloadSpeedLimit(true);
  settings->downloadSpeedLimit(4096);
  settings->enableDownloadDuringGamePlay(false);
  settings->enableSilentUpdate(true);
  settings->language("fr-fr");
  EXPECT_EQ(store.getInt32("windowCloseAction"), 2);
  std::string language;
  EXPECT_TRUE(StackSingleton<RegistryManager>::getInstance().getStringValue("language", language, ""));
  EXPECT_EQ(language, "fr-fr");

  // The second manager shares no cache with the first and has only the store and the registry to
  // load from, so equal values show that the setters persisted.
  auto restarted = start();
  EXPECT_EQ(restarted->windowCloseAction(), 2);
  EXPECT_FALSE(restarted->enableNotification());
  EXPECT_TRUE(restarted->enableDownloadSpeedLimit());
  EXPECT_EQ(restarted->downloadSpeedLimit(), 4096u);
  EXPECT_FALSE(restarted->enableDownloadDuringGamePlay());
  EXPECT_TRUE(restarted->enableSilentUpdate());
  EXPECT_EQ(restarted->language(), "fr-fr");
}

// Four of the nine keys notify. The other five accept a listener and change below without calling
// it.
TEST_F(UserSettingTest, ListenersAreCalledOnceForNotifyingKeysOnly) {
  auto settings = start();
  auto recorder = std::make_shared<Recorder>();
  const std::vector<std::string> keys = {"language", "enableDownloadSpeedLimit", "downloadSpeedLimit",
                                         "enableNotification", "autorunAtSystemStart", "windowCloseAction",
                                         "enableDownloadDuringGamePlay", "enableSilentUpdate", "gameLibraryFolder"};
  for (const std::string& key : keys) {
    settings->addFieldListener(key, recorder);
    settings->addFieldListener(key, recorder);  // the same owner counts once
  }
  // Every setting is given a value other than its loaded one, so a missing call cannot be
  // explained by an unchanged value.
  settings->language("ja-jp");
  settings->enableDownloadSpeedLimit(true);
  settings->downloadSpeedLimit(7);
  settings->enableNotification(false);
  settings->autorunAtSystemStart(true);
  settings->windowCloseAction(1);
  settings->enableDownloadDuringGamePlay(false);
  settings->enableSilentUpdate(true);
  settings->gameLibraryFolder("/games/elsewhere");
  // Equal values again: nobody is told.
  settings->language("ja-jp");
  settings->downloadSpeedLimit(7);

  // A count of 2 would mean a double registration or a call for an equal value; an extra key would
  // mean that a silent setting had started to notify.
  EXPECT_EQ(recorder->calls, (std::map<std::string, int>{{"language", 1},
                                                         {"enableDownloadSpeedLimit", 1},
                                                         {"downloadSpeedLimit", 1},
                                                         {"enableNotification", 1}}));
}

TEST_F(UserSettingTest, RemovedAndReleasedListenersAreDropped) {
  auto settings = start();
  auto kept = std::make_shared<Recorder>();
  auto removed = std::make_shared<Recorder>();
  auto released = std::make_shared<Recorder>();
  // Watches the listener without owning it, to show whether the manager keeps it alive.
  std::weak_ptr<Recorder> releasedRef = released;
  // The braced list holds copies of the pointers but ends with the loop, so it does not keep the
  // listener alive at the reset below.
  for (const auto& r : {kept, removed, released}) settings->addFieldListener("enableNotification", r);
  settings->removeFieldListener("enableNotification", removed);
  settings->removeFieldListener("language", kept);  // absent: nothing changes
  released.reset();
  // Expiry right after the reset shows that the manager does not own its listeners. Whoever
  // registers one must hold on to it for as long as it wants calls.
  EXPECT_TRUE(releasedRef.expired());

  // Two real changes, false and then true, so the kept listener counts 2 while the expired one is
  // passed over.
  settings->enableNotification(false);
  settings->enableNotification(true);
  EXPECT_EQ(kept->calls["enableNotification"], 2);
  // Asks for the size because indexing the map would itself add an entry.
  EXPECT_EQ(removed->calls.size(), 0u);
}

TEST_F(UserSettingTest, UpdateSettingConvertsNumbersAndReportsEveryKey) {
  auto settings = start();
  auto recorder = std::make_shared<Recorder>();
  settings->addFieldListener("downloadSpeedLimit", recorder);

  // Numbers are converted to the setting's own type: 1.9 loses its fraction and becomes 1, and
  // true becomes 1 for the integer windowCloseAction. The reply holds the converted values, not
  // the ones passed in.
  EXPECT_EQ(settings->updateSetting(json{{"downloadSpeedLimit", 1.9}, {"windowCloseAction", true}}),
            (json{{"downloadSpeedLimit", 1u}, {"windowCloseAction", 1}}));
  EXPECT_EQ(store.getUInt64("downloadSpeedLimit"), 1u);
  EXPECT_EQ(store.getInt32("windowCloseAction"), 1);
  EXPECT_EQ(recorder->calls["downloadSpeedLimit"], 1);

  // The fraction is cut toward zero, so -2.7 becomes -2, where rounding down would give -3.
  const json applied = settings->updateSetting(json{{"language", "es-es"},
                                                    {"enableDownloadSpeedLimit", true},
                                                    {"enableNotification", false},
                                                    {"enableDownloadDuringGamePlay", false},
                                                    {"enableSilentUpdate", true},
                                                    {"windowCloseAction", -2.7},
                                                    {"downloadSpeedLimit", 500}});
  EXPECT_EQ(applied, (json{{"language", "es-es"},
                           {"enableDownloadSpeedLimit", true},
                           {"enableNotification", false},
                           {"enableDownloadDuringGamePlay", false},
                           {"enableSilentUpdate", true},
                           {"windowCloseAction", -2},
                           {"downloadSpeedLimit", 500u}}));
  EXPECT_EQ(settings->getAllSettings()["windowCloseAction"], -2);
}

TEST_F(UserSettingTest, UpdateSettingRejectsBadInputWithoutThrowing) {
  auto settings = start();
  appconf::CapturedLog log(env.makeDir("log"));
  // An array, a string and null are each refused as a whole with an empty object, and each logs
  // one message, which makes the 3 counted at the end.
  for (const json& bad : {json::array({1, 2}), json("text"), json()})
    EXPECT_EQ(settings->updateSetting(bad), json::object()) << bad.dump();

  const std::string folder = settings->gameLibraryFolder();
  // The folder has a setter but cannot be changed through updateSetting(): its key is answered
  // with null and the old value stays.
  EXPECT_EQ(settings->updateSetting(json{{"gameLibraryFolder", "/x"}}), (json{{"gameLibraryFolder", nullptr}}));
  EXPECT_EQ(settings->gameLibraryFolder(), folder);

  // Wrong kinds and numbers out of range: null for that key, the rest applied.
  json result;
  // A boolean setting takes only a boolean, so 1 is refused for enableNotification. 4294967296 is
  // 2^32: cut to 32 bits it would become 0, the value already held, so only the null in the reply
  // shows that it was refused.
  EXPECT_NO_THROW(result = settings->updateSetting(json{{"enableDownloadSpeedLimit", true},
                                                        {"enableNotification", 1},
                                                        {"language", 5},
                                                        {"downloadSpeedLimit", -1},
                                                        {"windowCloseAction", 4294967296ll},
                                                        {"enableSilentUpdate", "yes"}}));
  EXPECT_EQ(result, (json{{"enableDownloadSpeedLimit", true},
                          {"enableNotification", nullptr},
                          {"language", nullptr},
                          {"downloadSpeedLimit", nullptr},
                          {"windowCloseAction", nullptr},
                          {"enableSilentUpdate", nullptr}}));
  EXPECT_TRUE(settings->enableDownloadSpeedLimit());
  EXPECT_TRUE(settings->enableNotification());
  EXPECT_EQ(settings->downloadSpeedLimit(), 0u);
  EXPECT_EQ(settings->windowCloseAction(), 0);
  // 1e300 lies far above 2^64, about 1.8e19. Casting such a double to an integer is undefined in
  // C++, so the value has to be turned down by its range before a cast.
  EXPECT_NO_THROW(settings->updateSetting(json{{"downloadSpeedLimit", 1e300}}));
  EXPECT_EQ(settings->downloadSpeedLimit(), 0u);

  const auto entries = log.entries();
  EXPECT_EQ(count(entries, "Invalid setting data: object expect"), 3u);
  EXPECT_EQ(count(entries, "Invalid setting field:gameLibraryFolder"), 1u);
  // The message carries both the key and the offending value, so one entry identifies the refused
  // field.
  EXPECT_EQ(count(entries, "Invalid setting value:enableNotification, value:1"), 1u);
}

// Which thread writes last is open; the cache and the store only have to agree on the winner. They
// would differ if two setters could update them in opposite orders.
TEST_F(UserSettingTest, ConcurrentSettersAndGettersKeepCacheAndStoreAlike) {
  auto settings = start();
  auto recorder = std::make_shared<Recorder>();
  settings->addFieldListener("downloadSpeedLimit", recorder);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The manager is
    // captured by reference, which holds because the threads are joined before it goes away.
    threads.emplace_back([&settings, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own range, 0 to 199, 1000 to 1199 and so on, so no two threads write
        // the same number.
        settings->windowCloseAction(t * 1000 + i);
        settings->downloadSpeedLimit(static_cast<unsigned long long>(t * 1000 + i));
        (void)settings->getAllSettings();
        (void)settings->language();
      }
    });
  }
  // Joining first keeps a setter from running between the two reads of each comparison.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store.getInt32("windowCloseAction"), settings->windowCloseAction());
  EXPECT_EQ(store.getUInt64("downloadSpeedLimit"), settings->downloadSpeedLimit());
  // The exact count depends on timing: the first thread starts with 0, which is a change only if
  // another thread has written before it.
  EXPECT_GE(recorder->calls["downloadSpeedLimit"], 1);
}

TEST_F(UserSettingTest, RunValueNameFollowsConfiguration) {
  // The name needs no initialize() and follows the configuration loaded at the time, which is why
  // a fresh object gives another name further down.
  EXPECT_EQ(Settings().autoRunValueName(), "QLT_1_0");
  auto app = settingstest::baseConfig();
  app["Standalone"] = true;
  app["PrimaryGame"] = "g1";
  app["ClientEnv"] = "test";
  ASSERT_TRUE(settingstest::Config::load(settingstest::writeConfig(env, app, "conf2/app.conf.dat")));
  // The variants get different names, so their Run values can stand side by side under the one
  // key.
  EXPECT_EQ(Settings().autoRunValueName(), "QLT_standalone_1_0_g1_7_test");
}

TEST_F(UserSettingTest, AutorunRoundTripThroughRunValue) {
  auto settings = start();
  const QStringList query{"query", "HKCU", kRunKey, "QLT_1_0"};
  EXPECT_EQ(settings->updateSetting(json{{"autorunAtSystemStart", true}}), (json{{"autorunAtSystemStart", true}}));
  // The path is stored in quotes because a Run value is a command line, in which an unquoted space
  // would end the program name.
  EXPECT_EQ(nrReg(query), "\"" + launcherPath() + "\"");
  EXPECT_TRUE(store.getBoolean("autorunAtSystemStart"));
  EXPECT_TRUE(start()->autorunAtSystemStart());

  // Removed outside: the next start reads it back as off and stores that.
  EXPECT_EQ(nrReg({"delete", "HKCU", kRunKey, "QLT_1_0"}), "");
  // The older manager still has true cached; the new one goes by the Run value, which is gone.
  EXPECT_FALSE(start()->autorunAtSystemStart());
  EXPECT_FALSE(store.getBoolean("autorunAtSystemStart"));

  // Another program's path under that name does not count.
  EXPECT_EQ(nrReg({"set", "HKCU", kRunKey, "QLT_1_0", "REG_SZ", "\"/other/launcher.exe\""}), "");
  EXPECT_FALSE(start()->autorunAtSystemStart());
  // Enabling when the cache already says so still writes the Run value.
  settings->autorunAtSystemStart(true);
  // The first manager's cache has been true since the update above, while the Run value was
  // deleted and then pointed elsewhere. A setter that trusted its cache would have left the other
  // path in place.
  EXPECT_EQ(nrReg(query), "\"" + launcherPath() + "\"");
  settings->autorunAtSystemStart(false);
  // Turning it off deletes the value; an emptied one would still be found by the query.
  EXPECT_EQ(nrReg(query), "<rc 2>");
  EXPECT_FALSE(settings->autorunAtSystemStart());
}

TEST_F(UserSettingTest, WriteProtectedRunKeyKeepsOldState) {
  auto settings = start();
  // The key is made and protected by another process, so the write that fails is the manager's
  // own.
  ASSERT_EQ(nrReg({"create", "HKCU", kRunKey}), "");
  ASSERT_EQ(nrReg({"protect", "HKCU", kRunKey}), "");
  appconf::CapturedLog log(env.makeDir("log"));
  // The reply tells the state after the attempt: false for a valid request that could not be
  // carried out, where null stands for refused input.
  EXPECT_EQ(settings->updateSetting(json{{"autorunAtSystemStart", true}}), (json{{"autorunAtSystemStart", false}}));
  EXPECT_FALSE(settings->autorunAtSystemStart());
  EXPECT_FALSE(store.getBoolean("autorunAtSystemStart"));
  EXPECT_EQ(count(log.entries(), "Failed to SetEnableAutoRunOnUserLogin:true"), 1u);
  EXPECT_EQ(nrReg({"query", "HKCU", kRunKey, "QLT_1_0"}), "<rc 2>");
}

TEST_F(UserSettingTest, SettingsAreSharedBetweenProcessesAndFolderResetsAtStart) {
  namespace fs = std::filesystem;
  // An installation: <root>/1.0/settings_probe with its built-in bundle.
  const std::string exeDir = env.makeDir("install/1.0");
  env.writeFile("install/1.0/resources/feapp.dat", "bundle");
  // The probe is copied so that its own path lies inside the installation. The root folder it
  // reports is the one above 1.0.
  fs::copy_file(nr::test::binDir() + "/settings_probe", exeDir + "/settings_probe");
  const std::string config = settingstest::writeConfig(env, settingstest::baseConfig());
  // Each call is a new process, so only files and the registry carry over from one to the next.
  const auto run = [&](const QStringList& args) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The copy runs from another folder, so the dynamic loader is told to look for shared
    // libraries in binDir().
    environment.insert("LD_LIBRARY_PATH", QString::fromStdString(nr::test::binDir()));
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(exeDir + "/settings_probe"), QStringList{QString::fromStdString(config)} + args);
    EXPECT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // The last argument turns exceptions off: output that is not JSON gives a discarded value
    // instead of throwing here.
    return json::parse(process.readAllStandardOutput().toStdString(), nullptr, false);
  };
  const std::string games = env.path("install/games");

  const json first = run({R"({"windowCloseAction": 3, "autorunAtSystemStart": true})", "folder=/elsewhere"});
  // The fallback -1 differs from the expected 3, so an absent key fails as well.
  EXPECT_EQ(first.value("windowCloseAction", -1), 3);
  EXPECT_EQ(first.value("gameLibraryFolder", ""), "/elsewhere");
  EXPECT_EQ(first.value("clientInstallRootFolder", ""), env.path("install"));
  // The command names the launcher in the installation root, not in the version folder the probe
  // runs from.
  EXPECT_EQ(nrReg({"query", "HKCU", kRunKey, "QLT_1_0"}), "\"" + env.path("install/launcher.exe") + "\"");

  // Without arguments nothing is updated, so 3 and true come from storage. The folder does not
  // carry over: /elsewhere held only within the first process, and this start is back at
  // install/games.
  const json second = run({});
  EXPECT_EQ(second.value("windowCloseAction", -1), 3);
  EXPECT_TRUE(second.value("autorunAtSystemStart", false));
  EXPECT_EQ(second.value("gameLibraryFolder", ""), games);
}

}  // namespace
