// On a real X server (a private Xvfb): the main window on the install page
// in zh-cn and en-us, and the custom install dialog showing an error, with
// the application style sheet; screenshots for people to look at
// (NR_SCREENSHOT_DIR, else the test's folder).
#include "CustomInstallBox.h"
#include "InstallPage.h"
#include "InstallerResources.h"
#include "LanguageOperator.h"
#include "MainWindow.h"
#include "PagesFixture.h"
#include "nrtest/EventLoop.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QWindow>

#include <cstdio>

namespace pages {
namespace {

QString shotPath(const char* name) {
  const QByteArray dir = qgetenv("NR_SCREENSHOT_DIR");
  return QDir(dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name));
}

QImage shoot(const QRect& area, const char* name) {
  QCoreApplication::processEvents();
  const QImage image =
      QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  const QString file = shotPath(name);
  EXPECT_TRUE(image.save(file)) << file.toStdString();
  std::printf("screenshot: %s\n", qPrintable(file));
  return image;
}

bool near(const QColor& c, const QColor& want, int tolerance) {
  return std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
         std::abs(c.blue() - want.blue()) <= tolerance;
}

// Pixels of about `want` inside `area` of the image.
int count(const QImage& image, const QRect& area, const QColor& want, int tolerance = 8) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.rect().contains(x, y) && near(image.pixelColor(x, y), want, tolerance)) ++n;
  return n;
}

// The share of the widget's pixels on the screen in the primary yellow.
double YellowPart(QWidget* widget) {
  const QRect area(widget->mapToGlobal(QPoint(0, 0)), widget->size());
  const QImage image =
      QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  return double(count(image, image.rect(), QColor(255, 219, 41))) / double(area.width() * area.height());
}

class InstallPageOnX11 : public PagesTest {
 public:
  void SetUp() override {
    PagesTest::SetUp();
    InitInstallerResources();
    QFile f(QStringLiteral(":/qss/app.css"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(f.readAll()));
  }
  void TearDown() override {
    qApp->removeTranslator(&translator);
    qApp->setStyleSheet(QString());
    PagesTest::TearDown();
  }

  // The main window in `language`, shown and painted on the X server.
  std::unique_ptr<MainWindow> Show(const char* language) {
    const QString code = QString::fromLatin1(language);
    SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us")}, code);
    LanguageOperator op;
    op.SetDefaultLang(QStringLiteral("en-us"));
    op.SetSupportLanges({QStringLiteral("zh-cn"), QStringLiteral("en-us")});
    op.InitTranslator(&translator, code);
    qApp->installTranslator(&translator);
    OwnUninstallKey().setValue(QStringLiteral("language"), code);
    auto w = std::make_unique<MainWindow>();
    w->move(40, 40);
    w->show();
    MainWindow* window = w.get();
    EXPECT_TRUE(nr::test::waitUntil([window] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    // Painted once the quick-install button shows its yellow on the screen.
    QWidget* quick = w->findChild<QWidget*>(QStringLiteral("quickInstall"));
    EXPECT_TRUE(nr::test::waitUntil([quick] { return YellowPart(quick) > 0.33; }));
    return w;
  }

  QTranslator translator;
};

TEST_F(InstallPageOnX11, InstallPageInBothLanguages) {
  DataCenter::instance()->config.Region = QStringLiteral("cn");
  for (const char* language : {"zh-cn", "en-us"}) {
    auto w = Show(language);
    const std::string name = std::string("installer-install-page-") + language + ".png";
    shoot(w->frameGeometry(), name.c_str());
    auto* box = w->findChild<QComboBox*>(QStringLiteral("multiLang"));
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->currentIndex(), QString::fromLatin1(language) == QLatin1String("zh-cn") ? 0 : 1);
  }
}

TEST_F(InstallPageOnX11, CustomInstallDialogWithAnError) {
  DataCenter::instance()->needSpace = 104857600;
  const std::string small = AddVolume("Small", 52428800);
  auto w = Show("zh-cn");
  InstallPage* page = w->GetInstallPage();
  page->onCustomInstallClicked();
  CustomInstallBox* box = page->CustomInstallDialog();
  ASSERT_NE(box, nullptr);
  ASSERT_FALSE(box->SetInstallPath(Q(small)));
  QLabel* err = box->findChild<QLabel*>(QStringLiteral("errLabel"));
  ASSERT_TRUE(err->isVisible());
  // Painted once the error text shows in its red.
  auto redPixels = [err] {
    const QRect area(err->mapToGlobal(QPoint(0, 0)), err->size());
    const QImage image =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    return count(image, image.rect(), QColor(255, 96, 71), 40);
  };
  EXPECT_TRUE(nr::test::waitUntil([&] { return redPixels() > 5; }));
  shoot(w->frameGeometry(), "installer-custom-install-error.png");
  box->close();
}

}  // namespace
}  // namespace pages
