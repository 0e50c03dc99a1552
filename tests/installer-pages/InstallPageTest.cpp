// The install page: the agreement line and its links, the click reports,
// quick install on press and custom install on click, the language box with
// the saved language, the list delegate, and the page inside the main window.
#include "ComboBoxExt.h"
#include "CustomInstallBox.h"
#include "CustomToolTip.h"
#include "InstallPage.h"
#include "MainWindow.h"
#include "MyItemDelegate.h"
#include "PagesFixture.h"
#include "StyleTable.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QUrl>

namespace pages {
namespace {

// Checks InstallPage through its widgets, its signals and what it leaves in DataCenter, the
// registry and the queued reports, first alone and at the end inside MainWindow. Region, languages
// and saved values are set before a page is built, because it reads them while it is being
// constructed. UrlCatcher takes over https addresses for as long as it lives and records them, so
// links can be followed without a browser starting. The delegate tests paint single list rows into
// an image and count pixels by colour and column.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
  QStringList opened;
 public slots:
  void open(const QUrl& url) { opened << url.toString(); }
};

QCheckBox* agreementBox(InstallPage& p) { return p.findChild<QCheckBox*>(QStringLiteral("checkBox")); }
QLabel* agreementLabel(InstallPage& p) { return p.findChild<QLabel*>(QStringLiteral("lbl_proto_desc")); }
ComboBoxExt* languageBox(InstallPage& p) { return p.findChild<ComboBoxExt*>(QStringLiteral("multiLang")); }
QPushButton* pageButton(InstallPage& p, const char* name) {
  return p.findChild<QPushButton*>(QString::fromLatin1(name));
}

using InstallPageTest = PagesTest;

TEST_F(InstallPageTest, AgreementLineByRegionAndLanguage) {
  // The agreement text begins with this style block, so it is loaded here in the same way and put
  // in front of each expected text.
  const QString css = [] {
    StyleTable::instance()->LoadCss();
    return StyleTable::instance()->ProtocolDescriptionCss();
  }();
  // An empty style would match a page that lost its style as well, so the test stops here.
  ASSERT_FALSE(css.isEmpty());
  // The first link's target is no address but the key label_acknowledge, by which the page tells
  // it from the real links. Texts appear as their keys.
  const QString head = css +
                       "<a href=\"label_acknowledge\" style=\"cursor:hand; color: rgba(251, 251, 251, 0.8);\">"
                       "label_acknowledge&nbsp;</a>";
  struct Case {
    const char* region;
    const char* language;
    QString expected;
  };
  // Two choices are independent: the region decides whether the child-privacy link appears, the
  // language whether a blank follows the connecting mark.
  const Case cases[] = {
      {"cn", "zh-cn",
       head +
           "<a href=\"https://legal.example/zh-cn/terms\" style=\"cursor:hand\">button_software_license_agreement</a>"
           "<span>label_connect_mark</span>"
           "<a href=\"https://legal.example/zh-cn/privacy\" style=\"cursor:hand\">button_privacy_protocol</a>"
           "<span>label_connect_mark</span>"
           "<a href=\"https://legal.example/zh-cn/child\" style=\"cursor:hand\">button_child_privacy_protocol</a>"},
      {"os", "en-us",
       head +
           "<a href=\"https://legal.example/en-us/terms\" style=\"cursor:hand\">button_software_license_agreement</a>"
           "<span>label_connect_mark&nbsp;</span>"
           "<a href=\"https://legal.example/en-us/privacy\" style=\"cursor:hand\">button_privacy_protocol</a>"},
      // Other languages keep the blank before the child-privacy link too.
      {"cn", "en-us",
       head +
           "<a href=\"https://legal.example/en-us/terms\" style=\"cursor:hand\">button_software_license_agreement</a>"
           "<span>label_connect_mark&nbsp;</span>"
           "<a href=\"https://legal.example/en-us/privacy\" style=\"cursor:hand\">button_privacy_protocol</a>"
           "<span>label_connect_mark&nbsp;</span>"
           "<a href=\"https://legal.example/en-us/child\" style=\"cursor:hand\">button_child_privacy_protocol</a>"},
      // Only "cn" exactly has the child-privacy link; "zh" languages drop the blank.
      {"CN", "zh-cn",
       head +
           "<a href=\"https://legal.example/zh-cn/terms\" style=\"cursor:hand\">button_software_license_agreement</a>"
           "<span>label_connect_mark</span>"
           "<a href=\"https://legal.example/zh-cn/privacy\" style=\"cursor:hand\">button_privacy_protocol</a>"},
  };
  for (const Case& c : cases) {
    // Region and language must be in place before the page is created, since the line is read
    // without any later update.
    DataCenter::instance()->config.Region = QString::fromLatin1(c.region);
    SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us")}, QString::fromLatin1(c.language));
    InstallPage page;
    EXPECT_EQ(agreementLabel(page)->text(), c.expected) << c.region << " " << c.language;
    EXPECT_EQ(agreementLabel(page)->font().pixelSize(), 14);
  }
}

TEST_F(InstallPageTest, LinksToggleReportAndOpen) {
  // The child-privacy link below is reported as "child" only where the page has one, hence this
  // region.
  DataCenter::instance()->config.Region = QStringLiteral("cn");
  InstallPage page;
  UrlCatcher urls;
  QLabel* label = agreementLabel(page);
  // Counts are taken relative to this, so reports queued earlier do not matter.
  const int before = reporter()->PendingCount();

  // The acknowledge link toggles the box: one check_box report per change,
  // consent follows the box, nothing opens.
  emit label->linkActivated(QStringLiteral("label_acknowledge"));
  EXPECT_TRUE(agreementBox(page)->isChecked());
  EXPECT_TRUE(reporter()->UploadEnabled());
  EXPECT_EQ(reporter()->PendingCount(), before + 1);
  EXPECT_EQ(LastReport().value("button").toString(), QStringLiteral("check_box"));
  EXPECT_EQ(LastReport().value("page").toString(), QStringLiteral("before"));
  EXPECT_EQ(LastReport().value("retry_times").toString(), QStringLiteral("0"));
  EXPECT_EQ(LastReport().value("action").toString(), QStringLiteral("qlt_self_install_click"));
  emit label->linkActivated(QStringLiteral("label_acknowledge"));
  EXPECT_FALSE(agreementBox(page)->isChecked());
  EXPECT_FALSE(reporter()->UploadEnabled());
  EXPECT_EQ(reporter()->PendingCount(), before + 2);
  EXPECT_TRUE(urls.opened.isEmpty());

  const std::pair<const char*, const char*> links[] = {
      {"https://legal.example/en-us/terms", "agreement"},
      {"https://legal.example/en-us/privacy", "privacy"},
      {"https://legal.example/en-us/child", "child"},
  };
  for (const auto& [link, button] : links) {
    emit label->linkActivated(QString::fromLatin1(link));
    EXPECT_EQ(LastReport().value("button").toString(), QString::fromLatin1(button));
  }
  // Two toggles and three known links.
  EXPECT_EQ(reporter()->PendingCount(), before + 5);
  // An address the page does not know is opened like the others but not reported.
  emit label->linkActivated(QStringLiteral("https://elsewhere.example/"));
  EXPECT_EQ(reporter()->PendingCount(), before + 5);
  EXPECT_EQ(urls.opened, (QStringList{"https://legal.example/en-us/terms", "https://legal.example/en-us/privacy",
                                      "https://legal.example/en-us/child", "https://elsewhere.example/"}));

  // Checking an already checked box changes nothing.
  page.setProtocolChecked();
  // Taken after the first call, which really checks the box and may report it. Only the second
  // call has to be without effect.
  const int checked = reporter()->PendingCount();
  page.setProtocolChecked();
  EXPECT_EQ(reporter()->PendingCount(), checked);
}

TEST_F(InstallPageTest, QuickInstallOnPress) {
  InstallPage page;
  page.show();
  QSignalSpy started(&page, &InstallPage::startSetup);
  QPushButton* quick = pageButton(page, "quickInstall");
  // Setup starts on the press alone; the release further down must not start it a second time.
  QTest::mousePress(quick, Qt::LeftButton);
  ASSERT_EQ(started.count(), 1);
  EXPECT_EQ(LastReport().value("button").toString(), QStringLiteral("install"));
  EXPECT_EQ(DataCenter::instance()->installPath, Q(env.path("platform/Program Files/Nerith Launcher")));
  QTest::mouseRelease(quick, Qt::LeftButton);
  EXPECT_EQ(started.count(), 1);

  // A folder an earlier installation's entry names goes through the same
  // check and joining as a typed one (an entry holding a user's folder
  // never makes the installer unpack into it); the agreement state travels
  // with the signal.
  OwnUninstallKey().setValue(QStringLiteral("InstallPath"), Q(env.makeDir("Games/Quaylight")));
  agreementBox(page)->setChecked(true);
  QTest::mousePress(quick, Qt::LeftButton);
  QTest::mouseRelease(quick, Qt::LeftButton);
  ASSERT_EQ(started.count(), 2);
  EXPECT_EQ(started[1][0].toBool(), true);
  // False for a quick install; the custom path gives true here.
  EXPECT_EQ(started[1][1].toBool(), false);
  // Quaylight is not the launcher's own sub-folder, so that one is appended to it.
  EXPECT_EQ(DataCenter::instance()->installPath, Q(env.path("Games/Quaylight/Nerith Launcher")));
}

TEST_F(InstallPageTest, CustomInstallOnClickOneDialogAtATime) {
  // One byte is rounded up to 1 MB and 10 are added, which gives the 11 in the label text below.
  DataCenter::instance()->needSpace = 1;
  InstallPage page;
  page.show();
  QPushButton* custom = pageButton(page, "customInstall");
  // Unlike quick install, this button waits for the release, so after the press there is no dialog
  // yet.
  QTest::mousePress(custom, Qt::LeftButton);
  EXPECT_EQ(page.CustomInstallDialog(), nullptr);
  QTest::mouseRelease(custom, Qt::LeftButton);
  // QPointer turns null when its object is deleted, which lets the test tell a hidden dialog from
  // a destroyed one.
  QPointer<CustomInstallBox> first = page.CustomInstallDialog();
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(LastReport().value("button").toString(), QStringLiteral("path"));
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->isModal());
  EXPECT_FALSE(first->findChild<QPushButton*>(QStringLiteral("btnCancel"))->isVisible());
  EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("labelNeedSpace"))->text(),
            QStringLiteral("label_need_space11label_unit_mb"));

  page.closeCustomInstallBox();
  EXPECT_FALSE(first->isVisible());
  // Closing only hides the dialog; the page keeps its pointer until the next click or until the
  // dialog finishes.
  EXPECT_EQ(page.CustomInstallDialog(), first.data());

  custom->click();
  // The old dialog is deleted during the click itself, without waiting for the event loop, so two
  // never exist together.
  EXPECT_TRUE(first.isNull());
  QPointer<CustomInstallBox> second = page.CustomInstallDialog();
  ASSERT_FALSE(second.isNull());
  second->accept();
  // Finishing the dialog clears the page's pointer at once, while the object itself goes later.
  EXPECT_EQ(page.CustomInstallDialog(), nullptr);
  // No event loop runs here, so the pending deletion has to be carried out by hand. Deleting at
  // once would destroy the dialog while it is still handling its own signal.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(second.isNull());
}

TEST_F(InstallPageTest, CustomContinueStartsSetupWithTheDialogsFolder) {
  InstallPage page;
  page.onCustomInstallClicked();
  CustomInstallBox* box = page.CustomInstallDialog();
  QSignalSpy started(&page, &InstallPage::startSetup);
  const QString folder = Q(env.makeDir("Games"));
  // The result is true only for a folder the dialog accepts. With a refused one Continue would be
  // disabled and the click below would do nothing.
  ASSERT_TRUE(box->SetInstallPath(folder));
  box->findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
  ASSERT_EQ(started.count(), 1);
  // True marks the custom path, as opposed to quick install.
  EXPECT_EQ(started[0][1].toBool(), true);
  EXPECT_EQ(DataCenter::instance()->installPath, folder + "/Nerith Launcher");
  EXPECT_TRUE(box->isVisible());  // what becomes of it is the window's business
}

// Language box -------------------------------------------------------------

TEST_F(InstallPageTest, OneLanguageHidesTheBox) {
  SetLanguages({QStringLiteral("en-us")}, QStringLiteral("en-us"));
  InstallPage page;
  EXPECT_TRUE(languageBox(page)->isHidden());
  EXPECT_EQ(languageBox(page)->count(), 0);
  // With no choice to make, nothing is saved either.
  EXPECT_FALSE(OwnUninstallKey().contains(QStringLiteral("language")));
}

TEST_F(InstallPageTest, SavedLanguageSelectsItsEntry) {
  struct Case {
    const char* saved;  // "" none
    const char* current;
    int index;
    const char* written;
  };
  const Case cases[] = {
      {"en-us", "zh-cn", 1, "en-us"},   // saved and supported
      {"", "en-us", 1, "en-us"},        // none saved: the current language, written
      {"", "ko-kr", 0, "zh-cn"},        // the current one not listed: the first
      {"fr-fr", "en-us", 0, "zh-cn"},   // saved but not supported: the first, written
  };
  for (const Case& c : cases) {
    RegistrySettings key = OwnUninstallKey();
    // Each page writes its selection back to this key, so the previous case has to be cleared
    // before the next begins.
    key.remove(QStringLiteral("language"));
    if (*c.saved) key.setValue(QStringLiteral("language"), QString::fromLatin1(c.saved));
    SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us")}, QString::fromLatin1(c.current));
    InstallPage page;
    ComboBoxExt* box = languageBox(page);
    EXPECT_FALSE(box->isHidden());
    EXPECT_EQ(box->currentIndex(), c.index) << c.saved << "/" << c.current;
    // The initial selection must count as the last selected one too, because the list delegate
    // marks that row.
    EXPECT_EQ(box->lastSelectedIndex(), c.index);
    EXPECT_EQ(InstallerRegistry::GetInstalledLanguage(), QString::fromLatin1(c.written)) << c.saved;
  }
}

TEST_F(InstallPageTest, ChoosingALanguageWritesOnlyAChange) {
  // Nothing is saved yet and zh-cn is current, so the box starts at index 0 and the first change
  // below is a real one.
  SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us"), QStringLiteral("ru-ru"), QStringLiteral("id-id")},
               QStringLiteral("zh-cn"));
  InstallPage page;
  ComboBoxExt* box = languageBox(page);
  // The table's own names, so the two long-name tool tips never match.
  EXPECT_EQ(box->itemText(2), QString::fromUtf8("P\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9"));
  EXPECT_EQ(box->itemText(3), QStringLiteral("Indonesia"));
  QSignalSpy languages(&page, &InstallPage::updateLanguage);
  box->setCurrentIndex(1);
  EXPECT_EQ(InstallerRegistry::GetInstalledLanguage(), QStringLiteral("en-us"));
  ASSERT_EQ(languages.count(), 1);
  EXPECT_EQ(languages[0][0].toString(), QStringLiteral("en-us"));

  // The saved entry again: the value stays, the signal comes all the same.
  box->setCurrentIndex(0);
  EXPECT_EQ(InstallerRegistry::GetInstalledLanguage(), QStringLiteral("zh-cn"));
  // The value is changed behind the page's back, so that choosing en-us next finds it already
  // saved.
  OwnUninstallKey().setValue(QStringLiteral("language"), QStringLiteral("en-us"));
  box->setCurrentIndex(1);
  // One signal for each of the three index changes, whether or not the value had to be written.
  EXPECT_EQ(languages.count(), 3);
  EXPECT_EQ(languages[2][0].toString(), QStringLiteral("en-us"));
  EXPECT_EQ(InstallerRegistry::GetInstalledLanguage(), QStringLiteral("en-us"));

  // A text matching no entry: empty code, nothing written.
  box->setEditable(true);
  // Editing the text reaches the page without a change of index. The language is looked up by its
  // text, so an unknown one gives an empty code, which must not replace the saved value.
  box->setEditText(QStringLiteral("Klingon"));
  EXPECT_EQ(languages.last()[0].toString(), QString());
  EXPECT_EQ(InstallerRegistry::GetInstalledLanguage(), QStringLiteral("en-us"));
}

// Paints one list row into an image with a large font.
QImage paintRow(InstallPage& page, int row, int width = 200) {
  ComboBoxExt* box = languageBox(page);
  auto* view = qobject_cast<QAbstractItemView*>(box->view());
  QImage image(width, 40, QImage::Format_ARGB32_Premultiplied);
  // On a transparent ground every painted pixel can be found by its alpha alone.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  QStyleOptionViewItem option;
  option.initFrom(view);
  option.widget = view;
  option.rect = QRect(0, 0, width, 40);
  // Replaces the state taken from the view: without hover or selection, a difference between rows
  // can only come from the last selected index.
  option.state = QStyle::State_Enabled;
  // Large strokes contain pixels of the full text colour; small type would be mostly blended edges
  // that match no colour.
  option.font.setPixelSize(20);
  // The 12 pixels return in the tests as the left edge of the text and in the band of the check
  // mark.
  option.decorationSize = QSize(12, 12);
  option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  option.decorationAlignment = Qt::AlignCenter;
  page.ItemDelegate()->paint(&painter, option, box->model()->index(row, 0));
  // Ends the painting before the image is handed out, so nothing is still drawing on it.
  painter.end();
  return image;
}

// Pixels of `color` (within 2 per channel, alpha included) in columns
// [from, to); with anyColor every pixel that is not transparent.
int pixelsOf(const QImage& image, const QColor& color, int from, int to, bool anyColor = false) {
  // The image stores colours multiplied by alpha. Converting back rounds, so an exact comparison
  // could miss pixels of the right colour.
  auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = from; x < to && x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // With anyColor the colour is ignored, which is why callers pass an empty QColor.
      if (anyColor ? c.alpha() > 0
                   : near(c.red(), color.red()) && near(c.green(), color.green()) && near(c.blue(), color.blue()) &&
                         near(c.alpha(), color.alpha()))
        ++n;
    }
  return n;
}

TEST_F(InstallPageTest, DelegateMarksTheLastSelectedRow) {
  SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us"), QStringLiteral("fr-fr")}, QStringLiteral("en-us"));
  InstallPage page;
  ASSERT_EQ(languageBox(page)->lastSelectedIndex(), 1);
  const QColor yellow(255, 219, 41);
  QColor white(251, 251, 251);
  // 204 of 255 is an opacity of 0.8.
  white.setAlpha(204);

  const QImage selected = paintRow(page, 1);
  const QImage other = paintRow(page, 2);
  // A lower bound instead of an exact number, since the glyph shapes depend on the installed font.
  EXPECT_GT(pixelsOf(selected, yellow, 0, 150), 10);
  EXPECT_EQ(pixelsOf(selected, white, 0, 200), 0);
  EXPECT_GT(pixelsOf(other, white, 0, 150), 10);
  EXPECT_EQ(pixelsOf(other, yellow, 0, 200), 0);
  // The check mark: in the column band width − 2 × 12 … width − 12, only on
  // the selected row.
  EXPECT_GT(pixelsOf(selected, QColor(), 200 - 24, 200 - 12, true), 0);
  EXPECT_EQ(pixelsOf(other, QColor(), 150, 200, true), 0);
}

TEST_F(InstallPageTest, DelegateElidesAt80Pixels) {
  InstallPage page;
  ComboBoxExt* box = languageBox(page);
  box->addItem(QStringLiteral("An exceedingly long language name"));
  // The new entry is the last row. It must not be the last selected one, as the check mark would
  // count as paint to the right of the text.
  const int row = box->count() - 1;
  // 400 pixels leave plenty of room, so a text that ends early was cut by the 80-pixel limit and
  // not by the row.
  const QImage image = paintRow(page, row, 400);
  // Nothing painted right of the 80-pixel text (its left edge is the
  // decoration's width, 12 px, plus the style's margin).
  EXPECT_GT(pixelsOf(image, QColor(), 0, 100, true), 0);
  // 12 for the decoration, 80 for the text and 8 of slack for the margin: from column 100 on the
  // row must be empty.
  EXPECT_EQ(pixelsOf(image, QColor(), 12 + 80 + 8, 400, true), 0);

  // A long name that is neither tool-tip text shows none and takes the event.
  auto* view = qobject_cast<QAbstractItemView*>(box->view());
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), QPoint(5, 5));
  QStyleOptionViewItem option;
  option.font.setPixelSize(20);
  // True means the event was handled, so the view shows no tip of its own either.
  EXPECT_TRUE(page.ItemDelegate()->helpEvent(&help, view, option, box->model()->index(row, 0)));
  for (CustomToolTip* tip : box->findChildren<CustomToolTip*>()) EXPECT_FALSE(tip->isVisible());
}

// In the main window --------------------------------------------------------

TEST_F(InstallPageTest, MainWindowConnectsThePage) {
  // Set before the window is built, because that is when it reaches the page.
  DataCenter::instance()->needSpace = 12345;
  MainWindow w;
  auto* page = w.findChild<InstallPage*>(QStringLiteral("pageInstall"));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page, w.GetInstallPage());
  EXPECT_EQ(page->NeedSpace(), 12345);
  QSignalSpy changes(&w, &MainWindow::changeLanguage);
  // One signal is expected, so this has to be a real change from the entry the box started on.
  languageBox(*page)->setCurrentIndex(0);
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes[0][0].toString(), QStringLiteral("zh-cn"));

  // Accepted on the page, but the installer carries no payload: the unpack
  // error at once, no question before it.
  DataCenter::instance()->archiveSize = 0;
  // With the agreement checked, no question about it may come before the error.
  agreementBox(*page)->setChecked(true);
  // Must exist before continueInstall, because the message appears during that call and has to be
  // answered there.
  BoxAnswerer answers("btnCancel");
  page->continueInstall(Q(env.makeDir("Games")), true);
  EXPECT_TRUE(w.isCustomInstall);
  // The whole list is compared, so a second message of whatever kind would fail the test.
  EXPECT_EQ(answers.texts, QStringList{QStringLiteral("message_installer_damaged_download_again")});
  // The window stays in its starting state after the error.
  EXPECT_EQ(w.pageState, 0);
}

}  // namespace
}  // namespace pages

#include "InstallPageTest.moc"
