// The driver profile of the installed helper program: a clean database, a
// rerun, the executable held by another profile, no driver, every failing
// opening step, no version folder or program, an empty and a long company.
#include "DataCenter.h"
#include "InstallerFixture.h"
#include "MainWindow.h"
#include "NvidiaAPI.h"
#include "nrplatform/DebugOutput.h"
#include "nrplatform/DriverSettings.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <memory>

using namespace nr::platform;

namespace {

// Checks that MainWindow::setupNvidiaFxaa and NvidiaAPI write the right driver profile for
// QLTHelper.exe. Driver and settings database are files below the test's temporary folder, so a
// test prepares them first, calls run or NvidiaAPI directly, and then reads back the database, the
// debug output and the captured log. SetUp puts the helper program and the company into
// DataCenter, from which the code under test takes them. The id and value tables hold the expected
// settings in writing order, and expectSettings compares a stored profile against them.
struct ProfileField {
  NvAPI_UnicodeString text;
};

// Runs parallel to kDwordValues: entry i there is the value of id i here. expectSettings loops
// over a fixed 21 entries, so a new setting means changing both tables, that bound and the total
// of 31.
const NvU32 kDwordIds[] = {0x0045AB1F, 0x0067345E, 0x00D98F93, 0x1034CB89, 0x1035DB89, 0x106D5CFF, 0x10A879CF,
                           0x10B135FE, 0x10ECDB82, 0x10F9DC81, 0x10F9DC84, 0x10FDEC23, 0x701EB457, 0x702A0AB2,
                           0x7058B6E1, 0x708DB8C5, 0x70A1411A, 0x70E46F20, 0x80303A19, 0x80857A28, 0x809D5F60};
const NvU32 kDwordValues[] = {0,          0x8000,     3,          0,          0,          0,          1,
                              0,          1,          0,          5,          1,          0x2241AB21, 0xE374BAF1,
                              0x6E0326F8, 0x2204CBCA, 0x5A865888, 0x8D9C3201, 0,          0,          0x10000000};
// The text settings follow the numeric ones, so entry i is stored at index 21 + i.
const NvU32 kTextIds[] = {0x703C4026, 0x7049C7EC, 0x704CDE5A, 0x704D456E, 0x7051E5F5,
                          0x705FAFEC, 0x706C7030, 0x709CC5E0, 0x70B5603F, 0x70E46F2A};

// The old "Nerith QLTHelper" profile differs from the expected result in every part: gpuSupport 2,
// Old.exe and a setting 4660. If a run updated it in place, one of these would remain and show.
// The third profile already owns QLTHelper.exe.
const char* const kSeed = R"({"format":"nr-drs","version":1,"profiles":[
 {"name":"Base Profile","global":true,"predefined":true,"gpuSupport":6},
 {"name":"Nerith QLTHelper","gpuSupport":2,"applications":[{"appName":"Old.exe"}],
  "settings":[{"id":4660,"type":0,"value":1}]},
 {"name":"Other QLTHelper","gpuSupport":1,"applications":[{"appName":"QLTHelper.exe","launcher":"/elsewhere"}]}]})";

class NvidiaProfileTest : public nr::test::TempEnvTest {
 protected:
  // DataCenter is one shared instance, so these assignments also undo what an earlier test of this
  // fixture did, such as the version 9.9.9 or the cleared company name. No driver file is written
  // here; tests that need one call withDriver.
  void SetUp() override {
    DataCenter* dc = DataCenter::instance();
    dc->installPath = QString::fromStdString(env.path("install"));
    dc->config.LauncherVersion = QStringLiteral("1.2.3");
    dc->config.CompanyName = QStringLiteral("Nerith");
    exePath = env.writeFile("install/1.2.3/QLTHelper.exe", "ELF");
  }

  // The default text gives a name to the single setting 0x45AB1F, so a debug line can be checked
  // both with a name and without. Other texts make a chosen driver call fail.
  void withDriver(const std::string& text = "name 45AB1F Setting one\n") {
    env.writeFile("platform/nvidia/driver", text);
  }

  // Text ending in a line feed splits into one empty last element, which is dropped so that size()
  // counts real lines: "a\nb\n" gives 2.
  QStringList debugLines() const {
    QString text = QString::fromStdString(nr::test::readFile(debugOutputPath()));
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
  }

  static QStringList settingLines(const QStringList& lines) {
    return lines.filter(QRegularExpression(QStringLiteral("^NvidiaAPI - SetSetting \\(")));
  }

  // The pointer leads into the profiles member, which the next call clears and refills. Finish
  // with one profile before asking for another.
  const drs::Profile* stored(const std::string& name) {
    profiles.clear();
    EXPECT_EQ(drs::readDatabase(profiles), NVAPI_OK);
    for (const auto& p : profiles)
      if (p.name == name) return &p;
    return nullptr;
  }

  // The profile holds exactly the 31 settings in order, texts 1 and 7 the company.
  void expectSettings(const drs::Profile& p, const std::string& company) {
    // The size must be asserted before the indexing below. A failure here leaves this helper only;
    // the calling test goes on.
    ASSERT_EQ(p.settings.size(), 31u);
    for (size_t i = 0; i < 21; ++i) {
      EXPECT_EQ(p.settings[i].id, kDwordIds[i]) << i;
      EXPECT_EQ(p.settings[i].type, NVDRS_DWORD_TYPE) << i;
      EXPECT_EQ(p.settings[i].dword, kDwordValues[i]) << i;
    }
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(p.settings[21 + i].id, kTextIds[i]) << i;
      EXPECT_EQ(p.settings[21 + i].type, NVDRS_WSTRING_TYPE) << i;
    }
    EXPECT_EQ(p.settings[21].text, company);
    EXPECT_EQ(p.settings[22].text, "2.0");
    EXPECT_EQ(p.settings[24].text, "2D crosshair, very hard to aim. Some nature objects are very 2D and flat");
    EXPECT_EQ(p.settings[26].text, "2022-09-16 00:00:00");
    EXPECT_EQ(p.settings[27].text, company);
    EXPECT_EQ(p.settings[30].text,
              "npnv3dv.dll,coolirisstub.dll,cooliris.dll,webplayer_win.dll,vkvslkernel.vkmodule");
  }

  // A new window for every call, gone again on return, so two calls in one test behave like two
  // separate starts.
  void run() {
    MainWindow w;
    w.setupNvidiaFxaa();
  }

  std::string exePath;
  std::vector<drs::Profile> profiles;
};

TEST_F(NvidiaProfileTest, CleanDatabaseGetsTheProfileTheApplicationAndTheSettings) {
  withDriver();
  env.writeFile("platform/nvidia/drs.json", R"({"format":"nr-drs","version":1,"profiles":[
    {"name":"Base Profile","global":true,"predefined":true,"gpuSupport":6}]})");
  // The capture has to exist before run, or the line would already be gone.
  installer_test::LogCapture log;
  run();
  // The line is compared whole, including its spelling and doubled blanks.
  EXPECT_TRUE(log.lines().contains(QStringLiteral("info: [nvidia] add nvida profile,, com name: Nerith app name:  "
                                                  "QLTHelper.exe app path:  ") +
                                   QString::fromStdString(exePath)))
      << log.lines().join(QLatin1Char('\n')).toStdString();

  const drs::Profile* p = stored("Nerith QLTHelper");
  ASSERT_NE(p, nullptr);
  // Global bits 6 combined with bit 1 give 7.
  EXPECT_EQ(p->gpuSupport, 7u);  // the global profile's bits and GeForce
  EXPECT_FALSE(p->predefined);
  EXPECT_FALSE(p->global);
  ASSERT_EQ(p->applications.size(), 1u);
  EXPECT_EQ(p->applications[0].appName, "QLTHelper.exe");
  EXPECT_EQ(p->applications[0].userFriendlyName, "QLTHelper.exe");
  EXPECT_EQ(p->applications[0].launcher, exePath);
  expectSettings(*p, "Nerith");

  const QStringList lines = debugLines();
  const QStringList settings = settingLines(lines);
  ASSERT_EQ(settings.size(), 31);
  // The debug output shows ids in decimal: 4565791 is 0x0045AB1F, the one the driver file names.
  // The next id has no name and leaves the place after the comma blank.
  EXPECT_EQ(settings[0], QStringLiteral("NvidiaAPI - SetSetting (4565791, Setting one) ret: 0"));
  EXPECT_EQ(settings[1], QStringLiteral("NvidiaAPI - SetSetting (6763614, ) ret: 0"));
  EXPECT_EQ(settings[30], QStringLiteral("NvidiaAPI - SetSetting (1894018858, ) ret: 0"));
  // 31 settings and one save line; the other steps write nothing when they succeed.
  EXPECT_EQ(lines.size(), 32);
  EXPECT_EQ(lines.last(), QStringLiteral("NvidiaAPI - NvAPI_DRS_SaveSettings success"));
  EXPECT_EQ(drs::openSessions(), 0u);
}

TEST_F(NvidiaProfileTest, RerunRecreatesTheProfileAndAnotherProfilesExecutableIsNotReported) {
  withDriver();
  env.writeFile("platform/nvidia/drs.json", kSeed);
  // The first run meets the seeded profile and the second the one just written. Both have to end
  // in the same state.
  run();
  run();
  const drs::Profile* p = stored("Nerith QLTHelper");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->gpuSupport, 7u);  // from the global profile, not the old one
  EXPECT_TRUE(p->applications.empty());  // QLTHelper.exe stays with the other profile
  expectSettings(*p, "Nerith");
  const drs::Profile* other = stored("Other QLTHelper");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->applications.size(), 1u);
  EXPECT_EQ(other->applications[0].launcher, "/elsewhere");
  // Base, recreated and other profile: replacing the old one leaves no duplicate.
  EXPECT_EQ(profiles.size(), 3u);

  const QStringList lines = debugLines();
  // The debug file is appended to across runs, hence 2 × 31 lines.
  EXPECT_EQ(settingLines(lines).size(), 62);
  EXPECT_EQ(lines.filter(QStringLiteral("NvAPI_DRS_SaveSettings success")).size(), 2);
  EXPECT_TRUE(lines.filter(QStringLiteral("CreateApplication")).isEmpty());
  EXPECT_TRUE(lines.filter(QStringLiteral("FindProfileByName")).isEmpty());
}

TEST_F(NvidiaProfileTest, FailedOpeningLeavesNoSessionAndSavesNothing) {
  // The row without a call stands first because it needs the driver file to be absent; the later
  // rows write one, and it stays.
  const std::pair<const char*, const char*> steps[] = {
      {nullptr, "NVIDIA Api not initialized"},
      {"NvAPI_Initialize", "NVIDIA Api not initialized"},
      {"NvAPI_DRS_CreateSession", "can't create session"},
      {"NvAPI_DRS_LoadSettings", "can't load system settings"},
      {"NvAPI_DRS_GetCurrentGlobalProfile", "can't get current global profile"},
      {"NvAPI_DRS_GetProfileInfo", "can't get current global profile info"},
  };
  for (const auto& [call, message] : steps) {
    SCOPED_TRACE(message);
    // Without this the lines of the previous step would still be there and spoil the count of 32.
    std::remove(debugOutputPath().c_str());
    if (call) withDriver(std::string("fail ") + call + "\n");
    {
      NvidiaAPI api;
      EXPECT_FALSE(api.IsOpened());
      EXPECT_EQ(drs::openSessions(), 0u);
      // Called on purpose although opening failed: each of the 31 settings is still attempted and
      // logged with a nonzero result.
      api.AddApplicationProfile(u"Nerith", u"QLTHelper.exe", u"/x/QLTHelper.exe");
    }
    const QStringList lines = debugLines();
    // The opening message and 31 failed settings; the save adds no line.
    ASSERT_EQ(lines.size(), 32);
    EXPECT_EQ(lines[0], QLatin1String(message));
    const QStringList settings = settingLines(lines);
    ASSERT_EQ(settings.size(), 31);
    for (const QString& line : settings) EXPECT_FALSE(line.endsWith(QStringLiteral(" ret: 0"))) << line.toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("success")).isEmpty());
    EXPECT_FALSE(std::filesystem::exists(env.path("platform/nvidia/drs.json")));
  }
}

TEST_F(NvidiaProfileTest, MissingFolderOrProgramMakesNoCall) {
  withDriver();
  {
    installer_test::LogCapture log;
    // Only the program goes; its folder 1.2.3 stays, so the check for the program itself is
    // reached.
    std::filesystem::remove(exePath);
    run();
    const QString path = QString::fromStdString(exePath);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("warning: [nvidia]  \"") + path + QStringLiteral("\"  not exist")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
  }
  {
    installer_test::LogCapture log;
    DataCenter::instance()->config.LauncherVersion = QStringLiteral("9.9.9");
    run();
    EXPECT_TRUE(log.lines().contains(QStringLiteral("warning: [nvidia] exes dir not exist")));
  }
  // A working driver is present, so the missing files show that it was not called, not that it
  // failed.
  EXPECT_FALSE(std::filesystem::exists(debugOutputPath()));
  EXPECT_FALSE(std::filesystem::exists(env.path("platform/nvidia/drs.json")));
}

TEST_F(NvidiaProfileTest, EmptyAndLongCompanyNames) {
  withDriver();
  DataCenter::instance()->config.CompanyName.clear();
  run();
  // The name is company, blank and program without extension, so an empty company leaves the
  // leading blank.
  const drs::Profile* p = stored(" QLTHelper");
  ASSERT_NE(p, nullptr);
  expectSettings(*p, "");

  // 3000 units: names and values are cut at 2047 and stay terminated.
  const QString longName(3000, QLatin1Char('C'));
  DataCenter::instance()->config.CompanyName = longName;
  run();
  // Company, blank and "QLTHelper" come to 3010 units; the cut at 2047 removes the whole program
  // part.
  p = stored(std::string(2047, 'C'));
  ASSERT_NE(p, nullptr);
  expectSettings(*p, std::string(2047, 'C'));

  auto field = std::make_unique<ProfileField>();
  // make_unique zeroes the buffer. Filling it with x makes sure a terminator found later was
  // written by the copy.
  std::fill(std::begin(field->text), std::end(field->text), u'x');
  CopyUnicodeString(field->text, std::u16string(3000, u'y'));
  EXPECT_EQ(std::u16string(field->text), std::u16string(2047, u'y'));
  // A short text over a full buffer: the terminator must follow directly, at index 2, or the old y
  // units would show through.
  CopyUnicodeString(field->text, u"ab");
  EXPECT_EQ((field->text)[2], u'\0');
  EXPECT_EQ((field->text)[2047], u'\0');
  // Only the last extension is dropped, and a name without a dot stays whole.
  EXPECT_EQ(NvidiaProfileName(u"Co", u"a.b.exe"), u"Co a.b");
  EXPECT_EQ(NvidiaProfileName(u"Co", u"helper"), u"Co helper");
  // The second character lies above U+FFFF, so it must come out as a surrogate pair.
  EXPECT_EQ(Utf8ToWide("\xE5\x8D\xB8 \xF0\x9F\x98\x80"), u"\u5378 \U0001F600");
}

}  // namespace
