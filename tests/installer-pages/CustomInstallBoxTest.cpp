// The custom install dialog: the start folder, the free and needed space in
// their two forms, Continue and its stored options, the change button's
// start folder and the close button on press.
#include "CustomInstallBox.h"
#include "PagesFixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

namespace pages {
namespace {

// Drives the CustomInstallBox dialog through its own widgets and compares their texts and states
// with DataCenter, the registry and the emitted signals. makeBox passes short marker texts, so an
// expected string such as "free:1.00GB" shows which label and unit were joined. It also fills the
// needed-space label, which means DataCenter::needSpace must be set before the call, as must a
// registry folder the dialog is to start in. The folder chooser is replaced by a function that
// records its arguments and returns a prepared answer.
std::unique_ptr<CustomInstallBox> makeBox(QWidget* parent = nullptr) {
  auto box = std::make_unique<CustomInstallBox>(parent, "change", "free:", "GB", "MB", "title", "shortcut", "autorun",
                                                "continue", "temp", "select", "invalid", "installed", "folder");
  box->SetNeedSpaceText(QStringLiteral("need:"));
  box->UpdateNeedSpace();
  return box;
}

// The lookups go by object name and give null for an unknown one, so renaming a widget in the
// dialog means renaming it here and in the tests.
QLabel* label(CustomInstallBox& b, const char* name) { return b.findChild<QLabel*>(QString::fromLatin1(name)); }
QLineEdit* edit(CustomInstallBox& b) { return b.findChild<QLineEdit*>(QStringLiteral("lineEdit")); }
QPushButton* okButton(CustomInstallBox& b) { return b.findChild<QPushButton*>(QStringLiteral("btnOk")); }

using CustomInstallBoxTest = PagesTest;

TEST_F(CustomInstallBoxTest, StartsInTheEarlierFolderElseProgramFiles) {
  {
    auto box = makeBox();
    // With no earlier folder recorded, the sub-folder is appended to Program Files. The two check
    // boxes below start out different: shortcut on, automatic start off.
    EXPECT_EQ(edit(*box)->text(), Q(env.path("platform/Program Files/Nerith Launcher")));
    EXPECT_TRUE(okButton(*box)->isEnabled());
    EXPECT_TRUE(label(*box, "errLabel")->isHidden());
    EXPECT_TRUE(box->findChild<QCheckBox*>(QStringLiteral("shortOpen"))->isChecked());
    EXPECT_FALSE(box->findChild<QCheckBox*>(QStringLiteral("autoRun"))->isChecked());
  }
  // The earlier folder already ends in the sub-folder (other letter case):
  // no second one.
  const QString earlier = Q(env.makeDir("Games/nerith launcher"));
  OwnUninstallKey().setValue(QStringLiteral("InstallPath"), earlier);
  auto box = makeBox();
  // The path comes back exactly as recorded; the comparison with the sub-folder name ignores case
  // but does not rewrite it.
  EXPECT_EQ(edit(*box)->text(), earlier);
}

TEST_F(CustomInstallBoxTest, FreeAndNeededSpaceForms) {
  struct Case {
    qint64 free;
    const char* longForm;   // after SetInstallPath
    const char* shortForm;  // while typing
  };
  // The first size is exactly 1024³ bytes. One byte less switches to MB and is rounded down,
  // 1023.99 to 1023. The third is 1.5 × 1024³: the long form keeps two decimals, the short one
  // cuts them off. A negative size shows as 0.
  const Case cases[] = {
      {1073741824, "free:1.00GB", "free:1GB"},
      {1073741823, "free:1023MB", "free:1023MB"},
      {1610612736, "free:1.50GB", "free:1GB"},
      {-1, "free:0GB", "free:0GB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a volume of its own, D0 to D3, so no size carries over to the next.
    const std::string d = AddVolume("D" + std::to_string(n++), c.free);
    auto box = makeBox();
    box->SetInstallPath(Q(d));
    EXPECT_EQ(label(*box, "labelFreeSpace")->text(), QString::fromLatin1(c.longForm)) << c.free;
    // Setting the text takes the same path as typing, which switches the label to the short form.
    edit(*box)->setText(Q(d + "/Games"));
    EXPECT_EQ(label(*box, "labelFreeSpace")->text(), QString::fromLatin1(c.shortForm)) << c.free;
    EXPECT_EQ(okButton(*box)->isEnabled(), c.free > 0);
  }
  // The need is rounded up to whole MB and 10 are added: 1 byte gives 1 + 10 = 11, 1048576 bytes
  // also 11, and one byte more gives 2 + 10 = 12.
  const std::pair<qint64, const char*> needs[] = {
      {0, "need:10MB"}, {1, "need:11MB"}, {1048576, "need:11MB"}, {1048577, "need:12MB"}};
  for (const auto& [need, text] : needs) {
    DataCenter::instance()->needSpace = need;
    auto box = makeBox();
    EXPECT_EQ(label(*box, "labelNeedSpace")->text(), QString::fromLatin1(text)) << need;
  }
}

TEST_F(CustomInstallBoxTest, ContinueWithAFailingFolderStoresTheOptionsOnly) {
  auto box = makeBox();
  QSignalSpy continued(box.get(), &CustomInstallBox::continueInstall);
  // Both options are turned away from their starting state, so the values found in DataCenter can
  // only come from the boxes.
  box->findChild<QCheckBox*>(QStringLiteral("shortOpen"))->setChecked(false);
  box->findChild<QCheckBox*>(QStringLiteral("autoRun"))->setChecked(true);
  edit(*box)->setText(QStringLiteral("relative/folder"));
  EXPECT_FALSE(okButton(*box)->isEnabled());
  // A disabled button takes no click; Continue itself still refuses.
  box->onCustomInstallClicked();
  EXPECT_EQ(continued.count(), 0);
  EXPECT_FALSE(DataCenter::instance()->createDesktopShortcut);
  EXPECT_TRUE(DataCenter::instance()->autoRun);
  EXPECT_EQ(label(*box, "errLabel")->text(), QStringLiteral("invalid"));
  EXPECT_FALSE(label(*box, "errLabel")->isHidden());
  EXPECT_EQ(DataCenter::instance()->failCode, 1031);

  // Typing a good folder enables it again; Continue on press emits the
  // folder as shown, with the sub-folder.
  const QString games = Q(env.makeDir("Games"));
  edit(*box)->setText(games);
  ASSERT_TRUE(okButton(*box)->isEnabled());
  box->show();
  // A press without a release: the signal must already be out at this point.
  QTest::mousePress(okButton(*box), Qt::LeftButton);
  ASSERT_EQ(continued.count(), 1);
  EXPECT_EQ(continued[0][0].toString(), games + "/Nerith Launcher");
  EXPECT_EQ(continued[0][1].toBool(), true);
  // Typing leaves the text alone; Continue is what adds the sub-folder, in the field as well as in
  // the signal.
  EXPECT_EQ(edit(*box)->text(), games + "/Nerith Launcher");
  EXPECT_TRUE(box->isVisible());
  // A passing check leaves the earlier fail code.
  EXPECT_EQ(DataCenter::instance()->failCode, 1031);
}

TEST_F(CustomInstallBoxTest, CloseButtonRejectsOnPress) {
  QWidget parent;
  parent.resize(800, 480);
  parent.show();
  // The box is declared after its parent and so destroyed before it. In the opposite order the
  // parent would delete it first and the unique_ptr a second time.
  auto box = makeBox(&parent);
  box->ShowBox(false);
  ASSERT_TRUE(box->isVisible());
  QSignalSpy closed(box.get(), &FramelessWindow::widgetClosed);
  QSignalSpy rejected(box.get(), &QDialog::rejected);
  QTest::mousePress(box->findChild<QPushButton*>(QStringLiteral("btnClose")), Qt::LeftButton);
  EXPECT_FALSE(box->isVisible());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(rejected.count(), 1);
}

// SetFolderChooser takes a plain function, which cannot capture anything, so the arguments and the
// answer pass through these variables. Set chooserAnswer before the click.
QString chooserCaption, chooserStart, chooserAnswer;
QString fakeChooser(QWidget*, const QString& caption, const QString& start) {
  chooserCaption = caption;
  chooserStart = start;
  return chooserAnswer;
}

TEST_F(CustomInstallBoxTest, ChangeButtonStartsAtTheFolderOrItsParent) {
  CustomInstallBox::SetFolderChooser(&fakeChooser);
  auto box = makeBox();
  // The change button sits inside the line edit and is found there by type, without a name.
  auto* change = edit(*box)->findChild<QPushButton*>();
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->text(), QStringLiteral("change"));
  // At least 19 pixels stay free to the right of the button. The text margin is the button's width
  // plus 30, so a long path ends before it.
  EXPECT_LT(change->geometry().right(), edit(*box)->width() - 19);
  EXPECT_EQ(edit(*box)->textMargins().right(), change->width() + 30);

  const QString games = Q(env.makeDir("Games"));
  edit(*box)->setText(games);
  // An empty answer stands for a cancelled choice.
  chooserAnswer.clear();
  change->click();
  EXPECT_EQ(chooserStart, games);
  EXPECT_EQ(chooserCaption, QStringLiteral("select"));
  EXPECT_EQ(edit(*box)->text(), games);  // nothing chosen, nothing changed

  // Missing is never created, so the chooser has to start one level up, in Games.
  edit(*box)->setText(games + "/Missing");
  chooserAnswer = Q(env.makeDir("Other"));
  change->click();
  EXPECT_EQ(chooserStart, games);
  EXPECT_EQ(edit(*box)->text(), chooserAnswer + "/Nerith Launcher");
  // The chooser is set for the class, not for this box, so it would otherwise stay in place for
  // later tests.
  CustomInstallBox::SetFolderChooser(nullptr);
}

}  // namespace
}  // namespace pages
