#include "MainWindow.h"

#include "DataCenter.h"
#include "DlgMessageBox.h"
#include "InstallOverPage.h"
#include "InstallPage.h"
#include "InstallerAppManager.h"
#include "InstallingPage.h"
#include "ReportDefine.h"
#include "Reporter.h"
#include "ToolTipButton.h"

#include <QApplication>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QMoveEvent>
#include <QScreen>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {
QString tr_(const char* key) { return QCoreApplication::translate("MainWindow", key); }

void report(ReportDefine::ReportActionType type, const QMap<QString, QString>& fields) {
  InstallerAppManager::instance()->GetReporter()->ReportAction(type, fields);
}
}  // namespace

MainWindow::MainWindow(QWidget* parent) : FramelessWindow(parent) {
  BuildForm();
  SetShadowEffect(frmMain);
  SetTitleBarWidgets({wgtTitle});
  RetranslateTexts();
  setWindowTitle(titleProgram.arg(DataCenter::instance()->GetLocalizedProductName()));

  DataCenter::instance()->InitSourceAndUtag();
  pageState = 0;
  stackedWidget->setCurrentIndex(0);
  btnClose->setEnabled(true);
  report(ReportDefine::QLT_SELF_INSTALL_SHOW, {{"page", "before"}, {"retry_times", RetryTimes()}});

  connect(this, &MainWindow::progress, this, &MainWindow::onInstallProgress);
  connect(btnClose, &QPushButton::clicked, this, &MainWindow::onBtnCloseClicked);
  connect(btnMin, &QPushButton::clicked, this, &MainWindow::onBtnMinClicked);
  connect(pageInstall, &InstallPage::startSetup, this, &MainWindow::onBtnStartSetup);
  connect(pageInstall, &InstallPage::updateLanguage, this, &MainWindow::updateLanguage);
  connect(pageInstallOver, &InstallOverPage::btnRunClicked, this, [this] { emit exitApp(); });

  pageInstall->setNeedSpace(DataCenter::instance()->needSpace);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    auto repaint = [this] {
      stackedWidget->repaint();
      if (msgBox) msgBox->repaint();
    };
    connect(screen, &QScreen::physicalDotsPerInchChanged, this, repaint, Qt::DirectConnection);
    connect(screen, &QScreen::logicalDotsPerInchChanged, this, repaint, Qt::DirectConnection);
  }
  connect(this, &MainWindow::moved, this, &MainWindow::handleMove);
}

MainWindow::~MainWindow() {
  delete msgBox;
  msgBox = nullptr;
}

void MainWindow::BuildForm() {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("MainWindow"));
  resize(800, 480);
  setMinimumSize(800, 480);
  setMaximumSize(800, 480);
  auto* verticalLayout = new QVBoxLayout(this);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(0, 0, 0, 0);

  frmMain = new QFrame(this);
  frmMain->setObjectName(QStringLiteral("frmMain"));
  frmMain->setMinimumSize(800, 480);
  frmMain->setFrameShape(QFrame::StyledPanel);
  frmMain->setFrameShadow(QFrame::Raised);
  verticalLayout->addWidget(frmMain);

  stackedWidget = new QStackedWidget(frmMain);
  stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
  stackedWidget->setGeometry(0, 0, 800, 480);
  stackedWidget->setMinimumSize(800, 480);
  stackedWidget->setStyleSheet(QString());
  pageInstall = new InstallPage();
  pageInstall->setObjectName(QStringLiteral("pageInstall"));
  stackedWidget->addWidget(pageInstall);
  pageInstalling = new InstallingPage();
  pageInstalling->setObjectName(QStringLiteral("pageInstalling"));
  stackedWidget->addWidget(pageInstalling);
  pageInstallOver = new InstallOverPage();
  pageInstallOver->setObjectName(QStringLiteral("pageInstallOver"));
  stackedWidget->addWidget(pageInstallOver);

  wgtTitle = new QWidget(frmMain);
  wgtTitle->setObjectName(QStringLiteral("wgtTitle"));
  wgtTitle->setGeometry(0, 0, 800, 48);
  wgtTitle->setMinimumSize(800, 48);
  wgtTitle->setMaximumSize(800, 48);
  auto* horizontalLayout_2 = new QHBoxLayout(wgtTitle);
  horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
  horizontalLayout_2->setSpacing(5);
  horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
  auto* horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
  horizontalLayout->setSpacing(16);
  QMargins m = horizontalLayout->contentsMargins();
  m.setRight(20);
  horizontalLayout->setContentsMargins(m);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  btnMin = new ToolTipButton(wgtTitle);
  btnMin->setObjectName(QStringLiteral("btnMin"));
  btnMin->setFixedSize(28, 28);
  btnMin->setCursor(Qt::ArrowCursor);
  horizontalLayout->addWidget(btnMin);
  btnClose = new ToolTipButton(wgtTitle);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  btnClose->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  btnClose->setFixedSize(28, 28);
  btnClose->setCursor(Qt::ArrowCursor);
  horizontalLayout->addWidget(btnClose);
  horizontalLayout_2->addLayout(horizontalLayout);

  setWindowTitle(tr_("Form"));
}

void MainWindow::RetranslateTexts() {
  titleProgram = tr_("title_installer_program_%1");
  exitQuestion = tr_("message_whether_to_exit_installer");
  buttonConfirm = tr_("button_confirm");
  buttonCancel = tr_("button_cancel");
  titleTip = tr_("title_tip");
  newerVersionQuestion = tr_("message_installed_new_version_whether_to_install_old_version");
  sameVersionQuestion = tr_("message_installed_same_version_whether_continue_to_install");
  clientRunningQuestion = tr_("message_client_is_running_continue_install_will_close_client");
  buttonContinueInstall = tr_("button_continue_install");
  licenseKnowledge = tr_("label_license_knowledge");
  labelConnect = tr_("label_connect");
  licenseAgreement = tr_("button_software_license_agreement");
  privacyProtocol = tr_("button_privacy_protocol");
  childPrivacyProtocol = tr_("button_child_privacy_protocol");
  confirmAndContinue = tr_("button_confirm_and_continue");
  privacyCancel = tr_("privacy_cancel");
  buttonRedo = tr_("button_redo");
  unzipErrorRetry = tr_("message_installer_unzip_error_retry");
  unzipSpaceNotEnough = tr_("message_installer_unzip_space_not_enough");
  unzipErrorOther = tr_("message_installer_unzip_error_rechange_path_or_redownload");
  shortcutUninstall = tr_("shortcut_uninstall");
  launcherName = DataCenter::instance()->config.Region == QLatin1String("cn") ? tr_("launcher_name_cn")
                                                                              : tr_("launcher_name_os");
  pageInstall->retranslate();
  pageInstalling->retranslate();
  pageInstallOver->retranslate();
}

QString MainWindow::PageWord() const {
  if (pageState == 0) return QStringLiteral("before");
  if (pageState == 1) return QStringLiteral("ing");
  return QStringLiteral("finish");
}

QString MainWindow::RetryTimes() const { return QString::number(DataCenter::instance()->retryTimes); }

int MainWindow::UnpackProgressValue(qint64 finishSize, qint64 totalSize) {
  if (totalSize <= 0) return 20;
  const float value = float(finishSize) / float(totalSize) * 80.0f + 20.0f;
  return int(std::trunc(value));
}

void MainWindow::onUnzipProgress(qint64 finishSize, qint64 totalSize) {
  emit progress(UnpackProgressValue(finishSize, totalSize));
}

void MainWindow::onInstallProgress(int value) { pageInstalling->setProgress(value); }

void MainWindow::NewMessageBox() {
  // A box inside its own modal loop is released once that loop returns.
  if (msgBox) {
    msgBox->disconnect(this);
    msgBox->hide();
    msgBox->deleteLater();
    msgBox = nullptr;
  }
  msgBox = new DlgMessageBox(this, true);
  msgBox->SetOkText(buttonConfirm);
}

void MainWindow::onBtnCloseClicked() {
  report(ReportDefine::QLT_SELF_INSTALL_CLICK,
         {{"button", "close"}, {"page", PageWord()}, {"retry_times", RetryTimes()}});
  if (pageState == 2) {
    emit exitApp();
    return;
  }
  report(ReportDefine::QLT_SELF_INSTALL_EXIT_POPUP_SHOW, {});
  NewMessageBox();
  msgBox->SetCancelText(buttonCancel);
  DlgMessageBox* box = msgBox;
  connect(
      box, &QDialog::accepted, this,
      [this] {
        report(ReportDefine::QLT_SELF_INSTALL_EXIT_POPUP_CLICK, {{"button", "exit"}});
        emit exitApp();
      },
      Qt::QueuedConnection);
  connect(box, &QDialog::rejected, this, [this, box] {
    report(ReportDefine::QLT_SELF_INSTALL_EXIT_POPUP_CLICK, {{"button", "cancel"}});
    if (msgBox == box) msgBox = nullptr;
    box->deleteLater();
  });
  msgBox->OpenMessage(titleTip, exitQuestion, true);
}

void MainWindow::onBtnMinClicked() {
  report(ReportDefine::QLT_SELF_INSTALL_CLICK,
         {{"button", "minimum"}, {"page", PageWord()}, {"retry_times", RetryTimes()}});
  showMinimized();
}

void MainWindow::ShowMessage(const QString& title, const QString& text) {
  NewMessageBox();
  connect(msgBox, &FramelessWindow::widgetClosed, this, &MainWindow::onReleaseMessageBox);
  msgBox->OpenMessage(title, text, false);
}

void MainWindow::onReleaseMessageBox() {
  if (!msgBox) return;
  msgBox->deleteLater();
  msgBox = nullptr;
}

void MainWindow::onBtnStartSetup(bool licenseEnabled, bool isCustomInstall) {
  // The checks and the unpack of the install sequence follow here.
  agreementAccepted = licenseEnabled;
  this->isCustomInstall = isCustomInstall;
}

void MainWindow::updateLanguage(QString langMark) { emit changeLanguage(langMark); }

void MainWindow::moveEvent(QMoveEvent* event) {
  FramelessWindow::moveEvent(event);
  emit moved(event->pos());
}

void MainWindow::handleMove(QPoint newPos) {
  QScreen* screen = QGuiApplication::screenAt(newPos);
  if (!screen) return;
  qDebug() << "Window moved to screen:" << screen->name() << "DPI:" << screen->logicalDotsPerInch();
  stackedWidget->repaint();
}
