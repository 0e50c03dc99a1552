/*
 * Loads forms through the shared loader and checks the widget trees that come out: object names,
 * classes, nesting, sizes and texts. Tests that write their own form files get the paths from the
 * env fixture, while the plain ones read only compiled-in resources. The resource tests also check
 * the pictures and that the forms refer to ones that can be loaded. The last test puts loaded
 * forms into a BaseWidget and follows how one content replaces another.
 */
#include "UiKit/AutoElideLabel.h"
#include "UiKit/BaseUiLoader.h"
#include "UiKit/BaseWidget.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using UiKit::BaseUiLoader;
using nr::test::TempEnvTest;

// Takes ownership of the loaded root, whose children are deleted with it; a failed load becomes an
// empty pointer.
std::unique_ptr<QWidget> load(const QString& path) {
  return std::unique_ptr<QWidget>(BaseUiLoader::getInstance().loadUiFile(path));
}

// A minimal form with one toolkit widget, caption, and one plain Qt widget, go. The eliding test
// edits this text by searching for the caption element, so that element must stay exactly as
// written.
const char* kSmallForm = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Small</class>
 <widget class="QWidget" name="small">
  <layout class="QVBoxLayout" name="smallLayout">
   <item>
    <widget class="AutoElideLabel" name="caption"/>
   </item>
   <item>
    <widget class="QPushButton" name="go">
     <property name="text"><string>Go</string></property>
    </widget>
   </item>
  </layout>
 </widget>
 <customwidgets>
  <customwidget>
   <class>AutoElideLabel</class>
   <extends>QLabel</extends>
   <header>UiKit/AutoElideLabel.h</header>
  </customwidget>
 </customwidgets>
</ui>
)";

TEST_F(TempEnvTest, FormsLoadFromFilesWithEitherSlash) {
  const QString path = QString::fromStdString(env.writeFile("forms/small.ui", kSmallForm));
  // The second path has every slash turned, so forms/small.ui is asked for as forms\small.ui.
  for (const QString& p : {path, QString(path).replace('/', '\\')}) {
    auto root = load(p);
    ASSERT_TRUE(root) << p.toStdString();
    EXPECT_EQ(root->objectName(), "small");
    // Without a parent the root belongs to the unique_ptr alone; a parent would delete it a second
    // time.
    EXPECT_EQ(root->parent(), nullptr);
    // The toolkit's own widgets are made as their real class.
    auto* caption = root->findChild<QLabel*>("caption");
    ASSERT_TRUE(caption);
    // The lookup as QLabel would also accept a plain label, so the real class needs its own check.
    EXPECT_TRUE(qobject_cast<UiKit::AutoElideLabel*>(caption));
    EXPECT_TRUE(root->findChild<QPushButton*>("go"));
  }
}

// The form sets "text": the label keeps it as its full text and shows it
// elided to its width.
TEST_F(TempEnvTest, ElidingLabelOfAFormKeepsTheFormsText) {
  // Begins with a and ends with 9, which lets the checks below see that both ends survive when the
  // middle is cut.
  const QString full = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
  std::string form = kSmallForm;
  // Swaps the self-closing caption element for one with a text property. If the element were not
  // found, find() would give npos and replace() would throw.
  form.replace(form.find("<widget class=\"AutoElideLabel\" name=\"caption\"/>"),
               std::strlen("<widget class=\"AutoElideLabel\" name=\"caption\"/>"),
               "<widget class=\"AutoElideLabel\" name=\"caption\"><property name=\"text\"><string>" +
                   full.toStdString() + "</string></property></widget>");
  auto root = load(QString::fromStdString(env.writeFile("forms/titled.ui", form)));
  ASSERT_TRUE(root);
  auto* caption = root->findChild<UiKit::AutoElideLabel*>("caption");
  ASSERT_TRUE(caption);
  EXPECT_EQ(caption->elidableText(), full);
  // Half the width of the full text, measured in the label's own font, so the text cannot fit
  // whatever font is in use.
  const int width = caption->fontMetrics().horizontalAdvance(full) / 2;
  root->resize(width + 40, 100);
  root->show();
  caption->setFixedWidth(width);
  // Lets pending layout and resize events arrive before the shown text is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(caption->elidableText(), full);
  const QString shown = caption->text();
  // The expected text is computed from the same font metrics, so the check does not depend on
  // where a particular font cuts.
  EXPECT_EQ(shown, caption->fontMetrics().elidedText(full, Qt::ElideMiddle, width));
  // U+2026 is the ellipsis character that Qt puts in place of the removed middle.
  EXPECT_TRUE(shown.startsWith('a') && shown.endsWith('9') && shown.contains(QChar(0x2026))) << shown.toStdString();
  // Wider again: the whole text, since it was kept.
  caption->setFixedWidth(caption->fontMetrics().horizontalAdvance(full) + 20);
  root->resize(caption->width() + 40, 100);
  QCoreApplication::processEvents();
  EXPECT_EQ(caption->text(), full);
}

TEST_F(TempEnvTest, MissingOrBrokenFormsGiveNull) {
  // Covers a missing file, a missing resource, an empty path, XML that breaks off inside a tag and
  // text that is no XML. Each must give null, not a partly built tree.
  EXPECT_EQ(load(QString::fromStdString(env.path("forms/none.ui"))), nullptr);
  EXPECT_EQ(load(":/uikit/forms/None.ui"), nullptr);
  EXPECT_EQ(load(QString()), nullptr);
  EXPECT_EQ(load(QString::fromStdString(env.writeFile("forms/broken.ui", "<ui version=\"4.0\"><widget"))), nullptr);
  EXPECT_EQ(load(QString::fromStdString(env.writeFile("forms/text.ui", "not a form at all"))), nullptr);
}

TEST(Forms, EveryLoadGivesAnIndependentTree) {
  auto a = load(":/uikit/forms/BaseWindow.ui");
  auto b = load(":/uikit/forms/BaseWindow.ui");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // Watches a child of the second tree: it would turn null if deleting the first tree took
  // anything of the second with it.
  QPointer<QWidget> titleOfB = b->findChild<QWidget*>("titlebar");
  a.reset();
  ASSERT_TRUE(titleOfB);
  // window() climbs to the topmost ancestor, which shows that the title bar still hangs in its own
  // tree.
  EXPECT_EQ(titleOfB->window(), b.get());
}

// An object name and the class the widget must be or derive from.
struct Part {
  const char* name;
  const char* className;
};

// Both frame forms must hold all of these, so code that looks up parts by name works with either
// title bar.
const std::vector<Part> kFrameParts = {
    {"visualtree", "QWidget"},     {"visualmask", "QWidget"},      {"titlebar", "QWidget"},
    {"icontitlepanel", "QWidget"}, {"winiconlabel", "QLabel"},     {"wintitlelabel", "QLabel"},
    {"wincustomtitle", "QWidget"}, {"sysbtnpanel", "QWidget"},     {"sysbtncontainer", "QWidget"},
    {"helperbtnpanel", "QWidget"}, {"sysbtn_min", "QPushButton"}, {"sysbtn_max", "QPushButton"},
    {"sysbtn_close", "QPushButton"}, {"clientarea", "QWidget"},
};

// Looks only below root, so the root's own name has to be checked by the caller. A missing part
// ends this function but not the calling test.
void expectParts(QWidget* root, const std::vector<Part>& parts) {
  for (const auto& part : parts) {
    auto* w = root->findChild<QWidget*>(part.name);
    ASSERT_TRUE(w) << part.name;
    EXPECT_TRUE(w->inherits(part.className)) << part.name;
  }
}

TEST(Forms, FrameFormsHoldEveryPart) {
  struct Case {
    const char* path;
    int titlebarHeight;
    QSize button;
  };
  for (const Case& c : {Case{":/uikit/forms/BaseWindow.ui", 72, {24, 24}},
                        Case{":/uikit/forms/SlimTitlebarBaseWindow.ui", 24, {20, 20}}}) {
    SCOPED_TRACE(c.path);
    auto root = load(c.path);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->objectName(), "frameborder");
    expectParts(root.get(), kFrameParts);
    auto* titlebar = root->findChild<QWidget*>("titlebar");
    // Equal minimum and maximum heights pin the title bar: 72 for the normal frame, 24 for the
    // slim one.
    EXPECT_EQ(titlebar->minimumHeight(), c.titlebarHeight);
    EXPECT_EQ(titlebar->maximumHeight(), c.titlebarHeight);
    for (const char* name : {"sysbtn_min", "sysbtn_max", "sysbtn_close"}) {
      auto* button = root->findChild<QPushButton*>(name);
      EXPECT_EQ(button->minimumSize(), c.button) << name;
      EXPECT_EQ(button->maximumSize(), c.button) << name;
      EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << name;
      // Only the maximise button may be checkable. The QByteArray compares the characters of the
      // name, where two plain pointers would compare addresses.
      EXPECT_EQ(button->isCheckable(), QByteArray(name) == "sysbtn_max") << name;
    }
    // The drag panel holds the button box, the box the helper panel and buttons.
    auto* container = root->findChild<QWidget*>("sysbtncontainer");
    EXPECT_EQ(container->parentWidget()->objectName(), "sysbtnpanel");
    EXPECT_EQ(root->findChild<QWidget*>("sysbtn_close")->parentWidget(), container);
    EXPECT_EQ(root->findChild<QWidget*>("helperbtnpanel")->parentWidget(), container);
    EXPECT_EQ(root->findChild<QWidget*>("clientarea")->parentWidget()->objectName(), "visualmask");
    EXPECT_TRUE(root->findChild<QWidget*>("clientarea")->layout());
    EXPECT_TRUE(root->findChild<QWidget*>("wincustomtitle")->layout());
  }
}

TEST(Forms, NormalFrameLayoutPutsTheDragRowAboveTheTitle) {
  auto root = load(":/uikit/forms/BaseWindow.ui");
  ASSERT_TRUE(root);
  root->resize(800, 600);
  // Showing the root applies its layout; before that the children's positions and heights would
  // not be the final ones.
  root->show();
  auto* panel = root->findChild<QWidget*>("sysbtnpanel");
  auto* title = root->findChild<QWidget*>("icontitlepanel");
  EXPECT_EQ(panel->height(), 32);
  EXPECT_EQ(panel->y(), 0);
  // The drag row covers 0 to 31, so the title may start at 32 at the earliest. y() counts from the
  // parent's top, so the comparison relies on both panels having the same origin.
  EXPECT_GE(title->y(), 32);
  // Plain text keeps a window title that contains tags from being rendered as markup.
  EXPECT_EQ(root->findChild<QLabel*>("wintitlelabel")->textFormat(), Qt::PlainText);
  EXPECT_EQ(root->findChild<QWidget*>("titlebar")->height(), 72);
  EXPECT_EQ(title->layout()->contentsMargins(), QMargins(32, 0, 32, 0));
}

TEST(Forms, AlertFormHoldsItsParts) {
  auto root = load(":/uikit/forms/AlertBox.ui");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->objectName(), "STAlert");
  // The same 348 by 200 that AlertBox uses for its fixed size, where the title bar's height is
  // added on top.
  EXPECT_EQ(root->size(), QSize(348, 200));
  EXPECT_EQ(root->windowTitle(), "STAlert");
  expectParts(root.get(), {{"infoFrame", "QWidget"},
                           {"titlelbl", "QLabel"},
                           {"messagelbl", "QLabel"},
                           {"buttonFrame", "QWidget"},
                           {"acceptbtn", "QPushButton"},
                           {"rejectbtn", "QPushButton"},
                           {"helperFrame", "QWidget"},
                           {"checkbox", "QCheckBox"},
                           {"helperlbl", "QLabel"}});
  // These are the texts stored in the form, as seen before any code sets a title or message.
  EXPECT_EQ(root->findChild<QLabel*>("titlelbl")->text(), "Alert Title");
  EXPECT_EQ(root->findChild<QLabel*>("messagelbl")->text(), "Alert Message");
  EXPECT_EQ(root->findChild<QPushButton*>("acceptbtn")->text(), QString::fromUtf8("确定"));
  EXPECT_EQ(root->findChild<QPushButton*>("rejectbtn")->text(), QString::fromUtf8("取消"));
  EXPECT_EQ(root->findChild<QPushButton*>("acceptbtn")->maximumSize(), QSize(72, 26));
  EXPECT_EQ(root->findChild<QCheckBox*>("checkbox")->text(), QString::fromUtf8("下次不再显示此消息"));
  auto* helper = root->findChild<QLabel*>("helperlbl");
  EXPECT_TRUE(helper->text().contains(QString::fromUtf8("帮助")));
  EXPECT_TRUE(helper->text().contains("#00fdff"));
  EXPECT_EQ(root->findChild<QWidget*>("infoFrame")->minimumHeight(), 100);
}

TEST(Resources, PicturesHaveTheirSizes) {
  struct Picture {
    const char* name;
    QSize size;
  };
  const std::vector<Picture> pictures = {
      {"shadow_common.png", {58, 40}},   {"btn_close_n.png", {48, 48}},  {"btn_close_o.png", {49, 48}},
      {"btn_close_d.png", {49, 48}},     {"btn_close_dis.png", {48, 48}}, {"btn_min_n.png", {49, 48}},
      {"btn_min_o.png", {49, 48}},       {"btn_min_d.png", {49, 48}},    {"btn_min_dis.png", {49, 48}},
      {"btn_Normalmax.png", {20, 120}},  {"btn_SlimClose.png", {24, 96}}, {"btn_SlimMin.png", {24, 96}},
      {"btn_SlimMax.png", {24, 144}},
  };
  for (const auto& p : pictures) {
    QImage image(QStringLiteral(":/uikit/images/") + p.name);
    // A picture that is missing or cannot be decoded loads as a null image of size 0 by 0, so it
    // fails here too.
    EXPECT_EQ(image.size(), p.size) << p.name;
    EXPECT_TRUE(image.hasAlphaChannel()) << p.name;
  }
  QFile strip(":/uikit/images/btn_SlimMax.png");
  EXPECT_TRUE(strip.open(QIODevice::ReadOnly));
}

TEST(Resources, FormsAreCompressedAndNameOnlyCarriedPictures) {
  // Captures a resource path inside url(...): it must start with a colon and ends before a blank
  // or the closing bracket. From url(:/uikit/images/btn_min_n.png) it takes
  // :/uikit/images/btn_min_n.png.
  const QRegularExpression url(R"(url\((:[^)\s]+)\))");
  for (const char* path :
       {":/uikit/forms/BaseWindow.ui", ":/uikit/forms/SlimTitlebarBaseWindow.ui", ":/uikit/forms/AlertBox.ui"}) {
    QResource resource(path);
    ASSERT_TRUE(resource.isValid()) << path;
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::ZlibCompression) << path;
    // QFile unpacks a compressed resource while reading, so the text can be searched directly.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    int named = 0;
    // Counts each reference in the loop header, whether or not its picture loads.
    for (auto it = url.globalMatch(text); it.hasNext(); ++named) {
      const QString picture = it.next().captured(1);
      EXPECT_FALSE(QImage(picture).isNull()) << path << " " << picture.toStdString();
    }
    // Without this, a form in which the pattern matched nothing would pass with no picture
    // checked.
    EXPECT_GT(named, 0) << path;
  }
}

TEST_F(TempEnvTest, BaseWidgetReplacesItsContentOnlyOnSuccess) {
  UiKit::BaseWidget w;
  EXPECT_EQ(w.layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  w.setupUi(QString::fromStdString(env.writeFile("a.ui", kSmallForm)));
  // A QPointer, so that the test can tell when the widget is really destroyed.
  QPointer<QWidget> first = w.contentWidget();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parentWidget(), &w);

  w.setupUi(QString::fromStdString(env.path("missing.ui")));
  // A failed load must leave the old content in place, not an empty widget.
  EXPECT_EQ(w.contentWidget(), first.data());

  w.setupUi(":/uikit/forms/AlertBox.ui");
  ASSERT_TRUE(w.contentWidget());
  EXPECT_EQ(w.contentWidget()->objectName(), "STAlert");
  // The old content has to leave the layout at once, even if the object itself lives a little
  // longer; the new form is then the only item.
  EXPECT_EQ(w.layout()->indexOf(first), -1);
  EXPECT_EQ(w.layout()->count(), 1);
  // No event loop runs in this test, so a deletion queued with deleteLater() takes effect only
  // when it is delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);
}

}  // namespace
