// The style tables and the application style sheet with its images.
#include "InstallerResources.h"
#include "StyleTable.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QWidget>

namespace {

// A file that cannot be opened gives a null string, which callers notice through isEmpty().
QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(StyleTable, WindowStyleWinsOverTheLaterPageLoad) {
  // The table is one object for the whole process. The 14px check below needs it without the
  // window style, because once that is loaded LoadCss no longer replaces it.
  StyleTable* table = StyleTable::instance();
  EXPECT_EQ(table, StyleTable::instance());
  ASSERT_TRUE(table->LoadCss());
  EXPECT_TRUE(table->ProtocolDescriptionCss().startsWith(QStringLiteral("<style>span{ font-weight: 400; font-size: 14px;")));
  EXPECT_TRUE(table->FaqCss().isEmpty());
  EXPECT_FALSE(table->StyleText().contains(QLatin1Char('\n')));
  ASSERT_TRUE(table->LoadWindowCss());
  EXPECT_TRUE(table->ProtocolDescriptionCss().contains(QStringLiteral("font-size: 16px;")));
  EXPECT_FALSE(table->ProtocolDescriptionCss().contains(QStringLiteral("14px")));
  const QString windowStyle = table->ProtocolDescriptionCss();
  // This load succeeds as well, but the description style keeps the window's 16px version.
  ASSERT_TRUE(table->LoadCss());
  EXPECT_EQ(table->ProtocolDescriptionCss(), windowStyle);

  // A file with an empty or missing key, or no JSON at all, keeps the style.
  nr::test::TempEnv env;
  // LoadFile returns true for all three bodies, even for text that is not JSON: the result tells
  // whether the file could be read, not whether a style was taken from it.
  for (const char* body : {"{\"installer_protocol_description_css\": \"\"}", "{\"faq_css\": \"<style/>\"}", "not json"}) {
    const QString path = QString::fromStdString(env.writeFile("style.json", body));
    EXPECT_TRUE(table->LoadFile(path));
    EXPECT_EQ(table->ProtocolDescriptionCss(), windowStyle) << body;
  }
  // The second body set this value, and the third, which is not JSON, left it alone.
  EXPECT_EQ(table->FaqCss(), QStringLiteral("<style/>"));
  EXPECT_FALSE(table->LoadFile(QString::fromStdString(env.path("missing.json"))));
}

TEST(AppStyleSheet, HoldsEveryRuleTheWindowsUse) {
  // The sheet and its images are read from ":/" paths, so the resources are initialised first.
  InitInstallerResources();
  const QString css = readAll(QStringLiteral(":/qss/app.css"));
  ASSERT_FALSE(css.isEmpty());
  for (const char* selector :
       {"#frmMain", "QLabel#labelTitle", "DlgMessageBox #labelTitle", "QLabel#textBrowser", "#btnOk", "#btnCancel",
        "#closeButton", "#btnMin", "#btnClose", "InstallPage #frmBg", "InstallPage QCheckBox", "InstallPage #checkBox",
        "#quickInstall", "#customInstall", "InstallPage #multiLang", "InstallPage #multiLang QAbstractItemView",
        "QProgressBar", "QProgressBar::chunk", "InstallingPage #labelBg", "InstallOverPage #frmBg", "#label",
        "#btnRun", "#customInstallLabel", "#lineEdit", "#errLabel", "#labelNeedSpace", "#labelFreeSpace",
        "#delimiter", "#shortOpen", "#autoRun"})
    EXPECT_TRUE(css.contains(QString::fromLatin1(selector))) << selector;
  // The message box's own title rule comes after the general one.
  EXPECT_LT(css.indexOf(QStringLiteral("QLabel#labelTitle")), css.indexOf(QStringLiteral("DlgMessageBox #labelTitle")));
  // The match is literal, so a colour written with other spacing counts as missing.
  for (const char* value : {"rgba(33, 36, 41, 1)", "rgba(255, 219, 41, 1)", "rgba(255, 208, 20, 1)",
                            "rgba(245, 196, 0, 1)", "rgba(69, 245, 213, 1)", "rgba(255, 96, 71, 1)",
                            "rgba(44, 45, 48, 1)", "rgba(22, 23, 26, 0.36)"})
    EXPECT_TRUE(css.contains(QString::fromLatin1(value))) << value;

  // Every image it names is in the resources and loads.
  QRegularExpression url(QStringLiteral("url\\((:/[^)]+)\\)"));
  int images = 0;
  // Group 1 is the path without the url( ) around it: "url(:/bg/background.png)" gives
  // ":/bg/background.png", which QImage opens as it is.
  for (auto it = url.globalMatch(css); it.hasNext(); ++images) {
    const QString path = it.next().captured(1);
    EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
  }
  // Without a lower limit, a pattern that matched nothing would let the loop above pass with no
  // image checked.
  EXPECT_GT(images, 20);
  for (const char* path : {":/bg/background.png", ":/icon/tooltip_down.png", ":/icon/combobox_selected.png"})
    EXPECT_FALSE(QImage(QString::fromLatin1(path)).isNull()) << path;
  EXPECT_EQ(QImage(QStringLiteral(":/bg/install_background.png")).size(), QSize(800, 480));
  const QByteArray ico = [] {
    QFile f(QStringLiteral(":/icon/game.ico"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  // An ICO file starts with a 6-byte header and a 16-byte entry for each image, so with one image
  // its data begins at 6 + 16 = 22. An icon that failed to open is empty and stops here.
  ASSERT_GT(ico.size(), 22);
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(ico.left(4), QByteArray("\0\0\1\0", 4));
  EXPECT_TRUE(QImage::fromData(ico.mid(22), "PNG").size() == QSize(64, 64));
}

TEST(AppStyleSheet, ParsesWithoutWarnings) {
  InitInstallerResources();
  // A message handler is a plain function pointer, so the lambda cannot capture; a static list can
  // be used without it. Being static, it is cleared for repeated runs.
  static QStringList warnings;
  warnings.clear();
  auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type != QtDebugMsg) warnings << msg;
  });
  QWidget w;
  w.setStyleSheet(readAll(QStringLiteral(":/qss/app.css")));
  // A hidden widget is not polished by itself. This applies the sheet now, and the grab after it
  // makes the widget paint, so messages from both steps are collected.
  w.ensurePolished();
  (void)w.grab();
  // The handler is process-wide, so the former one goes back before the result is checked.
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
