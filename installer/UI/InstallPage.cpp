/*
 * Runs the first page of the installer: language choice, protocol links with their check box, and
 * quick or custom install. Both install routes meet in continueInstall, which checks the folder,
 * stores it in DataCenter and emits startSetup; a failed check ends in a message and the page
 * stays as it is. A language pick is saved and announced with updateLanguage. The translated texts
 * are cached by retranslate, and the custom dialog and the messages take them from that cache, so
 * it has to run again after the translator changes.
 */
#include "InstallPage.h"

#include "ComboBoxExt.h"
#include "CustomInstallBox.h"
#include "CustomToolTip.h"
#include "DataCenter.h"
#include "DlgMessageBox.h"
#include "ElideLabel.h"
#include "InstallPathCheck.h"
#include "InstallerAppManager.h"
#include "InstallerRegistry.h"
#include "InstallerResources.h"
#include "ItalicPushButton.h"
#include "MyItemDelegate.h"
#include "ReportDefine.h"
#include "Reporter.h"
#include "StyleTable.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QScreen>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Looks a key up in the fixed "InstallPage" context. Without a translation the key itself comes
// back, which retranslate uses to detect a missing list mark.
QString tr_(const char* key) { return QCoreApplication::translate("InstallPage", key); }

}  // namespace

// The widgets of the page, filled in by BuildForm; the pointers hold nothing usable before that.
// Each widget belongs to its Qt parent, so deleting a Form frees the struct and no widget.
struct InstallPage::Form {
  QFrame* frmBg;
  QFrame* TopSpacer;
  QWidget* wgtBottom;
  QFrame* bottomFrame;
  ComboBoxExt* multiLang;
  QWidget* horizontalLayoutWidget_2;
  QCheckBox* checkBox;
  ElideLabel* lbl_proto_desc;
  QWidget* horizontalLayoutWidget_3;
  QFrame* Main;
  QFrame* buttonFrame;
  ItalicPushButton* quickInstall;
  ItalicPushButton* customInstall;
};

// BuildForm has to come before retranslate, which writes into the widgets. The language box is
// filled near the end, when its signals, its view and the mark for its rows are in place.
InstallPage::InstallPage(QWidget* parent) : QWidget(parent) {
  InitInstallerResources();
  BuildForm();
  retranslate();
  // This copy, not DataCenter's value, is what checkInstallPath hands to the path check.
  needSpace = DataCenter::instance()->needSpace;

  background = new QWidget(ui->frmBg);
  background->setStyleSheet(QStringLiteral("border-image: url(:/bg/background.png); border-radius: 12px"));
  // One resize is enough, because BuildForm pins frmBg to 800 x 480.
  background->resize(ui->frmBg->size());
  // The background is the youngest child of frmBg and would otherwise be stacked above the form's
  // other widgets.
  background->lower();
  background->show();

  connect(ui->quickInstall, &QPushButton::pressed, this, &InstallPage::onBtnStartClicked);
  connect(ui->customInstall, &QPushButton::clicked, this, &InstallPage::onCustomInstallClicked);
  connect(ui->checkBox, &QCheckBox::stateChanged, this, &InstallPage::onProtoCheckBoxStateChanged);
  connect(ui->lbl_proto_desc, &QLabel::linkActivated, this, &InstallPage::OnLinkActivated);
  // Connected before FillLanguageBox runs, so filling the box already reaches
  // OnLanguageTextChanged.
  connect(ui->multiLang, &QComboBox::currentTextChanged, this, &InstallPage::OnLanguageTextChanged);
  connect(ui->multiLang, QOverload<int>::of(&QComboBox::currentIndexChanged), ui->multiLang,
          &ComboBoxExt::setLastSelectedIndex);

  // Loaded before FillLanguageBox, which puts this picture on each row.
  selectedMark = QPixmap(QStringLiteral(":/icon/combobox_selected.png"));
  const QString arrow = QStringLiteral(":/icon/tooltip_down.png");
  // Both tool tips, and the scenes they create, are children of the combo box and go away with it.
  russianToolTip = new CustomToolTip(ComboBoxExt::kRussianName, arrow, ui->multiLang);
  indonesianToolTip = new CustomToolTip(ComboBoxExt::kIndonesianName, arrow, ui->multiLang);
  itemDelegate = new MyItemDelegate(ui->multiLang, russianToolTip, indonesianToolTip);

  auto* view = new QListView(this);
  view->setItemDelegate(itemDelegate);
  ui->multiLang->setView(view);
  // Only after setView is the view's window the popup of the combo box. Asked earlier, it would be
  // the window holding this page, and the flags below would change that one.
  QWidget* popup = view->window();
  popup->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  popup->setAttribute(Qt::WA_TranslucentBackground);
  ui->multiLang->setMaxVisibleItems(4);
  view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);

  FillLanguageBox();
  adjustSize();

  // primaryScreen is null when there is no screen. The connections have this page as context and
  // end with it; the dialog pointer is tested at each signal because the custom dialog exists only
  // part of the time.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    auto repaint = [this] {
      if (customInstallBox) customInstallBox->repaint();
    };
    connect(screen, &QScreen::physicalDotsPerInchChanged, this, repaint);
    connect(screen, &QScreen::logicalDotsPerInchChanged, this, repaint);
  }
}

// Runs before QWidget's destructor deletes the children, so the combo box and its view are still
// alive here.
InstallPage::~InstallPage() {
  delete background;
  // A view does not own its delegate. It is detached first, so the view, which lives a little
  // longer, never holds a pointer to a deleted object.
  ui->multiLang->view()->setItemDelegate(nullptr);
  delete itemDelegate;
  delete ui;
}

// Creates the widgets in code at fixed positions on an 800 x 480 page. Parents are given on
// creation, and they, not the Form, free the widgets.
void InstallPage::BuildForm() {
  ui = new Form;
  if (objectName().isEmpty()) setObjectName(QStringLiteral("InstallPage"));
  resize(800, 480);
  setMinimumSize(800, 480);
  setStyleSheet(QString());

  ui->frmBg = new QFrame(this);
  ui->frmBg->setObjectName(QStringLiteral("frmBg"));
  ui->frmBg->setGeometry(0, 0, 800, 480);
  ui->frmBg->setMinimumSize(800, 480);
  ui->frmBg->setMaximumSize(800, 480);

  ui->TopSpacer = new QFrame(ui->frmBg);
  ui->TopSpacer->setObjectName(QStringLiteral("TopSpacer"));
  ui->TopSpacer->setGeometry(0, 0, 738, 108);
  ui->TopSpacer->setMinimumSize(738, 108);
  ui->TopSpacer->setMaximumSize(738, 108);
  ui->TopSpacer->setProperty("spacing", 0);
  ui->TopSpacer->setContentsMargins(0, 0, 0, 0);
  auto* verticalLayout = new QVBoxLayout(ui->TopSpacer);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(0, 0, 0, 0);

  ui->wgtBottom = new QWidget(ui->frmBg);
  ui->wgtBottom->setObjectName(QStringLiteral("wgtBottom"));
  ui->wgtBottom->setGeometry(0, 0, 800, 48);
  ui->wgtBottom->setMinimumSize(0, 48);
  ui->wgtBottom->setMaximumSize(16777215, 110);
  ui->wgtBottom->setStyleSheet(QString());

  ui->bottomFrame = new QFrame(ui->frmBg);
  ui->bottomFrame->setObjectName(QStringLiteral("bottomFrame"));
  // 380 + 100 = 480, so the strip ends at the lower edge of the page.
  ui->bottomFrame->setGeometry(0, 380, 800, 100);
  ui->bottomFrame->setFrameShape(QFrame::StyledPanel);
  ui->bottomFrame->setFrameShadow(QFrame::Raised);

  ui->multiLang = new ComboBoxExt(ui->bottomFrame);
  ui->multiLang->setObjectName(QStringLiteral("multiLang"));
  // Ends at 640 + 136 = 776, 24 px short of the right edge. The protocol row beside it is 621 px
  // wide and stops 19 px before this box; widening either one means checking the other.
  ui->multiLang->setGeometry(640, 30, 136, 36);
  ui->multiLang->setFixedSize(136, 36);
  ui->multiLang->setIconSize(QSize(12, 12));

  ui->horizontalLayoutWidget_2 = new QWidget(ui->bottomFrame);
  ui->horizontalLayoutWidget_2->setObjectName(QStringLiteral("horizontalLayoutWidget_2"));
  ui->horizontalLayoutWidget_2->setGeometry(0, 0, 621, 100);
  auto* horizontalLayout_2 = new QHBoxLayout(ui->horizontalLayoutWidget_2);
  horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
  horizontalLayout_2->setSpacing(4);
  horizontalLayout_2->setContentsMargins(32, 0, 0, 0);
  ui->checkBox = new QCheckBox(ui->horizontalLayoutWidget_2);
  ui->checkBox->setObjectName(QStringLiteral("checkBox"));
  ui->checkBox->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  ui->checkBox->setFixedSize(20, 20);
  ui->checkBox->setLayoutDirection(Qt::LeftToRight);
  ui->checkBox->setIconSize(QSize(20, 20));
  horizontalLayout_2->addWidget(ui->checkBox);
  ui->lbl_proto_desc = new ElideLabel(ui->horizontalLayoutWidget_2);
  ui->lbl_proto_desc->setObjectName(QStringLiteral("lbl_proto_desc"));
  ui->lbl_proto_desc->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ui->lbl_proto_desc->setMinimumSize(300, 20);
  ui->lbl_proto_desc->setMaximumSize(600, 40);
  ui->lbl_proto_desc->setStyleSheet(QString());
  ui->lbl_proto_desc->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ui->lbl_proto_desc->setWordWrap(true);
  ui->lbl_proto_desc->setIndent(0);
  horizontalLayout_2->addWidget(ui->lbl_proto_desc);
  horizontalLayout_2->addItem(new QSpacerItem(0, 20, QSizePolicy::Maximum, QSizePolicy::Minimum));

  ui->horizontalLayoutWidget_3 = new QWidget(ui->frmBg);
  ui->horizontalLayoutWidget_3->setObjectName(QStringLiteral("horizontalLayoutWidget_3"));
  ui->horizontalLayoutWidget_3->setGeometry(0, 110, 801, 271);
  auto* horizontalLayout_4 = new QHBoxLayout(ui->horizontalLayoutWidget_3);
  horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
  horizontalLayout_4->setContentsMargins(0, 60, 0, 0);
  // This spacer and its twin after Main share the spare width equally, which keeps Main centred.
  horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  ui->Main = new QFrame(ui->horizontalLayoutWidget_3);
  ui->Main->setObjectName(QStringLiteral("Main"));
  ui->Main->setMinimumSize(150, 208);
  ui->Main->setMaximumSize(800, 208);
  auto* layout = new QVBoxLayout(ui->Main);
  layout->setObjectName(QStringLiteral("layout"));
  layout->setSpacing(16);
  layout->setContentsMargins(0, 0, 0, 0);
  // Takes up the spare height, so the button frame sits at the bottom of Main.
  layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  ui->buttonFrame = new QFrame(ui->Main);
  ui->buttonFrame->setObjectName(QStringLiteral("buttonFrame"));
  // 84 is the exact height of the content: 48 for the quick button, 16 spacing and 20 for the
  // custom button. Changing one of these means changing the frame's height too.
  ui->buttonFrame->setMinimumSize(135, 84);
  ui->buttonFrame->setMaximumSize(16777215, 84);
  ui->buttonFrame->setFrameShape(QFrame::StyledPanel);
  ui->buttonFrame->setFrameShadow(QFrame::Raised);
  auto* verticalLayout_2 = new QVBoxLayout(ui->buttonFrame);
  verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
  verticalLayout_2->setSpacing(16);
  verticalLayout_2->setContentsMargins(0, 0, 0, 0);
  ui->quickInstall = new ItalicPushButton(ui->buttonFrame);
  ui->quickInstall->setObjectName(QStringLiteral("quickInstall"));
  ui->quickInstall->setEnabled(true);
  ui->quickInstall->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  ui->quickInstall->setMinimumSize(128, 48);
  ui->quickInstall->setMaximumSize(16777215, 48);
  ui->quickInstall->setStyleSheet(QString());
  verticalLayout_2->addWidget(ui->quickInstall);
  ui->customInstall = new ItalicPushButton(ui->buttonFrame);
  ui->customInstall->setObjectName(QStringLiteral("customInstall"));
  ui->customInstall->setEnabled(true);
  ui->customInstall->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  ui->customInstall->setMinimumSize(70, 20);
  ui->customInstall->setMaximumSize(999, 20);
  ui->customInstall->setStyleSheet(QString());
  verticalLayout_2->addWidget(ui->customInstall);
  layout->addWidget(ui->buttonFrame);
  horizontalLayout_4->addWidget(ui->Main);
  horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

  // First texts only: the constructor calls retranslate next, which sets the protocol label and
  // both buttons again.
  setWindowTitle(tr_("Form"));
  ui->checkBox->setText(QString());
  ui->lbl_proto_desc->setText(tr_("label_protocol_description"));
  ui->quickInstall->setText(tr_("button_quick_install"));
  ui->customInstall->setText(tr_("button_custom_install"));
}

// Reads the texts again in the current language and updates the visible ones. A custom dialog that
// is already open keeps its old texts, since it was given them when onCustomInstallClicked created
// it.
void InstallPage::retranslate() {
  acknowledgeText = tr_("label_acknowledge");
  licenseText = tr_("button_software_license_agreement");
  privacyText = tr_("button_privacy_protocol");
  childPrivacyText = tr_("button_child_privacy_protocol");
  pathInvalidText = tr_("message_install_path_invalid");
  tempSpaceText = tr_("message_temp_dir_not_enough_space");
  folderSpaceText = tr_("message_floder_not_enough_space");
  // The message about an already used folder has its own wording for the "cn" region.
  installedPathText = DataCenter::instance()->config.Region == QLatin1String("cn")
                          ? tr_("message_not_use_installed_path_cn")
                          : tr_("message_not_use_installed_path_os");
  confirmText = tr_("button_confirm");
  connectMark = tr_("label_connect_mark");
  // Between the first two of three links ("A, B and C"); the connecting
  // word where the catalogue has no list mark.
  listMark = tr_("label_list_mark");
  // Getting the key back means there is no translation. With "and" as the connecting word the list
  // then reads "A and B and C".
  if (listMark == QLatin1String("label_list_mark")) listMark = connectMark;
  changeText = tr_("button_change");
  selectPathText = tr_("label_select_install_path");
  freeSpaceText = tr_("label_free_space");
  unitGBText = tr_("label_unit_gb");
  needSpaceText = tr_("label_need_space");
  unitMBText = tr_("label_unit_mb");
  choosePathText = tr_("label_choose_path");
  shortOpenText = tr_("label_short_open");
  autoRunText = tr_("label_auto_run");
  continueText = tr_("button_continue_install");
  tipTitle = tr_("title_tip");
  ui->customInstall->setText(tr_("button_custom_install"));
  ui->quickInstall->setText(tr_("button_quick_install"));
  updateProtocolText();
}

// Builds the protocol line as rich text in one label. The href of each link is what
// OnLinkActivated receives and compares, so the two methods have to agree on these values.
void InstallPage::updateProtocolText() {
  StyleTable* styles = StyleTable::instance();
  styles->LoadCss();
  const DataCenter* dc = DataCenter::instance();
  QString text = styles->ProtocolDescriptionCss();
  // This link carries its own text as href instead of an address; OnLinkActivated recognises it by
  // that and toggles the check box.
  text += QStringLiteral("<a href=\"%1\" style=\"cursor:hand; color: rgba(251, 251, 251, 0.8);\">").arg(acknowledgeText);
  text += acknowledgeText + QStringLiteral("&nbsp;</a>");
  text += QStringLiteral("<a href=\"%1\" style=\"cursor:hand\">").arg(dc->GetProtocolUrl());
  text += licenseText + QStringLiteral("</a>");
  // Chinese runs the words together; other languages keep a blank after
  // the connecting word, before either link that follows it.
  const QString joint =
      dc->GetCurLanguage().startsWith(QLatin1String("zh"), Qt::CaseSensitive) ? QStringLiteral("<span>%1")
                                                                              : QStringLiteral("<span>%1&nbsp;");
  // With "and" this gives "<span>and&nbsp;</span>"; for a language code starting with "zh" the
  // blank is left out.
  const QString connector = joint.arg(connectMark) + QStringLiteral("</span>");
  // Region "cn" shows three links, joined by the list mark and then the connecting word; other
  // regions show two, joined by the connecting word alone.
  const bool three = dc->config.Region == QLatin1String("cn");
  text += three ? joint.arg(listMark) + QStringLiteral("</span>") : connector;
  text += QStringLiteral("<a href=\"%1\" style=\"cursor:hand\">").arg(dc->GetPrivacyProtocolUrl());
  text += privacyText + QStringLiteral("</a>");
  if (three) {
    text += connector;
    text += QStringLiteral("<a href=\"%1\" style=\"cursor:hand\">").arg(dc->GetChildPrivacyProtocolUrl());
    text += childPrivacyText + QStringLiteral("</a>");
  }
  QFont font;
  font.setPixelSize(14);
  ui->lbl_proto_desc->setFont(font);
  ui->lbl_proto_desc->setText(text);
}

// Lists the supported languages and selects the saved one, or the current language when none is
// saved.
void InstallPage::FillLanguageBox() {
  DataCenter* dc = DataCenter::instance();
  // Read before the box is filled: the first item added to an empty combo box becomes current, and
  // OnLanguageTextChanged may then save that language. The local copy still names the right one
  // for the selection at the end.
  QString saved = InstallerRegistry::GetInstalledLanguage();
  const QList<LanguageEntry> entries = dc->GetSupportLanguages();
  // With one language or none there is nothing to choose, and the box stays hidden and unfilled.
  if (entries.size() <= 1) {
    ui->multiLang->hide();
    return;
  }
  ui->multiLang->show();
  ui->multiLang->clear();
  if (saved.isEmpty()) saved = dc->GetCurLanguage();
  // Stays 0 when the wanted code is not in the list, which selects the first language.
  int remembered = 0;
  for (int i = 0; i < entries.size(); ++i) {
    ui->multiLang->addItem(QIcon(selectedMark), entries[i].name);
    if (entries[i].code == saved) remembered = i;
  }
  ui->multiLang->setCurrentIndex(remembered);
}

// Runs for picks by the user and for changes made while FillLanguageBox works.
void InstallPage::OnLanguageTextChanged(const QString& name) {
  const QString code = DataCenter::instance()->GetLanguageCodeByName(name);
  const QString saved = InstallerRegistry::GetInstalledLanguage();
  // An empty code, from a name that DataCenter does not know, is never saved, and an unchanged one
  // is not written again. The signal below is emitted in either case.
  if (saved != code && !code.isEmpty()) InstallerRegistry::SetInstalledLanguage(code);
  emit updateLanguage(code);
}

// Sends one click on this page to the reporter, together with the current retry count.
void InstallPage::Report(const QString& button) {
  QMap<QString, QString> fields{{QStringLiteral("page"), QStringLiteral("before")},
                                {QStringLiteral("retry_times"), QString::number(DataCenter::instance()->retryTimes)}};
  // An empty name leaves the field out instead of sending it blank.
  if (!button.isEmpty()) fields.insert(QStringLiteral("button"), button);
  InstallerAppManager::instance()->GetReporter()->ReportAction(ReportDefine::QLT_SELF_INSTALL_CLICK, fields);
}

void InstallPage::OnLinkActivated(const QString& link) {
  if (link == acknowledgeText) {
    // Changing the check box emits stateChanged, so a click on the text is reported and handled
    // just like a click on the box.
    ui->checkBox->setChecked(!ui->checkBox->isChecked());
    return;
  }
  const DataCenter* dc = DataCenter::instance();
  if (link == dc->GetProtocolUrl())
    Report(QStringLiteral("agreement"));
  else if (link == dc->GetPrivacyProtocolUrl())
    Report(QStringLiteral("privacy"));
  else if (link == dc->GetChildPrivacyProtocolUrl())
    Report(QStringLiteral("child"));
  // Reached by each link except the acknowledge text; one that matches none of the three addresses
  // is opened without a report.
  QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode));
}

// Quick install asks for no folder: an earlier installation's path comes first, and without one
// the Program Files folder joined with InstallAppendPath is used. Either path still has to pass
// the check in continueInstall.
void InstallPage::onBtnStartClicked() {
  Report(QStringLiteral("install"));
  QString path = InstallerRegistry::GetInstalledPath();
  if (path.isEmpty())
    path = InstallerRegistry::ProgramFilesFolder() +
           QStringLiteral("/%1").arg(DataCenter::instance()->config.InstallAppendPath);
  continueInstall(path, false);
}

// Creates a fresh dialog on each click, so it starts with the texts and language of that moment.
void InstallPage::onCustomInstallClicked() {
  Report(QStringLiteral("path"));
  // A dialog left from an earlier click is destroyed first, so the page holds one at most;
  // deleting a null pointer does nothing.
  delete customInstallBox;
  customInstallBox = new CustomInstallBox(this, changeText, freeSpaceText, unitGBText, unitMBText, choosePathText,
                                          shortOpenText, autoRunText, continueText, tempSpaceText, selectPathText,
                                          pathInvalidText, installedPathText, folderSpaceText);
  customInstallBox->SetSelectPathTitle(selectPathText);
  customInstallBox->SetPathInvalidText(pathInvalidText);
  customInstallBox->SetTempSpaceText(tempSpaceText);
  customInstallBox->SetFreeSpaceText(freeSpaceText);
  customInstallBox->SetUnitGBText(unitGBText);
  customInstallBox->SetFolderSpaceText(folderSpaceText);
  customInstallBox->SetInstalledPathText(installedPathText);
  // The one text among these that the dialog's constructor does not take, so it has to be set
  // here, before UpdateNeedSpace.
  customInstallBox->SetNeedSpaceText(needSpaceText);
  customInstallBox->SetUnitMBText(unitMBText);
  customInstallBox->UpdateNeedSpace();
  connect(customInstallBox, &QDialog::accepted, this, &InstallPage::onReleaseMessageBox);
  // The dialog checks the folder itself while it is edited, yet its path goes through the page's
  // own check again before setup starts.
  connect(customInstallBox, &CustomInstallBox::continueInstall, this, &InstallPage::continueInstall);
  // The lambda keeps the dialog it was made for, because the member may be null or point to a
  // newer dialog later.
  CustomInstallBox* dialog = customInstallBox;
  connect(customInstallBox, &CustomInstallBox::exitRequested, this, [this, dialog] { emit exitRequested(dialog); });
  // Shown last, when the signals are connected and the texts are set.
  customInstallBox->ShowBox(false);
}

void InstallPage::onProtoCheckBoxStateChanged(int state) {
  Report(QStringLiteral("check_box"));
  // Uploading follows the check box, and only the fully checked state enables it. The click is
  // handed to the reporter before the setting changes.
  InstallerAppManager::instance()->GetReporter()->SetUploadEnabled(state == Qt::Checked);
}

void InstallPage::onReleaseMessageBox() {
  if (!customInstallBox) return;
  // The dialog may still be inside its accepted signal, so it is deleted later from the event
  // loop. Clearing the member at once keeps the other methods from using it in the meantime.
  customInstallBox->deleteLater();
  customInstallBox = nullptr;
}

// If the box was unchecked, this also triggers onProtoCheckBoxStateChanged, with its report and
// upload setting; if it was checked already, nothing happens.
void InstallPage::setProtocolChecked() { ui->checkBox->setChecked(true); }

void InstallPage::closeCustomInstallBox() {
  if (customInstallBox) customInstallBox->close();
}

// The common end of quick and custom install. The state of the protocol check box is passed on
// with startSetup and does not stop the install here.
void InstallPage::continueInstall(QString installPath, bool isCustomInstall) {
  if (!DataCenter::instance()->CanInstall()) {
    // Nothing to install: the main window says so, no folder is checked.
    emit startSetup(ui->checkBox->isChecked(), isCustomInstall);
    return;
  }
  QString folder;
  // checkInstallPath has already shown the reason, so no signal follows and the user can try
  // again.
  if (!checkInstallPath(installPath, &folder)) return;
  // The checked folder with the install sub-folder joined, whatever the
  // path came from (typed, chosen, or an earlier installation's entry).
  DataCenter::instance()->installPath = folder;
  emit startSetup(ui->checkBox->isChecked(), isCustomInstall);
}

// Checks the folder and the space, and shows a message on failure. On success failCode is left as
// it was.
bool InstallPage::checkInstallPath(const QString& path, QString* folder) {
  DataCenter* dc = DataCenter::instance();
  const InstallPathCheck::Result r = InstallPathCheck::Run(path, dc->config.InstallAppendPath, needSpace);
  // Written even when the check fails, so callers may use it only after a true result. A null
  // pointer means the caller does not want the folder.
  if (folder) *folder = r.target;
  if (r.passed()) return true;
  dc->failCode = InstallPathCheck::FailCode(r.failure);
  switch (r.failure) {
    case InstallPathCheck::FolderSpace:
      ShowCheckMessage(folderSpaceText);
      break;
    case InstallPathCheck::TempSpace:
      ShowCheckMessage(tempSpaceText);
      break;
    case InstallPathCheck::InstalledPath:
      ShowCheckMessage(installedPathText);
      break;
    // Every failure without its own message counts as an invalid path.
    default:
      ShowCheckMessage(pathInvalidText);
      break;
  }
  return false;
}

void InstallPage::ShowCheckMessage(const QString& text) {
  // The parent is the top-level window, not this page. The box is a local object and is gone when
  // the function returns.
  DlgMessageBox box(window(), true);
  box.SetOkText(confirmText);
  box.ExecMessage(tipTitle, text, false);
}
