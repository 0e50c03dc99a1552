// What the report records hold: head, device and version information, the
// action body, log records and the device ids from the registry.
#include "InstallerRegistry.h"
#include "RegistrySettings.h"
#include "Reporter.h"
#include "TelemetryFixture.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cstdlib>
#include <functional>

namespace {

using telemetry_test::TelemetryTest;
using Records = TelemetryTest;

// Builds report records through Reporter's functions and reads the returned JSON back member by
// member. The input comes from shared state: the DataCenter singleton, the registry, and files
// under the platform root that supply the machine's memory, processor and graphics data. A test
// changes that state, builds a record and checks what reached it. The device id depends on most of
// this: a value under the SDK key wins, otherwise an id is made once and repeated, and it is
// stored under the launcher key where the configuration is accepted.
const QString kSdkKey = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\CorvaloSDK");

// A missing uploadContent gives an empty object, so the checks on it fail instead of crashing.
QJsonObject content(const QJsonObject& record) { return record["uploadContent"].toObject(); }

TEST_F(Records, HeadOfEveryRecord) {
  // eventTime is whole seconds in a string, so the limits are cut to seconds too. With the
  // milliseconds left in, an event in the same second could fall below the lower limit.
  const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
  const QJsonObject action = Reporter::BuildActionRecord(ReportDefine::QLT_SELF_INSTALL_SHOW, {});
  const QJsonObject log = Reporter::BuildLogRecord(ReportDefine::Error, QStringLiteral("m"), 1, QStringLiteral("f"), 2, {});
  const qint64 after = QDateTime::currentMSecsSinceEpoch() / 1000;
  for (const QJsonObject& r : {action, log}) {
    EXPECT_EQ(r["applicationId"].toInt(), 900021);
    EXPECT_EQ(r["applicationName"].toString(), QStringLiteral("qlt"));
    EXPECT_EQ(r["eventId"].toInt(), 100019);
    EXPECT_EQ(r["eventName"].toString(), QStringLiteral("qlt"));
    ASSERT_TRUE(r["eventTime"].isString());
    EXPECT_GE(r["eventTime"].toString().toLongLong(), before);
    EXPECT_LE(r["eventTime"].toString().toLongLong(), after);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(r["msgId"].toString()).hasMatch())
        << r["msgId"].toString().toStdString();
  }
  // Each record gets an id of its own, and a log record repeats its id as guid inside the content.
  EXPECT_NE(action["msgId"], log["msgId"]);
  EXPECT_EQ(content(log)["guid"], log["msgId"]);
}

TEST_F(Records, ActionRecord) {
  DataCenter::instance()->source = QStringLiteral("web_update");
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  const QJsonObject c = content(Reporter::BuildActionRecord(
      ReportDefine::QLT_SELF_INSTALL_CLICK,
      {{QStringLiteral("button"), QStringLiteral("install")}, {QStringLiteral("page"), QStringLiteral("before")},
       {QStringLiteral("retry_times"), QStringLiteral("0")}}));
  const qint64 after = QDateTime::currentMSecsSinceEpoch();
  // The DataCenter is shared, so the source is cleared again before the next records are built.
  DataCenter::instance()->source.clear();
  const QJsonObject logInfo = c["logInfo"].toObject();
  EXPECT_EQ(logInfo["action_name"].toString(), QStringLiteral("qlt_self_install_click"));
  EXPECT_TRUE(logInfo["log_time"].isString());
  // Comparing with a QJsonValue of an empty string asks for a member that is there and empty;
  // toString() would give the same empty text for a missing one.
  EXPECT_EQ(logInfo["session_id"], QJsonValue(QString()));
  const QJsonObject body = logInfo["c_body"].toObject();
  // Three members from the caller and the added game_key.
  EXPECT_EQ(body.size(), 4);
  EXPECT_EQ(body["button"].toString(), QStringLiteral("install"));
  EXPECT_EQ(body["retry_times"].toString(), QStringLiteral("0"));
  EXPECT_EQ(body["game_key"].toString(), QStringLiteral("qlt"));

  const QJsonObject version = c["versionInfo"].toObject();
  EXPECT_EQ(version["client_version"].toString(), QStringLiteral("1.4.2"));
  EXPECT_EQ(version["log_version"].toString(), QStringLiteral("1.0.0"));
  EXPECT_EQ(version["appid"].toString(), QStringLiteral("nr-setup-single"));
  EXPECT_EQ(c["userInfo"].toObject()["aid"], QJsonValue(QString()));
  // This time is in milliseconds, unlike eventTime in the head. JSON numbers are doubles here,
  // which hold a millisecond time of this size exactly, so the cast back loses nothing.
  ASSERT_TRUE(c["event_time_ms"].isDouble());
  EXPECT_GE(qint64(c["event_time_ms"].toDouble()), before);
  EXPECT_LE(qint64(c["event_time_ms"].toDouble()), after);
  EXPECT_EQ(c["qlt_source"].toString(), QStringLiteral("web_update"));
  EXPECT_EQ(c["qlt_upgrade_type"], QJsonValue(QString()));

  // A caller's "game_key" loses to "qlt"; a value without a name has an empty action name.
  const QJsonObject over = content(Reporter::BuildActionRecord(
      ReportDefine::INSTALL_RUN_NOW, {{QStringLiteral("game_key"), QStringLiteral("mine")}}));
  EXPECT_EQ(over["logInfo"].toObject()["c_body"].toObject()["game_key"].toString(), QStringLiteral("qlt"));
  EXPECT_EQ(over["logInfo"].toObject()["action_name"].toString(), QStringLiteral("install_run_now"));
  // One past the last name: still inside the enum's range of values (99 is not, and loading it is undefined).
  const QJsonObject unnamed = content(
      Reporter::BuildActionRecord(ReportDefine::ReportActionType(ReportDefine::QLT_SELF_UNINSTALL_END + 1), {}));
  EXPECT_EQ(unnamed["logInfo"].toObject()["action_name"], QJsonValue(QString()));
}

TEST_F(Records, DeviceInformation) {
  // 8388608 kB divided by 1024 gives the 8192 checked below, and 2097152 kB gives 2048. The
  // remaining memory thus comes from MemAvailable; the 100 kB of MemFree would give 0.
  env.writeFile("platform/machine/proc/meminfo", "MemTotal:        8388608 kB\nMemFree:  100 kB\nMemAvailable:    2097152 kB\n");
  env.writeFile("platform/machine/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 9000\n");
  env.writeFile("platform/system/gpu", "Adapter One\r\nAdapter Two\r\n");
  const QJsonObject d = Reporter::DeviceInfo();
  for (const char* key : {"ip", "platform", "system_info", "device_model", "device_name", "env", "lang", "bundle_id",
                          "dpi", "sci_x", "sci_y", "scn", "ost", "compatibility_mode", "osv", "osb", "remain_memory",
                          "total_memory", "disk_space", "remain_space", "cpu", "gpu", "game_device_id", "device_id",
                          "v2_game_device_id", "device_fp"})
    EXPECT_TRUE(d.contains(QString::fromLatin1(key))) << key;
  // With the 26 names found above, the count shows that there are no further members.
  EXPECT_EQ(d.size(), 26);
  EXPECT_EQ(d["platform"].toString(), QStringLiteral("pc"));
  EXPECT_EQ(d["env"].toString(), QStringLiteral("production"));
  EXPECT_EQ(d["bundle_id"].toString(), QStringLiteral("com.Velmaris.QLT"));
  EXPECT_EQ(d["total_memory"].toInt(), 8192);
  EXPECT_EQ(d["remain_memory"].toInt(), 2048);
  EXPECT_EQ(d["cpu"].toString(), QStringLiteral("Test CPU 9000"));
  EXPECT_TRUE(d["sci_x"].isDouble());
  EXPECT_GE(d["scn"].toInt(), 1);
  EXPECT_FALSE(d["dpi"].toString().isEmpty());
  EXPECT_GT(d["disk_space"].toObject()["qlt"].toDouble(), 0);
  EXPECT_LE(d["remain_space"].toObject()["qlt"].toDouble(), d["disk_space"].toObject()["qlt"].toDouble());
  for (const char* key : {"compatibility_mode", "v2_game_device_id", "device_fp", "game_device_id"})
    EXPECT_EQ(d[QString::fromLatin1(key)], QJsonValue(QString())) << key;

  // Only "cn" exactly names the Chinese bundle.
  for (const auto& [region, bundle] : {std::pair<const char*, const char*>{"cn", "com.Corvalo.QLT"},
                                       {"CN", "com.Velmaris.QLT"}, {"", "com.Velmaris.QLT"}}) {
    DataCenter::instance()->config.Region = QString::fromLatin1(region);
    EXPECT_EQ(Reporter::DeviceInfo()["bundle_id"].toString(), QString::fromLatin1(bundle)) << region;
  }
  // Without an install path the disk members are 0.
  DataCenter::instance()->installPath.clear();
  EXPECT_EQ(Reporter::DeviceInfo()["disk_space"].toObject()["qlt"].toInt(), 0);
}

TEST_F(Records, DeviceIdsFromTheRegistry) {
  // Nothing stored: the first record stores a new id and later ones repeat it.
  const QString first = Reporter::BuildActionRecord(ReportDefine::QLT_SELF_INSTALL_SHOW, {})["uploadContent"]
                            .toObject()["deviceInfo"].toObject()["device_id"].toString();
  EXPECT_FALSE(first.isEmpty());
  // Reads the registry directly, past Reporter, to show that the id was stored and not just kept
  // in memory.
  EXPECT_EQ(RegistrySettings(InstallerRegistry::LauncherRegistryPath()).value(QStringLiteral("QLTDeviceId")).toString(),
            first);
  EXPECT_EQ(Reporter::GetDeviceId(), first);
  // The id made here serves as device id alone; the game device id stays empty until the SDK key
  // holds one.
  EXPECT_EQ(Reporter::GetGameDeviceId(), QString());

  // The fingerprint library's values win and are read as they are.
  RegistrySettings sdk(kSdkKey);
  // Set after an id was stored under the launcher key, so device_id below shows that the SDK value
  // wins over a stored one.
  sdk.setValue(QStringLiteral("CORVALOSDK_DEVICE_ID"), QStringLiteral("sdk-device"));
  sdk.setValue(QStringLiteral("CORVALOSDK_DEVICE_FP"), QStringLiteral("fp-123"));
  const QJsonObject d = Reporter::DeviceInfo();
  EXPECT_EQ(d["game_device_id"].toString(), QStringLiteral("sdk-device"));
  EXPECT_EQ(d["device_id"].toString(), QStringLiteral("sdk-device"));
  EXPECT_EQ(d["device_fp"].toString(), QStringLiteral("fp-123"));
}

TEST_F(Records, ARefusedConfigurationWritesNoDeviceId) {
  DataCenter* center = DataCenter::instance();
  struct Case {
    const char* name;
    std::function<void()> refuse;
  };
  // Each entry takes away something the launcher key needs to be accepted; the last one takes the
  // whole configuration.
  const Case cases[] = {
      {"no configuration read", [center] { center->SetConfigRead(false); }},
      {"no archive", [center] { center->archiveSize = 0; }},
      {"no company", [center] { center->config.CompanyName.clear(); }},
      {"nothing named", [center] {
         center->SetConfigRead(false);
         center->config = InstallerConfig();
       }},
  };
  // The registry is kept as JSON files under this folder. The null check must stop the test, as
  // building a std::string from a null pointer is undefined.
  const char* root = std::getenv("NR_PLATFORM_ROOT");
  ASSERT_NE(root, nullptr);
  const std::string hive = std::string(root) + "/registry/HKCU.json";
  const InstallerConfig accepted = center->config;
  // Shows that the starting state is accepted, so a refusal below comes from the case and not from
  // the set-up.
  ASSERT_TRUE(InstallerRegistry::LauncherKeyAccepted());
  QString id;
  for (const Case& c : cases) {
    // Each round starts from the accepted state again. Otherwise the change made by one case would
    // carry over, and the next would be refused whether or not its own change matters.
    center->config = accepted;
    center->SetConfigRead(true);
    center->archiveSize = 1024;
    c.refuse();
    ASSERT_FALSE(InstallerRegistry::LauncherKeyAccepted()) << c.name;
    const QString first = content(Reporter::BuildActionRecord(ReportDefine::QLT_SELF_INSTALL_SHOW, {}))["deviceInfo"]
                              .toObject()["device_id"].toString();
    EXPECT_FALSE(first.isEmpty()) << c.name;
    EXPECT_EQ(Reporter::GetDeviceId(), first) << c.name << ": one id for the run";
    // The first case sets the id and the later ones must repeat it: while it cannot be stored, the
    // id is held for the run and not made anew for each record.
    if (id.isEmpty()) id = first;
    EXPECT_EQ(first, id) << c.name;
    // Searches the raw text of the whole HKCU file, so an id written under some other key would be
    // found too.
    EXPECT_EQ(nr::test::readFile(hive).find("QLTDeviceId"), std::string::npos) << c.name;
    EXPECT_FALSE(RegistrySettings(QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\_")).contains("QLTDeviceId"));
  }
}

TEST_F(Records, LogRecord) {
  const QJsonObject c = content(Reporter::BuildLogRecord(ReportDefine::Error, QStringLiteral("unzip failed"), 1002,
                                                         QStringLiteral("InstallTask.cpp"), 217,
                                                         {{QStringLiteral("Version"), QStringLiteral("23.01")}}));
  EXPECT_EQ(c["deviceModel"].toString(), QSysInfo::currentCpuArchitecture());
  EXPECT_EQ(c["deviceName"].toString(), QSysInfo::machineHostName());
  // Two members with similar names: errorCode holds the text Default although 1002 was passed, and
  // error_code carries the number.
  EXPECT_EQ(c["errorCode"].toString(), QStringLiteral("Default"));
  EXPECT_EQ(c["error_code"].toInt(), 1002);
  // Where the caller gives no stack trace, it is made of the file and line passed in, with a line
  // break at the end.
  EXPECT_EQ(c["stackTrace"].toString(), QStringLiteral("InstallTask.cpp:217\n"));
  EXPECT_EQ(c["exceptionSerialNum"].toInt(), 0);
  EXPECT_EQ(c["frame"], QJsonValue(QString()));
  EXPECT_EQ(c["isRelease"], QJsonValue(true));
  // The caller's fields appear twice: here beside the other members, and again in cBody of
  // logInfo.
  EXPECT_EQ(c["Version"].toString(), QStringLiteral("23.01"));
  const QJsonObject logInfo = c["logInfo"].toObject();
  // A number here, where the action record has its log_time as a string.
  EXPECT_TRUE(logInfo["logTime"].isDouble());
  EXPECT_EQ(logInfo["logType"].toString(), QStringLiteral("Error"));
  EXPECT_EQ(logInfo["message"].toString(), QStringLiteral("unzip failed"));
  EXPECT_EQ(logInfo["cBody"].toObject(), QJsonObject({{QStringLiteral("Version"), QStringLiteral("23.01")}}));
  // A log record names the machine by deviceModel and deviceName and leaves out the larger
  // deviceInfo object.
  EXPECT_FALSE(c.contains(QStringLiteral("deviceInfo")));

  // Caller fields come last and replace members of the same name.
  const QJsonObject over = content(Reporter::BuildLogRecord(
      ReportDefine::Fatal, QString(), 7, QStringLiteral("a.cpp"), 1,
      {{QStringLiteral("stackTrace"), QStringLiteral("frame 1")}, {QStringLiteral("frame"), QStringLiteral("f")}}));
  // The caller's text takes the place of the a.cpp:1 line that would otherwise stand here, and
  // frame below loses its empty default the same way.
  EXPECT_EQ(over["stackTrace"].toString(), QStringLiteral("frame 1"));
  EXPECT_EQ(over["frame"].toString(), QStringLiteral("f"));
  EXPECT_EQ(over["logInfo"].toObject()["logType"].toString(), QStringLiteral("Fatal"));
}

}  // namespace
