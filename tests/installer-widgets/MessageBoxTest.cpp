// The message box (blocking and not, links, a minimised parent, the test
// log) and the slanted-text button.
#include "DlgMessageBox.h"
#include "ItalicPushButton.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// The search goes down through nested children by object name and gives null when no push button
// has that name. The callers use the result unchecked, so a renamed button crashes the test
// instead of failing an expectation.
QPushButton* button(QWidget* box, const char* name) { return box->findChild<QPushButton*>(QString::fromLatin1(name)); }

// Runs `action` on the box once its modal loop is running.
void whenShown(DlgMessageBox& box, std::function<void()> action) {
  // A zero timer fires only from an event loop, so it can be armed before ExecMessage blocks and
  // still run inside its loop. With the box as context object, the action is dropped if the box
  // dies first. The action has to close the box, or ExecMessage does not return.
  QTimer::singleShot(0, &box, std::move(action));
}

TEST(DlgMessageBox, FormAndSize) {
  DlgMessageBox box;
  EXPECT_EQ(box.objectName(), QStringLiteral("DlgMessageBox"));
  EXPECT_EQ(box.size(), QSize(400, 240));
  EXPECT_EQ(box.minimumSize(), QSize(400, 240));
  EXPECT_EQ(box.maximumSize(), QSize(400, 240));
  EXPECT_EQ(box.windowTitle(), QStringLiteral("title_tip"));
  for (const char* name : {"frmMain", "closeFrame", "titleFrame", "textFrame", "buttonFrame", "verticalLayoutWidget",
                           "horizontalLayoutWidget", "verticalLayoutWidget_2", "labelTitle", "textBrowser",
                           "closeButton", "btnCancel", "btnOk"})
    EXPECT_NE(box.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  for (const char* name : {"verticalLayout", "horizontalLayout", "verticalLayout_2", "horizontalLayout_3"})
    EXPECT_NE(box.findChild<QLayout*>(QString::fromLatin1(name)), nullptr) << name;
  EXPECT_EQ(box.findChild<QLabel*>(QStringLiteral("labelTitle"))->property("class").toString(),
            QStringLiteral("QLabel24px"));
  EXPECT_EQ(button(&box, "closeButton")->size(), QSize(24, 24));
}

TEST(DlgMessageBox, ExecReturnsTheAnswer) {
  QWidget parent;
  parent.resize(800, 480);
  parent.show();
  // Each pair is a way out of the box and the result it must give: only OK answers 1. "escape" is
  // not an object name but selects the key press below.
  const std::vector<std::pair<const char*, int>> cases = {
      {"btnOk", 1}, {"btnCancel", 0}, {"closeButton", 0}, {"escape", 0}};
  for (const auto& [how, expected] : cases) {
    // A new box for each case, so no answer or visibility carries over from the one before.
    DlgMessageBox box(&parent, true);
    box.SetOkText(QStringLiteral("OK"));
    box.SetCancelText(QStringLiteral("Cancel"));
    bool cancelShown = false;
    QString title, text;
    // The init capture copies the name into a string: C++17 lambdas cannot capture a structured
    // binding directly, and a string makes the == below compare text, not pointers.
    whenShown(box, [&, how = std::string(how)] {
      // Visibility has to be read while the box is up, because a child of a hidden window reports
      // itself as not visible.
      cancelShown = button(&box, "btnCancel")->isVisible();
      title = box.findChild<QLabel*>(QStringLiteral("labelTitle"))->text();
      // Despite its name, textBrowser is a QLabel; a lookup for QTextBrowser would give null.
      text = box.findChild<QLabel*>(QStringLiteral("textBrowser"))->text();
      if (how == "escape")
        QTest::keyClick(&box, Qt::Key_Escape);
      else
        button(&box, how.c_str())->click();
    });
    EXPECT_EQ(box.ExecMessage(QStringLiteral("Question"), QStringLiteral("Go on?"), true), expected) << how;
    EXPECT_TRUE(cancelShown) << how;
    EXPECT_EQ(title, QStringLiteral("Question"));
    EXPECT_EQ(text, QStringLiteral("Go on?"));
    EXPECT_EQ(box.size(), QSize(400, 240));
  }
}

TEST(DlgMessageBox, WithoutCancelOnlyOkShows) {
  DlgMessageBox box;
  // Both flags start at the opposite of what is expected, so the test also fails if the action
  // never runs.
  bool cancelShown = true, okShown = false;
  whenShown(box, [&] {
    cancelShown = button(&box, "btnCancel")->isVisible();
    okShown = button(&box, "btnOk")->isVisible();
    button(&box, "closeButton")->click();
  });
  EXPECT_EQ(box.ExecMessage(QStringLiteral("t"), QStringLiteral("x"), false), 0);
  EXPECT_FALSE(cancelShown);
  EXPECT_TRUE(okShown);
}

TEST(DlgMessageBox, OpenMessageReturnsAtOnce) {
  QWidget parent;
  parent.resize(800, 480);
  parent.show();
  DlgMessageBox box(&parent, true);
  QSignalSpy accepted(&box, &QDialog::accepted);
  QSignalSpy closed(&box, &FramelessWindow::widgetClosed);
  // No event loop runs between this call and the checks below, so the box has to be visible and
  // modal by the time the call returns.
  box.OpenMessage(QStringLiteral("Exit"), QStringLiteral("Leave the installer?"), true);
  EXPECT_TRUE(box.isVisible());
  EXPECT_TRUE(box.isModal());
  // The mask is a child of the parent, not of the box, so the search starts at the parent.
  EXPECT_NE(parent.findChild<QFrame*>(QStringLiteral("frmMask")), nullptr);
  // The box is centred on its parent: (800 - 400) / 2 = 200 and (480 - 240) / 2 = 120.
  EXPECT_EQ(box.pos(), parent.mapToGlobal(QPoint(200, 120)));
  button(&box, "btnOk")->click();
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(box.isVisible());
}

// Receives the links handed to the desktop services.
class LinkCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // Qt calls this slot by the name given as a string to setUrlHandler, so a rename compiles but
  // breaks the call at run time.
  void open(const QUrl& url) { urls << url; }
};

TEST(DlgMessageBox, LinkOpensAndTheBoxStays) {
  LinkCatcher catcher;
  // The handler is registered for the whole process and takes https links in place of the
  // desktop's browser.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  DlgMessageBox box;
  bool stillOpen = false;
  whenShown(box, [&] {
    auto* label = box.findChild<QLabel*>(QStringLiteral("textBrowser"));
    // Emitting the signal avoids having to hit the link with the mouse. The address differs from
    // the one in the text and holds a raw space, which shows that the signal's argument is what
    // gets opened.
    emit label->linkActivated(QStringLiteral("https://example.invalid/agreement?lang=en us"));
    stillOpen = box.isVisible();
    button(&box, "btnOk")->click();
  });
  EXPECT_EQ(box.ExecMessage(QStringLiteral("Agreement"),
                            QStringLiteral("Read the <a href=\"https://example.invalid/agreement\">agreement</a>"), true),
            1);
  // Unregistered before the ASSERT, which returns from the test on failure and would otherwise
  // leave the handler in place.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  EXPECT_TRUE(stillOpen);
  ASSERT_EQ(catcher.urls.size(), 1);
  // Tolerant parsing encodes the space as %20, so the expected URL is built the same way.
  EXPECT_EQ(catcher.urls[0], QUrl(QStringLiteral("https://example.invalid/agreement?lang=en us"), QUrl::TolerantMode));
}

TEST(DlgMessageBox, RestoresAMinimisedParentFirst) {
  QWidget parent;
  parent.resize(800, 480);
  parent.showMinimized();
  ASSERT_TRUE(parent.isMinimized());
  DlgMessageBox box(&parent, false);
  bool parentMinimised = true;
  whenShown(box, [&] {
    // Read from inside the modal loop, so the parent must be restored while the box is still open,
    // not after its answer.
    parentMinimised = parent.isMinimized();
    button(&box, "btnOk")->click();
  });
  EXPECT_EQ(box.ExecMessage(QStringLiteral("t"), QStringLiteral("x"), false), 1);
  EXPECT_FALSE(parentMinimised);
}

TEST(DlgMessageBox, TestLogGetsTheLineAndTheBoxStillWaits) {
  nr::test::TempEnv env;
  const std::string log = env.path("boxes.log");
  ::setenv("NR_MESSAGEBOX_LOG", log.c_str(), 1);
  DlgMessageBox box;
  QByteArray logged;
  whenShown(box, [&] {
    // The file is read while the box still waits, so the line must have reached the disk before
    // the modal loop starts.
    QFile f(QString::fromStdString(log));
    if (f.open(QIODevice::ReadOnly)) logged = f.readAll();
    button(&box, "btnCancel")->click();
  });
  const int result = box.ExecMessage(QStringLiteral("Tip"), QString::fromUtf8("继续安装？"), true);
  ::unsetenv("NR_MESSAGEBOX_LOG");
  EXPECT_EQ(result, 0);
  // The line is title, tab, text in UTF-8, newline. Comparing the whole file also proves that
  // nothing else was written.
  EXPECT_EQ(logged, QByteArray("Tip\t") + QString::fromUtf8("继续安装？").toUtf8() + "\n");
}

// grab() renders a widget without showing it, so two buttons can be compared pixel by pixel.
QImage grabbed(QWidget& w) { return w.grab().toImage(); }

TEST(ItalicPushButton, UprightLooksLikeAPushButtonSlantedDoesNot) {
  QPushButton plain(QStringLiteral("Quick install"));
  ItalicPushButton italic;
  italic.setText(QStringLiteral("Quick install"));
  plain.resize(160, 48);
  italic.resize(160, 48);
  EXPECT_EQ(italic.italicAngle(), 0.0f);
  EXPECT_EQ(grabbed(italic), grabbed(plain));

  // Set by name to prove that the property is declared: for an unknown name Qt would only store a
  // dynamic property, and the getter below would still return 0.
  italic.setProperty("italicAngle", -0.2f);
  EXPECT_FLOAT_EQ(italic.italicAngle(), -0.2f);
  const QImage slanted = grabbed(italic);
  EXPECT_NE(slanted, grabbed(plain));
  // setDown changes only the look and emits no clicked signal.
  italic.setDown(true);
  EXPECT_NE(grabbed(italic), slanted) << "held down, the text is black";
  italic.setDown(false);

  // An empty text paints only the bevel.
  ItalicPushButton empty;
  QPushButton emptyPlain;
  empty.resize(80, 30);
  emptyPlain.resize(80, 30);
  empty.setItalicAngle(-0.2f);
  // Only the sizes are compared, 80 x 30 for both; the point is that painting an empty slanted
  // text completes.
  EXPECT_EQ(grabbed(empty).size(), grabbed(emptyPlain).size());
}

}  // namespace

#include "MessageBoxTest.moc"
