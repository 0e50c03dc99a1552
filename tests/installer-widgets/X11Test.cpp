// On a real X server (a private Xvfb): dragging by the title widget, the
// mask over a real parent, and screenshots of the boxes and pages with the
// application style sheet for people to look at (NR_SCREENSHOT_DIR).
#include "DlgMessageBox.h"
#include "InstallOverPage.h"
#include "InstallerResources.h"
#include "InstallingPage.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"
#include "nrtest/WindowMouse.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

using nr::test::waitUntil;

void useAppStyle() {
  InitInstallerResources();
  QFile f(QStringLiteral(":/qss/app.css"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  qApp->setStyleSheet(QString::fromUtf8(f.readAll()));
}

// NR_SCREENSHOT_DIR when set, else the test process's own folder.
QString shotPath(const char* name) {
  const QByteArray dir = qgetenv("NR_SCREENSHOT_DIR");
  const QString folder =
      dir.isEmpty() ? QString::fromStdString(nr::test::processEnv().dir()) : QString::fromLocal8Bit(dir);
  return QDir(folder).filePath(QString::fromLatin1(name));
}

// What the X server shows of `area`, saved under `name`.
QImage shoot(const QRect& area, const char* name) {
  QCoreApplication::processEvents();
  const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  const QString file = shotPath(name);
  EXPECT_TRUE(image.save(file)) << file.toStdString();
  std::printf("screenshot: %s\n", qPrintable(file));
  return image;
}

QColor screenAt(const QPoint& p) {
  return QGuiApplication::primaryScreen()->grabWindow(0, p.x(), p.y(), 1, 1).toImage().pixelColor(0, 0);
}

class DragWindow : public FramelessWindow {
 public:
  DragWindow() {
    setGeometry(300, 300, 400, 240);
    title = new QWidget(this);
    title->setGeometry(0, 0, 400, 40);
    label = new QLabel(QStringLiteral("title"), title);
    label->setGeometry(10, 5, 80, 30);
    SetTitleBarWidgets({title});
  }
  void send(QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons) {
    nr::test::sendWindowMouse(windowHandle(), type, global, buttons);
  }
  QWidget* title;
  QLabel* label;
};

TEST(InstallerWidgetsOnX11, TitleWidgetDragsTheRealWindow) {
  DragWindow w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ASSERT_TRUE(waitUntil([&] { return w.windowHandle()->position() == QPoint(300, 300); }));
  const QPoint grab(300 + 250, 300 + 20);
  w.send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
  w.send(QEvent::MouseMove, grab + QPoint(120, 60), Qt::LeftButton);
  w.send(QEvent::MouseButtonRelease, grab + QPoint(120, 60), Qt::NoButton);
  EXPECT_TRUE(waitUntil([&] { return w.windowHandle()->position() == QPoint(420, 360); }))
      << w.windowHandle()->position().x() << "," << w.windowHandle()->position().y();

  // A press on the label over the title widget does not drag.
  const QPoint onLabel = w.label->mapToGlobal(QPoint(5, 5));
  w.send(QEvent::MouseButtonPress, onLabel, Qt::LeftButton);
  w.send(QEvent::MouseMove, onLabel + QPoint(50, 50), Qt::LeftButton);
  w.send(QEvent::MouseButtonRelease, onLabel + QPoint(50, 50), Qt::NoButton);
  QTest::qWait(0);
  EXPECT_EQ(w.pos(), QPoint(420, 360));

  // A double click on the title widget leaves the window unmaximised.
  QTest::mouseDClick(w.title, Qt::LeftButton, Qt::NoModifier, QPoint(300, 20));
  EXPECT_FALSE(w.isMaximized());
  w.close();
}

// An 800 x 480 frameless host like the main window, with a page inside.
struct Host {
  Host() {
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setGeometry(200, 150, 800, 480);
  }
  QWidget window;
};

TEST(InstallerWidgetsOnX11, QuestionBoxOverItsMask) {
  useAppStyle();
  Host host;
  auto* page = new InstallingPage(&host.window);
  page->setProgress(46);
  host.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window));
  auto* bar = page->findChild<QWidget*>(QStringLiteral("progressBar"));
  const QPoint onBar = bar->mapToGlobal(QPoint(100, bar->height() / 2));
  ASSERT_TRUE(waitUntil([&] { return screenAt(onBar).red() > 200; }));
  const QColor pagePixel = screenAt(onBar);

  DlgMessageBox box(&host.window, true);
  box.SetOkText(QStringLiteral("Exit"));
  box.SetCancelText(QStringLiteral("Cancel"));
  QColor maskPixel;
  QTimer::singleShot(0, &box, [&] {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
    QFrame* mask = host.window.findChild<QFrame*>(QStringLiteral("frmMask"));
    EXPECT_TRUE(mask && mask->isVisible() && mask->geometry() == QRect(0, 0, 800, 480));
    // The mask is painted after it shows: wait for the darker bar.
    waitUntil([&] { return screenAt(onBar).red() < pagePixel.red() * 2 / 3; });
    shoot(host.window.geometry(), "installer-question-box.png");
    maskPixel = screenAt(onBar);
    box.findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
  });
  EXPECT_EQ(box.ExecMessage(QStringLiteral("Tip"), QStringLiteral("Do you want to exit the installer?"), true), 0);
  // Under the mask the bar is about half as bright.
  EXPECT_LT(maskPixel.red(), pagePixel.red() * 2 / 3);
  EXPECT_GT(maskPixel.red(), pagePixel.red() / 3);
}

TEST(InstallerWidgetsOnX11, BoxWithALink) {
  useAppStyle();
  Host host;
  new InstallOverPage(&host.window);
  host.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window));
  DlgMessageBox box(&host.window, true);
  box.SetOkText(QStringLiteral("Agree"));
  box.SetCancelText(QStringLiteral("Decline"));
  QTimer::singleShot(0, &box, [&] {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
    QTest::qWait(50);
    shoot(host.window.geometry(), "installer-link-box.png");
    box.findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
  });
  EXPECT_EQ(box.ExecMessage(QStringLiteral("Agreement"),
                            QStringLiteral("<span>Please read the </span><a href=\"https://example.invalid/terms\" "
                                           "style=\"color: rgba(15, 167, 255, 1); text-decoration: none;\">License "
                                           "Agreement</a><span> before you install.</span>"),
                            true),
            1);
}

TEST(InstallerWidgetsOnX11, InstallingAndFinishPages) {
  useAppStyle();
  Host host;
  auto* installing = new InstallingPage(&host.window);
  installing->setProgress(46);
  host.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window));
  // The bar is yellow up to just under half its width, grey beyond.
  auto* bar = installing->findChild<QWidget*>(QStringLiteral("progressBar"));
  const QPoint barAt = bar->mapTo(&host.window, QPoint(0, bar->height() / 2));
  // Painting follows the exposure: wait until the bar is on the screen.
  waitUntil([&] { return screenAt(bar->mapToGlobal(QPoint(bar->width() * 30 / 100, bar->height() / 2))).red() > 200; });
  const QImage progress = shoot(host.window.geometry(), "installer-installing-46.png");
  const QColor filled = progress.pixelColor(barAt + QPoint(bar->width() * 30 / 100, 0));
  EXPECT_GT(filled.red(), 200);
  EXPECT_GT(filled.green(), 180);
  EXPECT_LT(filled.blue(), 120);
  const QColor empty = progress.pixelColor(barAt + QPoint(bar->width() * 70 / 100, 0));
  EXPECT_LT(std::abs(empty.red() - empty.blue()), 30);

  installing->hide();
  auto* over = new InstallOverPage(&host.window);
  over->show();
  QTest::qWait(50);
  shoot(host.window.geometry(), "installer-finish-page.png");
}

}  // namespace
