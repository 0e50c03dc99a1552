// The data center object: meta-object interface, model updates, statuses,
// the placeholder id, the language table and small accessors.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QDir>
#include <QStandardPaths>

#include "DataCenterFixture.h"
#include "LogLines.h"

namespace {

// Exercises the object that GetDataCenterByGame hands out for a game slug, and the static helpers
// beside it. A second request for the same slug returns the same object, so state set by one test
// would still be there for the next. For that reason the tests that read starting values or count
// signals use a slug of their own, and a new test needs a new one. Model updates go in as raw JSON
// bytes, the getters give the parsed model back, and signal spies show whether the object saw a
// change.
TEST(DataCenter, MetaObjectOrder) {
  const QMetaObject& meta = DataCenter::staticMetaObject;
  // The order counts as much as the names, because the list is compared position by position. moc
  // places signals before the other methods, so they lead the expected list too.
  const char* const signalNames[] = {
      "DeprecatedFileChanged()", "ChannelSDKChanged()", "LaunchConfigChanged()", "GameDataChanged()",
      "GameModelChanged()", "LoginGameDataChanged()", "LauncherResDataChanged()", "LauncherAppDataChanged()",
      "PreDownloadStatusChanged()", "GameInstallStatusChanged()", "UpdateLogDataChanged()", "ProtocolDataChanged()",
      "PluginDataChanged()", "NetlibABTestDataChanged()", "PkgSizeInfoABTestDataChanged()", "BoxSwitchDataChanged()",
      "APMSwitchDataChanged()", "TelemetrySwitchDataChanged()", "WebCloudGameABTestDataChanged()",
      "WebCloudGameSwitchDataChanged()", "FlushAndGzipABTestDataChanged()", "DownloaderTypeAbTestDataChanged()",
      "DownloadModeAbTestDataChanged()", "limitSpeedChanged(qlonglong)", "pluginNeedUpdate(bool)"};
  // Each name stands for an Update/Get pair. The nullptr marks the place of the two status
  // properties, whose Set/Get methods take an int and don't fit that pattern.
  const char* const pairs[] = {"DeprecatedFile", "ChannelSDK", "LaunchConfig", "GameData", "GameModel",
                               "LoginGameData", "LauncherResData", "LauncherAppData", nullptr, "UpdateLogData",
                               "ProtocolData", "PluginData", "NetlibABTestData", "PkgSizeInfoABTestData",
                               "BoxSwitchData", "APMSwitchData", "TelemetrySwitchData", "WebCloudGameABTestData",
                               "WebCloudGameSwitchData", "FlushAndGzipABTestData", "DownloaderTypeAbTestData",
                               "DownloadModeAbTestData"};
  std::vector<std::string> expected(std::begin(signalNames), std::end(signalNames));
  for (const char* p : pairs) {
    if (!p) {
      for (const char* s : {"SetPreDownloadStatus(int)", "GetPreDownloadStatus()", "SetGameInstallStatus(int)",
                            "GetGameInstallStatus()"})
        expected.push_back(s);
      continue;
    }
    expected.push_back(std::string("Update") + p + "(QByteArray)");
    expected.push_back(std::string("Get") + p + "()");
  }
  // 21 names give 42 methods and the nullptr adds 4, which makes 46 after the 25 signals. A slip
  // in the tables above stops the test here, before the lists are compared.
  ASSERT_EQ(expected.size(), 25u + 46u);
  std::vector<std::string> actual;
  // methodOffset() skips what is inherited from QObject, so index 0 of the result is the first
  // signal of DataCenter itself.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) actual.push_back(meta.method(i).methodSignature().toStdString());
  EXPECT_EQ(actual, expected);
  // A signature alone doesn't tell a signal from a slot, so the kind of the first 25 is checked
  // separately.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(meta.method(meta.methodOffset() + i).methodType(), QMetaMethod::Signal) << i;

  ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 2);
  const QMetaProperty pre = meta.property(meta.propertyOffset());
  const QMetaProperty install = meta.property(meta.propertyOffset() + 1);
  EXPECT_STREQ(pre.name(), "PreDownloadStatus");
  EXPECT_STREQ(install.name(), "GameInstallStatus");
  // The notify signal is what a property binding listens to. Tied to the wrong signal, a binding
  // would miss the change although the setter works.
  EXPECT_EQ(pre.notifySignal().methodSignature(), QByteArray("PreDownloadStatusChanged()"));
  EXPECT_EQ(install.notifySignal().methodSignature(), QByteArray("GameInstallStatusChanged()"));
}

TEST(DataCenter, UpdatesEmitOnlyWhenTheModelChanges) {
  DataCenter* c = DataCenter::GetDataCenterByGame("dc-updates");
  // The spies are attached before the first update, so their counts cover every emission of this
  // test.
  QSignalSpy deprecated(c, &DataCenter::DeprecatedFileChanged);
  QSignalSpy protocol(c, &DataCenter::ProtocolDataChanged);
  QSignalSpy netlib(c, &DataCenter::NetlibABTestDataChanged);
  QSignalSpy plugins(c, &DataCenter::PluginDataChanged);
  const QByteArray files = R"({"deprecated_files":[{"name":"a.dll"}]})";
  c->UpdateDeprecatedFile(files);
  c->UpdateDeprecatedFile(files);
  EXPECT_EQ(deprecated.count(), 2) << "never equal";
  EXPECT_EQ(c->GetDeprecatedFile().GetFileNames(), QStringList({"a.dll"})) << "a fresh model each time";

  const QByteArray shown = R"({"retcode":0,"data":{"is_show":true,"agreement_version":"2"}})";
  // The second call carries the same bytes. Its parsed model equals the stored one, so the count
  // stays at 1.
  c->UpdateProtocolData(shown);
  c->UpdateProtocolData(shown);
  EXPECT_EQ(protocol.count(), 1);
  EXPECT_TRUE(c->GetProtocolData().is_show);

  // An empty data array parses to a model with default values, and replacing the default by its
  // equal is no change.
  c->UpdateNetlibABTestData(R"({"retcode":0,"data":[]})");
  EXPECT_EQ(netlib.count(), 0) << "equal to the default";
  c->UpdateNetlibABTestData(R"({"retcode":0,"data":[{"code":1000,"configs":{"networkType":"curl"}}]})");
  EXPECT_EQ(netlib.count(), 1);
  EXPECT_EQ(c->GetNetlibABTestData().networkType, QString("curl"));

  // This reply is a bare array, without the retcode and data wrapper of the ones above. Its model
  // is compared as well, so the repeat stays silent.
  const QByteArray list = R"([{"plugin_id":"p","plugin_pkg":{"url":"u/p.zip","md5":"m"}}])";
  c->UpdatePluginData(list);
  c->UpdatePluginData(list);
  EXPECT_EQ(plugins.count(), 1);
}

TEST(DataCenter, StatusPropertiesStartAtMinusOne) {
  DataCenter* c = DataCenter::GetDataCenterByGame("dc-status");
  EXPECT_EQ(c->GetPreDownloadStatus(), -1);
  EXPECT_EQ(c->property("GameInstallStatus").toInt(), -1);
  QSignalSpy pre(c, &DataCenter::PreDownloadStatusChanged);
  QSignalSpy install(c, &DataCenter::GameInstallStatusChanged);
  // -1 is already the value, so this first call must not emit. Then 2 is set twice and counts
  // once.
  c->SetPreDownloadStatus(-1);
  EXPECT_EQ(pre.count(), 0);
  c->SetPreDownloadStatus(2);
  c->SetPreDownloadStatus(2);
  EXPECT_EQ(pre.count(), 1);
  // Goes in by property name through the meta-object and is read back by the plain getter, which
  // shows that both reach the same value.
  EXPECT_TRUE(c->setProperty("GameInstallStatus", 5));
  EXPECT_EQ(c->GetGameInstallStatus(), 5);
  EXPECT_EQ(install.count(), 1);
}

TEST(DataCenter, PlaceholderIdIsLoggedOnEveryRequest) {
  nr::test::TempEnv env;
  // The log folder lies inside env, so env has to be declared first. It is then also destroyed
  // last.
  nr::test::LogLines log(env.makeDir("logs"));
  DataCenter* first = DataCenter::GetDataCenterByGame(DataCenter::kPlaceholderGameSlug);
  EXPECT_EQ(DataCenter::GetDataCenterByGame(DataCenter::kPlaceholderGameSlug), first);
  DataCenter::GetDataCenterByGame("dc-not-the-placeholder");
  const auto lines = log.closeAndFind({"[error]", "must use valid game slug, invaid game slug" +
                                                     std::string(DataCenter::kPlaceholderGameSlug)});
  // Two requests used the placeholder and both are logged, although the second returned the
  // existing object. The other slug adds no line.
  EXPECT_EQ(lines.size(), 2u);
}

TEST(DataCenter, LanguageTable) {
  const auto table = DataCenter::GetDataCenterByGame("dc-languages")->GetLanguageTable();
  // An ASSERT, because the checks below index up to table[14] and must not run on a shorter table.
  ASSERT_EQ(table.size(), 15);
  const char* const codes[] = {"zh-cn", "zh-tw", "en-us", "ko-kr", "ja-jp", "es-es", "fr-fr", "ru-ru",
                               "th-th", "vi-vn", "de-de", "id-id", "pt-pt", "it-it", "tr-tr"};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(table[i].first, QString(codes[i])) << i;
  // The Latin P and the Cyrillic letter that looks like it can't be told apart by eye, so the name
  // is compared as UTF-8 bytes. The Latin one takes a single byte, hence mid(1) for the rest.
  const QByteArray russian = table[7].second.toUtf8();
  EXPECT_EQ(russian.at(0), 'P') << "a Latin capital P";
  EXPECT_EQ(russian.mid(1), QByteArray("\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9 \xd1\x8f\xd0\xb7\xd1\x8b\xd0\xba"));
  EXPECT_EQ(table[0].second, QString::fromUtf8("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"));
  // The literal is split before the e because e is a hex digit and would otherwise be read as part
  // of the \xa7 escape.
  EXPECT_EQ(table[14].second, QString::fromUtf8("T\xc3\xbcrk\xc3\xa7" "e"));
}

TEST(DataCenter, SmallAccessors) {
  DataCenter* c = DataCenter::GetDataCenterByGame("dc-accessors");
  EXPECT_EQ(c->GetRegistryKey(), QString("dc-accessors"));
  EXPECT_EQ(c->GetLogTag(), "[dc-accessors]");
  // -1 means no size is known for the URL. A stored 0 is a real answer and must stay distinct from
  // it.
  EXPECT_EQ(c->GetPackageSize("u"), -1);
  c->SetPackageSize("u", 0);
  EXPECT_EQ(c->GetPackageSize("u"), 0);

  struct Env { const char* name; bool custom; };
  // The exact lower-case names prod, testing, sandbox and pre are not custom. "Prod" is, so case
  // matters, and so is an empty name.
  for (const Env& e : {Env{"", true}, Env{"prod", false}, Env{"Prod", true}, Env{"testing", false},
                       Env{"sandbox", false}, Env{"pre", false}, Env{"dev", true}}) {
    // Reads the whole info, changes one field and writes it back, so the other fields keep their
    // values.
    DataCenterGameInfo info = c->GetGameInfo();
    info.envName = e.name;
    c->SetGameInfo(info);
    EXPECT_EQ(c->IsCustomEnv(), e.custom) << e.name;
  }

  EXPECT_TRUE(c->GetGameCacheDir().isEmpty());
  EXPECT_TRUE(c->GetGameScreenshotDir().isEmpty());
  EXPECT_FALSE(DataCenter::DirectoryHasEntries(""));
  EXPECT_FALSE(DataCenter::DirectoryHasEntries("/nonexistent-folder-of-the-tests"));
}

TEST(DataCenter, ExpandPathVariables) {
  const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  struct Case { const char* text; QString expected; };
  // The variable becomes its folder plus a slash and the rest keeps its own, so
  // "%userprofile%/AppData" ends in "//AppData". Text without a variable, an unknown one or one in
  // capitals gives an empty result. With several percent signs, what follows the last one is kept:
  // "%userprofile%/a%b%/c" loses "/a%b%".
  for (const Case& c : {Case{"%userprofile%/AppData", home + "//AppData"}, Case{"%systemdrive%x", home + "/x"},
                        Case{"%temp%/Maker/Crashes", temp + "//Maker/Crashes"}, Case{"C:/Games/logs", QString()},
                        Case{"%windir%/x", QString()}, Case{"%USERPROFILE%/x", QString()},
                        Case{"%userprofile%/a%b%/c", home + "//c"}, Case{"", QString()}}) {
    EXPECT_EQ(DataCenter::ExpandPathVariables(c.text), QDir::toNativeSeparators(c.expected)) << c.text;
  }
}

}  // namespace
