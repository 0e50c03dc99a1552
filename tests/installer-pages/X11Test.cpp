// On a real X server (a private Xvfb): the main window on the install page
// in zh-cn and en-us, the custom install dialog showing an error and the
// page's message boxes, with the application style sheet; every text shows
// whole or shortened with "…", never cut. Screenshots for people to look at
// go to the test's folder and, when NR_SCREENSHOT_DIR is set, there too.
#include "CustomInstallBox.h"
#include "DlgMessageBox.h"
#include "InstallPage.h"
#include "InstallerResources.h"
#include "LanguageOperator.h"
#include "MainWindow.h"
#include "PagesFixture.h"
#include "nrtest/EventLoop.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPainter>
#include <QScreen>
#include <QStackedWidget>
#include <QTextDocument>
#include <QWindow>

#include <cstdio>
#include <functional>

namespace pages {
namespace {

// The window's own picture on the X server, of `part` (the whole window
// when none). Read on the connection that drew it, so after a repaint it
// holds what Qt drew; the root window's picture of a translucent window is
// composed by the server later, when it gets round to it.
QImage ownPicture(QWidget* window, QWidget* part = nullptr) {
  QRect area = window->rect();
  if (part) area = QRect(part->mapTo(window, QPoint(0, 0)), part->size());
  return QGuiApplication::primaryScreen()
      ->grabWindow(window->winId(), area.x(), area.y(), area.width(), area.height())
      .toImage();
}

// Waits for the X server to report the window shown (an event, not a
// picture), then lays out and paints it at once.
::testing::AssertionResult paintNow(QWidget* window) {
  if (!nr::test::waitUntil([window] { return window->windowHandle() && window->windowHandle()->isExposed(); },
                           30000))
    return ::testing::AssertionFailure() << window->objectName().toStdString() << " never shown";
  QCoreApplication::sendPostedEvents();
  window->repaint();
  return ::testing::AssertionSuccess();
}

// The main window as on the screen, with the windows of `over` (dialogs)
// on top, each from its own picture.
QImage screenWith(QWidget* main, const QList<QWidget*>& over = {}) {
  const QRect area = main->frameGeometry();
  QImage image(area.size(), QImage::Format_ARGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  for (QWidget* window : QList<QWidget*>{main} + over)
    painter.drawImage(window->geometry().topLeft() - area.topLeft(), ownPicture(window));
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

// The share of the widget's pixels in the primary yellow.
double YellowPart(QWidget* widget) {
  const QImage image = ownPicture(widget->window(), widget);
  return double(count(image, image.rect(), QColor(255, 219, 41))) / double(image.width() * image.height());
}

QString plain(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  QTextDocument doc;
  doc.setHtml(text);
  return doc.toPlainText();
}

QString shownText(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  return QString();
}

// Whether the widget's text shows whole in the room it has, or shortened
// with "…" and the whole text as its tool tip: one line within the
// contents width, wrapped lines within the height.
::testing::AssertionResult showsFittingText(QWidget* w) {
  const QString shown = shownText(w);
  int need = 0, room = 0;
  if (auto* label = qobject_cast<QLabel*>(w)) {
    if (label->wordWrap()) {
      need = label->heightForWidth(label->width());
      room = label->height();
    } else {
      need = QFontMetrics(label->font()).horizontalAdvance(plain(shown));
      room = label->contentsRect().width();
    }
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    need = button->sizeHint().width();
    room = button->width();
  }
  const std::string what = w->objectName().toStdString() + " \"" + plain(shown).toStdString() + "\"";
  if (need > room) return ::testing::AssertionFailure() << what << " needs " << need << " px and has " << room;
  if (plain(shown).endsWith(QChar(0x2026)) && w->toolTip().isEmpty())
    return ::testing::AssertionFailure() << what << " is shortened and has no tool tip";
  return ::testing::AssertionSuccess();
}

// Every shown label and button text of the window.
void expectTextsFit(QWidget* window, const std::string& where) {
  int n = 0;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || shownText(w).isEmpty()) continue;
    EXPECT_TRUE(showsFittingText(w)) << where;
    ++n;
  }
  EXPECT_GT(n, 0) << where;
}

// The whole text of a label: its tool tip when it shows a shortened one.
QString wholeText(QLabel* label) { return plain(label->toolTip().isEmpty() ? label->text() : label->toolTip()); }

// The words a reader sees (no-break spaces as blanks).
QString readable(QLabel* label) { return wholeText(label).replace(QChar(0xA0), QLatin1Char(' ')); }

// A dialog's own picture is mostly its dark panel.
bool showsPanel(QWidget* dialog) {
  const QImage own = ownPicture(dialog);
  return count(own, own.rect(), QColor(33, 36, 41), 4) > own.width() * own.height() / 3;
}

// Looks at every message box that opens modal while it lives, once the
// server shows it and it is painted, then answers it with `button`.
class BoxLooker {
 public:
  BoxLooker(std::function<void(DlgMessageBox*)> look, const char* button) {
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [this, look, button] {
      auto* box = qobject_cast<DlgMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
      EXPECT_TRUE(paintNow(box));
      EXPECT_TRUE(showsPanel(box));
      look(box);
      ++seen;
      box->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    });
    timer.start();
  }
  int seen = 0;

 private:
  QTimer timer;
};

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
    EXPECT_TRUE(paintNow(w.get()));
    // The style sheet drew the quick-install button in its yellow.
    EXPECT_GT(YellowPart(w->findChild<QWidget*>(QStringLiteral("quickInstall"))), 0.33);
    return w;
  }

  QTranslator translator;
};

TEST_F(InstallPageOnX11, InstallPageInBothLanguages) {
  DataCenter::instance()->config.Region = QStringLiteral("cn");
  for (const char* language : {"zh-cn", "en-us"}) {
    auto w = Show(language);
    KeepPicture(screenWith(w.get()), env.dir(), std::string("installer-install-page-") + language + ".png");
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
  ASSERT_TRUE(paintNow(box));
  // The error text in its red.
  const QImage shown = ownPicture(box, err);
  EXPECT_GT(count(shown, shown.rect(), QColor(255, 96, 71), 40), 5);
  KeepPicture(screenWith(w.get(), {box}), env.dir(), "installer-custom-install-error.png");
  box->close();
}


// Every text of the install page, the custom install dialog and the page's
// message boxes shows whole in English or ends in "…", in both regions
// (the "cn" one has the longer agreement line and message).
TEST_F(InstallPageOnX11, EnglishTextsFitOrAreShortened) {
  auto tr = [](const char* key) { return QCoreApplication::translate("InstallPage", key); };
  DataCenter::instance()->needSpace = 104857600;
  const std::vector<Volume> base = volumes;
  for (const char* region : {"cn", "os"}) {
    SCOPED_TRACE(region);
    volumes = base;
    WriteVolumes();
    DataCenter::instance()->config.Region = QString::fromLatin1(region);
    auto w = Show("en-us");
    InstallPage* page = w->GetInstallPage();
    const std::string suffix = std::string("-en-us-") + region + ".png";
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("quickInstall"))->text(), QStringLiteral("Install"));
    // A blank between the words and every link.
    // Two links joined by "and", three as a list.
    const QString line = readable(page->findChild<QLabel*>(QStringLiteral("lbl_proto_desc")));
    const QString links = region == std::string("cn")
                              ? QStringLiteral("agree to the License Agreement, Privacy Policy and Children's Privacy Policy")
                              : QStringLiteral("agree to the License Agreement and Privacy Policy");
    EXPECT_TRUE(line.endsWith(links)) << line.toStdString();
    // The launcher has one name on every page: the finish page's welcome
    // names the launcher as the version questions do.
    const QString launcher = w->LauncherNameText();
    EXPECT_TRUE(launcher.contains(QStringLiteral("Launcher"))) << launcher.toStdString();
    QLabel* welcome = w->findChild<QWidget*>(QStringLiteral("pageInstallOver"))->findChild<QLabel*>(QStringLiteral("label"));
    EXPECT_TRUE(welcome->text().contains(launcher)) << welcome->text().toStdString();
    expectTextsFit(page, "install page");
    KeepPicture(screenWith(w.get()), env.dir(), "installer-install-page" + suffix);

    // The custom install dialog with a two-line error.
    page->onCustomInstallClicked();
    CustomInstallBox* dialog = page->CustomInstallDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_FALSE(dialog->SetInstallPath(Q(AddVolume(std::string("Small") + region, 52428800))));
    ASSERT_TRUE(paintNow(dialog));
    EXPECT_TRUE(showsPanel(dialog));
    auto* err = dialog->findChild<QLabel*>(QStringLiteral("errLabel"));
    EXPECT_EQ(wholeText(err), tr("message_floder_not_enough_space"));
    expectTextsFit(dialog, "custom install dialog");
    KeepPicture(screenWith(w.get(), {dialog}), env.dir(), "installer-custom-install" + suffix);
    dialog->close();

    // The page's message boxes: one for each refused folder.
    const std::string old = env.makeDir(std::string("Old") + region);
    AddUninstallEntry(QStringLiteral("OldLauncher"), QStringLiteral("V2"), Q(old));
    struct Refusal {
      std::string name, path;
      QString text;
    };
    const std::vector<Refusal> refusals = {
        {"invalid", "", tr("message_install_path_invalid")},
        {"folder-space", env.path(std::string("Small") + region), tr("message_floder_not_enough_space")},
        {"installed-path", old + "/Games",
         tr(region == std::string("cn") ? "message_not_use_installed_path_cn" : "message_not_use_installed_path_os")},
        {"temp-space", env.path("Games"), tr("message_temp_dir_not_enough_space")},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.name);
      if (r.name == "temp-space") AddVolume("tmp", 52428800);
      BoxLooker looker(
          [&](DlgMessageBox* box) {
            auto* text = box->findChild<QLabel*>(QStringLiteral("textBrowser"));
            EXPECT_EQ(wholeText(text), r.text);
            EXPECT_EQ(box->findChild<QLabel*>(QStringLiteral("labelTitle"))->text(), tr("title_tip"));
            expectTextsFit(box, "message box");
            KeepPicture(screenWith(w.get(), {box}), env.dir(), "installer-tip-" + r.name + suffix);
          },
          "btnOk");
      page->continueInstall(Q(r.path), false);
      EXPECT_EQ(looker.seen, 1);
    }
    volumes = base;
    WriteVolumes();

    // The agreement question of an accepted folder while the box is unchecked.
    {
      BoxLooker looker(
          [&](DlgMessageBox* box) {
            auto* text = box->findChild<QLabel*>(QStringLiteral("textBrowser"));
            EXPECT_TRUE(wholeText(text).startsWith(QCoreApplication::translate("MainWindow", "label_license_knowledge")));
            EXPECT_TRUE(readable(text).endsWith(region == std::string("cn")
                                                    ? QStringLiteral("License Agreement, Privacy Policy and Children's Privacy Policy")
                                                    : QStringLiteral("License Agreement and Privacy Policy")))
                << readable(text).toStdString();
            expectTextsFit(box, "agreement question");
            KeepPicture(screenWith(w.get(), {box}), env.dir(), "installer-tip-agreement" + suffix);
          },
          "btnCancel");
      page->continueInstall(Q(env.makeDir("Games")), false);
      EXPECT_EQ(looker.seen, 1);
      EXPECT_EQ(DataCenter::instance()->failCode, 1030);
    }
  }
}

// While the installing page is on the screen, its bar follows the
// progress as it comes, without anything else making the window repaint:
// the share of the bar drawn in the chunk's yellow grows with the value.
TEST_F(InstallPageOnX11, InstallingBarFollowsTheProgressOnTheScreen) {
  auto w = Show("en-us");
  w->findChild<QStackedWidget*>()->setCurrentIndex(1);
  ASSERT_TRUE(paintNow(w.get()));
  auto* bar = w->findChild<QProgressBar*>(QStringLiteral("progressBar"));
  ASSERT_TRUE(bar && bar->isVisible());
  auto shownAt = [&](int value) {
    emit w->progress(value);
    // Only what Qt does on its own: queued events and the paints they ask for.
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      QCoreApplication::sendPostedEvents();
    }
    return YellowPart(bar);
  };
  // As an unpack reports it: one percent after the other.
  const double at20 = shownAt(20);
  for (int v = 21; v < 30; ++v) shownAt(v);
  const double at30 = shownAt(30);
  for (int v = 31; v < 73; ++v) shownAt(v);
  const double at73 = shownAt(73);
  KeepPicture(screenWith(w.get()), env.dir(), "installer-installing-73.png");
  // The chunk is yellow over four fifths of its length.
  EXPECT_NEAR(at20, 0.8 * 0.20, 0.05);
  EXPECT_NEAR(at30, 0.8 * 0.30, 0.05);
  EXPECT_NEAR(at73, 0.8 * 0.73, 0.06);
}

}  // namespace
}  // namespace pages
