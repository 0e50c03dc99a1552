// The updater window in process: size and parts, the close request, the two
// pages, language changes, the progress text and a picture of the progress page.
#include "Base/LanguageManager.h"
#include "Common/MultiLang.h"
#include "NRQComm/StringOperator.h"
#include "SettingsEnv.h"
#include "TextFit.h"
#include "Manager/DataCenter.h"
#include "Manager/UpdateAppManager.h"
#include "Window/NRUpdaterWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

using Nerith::NRUpdaterWindow;
using Nerith::Base::LanguageManager;
using Nerith::Common::HeapSingleton;
using Nerith::Common::MultiLang;
using Nerith::Common::StackSingleton;

namespace {

// Looks the key up in the language set at the moment of the call. Text fetched before a
// switchLanguage therefore stays in the old language, and an expected value has to be fetched
// after the switch.
QString translate(const char* key) {
  return QString::fromStdString(StackSingleton<MultiLang>::getInstance().translateText(key));
}

// Searches all descendants by object name and type, and gives null when either does not match.
// With the default T it only tells whether a widget of that name exists; callers that use the
// result directly rely on the window having that part.
template <class T = QWidget>
T* part(QWidget* w, const char* name) {
  return w->findChild<T*>(QLatin1String(name));
}

using WindowTest = settingstest::LanguageTest;

TEST_F(WindowTest, FixedSizeFramelessWindowWithItsPartsAndMaskColour) {
  NRUpdaterWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.size(), QSize(800, 480));
  // Equal minimum and maximum sizes are what keep the window from being resized by the window
  // manager.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_FALSE(window.resizeable());
  EXPECT_TRUE(part<QPushButton>(&window, "sysbtn_max")->isHidden());
  EXPECT_FALSE(part<QPushButton>(&window, "sysbtn_min")->isHidden());
  for (const char* name : {"stackedWidget", "pageProgress", "pageError", "lblProgressTip", "progressBar", "lblMsgText",
                           "btnRedo"})
    EXPECT_NE(part(&window, name), nullptr) << name;
  // The picture is twice the window in each direction (2 x 800 by 2 x 480), so it has a pixel for
  // each screen pixel at a scale of 2.
  EXPECT_EQ(QImage(":/updater/images/updateBG.png").size(), QSize(1600, 960));
  EXPECT_EQ(window.windowMask(), nullptr) << "the mask is only on while a dialog is open";
  window.setEnableWindowMask(true);
  ASSERT_NE(window.windowMask(), nullptr);
  // The expected colour goes through the same rgbaText helper, so the check depends on the colour
  // and not on how the style sheet spells it.
  EXPECT_TRUE(window.windowMask()->styleSheet().contains(UiKit::BaseWindow::rgbaText(0x660D0D0F)));
}

// Closing is a request: the window emits closeClicked and stays open, leaving the decision to
// whoever listens. The title bar button and close() must both take this path, which gives one
// signal each and a count of 2.
TEST_F(WindowTest, EveryCloseRequestOnlyEmitsCloseClicked) {
  NRUpdaterWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy closes(&window, &NRUpdaterWindow::closeClicked);
  part<QPushButton>(&window, "sysbtn_close")->click();
  window.close();
  EXPECT_EQ(closes.count(), 2);
  EXPECT_TRUE(window.isVisible());
}

TEST_F(WindowTest, PagesProgressAndRedo) {
  NRUpdaterWindow window;
  auto* stack = part<QStackedWidget>(&window, "stackedWidget");
  window.showProgressPage("starting");
  EXPECT_EQ(stack->currentWidget(), part(&window, "pageProgress"));
  EXPECT_EQ(part<QLabel>(&window, "lblProgressTip")->text(), "starting");
  window.setProgressText("later");
  window.setProgress(42);
  EXPECT_EQ(part<QLabel>(&window, "lblProgressTip")->text(), "later");
  EXPECT_EQ(part<QProgressBar>(&window, "progressBar")->value(), 42);
  // The window has not been shown so far, and switching to the progress page or updating it must
  // not bring it up. The error page below does the opposite.
  EXPECT_FALSE(window.isVisible());
  // A minimized window already counts as visible, so after this the isMinimized check is the one
  // that proves the error page restores the window.
  window.showMinimized();
  window.showErrorPage("it failed");
  EXPECT_EQ(stack->currentWidget(), part(&window, "pageError"));
  EXPECT_EQ(part<QLabel>(&window, "lblMsgText")->text(), "it failed");
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  QSignalSpy redo(&window, &NRUpdaterWindow::btnRedoClicked);
  part<QPushButton>(&window, "btnRedo")->click();
  EXPECT_EQ(redo.count(), 1);
}

TEST_F(WindowTest, LanguageChangeRetranslatesTheRedoButtonButNotAShownMessage) {
  NRUpdaterWindow window;
  auto* redo = part<QPushButton>(&window, "btnRedo");
  EXPECT_EQ(redo->text(), translate("button_redo"));
  // The window receives finished text and no language key, so it has nothing to translate again;
  // the message on show must survive the switch below unchanged.
  window.showErrorPage(translate("message_error_network_reply_please_check_network"));
  const QString shown = part<QLabel>(&window, "lblMsgText")->text();
  ASSERT_EQ(HeapSingleton<LanguageManager>::getInstance().switchLanguage("de-de", true), "de-de");
  EXPECT_EQ(redo->text(), translate("button_redo"));
  // Without this, the comparison above would also pass if both sides had stayed English.
  EXPECT_NE(redo->text(), "Retry");
  EXPECT_EQ(part<QLabel>(&window, "lblMsgText")->text(), shown);
}

TEST(ProgressText, PercentSignStandsWhereTheLanguagePutsIt) {
  const QString text = "Downloading [percent_sign_start]42[percent_sign_end]...";
  const struct {
    const char* language;
    const char* expected;
  } cases[] = {
      {"en-us", "Downloading 42%..."},
      {"zh_CN", "Downloading 42%..."},
      {"tr-tr", "Downloading %42..."},
      {"fr-fr", "Downloading 42 %..."},
  };
  // The markers enclose the number and the language picks the side: tr-tr puts the sign at the
  // start marker (%42), en-us at the end marker (42%), and fr-fr at the end with a space before
  // it. Both markers disappear from the result.
  for (const auto& c : cases) EXPECT_EQ(StringOperator::AddPercent(text, c.language, "%"), c.expected) << c.language;
  EXPECT_EQ(StringOperator::AddPercent("no markers", "en-us", "%"), "no markers");
  // A start marker without its end marker is no pair, so the text comes back as it was, marker
  // included.
  EXPECT_EQ(StringOperator::AddPercent("[percent_sign_start]5", "en-us", "%"), "[percent_sign_start]5");
}

TEST_F(WindowTest, PictureOfTheProgressPage) {
  NRUpdaterWindow window;
  const QString text = StringOperator::AddPercent(
      translate("label_resource_downloading") + " [percent_sign_start]37[percent_sign_end]...", "en-us",
      translate("label_percent_sign"));
  EXPECT_EQ(text, "Downloading resources 37%...");
  window.show();
  window.showProgressPage(text);
  window.setProgress(37);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Kept where NR_SCREENSHOT_DIR says, else in the test's own folder.
  const QByteArray shots = qgetenv("NR_SCREENSHOT_DIR");
  const QString dir = shots.isEmpty() ? QString::fromStdString(env.dir()) : QString::fromLocal8Bit(shots);
  QDir().mkpath(dir);
  // grab() renders the widget itself, so other windows on the screen cannot get into the picture.
  const QImage picture = window.grab().toImage();
  EXPECT_TRUE(picture.save(dir + "/updater-progress.png"));
  // A lower bound, because the picture is in device pixels: at a scale of 2 the 800 wide window
  // gives 1600.
  EXPECT_GE(picture.width(), 800);
}

// The progress line and the error message show whole in every installed font
// and a wide one, in English and Chinese, at the window's fixed size.
TEST_F(WindowTest, TextsShowWholeInAnyFont) {
  // The font belongs to the whole application, so it is put back at the end for the tests that run
  // later in this process.
  const QFont saved = QApplication::font();
  for (const char* language : {"en-us", "zh-cn"}) {
    ASSERT_EQ(HeapSingleton<LanguageManager>::getInstance().switchLanguage(language, true), language);
    for (const QFont& font : settingstest::textFitFonts()) {
      SCOPED_TRACE(std::string(language) + " " + font.family().toStdString() + " " +
                   std::to_string(font.letterSpacing()));
      QApplication::setFont(font);
      // A new window for each font and language, so that its layout is built with both already in
      // force.
      NRUpdaterWindow window;
      window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
      for (const char* phase : {"label_resource_downloading", "label_file_unziping"}) {
        // 100 has the most digits a percentage can reach, which makes this the longest form of the
        // line.
        const QString text = StringOperator::AddPercent(
            translate(phase) + " [percent_sign_start]100[percent_sign_end]...", language,
            translate("label_percent_sign"));
        window.showProgressPage(text);
        EXPECT_TRUE(settingstest::showsWhole(part<QLabel>(&window, "lblProgressTip"), text)) << phase;
      }
      // A line too long for the window, as a worker's message or a long translation may be.
      const QString longLine = translate("label_file_unziping").repeated(40);
      window.setProgressText(longLine);
      EXPECT_TRUE(settingstest::showsWhole(part<QLabel>(&window, "lblProgressTip"), longLine));
      for (const char* message :
           {"message_error_network_reply_please_check_network", "message_update_unzip_error_clean_and_retry",
            "message_update_unzip_error_rechange_path_or_redownload", "message_update_unzip_error_retry"}) {
        window.showErrorPage(translate(message));
        EXPECT_TRUE(settingstest::showsWhole(part<QLabel>(&window, "lblMsgText"))) << message;
      }
    }
  }
  QApplication::setFont(saved);
}

// The error page of an unpacking failure, by the worker's code and the free
// space beside the package size (the size comes with a download progress).
TEST_F(WindowTest, UnpackErrorPagesFollowTheCodeAndTheFreeSpace) {
  // The data centre and the manager are process-wide singletons, so the values set here are what
  // the manager works with in every case below.
  auto& dc = Nerith::DataCenter::getInstance();
  dc.silent = false;
  dc.packageVersion = "9.9.9.9";
  dc.paths.unzipPath = QString::fromStdString(env.makeDir("install"));
  dc.paths.cacheFolder = QString::fromStdString(env.makeDir("cache"));
  auto& manager = Nerith::UpdateAppManager::getInstance();
  const struct {
    int code;
    qint64 packageBytes;
    const char* message;  // language key, or the worker's text
    int shownCode;
  } cases[] = {
      {2000, 1, "message_update_unzip_error_retry", 2000},
      {2002, qint64(1) << 60, "message_update_unzip_error_clean_and_retry", 2001},
      {2002, 1, "message_update_unzip_error_rechange_path_or_redownload", 2002},
      {1002, 1, "worker text", 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The package size has to be known before the error arrives, since it is weighed against the
    // free space. 1 byte fits on practically any disk, while 2^60 bytes (about 1.15 x 10^18)
    // exceeds the free space of an ordinary one; that alone turns code 2002 into the clean-up
    // message shown as 2001.
    manager.onDownloadProgress(0, c.packageBytes, -1);
    // A new spy for each case starts from zero, so the count of 1 belongs to this error only.
    QSignalSpy shown(&manager, &Nerith::UpdateAppManager::errorShown);
    manager.onUnzipError(c.code, "worker text");
    ASSERT_EQ(shown.count(), 1);
    EXPECT_EQ(shown[0][0].toInt(), c.shownCode);
    const QString expected = std::string(c.message) == "worker text" ? QString("worker text") : translate(c.message);
    EXPECT_EQ(part<QLabel>(manager.existingWindow(), "lblMsgText")->text(), expected);
    // The manager keeps the worker's own code even where the page shows another: in the second
    // case the signal carries 2001 and this stays 2002.
    EXPECT_EQ(manager.lastFailCode(), c.code);
  }
  manager.releaseResources();
  // Objects handed to deleteLater are destroyed only when their event is delivered, and no event
  // loop runs here to do it. The null receiver delivers it for all objects, so none outlive the
  // test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
