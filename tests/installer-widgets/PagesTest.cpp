// The installing and finish pages.
#include "DataCenter.h"
#include "InstallOverPage.h"
#include "InstallingPage.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTranslator>

namespace {

QString tip(InstallingPage& page) { return page.findChild<QLabel*>(QStringLiteral("labelTip"))->text(); }
int bar(InstallingPage& page) { return page.findChild<QProgressBar*>(QStringLiteral("progressBar"))->value(); }

TEST(InstallingPage, Form) {
  InstallingPage page;
  EXPECT_EQ(page.objectName(), QStringLiteral("InstallingPage"));
  EXPECT_EQ(page.size(), QSize(800, 480));
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("labelBg"))->geometry(), QRect(0, 0, 800, 480));
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("wgtProgress"))->geometry(), QRect(0, 350, 800, 134));
  auto* progress = page.findChild<QProgressBar*>(QStringLiteral("progressBar"));
  EXPECT_FALSE(progress->isTextVisible());
  EXPECT_EQ(progress->maximum(), 100);
  EXPECT_TRUE(progress->styleSheet().contains(QStringLiteral("stop:0.8 rgba(255, 219, 41, 1)")));
  // No catalogue is loaded, so the key itself shows, and there is no percentage until the first
  // setProgress.
  EXPECT_EQ(tip(page), QStringLiteral("label_installing"));

  // A page named by its owner keeps the name.
  QWidget owner;
  // The owner deletes this page when it goes out of scope, so the test does not.
  auto* named = new InstallingPage(&owner);
  named->setObjectName(QStringLiteral("pageInstalling"));
  EXPECT_EQ(named->objectName(), QStringLiteral("pageInstalling"));
}

TEST(InstallingPage, ProgressNeverGoesBack) {
  InstallingPage page;
  page.setProgress(30);
  EXPECT_EQ(bar(page), 30);
  EXPECT_EQ(tip(page), QStringLiteral("label_installing 30%"));
  // A value below the current one is dropped whole: neither the bar nor the text moves from 30.
  page.setProgress(20);
  EXPECT_EQ(bar(page), 30);
  EXPECT_EQ(tip(page), QStringLiteral("label_installing 30%"));
  page.setProgress(100);
  EXPECT_EQ(tip(page), QStringLiteral("label_installing 100%"));

  // The reset takes the bar back to 0 and with it the lower limit for new values. The 0 set
  // afterwards equals the bar's value and still updates the text, so only smaller values are
  // ignored.
  page.resetProgress();
  EXPECT_EQ(bar(page), 0);
  EXPECT_EQ(tip(page), QStringLiteral("label_installing 100%")) << "the text waits for the next value";
  page.setProgress(0);
  EXPECT_EQ(tip(page), QStringLiteral("label_installing 0%"));
}

// Loads the simplified-Chinese catalogue while it lives.
struct Chinese {
  // A catalogue that fails to load is reported with EXPECT, since gtest's ASSERT macros cannot be
  // used in a constructor. The object is still built and the translator still installed.
  Chinese() {
    LanguageOperator op;
    op.SetDefaultLang(QStringLiteral("zh-cn"));
    op.SetSupportLanges({QStringLiteral("zh-cn")});
    EXPECT_TRUE(op.InitTranslator(&translator, QStringLiteral("zh-cn")));
    QCoreApplication::installTranslator(&translator);
  }
  // The translator acts on the whole application, so it is taken out again for the tests that
  // expect bare keys. This body runs before the member is destroyed, so the application is not
  // left pointing at a dead translator.
  ~Chinese() { QCoreApplication::removeTranslator(&translator); }
  QTranslator translator;
};

TEST(InstallingPage, RetranslateShowsFromTheNextValue) {
  InstallingPage page;
  page.setProgress(46);
  // Created after the page, so the page has taken its first texts without a catalogue.
  Chinese zh;
  // The new wording is taken over here, but the label keeps its old string until the next
  // setProgress builds a new one, here with 47.
  page.retranslate();
  EXPECT_EQ(tip(page), QStringLiteral("label_installing 46%"));
  page.setProgress(47);
  EXPECT_EQ(tip(page), QString::fromUtf8("正在安装… 47%"));
}

TEST(InstallOverPage, FormTextsAndRunSignal) {
  InstallOverPage page;
  EXPECT_EQ(page.objectName(), QStringLiteral("InstallOverPage"));
  EXPECT_EQ(page.minimumSize(), QSize(710, 400));
  EXPECT_EQ(page.maximumSize(), QSize(800, 480));
  for (const char* name : {"frmBg", "frame", "label", "btnRun"})
    EXPECT_NE(page.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("frame"))->geometry(), QRect(0, 330, 800, 104));
  auto* label = page.findChild<QLabel*>(QStringLiteral("label"));
  auto* run = page.findChild<QPushButton*>(QStringLiteral("btnRun"));
  // Without a catalogue the keys show, and a text without "%1" stays as it is.
  EXPECT_EQ(label->text(), QStringLiteral("label_install_finished"));
  EXPECT_EQ(run->text(), QStringLiteral("button_run_program_now"));

  QSignalSpy clicked(&page, &InstallOverPage::btnRunClicked);
  // Two clicks give two signals; the page does not disable the button or swallow the second, so a
  // receiver that must act once has to see to that itself.
  run->click();
  run->click();
  EXPECT_EQ(clicked.count(), 2);
}

TEST(InstallOverPage, FinishedTextNamesTheLauncher) {
  InstallOverPage page;
  Chinese zh;
  DataCenter* center = DataCenter::instance();
  // The configuration is shared by the whole process, so the region is kept here and put back at
  // the end. The loop uses EXPECT, which carries on after a failure, so the last line is still
  // reached.
  const QString region = center->config.Region;
  for (const char* r : {"cn", "os"}) {
    center->config.Region = QString::fromLatin1(r);
    // The label does not follow the region by itself: the text is rebuilt here, after each change,
    // with the launcher name at its end.
    page.retranslate();
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("label"))->text(),
              QString::fromUtf8("安装完成，欢迎使用") + center->GetLauncherName())
        << r;
  }
  EXPECT_EQ(page.findChild<QPushButton*>(QStringLiteral("btnRun"))->text(), QString::fromUtf8("立即体验"));
  center->config.Region = region;
}

}  // namespace
