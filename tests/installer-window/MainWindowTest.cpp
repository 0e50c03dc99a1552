// The application manager and the installer window, offscreen: the form,
// close / minimise / the exit question, the running-installer notice and the
// unpack progress arithmetic.
#include "DlgMessageBox.h"
#include "InstallerAppManager.h"
#include "MainWindow.h"
#include "Reporter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

namespace {

QPushButton* button(QWidget* w, const char* name) { return w->findChild<QPushButton*>(QString::fromLatin1(name)); }

// Called outside an event loop, processEvents leaves deleteLater requests waiting, so they are
// sent explicitly; the null receiver means all objects. The order matters: queued calls run first
// and may themselves ask for deletions.
void flushDeletes() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class ManagerTest : public ::testing::Test {
 protected:
  // The manager outlives each test, so its window is released here and the next test starts
  // without one. This also runs after a failed ASSERT.
  void TearDown() override {
    InstallerAppManager::instance()->ReleaseApp();
    flushDeletes();
  }
};

TEST_F(ManagerTest, ShowsOneWindowWithItsForm) {
  InstallerAppManager* m = InstallerAppManager::instance();
  ASSERT_TRUE(m->InitApp());
  EXPECT_FALSE(qApp->styleSheet().isEmpty());
  EXPECT_FALSE(m->RunningMessage().isEmpty());
  m->ShowMainWindow();
  MainWindow* w = m->GetMainWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  // A second call keeps the existing window: the pointer must not change.
  m->ShowMainWindow();
  EXPECT_EQ(m->GetMainWindow(), w);

  EXPECT_EQ(w->objectName(), QStringLiteral("MainWindow"));
  EXPECT_EQ(w->size(), QSize(800, 480));
  EXPECT_EQ(w->minimumSize(), QSize(800, 480));
  EXPECT_EQ(w->maximumSize(), QSize(800, 480));
  // "Form" is the title Qt Designer gives a new form, so this shows that a real one was set.
  EXPECT_NE(w->windowTitle(), QStringLiteral("Form"));
  // A null QRect means that only the widget's existence is checked, not its geometry.
  const std::vector<std::pair<const char*, QRect>> widgets = {
      {"frmMain", QRect()},           {"stackedWidget", QRect(0, 0, 800, 480)}, {"pageInstall", QRect()},
      {"pageInstalling", QRect()},    {"pageInstallOver", QRect()},             {"wgtTitle", QRect(0, 0, 800, 48)},
      {"btnMin", QRect()},            {"btnClose", QRect()}};
  for (const auto& [name, geometry] : widgets) {
    QWidget* child = w->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(child, nullptr) << name;
    if (!geometry.isNull()) {
      EXPECT_EQ(child->geometry(), geometry) << name;
    }
  }
  for (const char* name : {"verticalLayout", "horizontalLayout_2", "horizontalLayout"})
    EXPECT_NE(w->findChild<QLayout*>(QString::fromLatin1(name)), nullptr) << name;
  EXPECT_EQ(button(w, "btnMin")->size(), QSize(28, 28));
  EXPECT_EQ(button(w, "btnClose")->size(), QSize(28, 28));
  EXPECT_EQ(w->findChild<QStackedWidget*>(QStringLiteral("stackedWidget"))->currentIndex(), 0);
  EXPECT_EQ(w->pageState, 0);

  m->SetAppParams({QStringLiteral("--jump=installer")});
  EXPECT_EQ(w->launchArguments, QStringList{QStringLiteral("--jump=installer")});
}

TEST_F(ManagerTest, SecondStartRaisesTheWindowAndShowsTheNotice) {
  InstallerAppManager* m = InstallerAppManager::instance();
  m->onSingleReceivedAppMessage(QStringLiteral("raise_window_noop"));  // no window yet: ignored
  m->ShowMainWindow();
  MainWindow* w = m->GetMainWindow();
  // The capital R makes this a different message: the comparison is case-sensitive, and no notice
  // appears.
  m->onSingleReceivedAppMessage(QStringLiteral("Raise_window_noop"));
  EXPECT_EQ(w->MessageBox(), nullptr);

  // An exit question open: the notice replaces it.
  button(w, "btnClose")->click();
  ASSERT_NE(w->MessageBox(), nullptr);
  // QPointer turns null when the box is deleted, which a plain pointer could not show.
  QPointer<DlgMessageBox> question = w->MessageBox();
  // Minimised first, so that the message has to restore the window as well as show the notice.
  w->showMinimized();
  m->onSingleReceivedAppMessage(QStringLiteral("raise_window_noop"));
  EXPECT_FALSE(w->windowState() & Qt::WindowMinimized);
  // Raising the window must not leave it pinned above all others.
  EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  DlgMessageBox* notice = w->MessageBox();
  ASSERT_NE(notice, nullptr);
  EXPECT_NE(notice, question.data());
  EXPECT_TRUE(notice->isVisible());
  EXPECT_TRUE(notice->isModal());
  EXPECT_FALSE(button(notice, "btnCancel")->isVisible());
  // The replaced question is deleted through the event queue, so its end can be checked only after
  // this.
  flushDeletes();
  EXPECT_TRUE(question.isNull());

  QPointer<DlgMessageBox> guard = notice;
  button(notice, "btnOk")->click();
  // The window forgets the box as soon as it is answered, while the object itself may live until
  // the deletions are flushed.
  EXPECT_EQ(w->MessageBox(), nullptr);
  flushDeletes();
  EXPECT_TRUE(guard.isNull());
}

// This program carries no configuration: the install button gets the box
// that says the installer is damaged, in the player's language, with no
// retry, and its answer ends the installer.
TEST_F(ManagerTest, AnInstallerThatCannotBeUsedSaysItIsDamagedAndEnds) {
  InstallerAppManager* m = InstallerAppManager::instance();
  m->ShowMainWindow();
  for (const char* language : {"en-us", "zh-cn"}) {
    SCOPED_TRACE(language);
    // The first round finds the window already open. In the second it opens a new one, since the
    // first round's answer ended the old one.
    m->ShowMainWindow();
    m->updateLanguage(QString::fromLatin1(language));
    MainWindow* w = m->GetMainWindow();
    ASSERT_NE(w, nullptr);
    QPointer<MainWindow> gone = w;
    QStringList texts;
    bool cancelShown = true;
    // A repeating timer, not a single shot: the box comes up at some later pass of the event loop,
    // so each tick looks for it and returns if it is not there yet.
    QTimer answer;
    answer.setInterval(0);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || !qobject_cast<DlgMessageBox*>(modal) || !modal->isVisible()) return;
      // Collected in a list, so that a second box, such as a retry question, would show up as an
      // extra entry in the comparison below.
      texts << modal->findChild<QLabel*>(QStringLiteral("textBrowser"))->text();
      cancelShown = button(modal, "btnCancel")->isVisible();
      button(modal, "btnOk")->click();
    });
    answer.start();
    w->findChild<QCheckBox*>(QStringLiteral("checkBox"))->setChecked(true);
    // This emits the pressed signal directly; no mouse event is sent and clicked is not emitted.
    w->findChild<QPushButton*>(QStringLiteral("quickInstall"))->pressed();
    // The loop ends as soon as the window is deleted. The limit of 100 passes makes a window that
    // stays open fail the test instead of hanging it.
    for (int i = 0; i < 100 && gone; ++i) flushDeletes();
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(m->GetMainWindow(), nullptr);
    const QString damaged = QCoreApplication::translate("MainWindow", "message_installer_damaged_download_again");
    EXPECT_EQ(texts, QStringList{damaged});
    // translate() returns the key when it finds no translation, so this proves that the catalogue
    // of the chosen language holds the text.
    EXPECT_NE(damaged, QStringLiteral("message_installer_damaged_download_again"));
    EXPECT_NE(damaged, QCoreApplication::translate("MainWindow", "message_installer_unzip_error_retry"));
    EXPECT_FALSE(cancelShown);
  }
}

TEST(MainWindow, CloseOnTheFinishPageExitsAtOnce) {
  MainWindow w;
  w.show();
  QSignalSpy exits(&w, &MainWindow::exitApp);
  // The reporter is shared with the other tests, so only the difference counts: closing here adds
  // one report.
  const int before = InstallerAppManager::instance()->GetReporter()->PendingCount();
  // Setting the state directly stands for a finished installation without running one.
  w.pageState = 2;
  button(&w, "btnClose")->click();
  EXPECT_EQ(exits.count(), 1);
  EXPECT_EQ(w.MessageBox(), nullptr);
  EXPECT_EQ(InstallerAppManager::instance()->GetReporter()->PendingCount(), before + 1);
}

TEST(MainWindow, ExitQuestionCancelThenOk) {
  MainWindow w;
  w.show();
  QSignalSpy exits(&w, &MainWindow::exitApp);
  button(&w, "btnClose")->click();
  DlgMessageBox* box = w.MessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(button(box, "btnCancel")->isVisible());
  QPointer<DlgMessageBox> guard = box;
  button(box, "btnCancel")->click();
  EXPECT_EQ(w.MessageBox(), nullptr);
  flushDeletes();
  EXPECT_TRUE(guard.isNull());
  EXPECT_EQ(exits.count(), 0);

  button(&w, "btnClose")->click();
  ASSERT_NE(w.MessageBox(), nullptr);
  // Unlike the close on the finish page, which emits exitApp within the click, this answer only
  // queues it, so the signal arrives with the next event pass.
  button(w.MessageBox(), "btnOk")->click();
  EXPECT_EQ(exits.count(), 0);  // queued
  QCoreApplication::processEvents();
  EXPECT_EQ(exits.count(), 1);
}

TEST(MainWindow, MinimiseAndPageWords) {
  MainWindow w;
  w.show();
  // 7 is not a page of its own: values past the first two states give "finish".
  const std::vector<std::pair<int, const char*>> words = {{0, "before"}, {1, "ing"}, {2, "finish"}, {7, "finish"}};
  for (const auto& [state, word] : words) {
    w.pageState = state;
    EXPECT_EQ(w.PageWord(), QString::fromLatin1(word)) << state;
  }
  button(&w, "btnMin")->click();
  EXPECT_TRUE(w.windowState() & Qt::WindowMinimized);
}

TEST(MainWindow, UnpackProgress) {
  // Unpacking fills the range from 20 to 100: 20 + done * 80 / total, rounded down. One of 3 gives
  // 20 + 26 = 46, and 999 of 1000 gives 20 + 79 = 99, so 100 appears only when all is done.
  const std::vector<std::tuple<qint64, qint64, int>> cases = {
      {0, 1000, 20}, {500, 1000, 60}, {1000, 1000, 100}, {1, 3, 46}, {999, 1000, 99}};
  for (const auto& [f, t, expected] : cases) EXPECT_EQ(MainWindow::UnpackProgressValue(f, t), expected) << f;
  MainWindow w;
  QSignalSpy values(&w, &MainWindow::progress);
  // The slot passes the computed percentage on through the progress signal at once, not the byte
  // counts: 500 of 1000 arrives as 60.
  w.onUnzipProgress(500, 1000);
  ASSERT_EQ(values.count(), 1);
  EXPECT_EQ(values.at(0).at(0).toInt(), 60);
}

}  // namespace
