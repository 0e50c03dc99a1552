// One folder check for the install page and the custom install dialog: a
// table of folders over fixture volumes and uninstall entries, each run
// through the dialog (error label, Continue, fail code) and the page (its
// message box, fail code, startSetup).
#include "CustomInstallBox.h"
#include "InstallPage.h"
#include "PagesFixture.h"
#include "PathOperator.h"

#include <QLineEdit>
#include <QSignalSpy>

#include <cstdlib>
#include <functional>

namespace pages {
namespace {

constexpr qint64 kNeed = 104857600;  // 100 MiB

struct PathCase {
  const char* name;
  // Prepares the machine; returns the folder to check.
  std::function<QString(PagesTest&)> setup;
  int code;          // 0: accepted
  const char* text;  // the message key of a refusal
};

void useTemp(PagesTest&, const std::string& folder) { ::setenv("TMPDIR", folder.c_str(), 1); }

// D: the install drive with `free` bytes, T: the temporary folder's drive
// with plenty.
QString onD(PagesTest& t, qint64 free, const char* rel = "Games") {
  const std::string d = t.AddVolume("D", free);
  useTemp(t, t.AddVolume("T", kTiB));
  return PagesTest::Q(d + "/" + rel);
}

// A configured sub-folder that is not one plain folder name.
QString withAppendPath(PagesTest& t, const char* append) {
  DataCenter::instance()->config.InstallAppendPath = QString::fromLatin1(append);
  return onD(t, kTiB);
}

// An uninstall entry with `marker` for the folder D/Games (none when
// `withPath` is false), and this product's own "V10" entry for it.
QString besideEarlier(PagesTest& t, const char* marker, bool withPath, const char* rel) {
  const QString path = onD(t, kTiB, rel);
  const QString games = PagesTest::Q(t.env.path("D/Games"));
  PagesTest::AddUninstallEntry(QStringLiteral("Quaylight_1_0_os"), QStringLiteral("V10"), games);
  PagesTest::AddUninstallEntry(QStringLiteral("Old Quaylight"), QString::fromLatin1(marker),
                               withPath ? games : QString());
  return path;
}

const char* const kInvalid = "message_install_path_invalid";
const char* const kFolderSpace = "message_floder_not_enough_space";
const char* const kTempSpace = "message_temp_dir_not_enough_space";
const char* const kInstalled = "message_not_use_installed_path_os";

const PathCase kCases[] = {
    {"ExactNeedPlusReservePasses", [](PagesTest& t) { return onD(t, kNeed + kReserve); }, 0, ""},
    {"OneByteShortOfTheDrive", [](PagesTest& t) { return onD(t, kNeed + kReserve - 1); }, 1033, kFolderSpace},
    {"RelativePath", [](PagesTest& t) { onD(t, kTiB); return QStringLiteral("Games/New"); }, 1031, kInvalid},
    {"ForbiddenCharacter", [](PagesTest& t) { return onD(t, kTiB, "Ga|mes"); }, 1031, kInvalid},
    {"DriveCannotBeMeasured", [](PagesTest& t) { return onD(t, -1); }, 1031, kInvalid},
    {"AppendPathWithSlash", [](PagesTest& t) { return withAppendPath(t, "a/b"); }, 1031, kInvalid},
    {"AppendPathWithBackslash", [](PagesTest& t) { return withAppendPath(t, "a\\b"); }, 1031, kInvalid},
    {"AppendPathParent", [](PagesTest& t) { return withAppendPath(t, ".."); }, 1031, kInvalid},
    {"AppendPathDot", [](PagesTest& t) { return withAppendPath(t, "."); }, 1031, kInvalid},
    // Would install into the chosen folder itself (the Program Files root).
    {"AppendPathEmpty", [](PagesTest& t) { return withAppendPath(t, ""); }, 1031, kInvalid},
    {"OtherDriveTempExact",
     [](PagesTest& t) {
       const std::string d = t.AddVolume("D", kTiB);
       useTemp(t, t.AddVolume("T", kNeed + kReserve));
       return PagesTest::Q(d + "/Games");
     },
     0, ""},
    {"OtherDriveTempShort",
     [](PagesTest& t) {
       const std::string d = t.AddVolume("D", kTiB);
       useTemp(t, t.AddVolume("T", kNeed + kReserve - 1));
       return PagesTest::Q(d + "/Games");
     },
     1032, kTempSpace},
    {"SharedDriveNeedsTwice",
     [](PagesTest& t) {
       const std::string c = t.AddVolume("C", 2 * kNeed + kReserve - 1);
       useTemp(t, t.env.makeDir("C/Temp"));
       return PagesTest::Q(c + "/Games");
     },
     1032, kTempSpace},
    {"SharedDriveTwicePasses",
     [](PagesTest& t) {
       const std::string c = t.AddVolume("C", 2 * kNeed + kReserve);
       useTemp(t, t.env.makeDir("C/Temp"));
       return PagesTest::Q(c + "/Games");
     },
     0, ""},
    {"NoTemporaryFolder",
     [](PagesTest& t) {
       const QString path = onD(t, kTiB);
       useTemp(t, t.env.path("missing/tmp"));
       return path;
     },
     1032, kTempSpace},
    {"EarlierGenerationFolder", [](PagesTest& t) { return besideEarlier(t, "V2", true, "Games"); }, 1034, kInstalled},
    {"BelowEarlierGeneration", [](PagesTest& t) { return besideEarlier(t, "V2", true, "Games/New"); }, 1034,
     kInstalled},
    {"SiblingWithLongerName", [](PagesTest& t) { return besideEarlier(t, "V2", true, "Games2"); }, 0, ""},
    // The earlier launcher's folder as Windows opens it: in another case;
    // written with a trailing dot or blank it is no folder name at all.
    {"OtherLetterCase", [](PagesTest& t) { return besideEarlier(t, "V2", true, "games/New"); }, 1034, kInstalled},
    {"UpperCase", [](PagesTest& t) { return besideEarlier(t, "V2", true, "GAMES"); }, 1034, kInstalled},
    {"TrailingBlank", [](PagesTest& t) { return besideEarlier(t, "V2", true, "Games /New"); }, 1031, kInvalid},
    {"TrailingDot", [](PagesTest& t) { return besideEarlier(t, "V2", true, "games."); }, 1031, kInvalid},
    {"DeviceName", [](PagesTest& t) { return onD(t, kTiB, "Games/CON"); }, 1031, kInvalid},
    {"MarkerInOtherCase", [](PagesTest& t) { return besideEarlier(t, "v2", true, "Games"); }, 0, ""},
    {"MarkerWithoutFolder", [](PagesTest& t) { return besideEarlier(t, "V2", false, "Games"); }, 0, ""},
    {"OwnEntryOnly", [](PagesTest& t) { return besideEarlier(t, "V10", true, "Games"); }, 0, ""},
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathCheck : public PagesTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathCheck, DialogAndPageAgree) {
  const PathCase& c = GetParam();
  DataCenter* dc = DataCenter::instance();
  dc->needSpace = kNeed;
  const QString path = c.setup(*this);

  InstallPage page;
  page.onCustomInstallClicked();
  CustomInstallBox* box = page.CustomInstallDialog();
  ASSERT_NE(box, nullptr);
  dc->failCode = 0;
  const bool passed = box->SetInstallPath(path);
  auto* err = box->findChild<QLabel*>(QStringLiteral("errLabel"));
  EXPECT_EQ(passed, c.code == 0);
  EXPECT_EQ(box->findChild<QPushButton*>(QStringLiteral("btnOk"))->isEnabled(), c.code == 0);
  EXPECT_EQ(err->isHidden(), c.code == 0);
  EXPECT_EQ(dc->failCode, c.code);
  if (c.code) {
    EXPECT_EQ(err->text(), QString::fromLatin1(c.text));
  }
  box->close();

  dc->failCode = 0;
  QSignalSpy started(&page, &InstallPage::startSetup);
  BoxAnswerer answers;
  page.continueInstall(path, false);
  if (!dc->CanInstall()) {
    // A configured sub-folder that is no plain name leaves the installer
    // unusable: the page checks no folder, the main window says so.
    EXPECT_EQ(dc->failCode, 0);
    EXPECT_TRUE(answers.texts.isEmpty());
    EXPECT_EQ(started.count(), 1);
    EXPECT_TRUE(dc->installPath.isEmpty());
    return;
  }
  EXPECT_EQ(dc->failCode, c.code);
  if (c.code) {
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(answers.texts, QStringList{QString::fromLatin1(c.text)});
    EXPECT_EQ(answers.titles, QStringList{QStringLiteral("title_tip")});
    EXPECT_TRUE(dc->installPath.isEmpty());
  } else {
    EXPECT_TRUE(answers.texts.isEmpty());
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started[0][0].toBool(), false);
    EXPECT_EQ(started[0][1].toBool(), false);
    EXPECT_EQ(dc->installPath, PathOperator::JoinInstallFolder(path, dc->config.InstallAppendPath));
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, PathCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pages
