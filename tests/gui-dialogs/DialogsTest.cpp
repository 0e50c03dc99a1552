// The shared dialogs under the offscreen platform, with the real language
// manager, and the main-window pointer.
#include "Base/LanguageManager.h"
#include "Common/MultiLang.h"
#include "Gui/AppRestrictionDialog.h"
#include "Gui/ConfirmDialog.h"
#include "Gui/MainWindow.h"
#include "SettingsEnv.h"
#include "TextFit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QResource>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <functional>

using Nerith::Base::LanguageManager;
using Nerith::Common::HeapSingleton;
using Nerith::Common::MultiLang;
using Nerith::Common::StackSingleton;
using Nerith::Gui::AppRestrictionDialog;
using Nerith::Gui::ConfirmDialog;
using settingstest::showsWhole;

namespace {

// Looks the key up at the moment of the call, so an expectation written after switchTo compares
// with the new language. A comparison through tr alone would also hold if both sides showed the
// bare key, which is why some tests compare with the key itself as well.
QString tr(const char* key) { return QString::fromStdString(StackSingleton<MultiLang>::getInstance().translateText(key)); }

// Runs `step` once the dialog's loop has started.
void whenRunning(QWidget* dialog, std::function<void()> step) {
  // A zero timer fires only once an event loop runs, so a step queued before a blocking doModal is
  // executed inside that call. The dialog is the timer's context object: if it is destroyed first,
  // the step is dropped.
  QTimer::singleShot(0, dialog, [dialog, step] {
    // This is an EXPECT, not an ASSERT, so the step still runs when the window is not exposed in
    // time. Without the step nothing would end the modal loop.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    step();
  });
}

template <class T = QWidget>
T* part(QWidget* w, const char* name) {
  // Searches all descendants and gives null unless one has both this object name and the type T,
  // so the names used here must match those in the forms.
  return w->findChild<T*>(QLatin1String(name));
}

class DialogsTest : public settingstest::LanguageTest {
 protected:
  // The ASSERT leaves only this helper; the calling test goes on after a failed switch.
  void switchTo(const char* code) {
    ASSERT_EQ(HeapSingleton<LanguageManager>::getInstance().switchLanguage(code, true), code);
  }
};

using Answer = std::function<void(UiKit::BaseDialog&)>;

const Answer kClickOk = [](UiKit::BaseDialog& d) { part<QPushButton>(&d, "btnOk")->click(); };
const Answer kClickCancel = [](UiKit::BaseDialog& d) { part<QPushButton>(&d, "btnCancel")->click(); };
const Answer kCloseButton = [](UiKit::BaseDialog& d) { part<QPushButton>(&d, "sysbtn_close")->click(); };
// Qt::Key_Enter is the key on the keypad; the main one is Qt::Key_Return. The event goes to the
// dialog itself, not to a button.
const Answer kKeypadEnter = [](UiKit::BaseDialog& d) { QTest::keyClick(&d, Qt::Key_Enter, Qt::KeypadModifier); };
const Answer kEscape = [](UiKit::BaseDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); };

TEST_F(DialogsTest, ButtonsAndKeysGiveTheResults) {
  // The two dialogs differ in their results: OK gives 1 in the question but 0 in the notice, where
  // only the keypad Enter gives 1.
  struct Case {
    const char* way;
    bool notice;
    Answer answer;
    int result;
  } cases[] = {
      {"confirm: OK", false, kClickOk, 1},          {"confirm: Cancel", false, kClickCancel, 0},
      {"confirm: close", false, kCloseButton, 0},   {"confirm: keypad Enter", false, kKeypadEnter, 1},
      {"confirm: Escape", false, kEscape, 0},       {"notice: OK", true, kClickOk, 0},
      {"notice: close", true, kCloseButton, 0},     {"notice: keypad Enter", true, kKeypadEnter, 1},
      {"notice: Escape", true, kEscape, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<UiKit::BaseDialog> d;
    if (c.notice)
      d = std::make_unique<AppRestrictionDialog>(15, nullptr);
    else
      d = std::make_unique<ConfirmDialog>();
    // Has to be queued before doModal, which blocks until the dialog ends. Capturing by reference
    // works because doModal returns before c and d leave their scope.
    whenRunning(d.get(), [&] { c.answer(*d); });
    EXPECT_EQ(d->doModal(), c.result) << c.way;
    EXPECT_FALSE(d->isVisible()) << c.way;
  }
}

TEST_F(DialogsTest, ConfirmDialogTextsFollowTheLanguage) {
  ConfirmDialog d;
  EXPECT_EQ(d.windowTitle(), tr("title_tip"));
  EXPECT_EQ(part<QPushButton>(&d, "btnOk")->text(), tr("button_ok"));
  EXPECT_EQ(part<QPushButton>(&d, "btnCancel")->text(), tr("button_cancel"));
  EXPECT_NE(tr("title_tip"), "title_tip");  // a real translation

  d.setText("Update", "A new version is ready.");
  d.setBtnOkText("Restart");
  d.setBtnCancelText("Later");
  // The dialog's own windowTitle hides the one of QWidget, so the two calls read different values.
  EXPECT_EQ(d.windowTitle(), "Update");
  EXPECT_EQ(d.QWidget::windowTitle(), "");  // the native title stays
  EXPECT_EQ(part<QLabel>(&d, "textBrowser")->text(), "A new version is ready.");
  EXPECT_EQ(part<QPushButton>(&d, "btnOk")->text(), "Restart");

  // A switch translates the title and both buttons anew and so overwrites texts set by hand:
  // "Restart" becomes the translated OK. The message is not tied to a key and stays.
  switchTo("zh-cn");
  EXPECT_EQ(d.windowTitle(), QString::fromUtf8("提示"));
  EXPECT_EQ(part<QPushButton>(&d, "btnOk")->text(), QString::fromUtf8("确定"));
  EXPECT_EQ(part<QPushButton>(&d, "btnCancel")->text(), QString::fromUtf8("取消"));
  EXPECT_EQ(part<QLabel>(&d, "textBrowser")->text(), "A new version is ready.");

  // isHidden tells whether the widget itself was hidden, so it works on a dialog that is never
  // shown; isVisible would be false in both states.
  d.showOnlyBtnOk(true);
  EXPECT_TRUE(part(&d, "btnCancel")->isHidden());
  d.showOnlyBtnOk(false);
  EXPECT_FALSE(part(&d, "btnCancel")->isHidden());
  // The dialog has no parent here, so enabling the mask must not create one.
  d.setEnableParentMask(true);
  EXPECT_EQ(d.windowMask(), nullptr);
  EXPECT_FALSE(d.resizeable());
}

TEST_F(DialogsTest, NoticeShowsTheGamesOfItsMask) {
  // The index of a row is its bit in the mask, so the order matters.
  const char* const rows[] = {"wd6App", "tz7mApp", "mrvltApp", "jxqApp"};
  // Mask 5 is binary 0101 and shows wd6App and mrvltApp. Bits above the fourth are ignored: 16
  // shows no row and 16 | 5 the same rows as 5. In -1 every bit is set, so all four rows show.
  for (int mask : {0, 1, 2, 4, 5, 8, 15, 16, 16 | 5, -1}) {
    AppRestrictionDialog d(mask, nullptr);
    for (int bit = 0; bit < 4; ++bit)
      EXPECT_EQ(part(&d, rows[bit])->isHidden(), !((mask >> bit) & 1)) << "mask " << mask << " row " << rows[bit];
    EXPECT_EQ(d.minimumWidth(), 400);
    EXPECT_EQ(d.maximumWidth(), 400);
  }
  AppRestrictionDialog d(5, nullptr);
  EXPECT_EQ(d.windowTitle(), tr("label_old_launcher_is_running"));
  EXPECT_EQ(part<QLabel>(&d, "textBrowser")->text(), tr("message_old_launcher_is_running"));
  EXPECT_EQ(part<QLabel>(&d, "mrvltAppName")->text(), tr("label_game_name_mrvlt"));
  switchTo("zh-tw");
  EXPECT_EQ(part<QPushButton>(&d, "btnOk")->text(), tr("button_ok"));
  EXPECT_EQ(part<QLabel>(&d, "jxqAppName")->text(), tr("label_game_name_jxq"));
  EXPECT_NE(part<QLabel>(&d, "jxqAppName")->text(), "label_game_name_jxq");
}

// The notice and the question grow with their word-wrapped texts at their
// width, in every installed font and a wide one, in English and Chinese;
// the notice names its button as the button reads.
TEST_F(DialogsTest, TextsShowWholeInAnyFont) {
  const QFont saved = QApplication::font();
  const std::vector<QFont> fonts = settingstest::textFitFonts();
  for (const char* language : {"en-us", "zh-cn"}) {
    switchTo(language);
    for (const QFont& font : fonts) {
      // The letter spacing is part of the trace because the family alone need not tell the wide
      // font from an installed one.
      SCOPED_TRACE(std::string(language) + " " + font.family().toStdString() + " " +
                   std::to_string(font.letterSpacing()));
      // Set before the dialogs are built, so that both are laid out with this font.
      QApplication::setFont(font);
      AppRestrictionDialog notice(15, nullptr);
      notice.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
      EXPECT_TRUE(showsWhole(part<QLabel>(&notice, "textBrowser")));
      for (const char* name : {"wintitlelabel", "wd6AppName", "tz7mAppName", "mrvltAppName", "jxqAppName"})
        EXPECT_TRUE(showsWhole(part<QLabel>(&notice, name)));
      // The game frame and the button below the text, inside the window.
      EXPECT_LE(part(&notice, "frmAppIcon")->mapTo(&notice, QPoint(0, 0)).y(),
                notice.height() - part(&notice, "frmAppIcon")->height());
      EXPECT_TRUE(notice.rect().contains(QRect(part(&notice, "btnOk")->mapTo(&notice, QPoint(0, 0)),
                                               part(&notice, "btnOk")->size())));
      // Only the English message is searched for the button's label in straight double quotes.
      if (std::string(language) == "en-us") {
        EXPECT_TRUE(tr("message_old_launcher_is_running").contains("\"" + part<QPushButton>(&notice, "btnOk")->text() + "\""))
            << tr("message_old_launcher_is_running").toStdString();
      }
      notice.close();

      ConfirmDialog confirm;
      // Two messages are joined so that the label has a long text to wrap.
      confirm.setText(tr("title_tip"), tr("message_old_launcher_is_running") + " " + tr("message_updating_do_not_close"));
      confirm.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&confirm));
      EXPECT_TRUE(showsWhole(part<QLabel>(&confirm, "textBrowser")));
      EXPECT_TRUE(confirm.rect().contains(QRect(part(&confirm, "btnOk")->mapTo(&confirm, QPoint(0, 0)),
                                                part(&confirm, "btnOk")->size())));
      confirm.close();
    }
  }
  // The application font is shared by the whole process, so it is put back for the tests that
  // follow.
  QApplication::setFont(saved);
  switchTo("en-us");
}

// A notice whose text needs more than the screen has stays within the
// screen's available area: its text scrolls, whole, and its button stays on
// the screen.
TEST_F(DialogsTest, NoticeTallerThanTheScreenScrollsItsTextWithinTheScreen) {
  switchTo("en-us");
  AppRestrictionDialog notice(15, nullptr);
  auto* text = part<QLabel>(&notice, "textBrowser");
  QString longText;
  for (int i = 0; i < 8; ++i) longText += tr("message_old_launcher_is_running") + "\n";
  text->setText(longText);
  notice.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
  // Lets events still pending after the exposure, such as layout requests, take effect before any
  // geometry is read.
  QApplication::processEvents();
  const QRect room = notice.screen()->availableGeometry();
  // Checks the precondition: on a screen tall enough for eight copies of the message, the checks
  // below would prove nothing.
  ASSERT_GT(text->heightForWidth(text->width()), room.height()) << "the text must need more than the screen";
  EXPECT_TRUE(room.contains(notice.frameGeometry()))
      << "window " << notice.frameGeometry().height() << " px, room " << room.height();
  // Global coordinates, to match the screen's area; the check against the window's own rectangle
  // maps the same corner into the window instead.
  const QRect ok(part(&notice, "btnOk")->mapToGlobal(QPoint(0, 0)), part(&notice, "btnOk")->size());
  EXPECT_TRUE(room.contains(ok));
  EXPECT_TRUE(notice.rect().contains(QRect(part(&notice, "btnOk")->mapTo(&notice, QPoint(0, 0)), ok.size())));
  EXPECT_TRUE(part(&notice, "frmAppIcon")->isVisible());
  // The whole text is there to scroll through.
  auto* scroll = qobject_cast<QScrollArea*>(text->parentWidget()->parentWidget());
  // Two steps up from the label lie the scroll area's viewport and then the scroll area. The cast
  // gives null if the label sits in anything else.
  ASSERT_NE(scroll, nullptr);
  // The label must be as tall as its wrapped text needs at this width, so nothing is cut off. A
  // scroll range above zero then shows that the label is taller than the visible part.
  EXPECT_GE(text->height(), text->heightForWidth(text->width()));
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(text->text(), longText);
  notice.close();
}

TEST_F(DialogsTest, DestroyedDialogsHearNoLanguageChange) {
  {
    ConfirmDialog confirm;
    AppRestrictionDialog notice(3, nullptr);
  }
  // A listener left behind would run on freed dialogs here.
  switchTo("ja-jp");
  switchTo("en-us");
  ConfirmDialog d;
  // A dialog created after the others are gone must still follow a switch.
  switchTo("ko-kr");
  EXPECT_EQ(d.windowTitle(), tr("title_tip"));
}

TEST(MainWindowPointer, NullBeforeSetAndAfterTheWindowIsGone) {
  // The pointer is shared by the process, so this holds only if nothing before this test left a
  // window set.
  EXPECT_EQ(Nerith::Gui::GetMainWindow(), nullptr);
  auto* window = new QWidget;
  Nerith::Gui::SetMainWindow(window);
  EXPECT_EQ(Nerith::Gui::GetMainWindow(), window);
  // Nobody calls SetMainWindow here: deleting the window must clear the pointer by itself.
  delete window;
  EXPECT_EQ(Nerith::Gui::GetMainWindow(), nullptr);
  QWidget other;
  Nerith::Gui::SetMainWindow(&other);
  EXPECT_EQ(Nerith::Gui::GetMainWindow(), &other);
  Nerith::Gui::SetMainWindow(nullptr);
  EXPECT_EQ(Nerith::Gui::GetMainWindow(), nullptr);
}

TEST(GuiResources, FormsCompressedLogosAsTheyAre) {
  for (const char* form : {":gui/forms/ConfirmDialog.ui", ":gui/forms/AppRestrictionDialog.ui",
                           ":/gui/forms/AboutDialog.ui", ":/gui/forms/CloseConfirmDialog.ui",
                           ":/gui/forms/InstallGameDialog.ui"}) {
    // Two of the paths lack the slash after the colon and must resolve as well.
    QResource r(form);
    EXPECT_TRUE(r.isValid()) << form;
    EXPECT_EQ(r.compressionAlgorithm(), QResource::ZlibCompression) << form;
  }
  for (const char* game : {"wd6", "tz7m", "mrvlt", "jxq"}) {
    const QString path = QString(":/gui/images/game_logo_%1.png").arg(game);
    QResource r(path);
    // PNG data is compressed already. The image loaded from the same path shows that the resource
    // exists and decodes.
    EXPECT_EQ(r.compressionAlgorithm(), QResource::NoCompression) << game;
    EXPECT_FALSE(QImage(path).isNull()) << game;
  }
  // A form no code of the library loads, through the toolkit's loader.
  UiKit::BaseWindow w;
  w.setupUi(":/gui/forms/CloseConfirmDialog.ui");
  auto* minimize = part<QRadioButton>(&w, "rbtnMinimize");
  ASSERT_NE(minimize, nullptr);
  EXPECT_TRUE(minimize->isChecked());
  EXPECT_EQ(minimize->text(), QString::fromUtf8("最小化到系统托盘，不退出程序"));
  EXPECT_NE(part(&w, "cbtnRemember"), nullptr);
  UiKit::BaseWindow install;
  install.setupUi(":/gui/forms/InstallGameDialog.ui");
  EXPECT_NE(part(&install, "CloseSettingDialog"), nullptr);
}

}  // namespace
