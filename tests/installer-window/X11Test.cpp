// The installer window on a real X server (a private Xvfb), driven by real
// input (XTEST pointer moves, clicks and key presses, and the window
// manager's close message), with the application style sheet, in zh-cn and
// en-us: every question over the main window or the custom install dialog
// dims the whole window under it evenly, and Escape and the window
// system's close ask what the close button asks. Pictures of the install
// page with each question open go to the test's folder (and to
// NR_SCREENSHOT_DIR when set).
#include "CustomInstallBox.h"
#include "DlgMessageBox.h"
#include "InstallPage.h"
#include "InstallerResources.h"
#include "LanguageOperator.h"
#include "MainWindow.h"
#include "PagesFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/XInput.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>

#include <functional>

namespace pages {
namespace {

namespace x11 = nr::test::x11;
using nr::test::waitUntil;

// Generous: a busy machine may take long to show a window.
constexpr int kWait = 30000;

// The window's own picture on the server (what Qt drew into it).
QImage ownPicture(QWidget* window) {
  return QGuiApplication::primaryScreen()->grabWindow(window->winId(), 0, 0, window->width(), window->height()).toImage();
}

// What the screen shows of the window's area, `over` windows included.
QImage screenOf(QWidget* window) {
  const QRect area = window->frameGeometry();
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

QPoint centreOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

// Lets every queued event of the input just given run, and every paint.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::sendPostedEvents();
  }
}

// Whether `after` is `before` under black at alpha 127, at every pixel of
// the window except `skip` (in window coordinates: the box that lies over
// it) and the rounded corners; the first pixel that is not, in `why`.
::testing::AssertionResult dimmedEvenly(const QImage& before, const QImage& after, const QRect& skip) {
  if (before.size() != after.size()) return ::testing::AssertionFailure() << "pictures of different sizes";
  const QRect whole = before.rect();
  const int corner = 14;
  int bright = 0;
  QPoint first(-1, -1);
  QColor was, got;
  for (int y = 0; y < whole.height(); y += 2)
    for (int x = 0; x < whole.width(); x += 2) {
      if (skip.contains(x, y)) continue;
      const bool nearCorner = (x < corner || x >= whole.width() - corner) && (y < corner || y >= whole.height() - corner);
      if (nearCorner) continue;
      const QColor b = before.pixelColor(x, y), a = after.pixelColor(x, y);
      auto dim = [](int c) { return c * 128 / 255; };
      if (std::abs(a.red() - dim(b.red())) > 12 || std::abs(a.green() - dim(b.green())) > 12 ||
          std::abs(a.blue() - dim(b.blue())) > 12) {
        if (!bright++) {
          first = {x, y};
          was = b;
          got = a;
        }
      }
    }
  if (!bright) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bright << " sampled pixels not dimmed, the first at (" << first.x() << ", "
                                       << first.y() << "): " << was.name().toStdString() << " became "
                                       << got.name().toStdString();
}

class InstallerWindowOnX11 : public PagesTest {
 public:
  void SetUp() override {
    PagesTest::SetUp();
    QString why;
    if (!x11::available(&why)) GTEST_SKIP() << why.toStdString();
    InitInstallerResources();
    QFile f(QStringLiteral(":/qss/app.css"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(f.readAll()));
    // The pointer starts off every window.
    x11::movePointer({5, 1000});
  }
  void TearDown() override {
    qApp->removeTranslator(&translator);
    qApp->setStyleSheet(QString());
    PagesTest::TearDown();
  }

  std::unique_ptr<MainWindow> Show(const QString& code) {
    SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us")}, code);
    LanguageOperator op;
    op.SetDefaultLang(QStringLiteral("en-us"));
    op.SetSupportLanges({QStringLiteral("zh-cn"), QStringLiteral("en-us")});
    qApp->removeTranslator(&translator);
    op.InitTranslator(&translator, code);
    qApp->installTranslator(&translator);
    OwnUninstallKey().setValue(QStringLiteral("language"), code);
    auto w = std::make_unique<MainWindow>();
    w->move(60, 60);
    w->show();
    w->activateWindow();
    EXPECT_TRUE(waitUntil([&] { return w->windowHandle()->isExposed() && QApplication::activeWindow() == w.get(); }, kWait));
    settle();
    return w;
  }

  // The box that opens modal, once the server shows it and it is painted.
  static DlgMessageBox* OpenBox() {
    DlgMessageBox* box = nullptr;
    waitUntil(
        [&] {
          box = qobject_cast<DlgMessageBox*>(QApplication::activeModalWidget());
          return box && box->isVisible() && box->windowHandle() && box->windowHandle()->isExposed();
        },
        kWait);
    settle();
    return box;
  }

  // `under` (the main window or the custom install dialog) is dimmed
  // evenly under the box that `open` brings up (a real click on `clickOn`
  // when none); a picture of the install page with it is kept; `answer`
  // is clicked. A blocking box runs its own loop: the looks are taken from
  // a timer inside it.
  void ExpectDimmedUnder(QWidget* main, QWidget* under, const std::string& name, QWidget* clickOn,
                         const char* answer, const std::function<void()>& open = {}) {
    SCOPED_TRACE(name);
    settle();
    under->repaint();
    const QImage before = ownPicture(under);
    QPointer<DlgMessageBox> seen;
    bool looked = false;
    QTimer looker;
    looker.setInterval(0);
    QObject::connect(&looker, &QTimer::timeout, [&] {
      auto* box = qobject_cast<DlgMessageBox*>(QApplication::activeModalWidget());
      if (looked || !box || !box->isVisible() || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
      looked = true;
      looker.stop();
      seen = box;
      settle();
      QPushButton* button = box->findChild<QPushButton*>(QString::fromLatin1(answer));
      // The pointer moves over the window under the box and over the box.
      x11::movePointer(centreOf(clickOn) + QPoint(3, 2));
      x11::movePointer(centreOf(button));
      EXPECT_TRUE(x11::handled(main->winId()));
      settle();
      // What was clicked repaints inside the window while the mask is up.
      clickOn->update();
      settle();
      const QRect boxArea(under->mapFromGlobal(box->mapToGlobal(QPoint(0, 0))), box->size());
      EXPECT_TRUE(dimmedEvenly(before, ownPicture(under), boxArea.adjusted(-2, -2, 2, 2)));
      KeepPicture(screenOf(main), env.dir(), "installer-question-" + name + ".png");
      x11::click(centreOf(button));
    });
    looker.start();
    if (open)
      open();
    else
      x11::click(centreOf(clickOn));
    EXPECT_TRUE(waitUntil([&] { return looked && (!seen || !seen->isVisible()); }, kWait)) << "no box, or not answered";
    settle();
  }

  QTranslator translator;
};

TEST_F(InstallerWindowOnX11, EveryQuestionDimsTheWholeWindowUnderIt) {
  DataCenter* dc = DataCenter::instance();
  dc->needSpace = 104857600;
  for (const char* language : {"en-us", "zh-cn"}) {
    SCOPED_TRACE(language);
    const std::string lang(language);
    OwnUninstallKey().remove(QStringLiteral("DisplayVersion"));
    auto w = Show(QString::fromLatin1(language));
    InstallPage* page = w->GetInstallPage();
    auto* quick = page->findChild<QPushButton*>(QStringLiteral("quickInstall"));
    auto* check = page->findChild<QCheckBox*>(QStringLiteral("checkBox"));
    auto* close = w->findChild<QPushButton*>(QStringLiteral("btnClose"));
    // The exit question, from the close button.
    ExpectDimmedUnder(w.get(), w.get(), "exit-" + lang, close, "btnCancel");
    // The agreement question, from the install button while unticked.
    check->setChecked(false);
    ExpectDimmedUnder(w.get(), w.get(), "agreement-" + lang, quick, "btnCancel");
    // The two version questions, agreed on the page.
    check->setChecked(true);
    OwnUninstallKey().setValue(QStringLiteral("DisplayVersion"), QStringLiteral("9.0.0.0"));
    ExpectDimmedUnder(w.get(), w.get(), "newer-version-" + lang, quick, "btnCancel");
    OwnUninstallKey().setValue(QStringLiteral("DisplayVersion"), dc->config.LauncherVersion);
    ExpectDimmedUnder(w.get(), w.get(), "same-version-" + lang, quick, "btnCancel");
    OwnUninstallKey().remove(QStringLiteral("DisplayVersion"));
    // A refused folder: the page's check box.
    const std::vector<Volume> base = volumes;
    AddVolume("platform/Program Files", 1);
    ExpectDimmedUnder(w.get(), w.get(), "folder-space-" + lang, quick, "btnOk");
    volumes = base;
    WriteVolumes();

    // Over the custom install dialog: the agreement question from its
    // continue button.
    check->setChecked(false);
    settle();
    w->repaint();
    const QImage page0 = ownPicture(w.get());
    x11::click(centreOf(page->findChild<QPushButton*>(QStringLiteral("customInstall"))));
    ASSERT_TRUE(waitUntil(
        [&] {
          CustomInstallBox* d = page->CustomInstallDialog();
          return d && d->isVisible() && d->windowHandle() && d->windowHandle()->isExposed();
        },
        kWait));
    CustomInstallBox* dialog = page->CustomInstallDialog();
    settle();
    // The dialog's own mask dims the whole main window, its title bar too.
    EXPECT_TRUE(dimmedEvenly(page0, ownPicture(w.get()),
                             QRect(w->mapFromGlobal(dialog->mapToGlobal(QPoint(0, 0))), dialog->size()).adjusted(-2, -2, 2, 2)));
    ExpectDimmedUnder(w.get(), dialog, "custom-agreement-" + lang, dialog->findChild<QPushButton*>(QStringLiteral("btnOk")),
                      "btnCancel");
    // Escape on the dialog asks the exit question over it.
    dialog->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == dialog; }, kWait));
    ExpectDimmedUnder(w.get(), dialog, "custom-exit-" + lang, dialog->findChild<QPushButton*>(QStringLiteral("btnOk")),
                      "btnCancel", [] { x11::pressKey("Escape"); });
    ASSERT_TRUE(x11::handled(w->winId()));
    EXPECT_EQ(w->MessageBox(), nullptr);
    EXPECT_TRUE(dialog->isVisible());
    dialog->close();
  }
}

TEST_F(InstallerWindowOnX11, EscapeAndTheWindowSystemsCloseAskAsTheCloseButton) {
  auto w = Show(QStringLiteral("en-us"));
  QSignalSpy exits(w.get(), &MainWindow::exitApp);
  auto exitQuestion = [&]() -> DlgMessageBox* {
    DlgMessageBox* box = OpenBox();
    EXPECT_NE(box, nullptr);
    if (!box) return nullptr;
    EXPECT_EQ(box, w->MessageBox());
    EXPECT_EQ(box->findChild<QLabel*>(QStringLiteral("textBrowser"))->text(),
              QCoreApplication::translate("MainWindow", "message_whether_to_exit_installer"));
    return box;
  };
  struct Way {
    const char* name;
    std::function<void()> go;
  };
  const Way ways[] = {
      {"escape", [] { x11::pressKey("Escape"); }},
      {"window system", [&] { x11::askToClose(w->winId()); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // First page: the exit question; its Cancel (here Escape) keeps the window.
    way.go();
    QPointer<DlgMessageBox> box = exitQuestion();
    ASSERT_TRUE(box);
    x11::pressKey("Escape");
    ASSERT_TRUE(waitUntil([&] { return !box || !box->isVisible(); }, kWait));
    ASSERT_TRUE(x11::handled(w->winId()));
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(exits.count(), 0);
    w->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == w.get(); }, kWait));
  }
  // Installing: nothing (the close button is disabled then).
  w->pageState = 1;
  auto* close = w->findChild<QPushButton*>(QStringLiteral("btnClose"));
  close->setEnabled(false);
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.go();
    ASSERT_TRUE(x11::handled(w->winId()));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(w->isVisible());
  }
  EXPECT_EQ(exits.count(), 0);
  // Finish page: the installer ends, as with its close button.
  w->pageState = 2;
  close->setEnabled(true);
  int expected = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.go();
    ++expected;
    ASSERT_TRUE(x11::handled(w->winId()));
    EXPECT_EQ(exits.count(), expected);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

// The language list opens as round as the box it opens from: its window
// shows nothing at its corners around the list's rounded panel.
TEST_F(InstallerWindowOnX11, LanguageListHasNoCornersOfItsOwn) {
  for (const char* language : {"en-us", "zh-cn"}) {
    SCOPED_TRACE(language);
    auto w = Show(QString::fromLatin1(language));
    auto* box = w->findChild<QComboBox*>(QStringLiteral("multiLang"));
    ASSERT_TRUE(box && box->isVisible());
    x11::click(centreOf(box));
    QWidget* popup = box->view()->window();
    ASSERT_TRUE(waitUntil([&] { return popup->isVisible() && popup->windowHandle() && popup->windowHandle()->isExposed(); },
                          kWait));
    settle();
    // On the screen: the list's panel in its colour in the middle of its
    // left edge, and at its four corners what shows there once it is gone.
    const QRect area(popup->mapToGlobal(QPoint(0, 0)), popup->size());
    auto grab = [&] {
      return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    };
    const QImage shown = grab();
    EXPECT_EQ(shown.pixelColor(3, shown.height() / 2), QColor(44, 45, 48));
    KeepPicture(screenOf(w.get()), env.dir(), std::string("installer-language-list-") + language + ".png");
    x11::pressKey("Escape");
    EXPECT_TRUE(waitUntil([&] { return !popup->isVisible(); }, kWait));
    settle();
    w->repaint();
    settle();
    const QImage gone = grab();
    for (const QPoint& p : {QPoint(0, 0), QPoint(shown.width() - 1, 0), QPoint(0, shown.height() - 1),
                            QPoint(shown.width() - 1, shown.height() - 1)}) {
      const QColor c = shown.pixelColor(p), under = gone.pixelColor(p);
      EXPECT_LE(std::abs(c.red() - under.red()) + std::abs(c.green() - under.green()) + std::abs(c.blue() - under.blue()), 24)
          << "corner (" << p.x() << ", " << p.y() << ") is " << c.name().toStdString() << " over "
          << under.name().toStdString();
    }
    settle();
  }
}

}  // namespace
}  // namespace pages
