/*
 * Checks how DeviceManager settles the device id and gets the fingerprint. The id tests seed
 * registry values under the current user and ask a DeviceManager in this process or, through
 * probe(), in a second one that prints its results as one JSON line. The fingerprint tests use the
 * probe with a fake library beside it, then read the calls that library logged below the test's
 * platform root. Registry values and the configuration file carry the input from one process to
 * the other, so both must be in place before probe() runs.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/DeviceManager.h"
#include "Base/RegistryManager.h"
#include "Common/Singleton.h"
#include "Common/WinRegistry.h"
#include "SettingsEnv.h"

using Nerith::Base::DeviceManager;
using Nerith::Base::RegistryManager;
using Nerith::Common::StackSingleton;
using Nerith::Common::WinRegistry;
using nlohmann::json;

namespace {

const char* const kSdkKey = "SOFTWARE\\CorvaloSDK";
const char* const kAppKey = "Software\\Corvalo\\QLT\\1_0";
const char* const kNotFound = "Failed to read SDK did from registry, value not found";

// ASSERT_EQ needs a void function and leaves just this helper, so the calling test goes on after a
// failed write.
void setValue(const std::string& key, const std::string& name, const std::string& value) {
  WinRegistry k;
  ASSERT_EQ(k.create(WinRegistry::KeyCurrentUser, key, 3), 0);
  ASSERT_EQ(k.setStringValue(name, value), 0);
}

// The value's text, or "<none>".
std::string value(const std::string& key, const std::string& name) {
  WinRegistry k;
  std::string v;
  // The query runs only on an opened key; a missing key and a missing value give the same answer.
  if (k.open(WinRegistry::KeyCurrentUser, key, 1) != 0 || k.queryStringValue(name, v) != 0) return "<none>";
  return v;
}

// Compares the whole message, so a longer text that merely contains it is not counted.
size_t count(const std::vector<appconf::CapturedLog::Entry>& log, const std::string& message) {
  return std::count_if(log.begin(), log.end(), [&](const auto& e) { return e.message == message; });
}

class DeviceManagerTest : public nr::test::TempEnvTest {
 protected:
  // The order matters: the registry manager is initialized from the model that load() has just
  // filled.
  void SetUp() override {
    configPath = settingstest::writeConfig(env, settingstest::baseConfig());
    ASSERT_TRUE(settingstest::Config::load(configPath));
    ASSERT_TRUE(StackSingleton<RegistryManager>::getInstance().initialize(settingstest::Config::model()));
  }
  // The application key lives under this test's platform root.
  void TearDown() override { StackSingleton<RegistryManager>::getInstance().uninitialize(); }

  // Runs the probe (a copy beside the fake library when withLibrary) and
  // returns its JSON line; `log` receives its log text.
  json probe(const QStringList& commands, bool withLibrary, std::string* log = nullptr,
             const std::string& config = "") {
    namespace fs = std::filesystem;
    // Always a copy: the build's own folder holds the real library.
    const std::string dir = env.makeDir(withLibrary ? "app" : "app-without-library");
    fs::copy_file(nr::test::binDir() + "/settings_device_probe", dir + "/settings_device_probe",
                  fs::copy_options::overwrite_existing);
    // The two folder names keep a run without the library from finding a copy left by an earlier
    // run with it.
    if (withLibrary)
      fs::copy_file(NR_FAKE_DEVICEFP_MODULE, dir + "/libNerithDeviceFpSDK.so", fs::copy_options::overwrite_existing);
    const std::string program = dir + "/settings_device_probe";
    // A new folder for each run, "probe-log-1" first, so the log read back below holds the text of
    // one probe.
    const std::string logDir = env.makeDir("probe-log-" + std::to_string(++runs));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The copy runs outside the build folder, so the loader is told to look there for shared
    // libraries. This replaces an inherited value.
    environment.insert("LD_LIBRARY_PATH", QString::fromStdString(nr::test::binDir()));
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program),
                  QStringList{QString::fromStdString(config.empty() ? configPath : config),
                              QString::fromStdString(logDir)} +
                      commands);
    // Two "wait" commands may take 25 seconds each, 50 in all; a third could outlast this minute.
    EXPECT_TRUE(process.waitForFinished(60000));
    // The code names the step that stopped the probe: 2 for missing arguments, 3 for the
    // configuration, 4 for the registry manager.
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    if (log) *log = nr::test::readFile(logDir + "/settings_device_probe.log");
    // With exceptions off, broken output becomes a discarded value, which the next check reports
    // as a failure.
    const json out = json::parse(process.readAllStandardOutput().toStdString(), nullptr, false);
    EXPECT_TRUE(out.is_object());
    return out;
  }

  std::vector<std::string> fakeCalls() {
    std::vector<std::string> lines;
    const std::string text = nr::test::readFile(env.platformRoot() + "/devicefp-fake/calls.log");
    // Takes lines that end in a newline; a last line still without one is left out.
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      lines.push_back(text.substr(pos, nl - pos));
    return lines;
  }

  std::string configPath;
  int runs = 0;
};

// With both ids present the SDK's wins and replaces the stored one, and the error state stays at
// -1 with no text.
TEST_F(DeviceManagerTest, SdkDeviceIdOverwritesStoredId) {
  setValue(kSdkKey, "CORVALOSDK_DEVICE_ID", "sdk-did-1");
  setValue(kAppKey, "QLTDeviceId", "old-did");
  appconf::CapturedLog log(env.makeDir("log"));
  DeviceManager devices;
  EXPECT_EQ(devices.getDeviceId(), "sdk-did-1");
  EXPECT_EQ(value(kAppKey, "QLTDeviceId"), "sdk-did-1");
  EXPECT_EQ(devices.getErrCode(), -1);
  EXPECT_EQ(devices.getErrMsg(), "");
  // Fixed for the life of the process.
  setValue(kSdkKey, "CORVALOSDK_DEVICE_ID", "sdk-did-2");
  EXPECT_EQ(devices.getDeviceId(), "sdk-did-1");
  // Two calls to getDeviceId, one message: the second call answers without updating the registry
  // again.
  EXPECT_EQ(count(log.entries(), "Update QLT did with SDK did"), 1u);
}

TEST_F(DeviceManagerTest, StoredIdWhenSdkIdMissingOrEmpty) {
  setValue(kAppKey, "QLTDeviceId", "stored-did");
  {
    DeviceManager devices;
    EXPECT_EQ(devices.getDeviceId(), "stored-did");
    EXPECT_EQ(devices.getErrCode(), 2);
    EXPECT_EQ(devices.getErrMsg(), kNotFound);
    // Clears the text but keeps the code, so 2 can still be read afterwards.
    devices.resetErrMsg();
    EXPECT_EQ(devices.getErrMsg(), "");
    EXPECT_EQ(devices.getErrCode(), 2);
  }
  setValue(kSdkKey, "CORVALOSDK_DEVICE_ID", "");
  // A new object is needed here, because an id once resolved is not looked up again. An empty SDK
  // value gives code 1, a missing one code 2.
  DeviceManager devices;
  EXPECT_EQ(devices.getDeviceId(), "stored-did");
  EXPECT_EQ(devices.getErrCode(), 1);
  EXPECT_EQ(devices.getErrMsg(), "Failed to read SDK did from registry, value found but return empty");
}

// With neither id present one is generated and stored. The probe then has to find that same id,
// which shows that it outlives the process that made it.
TEST_F(DeviceManagerTest, GeneratedIdIsStoredAndReadBySecondProcess) {
  std::string generated;
  {
    appconf::CapturedLog log(env.makeDir("log"));
    DeviceManager devices;
    generated = devices.getDeviceId();
    EXPECT_GE(generated.size(), 20u);
    EXPECT_EQ(generated.find('-'), std::string::npos);
    EXPECT_EQ(value(kAppKey, "QLTDeviceId"), generated);
    const auto entries = log.entries();
    EXPECT_EQ(count(entries, "Failed to read did from QLT registry, generating new one"), 1u);
    EXPECT_GE(count(entries, kNotFound), 1u);
  }
  const json out = probe({}, false);
  EXPECT_EQ(out.value("deviceId", ""), generated);
  // Still 2, although the stored id was found: the code tells of the failed SDK lookup.
  EXPECT_EQ(out.value("errCode", 0), 2);
  // The value "QLTDeviceId" is the only one written.
  EXPECT_EQ(value(kSdkKey, "CORVALOSDK_DEVICE_ID"), "<none>");
}

TEST_F(DeviceManagerTest, WithoutLibraryOneLoadErrorAndEmptyFingerprint) {
  setValue(kSdkKey, "CORVALOSDK_DEVICE_ID", "sdk-did");
  DeviceManager& devices = StackSingleton<DeviceManager>::getInstance();
  EXPECT_EQ(&devices, &StackSingleton<DeviceManager>::getInstance());
  std::string log;
  // Three requests need the library, yet its absence may be logged just once.
  const json out = probe({"init", "init", "refresh"}, false, &log);
  // The default "?" makes an absent member fail, where "" would pass unnoticed.
  EXPECT_EQ(out.value("fp", "?"), "");
  EXPECT_EQ(out.value("deviceId", ""), "sdk-did");
  size_t failures = 0;
  for (size_t at = log.find("Failed to load NerithDeviceFpSDK.dll"); at != std::string::npos;
       at = log.find("Failed to load NerithDeviceFpSDK.dll", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u) << log;
}

TEST_F(DeviceManagerTest, FingerprintFromLibrarySetUpWithConfiguration) {
  setValue(kSdkKey, "CORVALOSDK_DEVICE_ID", "sdk-did-7");
  std::string log;
  // The first "wait" expects one "Refreshed" line in total and the second expects two, so both
  // refreshes have ended before the fingerprint is printed.
  const json out = probe({"init", "wait", "refresh", "wait"}, true, &log);
  EXPECT_EQ(out.value("fp", ""), "fakefp-sdk-did-7");
  EXPECT_EQ(out.value("deviceId", ""), "sdk-did-7");
  EXPECT_TRUE(out.value("refreshed", false));

  const std::vector<std::string> calls = fakeCalls();
  // One class object request, one setup line, two refreshes of two lines each and one release make
  // 7. The assertion also guards the indexing below.
  ASSERT_EQ(calls.size(), 7u) << log;
  EXPECT_EQ(calls[0], "GetClassObject 1");
  // The setup line is a word, a space and a JSON object; the text after the first space is parsed.
  const json setup = json::parse(calls[1].substr(calls[1].find(' ') + 1), nullptr, false);
  EXPECT_EQ(setup.value("environment", -1), 4);
  EXPECT_EQ(setup.value("platform", -1), 3);
  EXPECT_EQ(setup.value("appName", ""), "QLT_global");
  EXPECT_EQ(setup.value("deviceId", ""), "sdk-did-7");
  EXPECT_EQ(setup.value("appVersion", ""), "2.3.4.5");
  EXPECT_EQ(setup.value("company", ""), "Corvalo");
  EXPECT_EQ(setup.value("product", ""), "QLT");
  EXPECT_EQ(setup.value("engineName", ""), "Qt");
  // Two pairs for one "refresh" command, because init() starts a refresh of its own.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
            (std::vector<std::string>{"Refresh", "Refreshed", "Refresh", "Refreshed", "ReleaseObject 0"}));

  // The fingerprint is logged shortened only.
  EXPECT_NE(log.find("fakefp-s..."), std::string::npos) << log;
  // The shortened form is the first eight characters and "...", so the full text must not turn up
  // anywhere in the log.
  EXPECT_EQ(log.find("fakefp-sdk-did-7"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to load"), std::string::npos) << log;
}

TEST_F(DeviceManagerTest, LongConfigurationTextsAreCutAndTerminated) {
  auto config = settingstest::baseConfig();
  // Not the global region, and too long for the application name.
  config["Region"] = std::string(300, 'r');
  // A two-byte character across the last position of the device id field.
  setValue(kSdkKey, "CORVALOSDK_DEVICE_ID", std::string(254, 'd') + "\xc3\xa9" + "tail");
  // Written to another path and given to the probe alone; the configuration loaded in this process
  // stays as it was.
  const std::string path = settingstest::writeConfig(env, config, "conf2/app.conf.dat");
  probe({"init", "wait"}, true, nullptr, path);

  const std::vector<std::string> calls = fakeCalls();
  ASSERT_GE(calls.size(), 2u);
  const json setup = json::parse(calls[1].substr(calls[1].find(' ') + 1), nullptr, false);
  // The base configuration, with region "global", gives 4 here.
  EXPECT_EQ(setup.value("environment", -1), 0);
  // "QLT_" and 300 letters make 304 bytes; 255 remain, which is the prefix and 251 letters.
  EXPECT_EQ(setup.value("appName", ""), ("QLT_" + std::string(300, 'r')).substr(0, 255));
  // A cut at 255 bytes would split the two-byte character after the 254 letters, so the whole
  // character is dropped.
  EXPECT_EQ(setup.value("deviceId", ""), std::string(254, 'd'));
  for (const char* field : {"appName", "deviceId", "appVersion", "company", "product", "engineName"})
    EXPECT_TRUE(setup.value(std::string(field) + "Terminated", false)) << field;
}

TEST_F(DeviceManagerTest, NullFingerprintFromRefreshIsOnlyLogged) {
  setValue(kSdkKey, "CORVALOSDK_DEVICE_ID", "sdk-did");
  // Set in this process and inherited by the probe, which starts from a copy of the system
  // environment. It is removed after the run so that later tests do not see it.
  qputenv("NR_FAKE_DEVICEFP", "<null>");
  std::string log;
  const json out = probe({"init", "wait"}, true, &log);
  qunsetenv("NR_FAKE_DEVICEFP");
  EXPECT_EQ(out.value("fp", "x"), "");
  EXPECT_EQ(out.value("deviceId", ""), "sdk-did");
  EXPECT_NE(log.find("Getting device fp failed"), std::string::npos) << log;
}

}  // namespace
