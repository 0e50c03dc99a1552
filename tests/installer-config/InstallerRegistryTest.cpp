// Registry names of the installer and its reads and writes, on the
// platform's registry.
#include "InstallerFixture.h"
#include "InstallerRegistry.h"
#include "RegistrySettings.h"

#include "nrplatform/Registry.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

namespace reg = nr::platform::registry;

namespace {

// Builds a config from JSON text alone, with no installer file. Nothing is checked here, so a typo
// in the text shows up only as a wrong name in the expectations that follow.
InstallerConfig config(const QByteArray& json) {
  InstallerConfig c;
  c.ParseJson(json);
  return c;
}

TEST(InstallerRegistryNames, FollowPackageTypeAndEnvironment) {
  // The fields common to the cases, without braces and without a trailing comma: the loop joins
  // them with a comma to the case's own fields and puts the braces around both.
  const QByteArray base = R"("ProductName":"QLT","CompanyName":"Nerith","Channel":"1","SubChannel":"2",
                             "Region":"global","PrimaryGame":"morrow_global","AppId":"app9")";
  struct Case {
    // Extra JSON fields of the case, also printed on failure to tell the cases apart.
    const char* more;
    // In the normal package this name ends in the region and the autorun name does not. In the
    // standalone package both take the game and the app id instead; the "global" in them comes
    // from PrimaryGame, not from Region.
    const char* uninstall;
    const char* autorun;
    // The environment is its own path level before "standalone" and the channel. It is left out
    // only for the exact text "production": "Production" with a capital counts as another
    // environment, here and in both names.
    const char* launcherKey;
  } cases[] = {
      {R"("EnvValue":"production")", "QLT_1_2_global", "QLT_1_2", "HKEY_CURRENT_USER\\SOFTWARE\\Nerith\\QLT\\1_2"},
      {R"("EnvValue":"Production")", "QLT_1_2_global_Production", "QLT_1_2_Production",
       "HKEY_CURRENT_USER\\SOFTWARE\\Nerith\\QLT\\Production\\1_2"},
      {R"("EnvValue":"production","PackageType":true)", "QLT_standalone_1_2_morrow_global_app9",
       "QLT_standalone_1_2_morrow_global_app9",
       "HKEY_CURRENT_USER\\SOFTWARE\\Nerith\\QLT\\standalone\\1_2\\morrow_global\\app9"},
      {R"("EnvValue":"test","PackageType":true)", "QLT_standalone_1_2_morrow_global_app9_test",
       "QLT_standalone_1_2_morrow_global_app9_test",
       "HKEY_CURRENT_USER\\SOFTWARE\\Nerith\\QLT\\test\\standalone\\1_2\\morrow_global\\app9"},
  };
  for (const Case& c : cases) {
    const InstallerConfig cfg = config("{" + base + "," + c.more + "}");
    EXPECT_EQ(InstallerRegistry::UninstallKeyName(cfg), c.uninstall) << c.more;
    EXPECT_EQ(InstallerRegistry::AutoRunValueName(cfg), c.autorun) << c.more;
    EXPECT_EQ(InstallerRegistry::LauncherRegistryPath(cfg), c.launcherKey) << c.more;
  }
}

class InstallerRegistryTest : public nr::test::TempEnvTest {
 protected:
  // With this config the uninstall key is QLT_1_0_global and the autorun value QLT_1_0, the names
  // spelled out in the tests below.
  InstallerConfig cfg = config(R"({"ProductName":"QLT","CompanyName":"Nerith","Channel":"1","SubChannel":"0",
      "Region":"global","EnvValue":"production","LauncherExeName":"launcher.exe"})");
  // Reads through the registry layer, not through RegistrySettings, so the stored type is checked
  // too. A string "x" gives "1:x"; an existing empty string gives "1:" and so differs from
  // "<missing>".
  std::string text(reg::Hive hive, const std::string& key, const std::string& name) {
    reg::Value v;
    if (reg::queryValue(hive, key, name, v) != reg::kOk) return "<missing>";
    std::string out;
    reg::stringFromData(v.data, out);
    return std::to_string(v.type) + ":" + out;
  }
};

TEST_F(InstallerRegistryTest, AutoRunWritesAndRemovesOnlyItsValue) {
  const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string other = "other";
  // A neighbour in the same key, which must survive both calls. The two temporary buffers live
  // until the end of the statement, so the pointer stays valid during the call.
  reg::setValue(reg::Hive::CurrentUser, run, other, reg::kSz, reg::stringData("x").data(), reg::stringData("x").size());
  InstallerRegistry::SetAutoRun(cfg, "/opt/Games/QLT", true);
  // The path is stored in quotes, so that a folder with spaces still reads as one program name.
  EXPECT_EQ(text(reg::Hive::CurrentUser, run, "QLT_1_0"), "1:\"/opt/Games/QLT/launcher.exe\"");
  InstallerRegistry::SetAutoRun(cfg, "/opt/Games/QLT", false);
  EXPECT_EQ(text(reg::Hive::CurrentUser, run, "QLT_1_0"), "<missing>");
  EXPECT_EQ(text(reg::Hive::CurrentUser, run, other), "1:x");
}

TEST_F(InstallerRegistryTest, LanguageUtagAndInstalledFlag) {
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QLT_1_0_global";
  EXPECT_EQ(InstallerRegistry::GetInstalledLanguage(cfg), "");
  InstallerRegistry::SetInstalledLanguage(cfg, "");
  // Opens the key instead of reading the value: an empty language must not even create the
  // uninstall key.
  EXPECT_NE(reg::openKey(reg::Hive::LocalMachine, uninstall), reg::kOk);  // nothing written
  InstallerRegistry::SetInstalledLanguage(cfg, "ja-jp");
  EXPECT_EQ(text(reg::Hive::LocalMachine, uninstall, "language"), "1:ja-jp");
  EXPECT_EQ(InstallerRegistry::GetInstalledLanguage(cfg), "ja-jp");

  EXPECT_EQ(InstallerRegistry::GetLauncherUtag(cfg), "");
  // Written through the path that the names test pins down, which shows that GetLauncherUtag looks
  // below the launcher's own key.
  RegistrySettings(InstallerRegistry::LauncherRegistryPath(cfg)).setValue("utag", QString("ab_c"));
  EXPECT_EQ(InstallerRegistry::GetLauncherUtag(cfg), "ab_c");

  const QString vc = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
  RegistrySettings runtime(vc);
  // No "Installed" value yet. The value must also be nonzero: 0 is still false, while the number 1
  // and the text "1" both count.
  EXPECT_FALSE(InstallerRegistry::IsInstalled(vc));
  runtime.setValue("Installed", 0);
  EXPECT_FALSE(InstallerRegistry::IsInstalled(vc));
  runtime.setValue("Installed", 1);
  EXPECT_TRUE(InstallerRegistry::IsInstalled(vc));
  runtime.setValue("Installed", QString("1"));
  EXPECT_TRUE(InstallerRegistry::IsInstalled(vc));
}

TEST_F(InstallerRegistryTest, SettingsKeepQtTypesAndTheDefaultValue) {
  RegistrySettings s("HKEY_CURRENT_USER\\SOFTWARE\\Nerith\\Test");
  ASSERT_TRUE(s.isValid());
  s.setValue("text", QString::fromUtf8("启动器"));
  s.setValue("number", 7);
  // 2^40 does not fit into 32 bits, so it would come back changed if it were stored like the int
  // above.
  s.setValue("big", qlonglong(1) << 40);
  s.setValue("list", QStringList({"a", "b"}));
  // "Default" stands for the key's unnamed value, which is read back below with an empty name. The
  // slash in the next name makes a subkey.
  s.setValue("Default", QString("main"));
  s.setValue("sub/inner", QString("deep"));
  reg::Value v;
  ASSERT_EQ(reg::queryValue(reg::Hive::CurrentUser, "SOFTWARE\\Nerith\\Test", "number", v), reg::kOk);
  EXPECT_EQ(v.type, reg::kDword);
  EXPECT_EQ(text(reg::Hive::CurrentUser, "SOFTWARE\\Nerith\\Test", ""), "1:main");
  EXPECT_EQ(text(reg::Hive::CurrentUser, "SOFTWARE\\Nerith\\Test\\sub", "inner"), "1:deep");
  EXPECT_EQ(s.value("text").toString(), QString::fromUtf8("启动器"));
  EXPECT_EQ(s.value("number").toInt(), 7);
  EXPECT_EQ(s.value("big").toLongLong(), qlonglong(1) << 40);
  EXPECT_EQ(s.value("list").toStringList(), QStringList({"a", "b"}));
  EXPECT_FALSE(s.contains("nothing"));
  s.remove("text");
  EXPECT_FALSE(s.contains("text"));
  EXPECT_TRUE(s.contains("number"));
  // A root that RegistrySettings does not take yields an invalid object.
  EXPECT_FALSE(RegistrySettings("HKEY_CLASSES_ROOT\\x").isValid());
}

TEST_F(InstallerRegistryTest, NewDeviceIdIsTheMachineIdAndTheTime) {
  env.writeFile("platform/machine/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The clock is read on both sides of the call, so the check holds however long the call takes.
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  const QString id = InstallerRegistry::NewDeviceId();
  const qint64 after = QDateTime::currentMSecsSinceEpoch();
  ASSERT_TRUE(id.startsWith("0123456789abcdef0123456789abcdef")) << id.toStdString();
  // The machine id is 32 characters long, so the time starts at index 32. Text that is not a
  // number converts to 0 and fails the first comparison.
  const qint64 ms = id.mid(32).toLongLong();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // A machine without an id: a random UUID without its dashes.
  ::remove(env.path("platform/machine/etc/machine-id").c_str());
  const QString random = InstallerRegistry::NewDeviceId();
  // 32 lower-case hex digits, then 13 decimal digits without a leading zero, the length of a
  // present-day time in milliseconds.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}[1-9][0-9]{12}$").match(random).hasMatch()) << random.toStdString();
  // Only the first 32 characters are compared, because the time after them could differ even if
  // the UUID were the same.
  EXPECT_NE(random.left(32), InstallerRegistry::NewDeviceId().left(32));
}

}  // namespace
