/*
 * Runs the installer's window: three stacked pages (before, installing, finished) and the sequence
 * leading from the first to the last. A start request goes through the license question where
 * needed, the version check and the check for running processes, each going on only when its
 * answer allows, and then a pool task unpacks the archive. The task's end leads to
 * onCheckInstallFile, which finishes the installation or leaves the outcome to a failure box,
 * whose answer retries or cleans up. The flags taskRunning, closing, installSuccess and
 * failureOpen tie these steps together, while the data center holds the install path and failure
 * code.
 */
#include "MainWindow.h"

#include "DataCenter.h"
#include "DlgMessageBox.h"
#include "InstallOverPage.h"
#include "InstallPage.h"
#include "InstallerAppManager.h"
#include "InstallerRegistry.h"
#include "CustomInstallBox.h"
#include "ErrorDefine.h"
#include "PathOperator.h"
#include "PcInfo.h"
#include "Process7zWorker.h"
#include "ProcessOperator.h"
#include "RegistrySettings.h"
#include "StringOperator.h"
#include "StyleTable.h"
#include "UnpackTask.h"
#include "InstallingPage.h"
#include "ReportDefine.h"
#include "Reporter.h"
#include "ToolTipButton.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QCloseEvent>
#include <QKeyEvent>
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
  // The widgets must exist before the calls below use them, and RetranslateTexts must run before
  // the window title is set, as it loads the titleProgram pattern.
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

  // Progress travels as a signal, so a value emitted on another thread is queued and the progress
  // bar is touched only on the window's own thread.
  connect(this, &MainWindow::progress, this, &MainWindow::onInstallProgress);
  connect(btnClose, &QPushButton::clicked, this, &MainWindow::onBtnCloseClicked);
  connect(btnMin, &QPushButton::clicked, this, &MainWindow::onBtnMinClicked);
  connect(pageInstall, &InstallPage::startSetup, this, &MainWindow::onBtnStartSetup);
  connect(pageInstall, &InstallPage::updateLanguage, this, &MainWindow::updateLanguage);
  // The question is placed over the widget the request came from, if one is given, so that it does
  // not open behind a dialog. A disabled close button blocks this route too.
  connect(pageInstall, &InstallPage::exitRequested, this, [this](QWidget* over) {
    if (btnClose->isEnabled()) AskExit(over ? over : this);
  });
  connect(pageInstallOver, &InstallOverPage::btnRunClicked, this, &MainWindow::onBtnRunClicked);

  pageInstall->setNeedSpace(DataCenter::instance()->needSpace);
  // The screen is the one that is primary at construction; handleMove covers moves to other
  // screens.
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
  // The worker must have ended before the window's members go. Without a running task this returns
  // at once, and a box still open is deleted below.
  EndUnpackForExit();
  delete msgBox;
  msgBox = nullptr;
}

void MainWindow::BuildForm() {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("MainWindow"));
  // Equal minimum and maximum sizes fix the window at 800 by 480, which the absolute geometries
  // below rely on.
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
  // The order of adding sets the page indexes: 0 before, 1 installing, 2 finished. pageState uses
  // the same numbers.
  pageInstall = new InstallPage();
  pageInstall->setObjectName(QStringLiteral("pageInstall"));
  stackedWidget->addWidget(pageInstall);
  pageInstalling = new InstallingPage();
  pageInstalling->setObjectName(QStringLiteral("pageInstalling"));
  stackedWidget->addWidget(pageInstalling);
  pageInstallOver = new InstallOverPage();
  pageInstallOver->setObjectName(QStringLiteral("pageInstallOver"));
  stackedWidget->addWidget(pageInstallOver);

  // Created after the stacked widget, its sibling, so it lies above the top 48 pixels of the pages
  // and its buttons stay reachable on each of them.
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
  // Only the right margin is replaced; the other three keep the layout's own values.
  QMargins m = horizontalLayout->contentsMargins();
  m.setRight(20);
  horizontalLayout->setContentsMargins(m);
  // The expanding spacer pushes both buttons to the right edge.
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

// Loads the texts in the current language. Patterns keep their "%1" until they are used, and the
// pages must already exist because they are retranslated here as well. A box that is already open
// keeps its old texts.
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
  installerDamaged = tr_("message_installer_damaged_download_again");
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

// Unpacking covers the range from 20 to 100. With 50 of 200 bytes done the value is 0.25 * 80 + 20
// = 40; with 199 of 200 it is 99.6, cut to 99 rather than rounded up to 100. An unknown or zero
// total stays at 20, which also avoids a division by zero.
int MainWindow::UnpackProgressValue(qint64 finishSize, qint64 totalSize) {
  if (totalSize <= 0) return 20;
  const float value = float(finishSize) / float(totalSize) * 80.0f + 20.0f;
  return int(std::trunc(value));
}

void MainWindow::onUnzipProgress(qint64 finishSize, qint64 totalSize) {
  emit progress(UnpackProgressValue(finishSize, totalSize));
}

void MainWindow::onInstallProgress(int value) { pageInstalling->setProgress(value); }

// Keeps at most one box in msgBox: an earlier one is dropped before the new one is made. Without a
// parent the window itself is used.
void MainWindow::NewMessageBox(QWidget* parent) {
  // A box inside its own modal loop is released once that loop returns.
  if (msgBox) {
    // Cuts the old box's answers off from this window, so that replacing it cannot trigger an
    // exit, a retry or a clean-up.
    msgBox->disconnect(this);
    msgBox->hide();
    msgBox->deleteLater();
    msgBox = nullptr;
  }
  msgBox = new DlgMessageBox(parent ? parent : this, true);
  msgBox->SetOkText(buttonConfirm);
}

void MainWindow::onBtnCloseClicked() { AskExit(this); }

// Asks before leaving, except on the finished page, where nothing is left to interrupt and exitApp
// follows at once.
void MainWindow::AskExit(QWidget* parent) {
  report(ReportDefine::QLT_SELF_INSTALL_CLICK,
         {{"button", "close"}, {"page", PageWord()}, {"retry_times", RetryTimes()}});
  if (pageState == 2) {
    emit exitApp();
    return;
  }
  report(ReportDefine::QLT_SELF_INSTALL_EXIT_POPUP_SHOW, {});
  NewMessageBox(parent);
  msgBox->SetCancelText(buttonCancel);
  // The handler keeps its own pointer, since msgBox may already name a newer box when this one is
  // rejected; only a matching msgBox is cleared.
  DlgMessageBox* box = msgBox;
  // Queued, so that exitApp is emitted only after the box has finished handling the click.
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

// Shows a plain notice. While a failure still waits for its answer, NewMessageBox has just cut off
// that box, so the failure's text is placed below the notice and its stored answer is connected to
// the new box.
void MainWindow::ShowMessage(const QString& title, const QString& text) {
  NewMessageBox();
  if (failureOpen) {
    // A failure box is replaced: the new one answers for it, so that its
    // retry, cancel and clean-up still run.
    msgBox->SetOkText(failure.retry ? buttonRedo : buttonConfirm);
    msgBox->SetCancelText(buttonCancel);
    ConnectFailureAnswer(msgBox, failure);
    msgBox->OpenMessage(title, text + QStringLiteral("<br/><br/>") + failure.text, failure.retry);
    return;
  }
  connect(msgBox, &FramelessWindow::widgetClosed, this, &MainWindow::onReleaseMessageBox);
  msgBox->OpenMessage(title, text, false);
}

// Runs from a signal of the box itself, so the box is released with deleteLater; deleting it
// directly would destroy the sender inside its own signal.
void MainWindow::onReleaseMessageBox() {
  if (!msgBox) return;
  msgBox->deleteLater();
  msgBox = nullptr;
}

void MainWindow::updateLanguage(QString langMark) { emit changeLanguage(langMark); }

// Turns the event into the moved signal, which leads to handleMove.
void MainWindow::moveEvent(QMoveEvent* event) {
  FramelessWindow::moveEvent(event);
  emit moved(event->pos());
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    // Nothing while installing: the close button is disabled then.
    if (btnClose->isEnabled()) onBtnCloseClicked();
    return;
  }
  FramelessWindow::keyPressEvent(event);
}

// A close request from the window system becomes the exit question, or is ignored while the close
// button is disabled. A close() from the program goes through, and during an unpack it first stops
// the run and then emits exitApp.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (event->spontaneous() && !closing) {
    event->ignore();
    if (btnClose->isEnabled()) onBtnCloseClicked();
    return;
  }
  // Read before EndUnpackForExit, which clears taskRunning; the exitApp below depends on the
  // earlier value.
  const bool running = taskRunning && !closing;
  if (running) EndUnpackForExit();
  FramelessWindow::closeEvent(event);
  if (running) emit exitApp();
}

// Blocks until the worker has ended. Without a running task it does nothing, so the close event
// and the destructor can both call it.
void MainWindow::EndUnpackForExit() {
  if (!taskRunning) return;
  // Set first, so that errors and the end of the task arriving from now on are ignored by
  // ShowUnzipError and onCheckInstallFile.
  closing = true;
  if (msgBox) {
    // A box in its own modal loop leaves it when hidden.
    msgBox->disconnect(this);
    msgBox->hide();
    msgBox->deleteLater();
    msgBox = nullptr;
  }
  qInfo() << "window closed while unpacking: stopping the unpack";
  // The stop request comes before the wait, which would otherwise last for the rest of the unpack.
  // Folders are removed only after the wait, when the worker can no longer write into them.
  unpack->RequestStop();
  unpack->WaitDone();
  taskRunning = false;
  removeInstalledFiles();
}

void MainWindow::handleMove(QPoint newPos) {
  QScreen* screen = QGuiApplication::screenAt(newPos);
  // A position outside every screen, such as a corner dragged off the edge, has no screen.
  if (!screen) return;
  qDebug() << "Window moved to screen:" << screen->name() << "DPI:" << screen->logicalDotsPerInch();
  stackedWidget->repaint();
}

// Install sequence ----------------------------------------------------------

namespace {

DataCenter* dc() { return DataCenter::instance(); }

Reporter* reporter() { return InstallerAppManager::instance()->GetReporter(); }

// The version of the 7-Zip program the installer carries.
QString SevenZipVersion() {
  // A program inside the resources cannot be run from there, so it is copied out; the temporary
  // folder removes itself and the copy on return. A failed copy gives an empty version.
  QTemporaryDir folder;
  if (!folder.isValid() || !QFile::copy(QStringLiteral(":/7z.exe"), folder.filePath(QStringLiteral("7z.exe"))))
    return QString();
  // A file copied from a resource is read-only and not executable, so the right to run it has to
  // be added.
  QFile::setPermissions(folder.filePath(QStringLiteral("7z.exe")), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  return Process7zWorker::version(folder.path());
}

}  // namespace

// During a custom installation the questions belong over that dialog, if it exists; otherwise the
// window is the parent. The cast is needed because the method is const.
QWidget* MainWindow::DialogParent() const {
  if (isCustomInstall && pageInstall->CustomInstallDialog()) return pageInstall->CustomInstallDialog();
  return const_cast<MainWindow*>(this);
}

// Waits for the answer in a box of its own on the stack, apart from msgBox. Callers take 1 as
// consent and any other result as refusal.
int MainWindow::AskQuestion(QWidget* parent, bool mask, const QString& text, const QString& ok,
                            const QString& cancel) {
  DlgMessageBox box(parent, mask);
  box.SetOkText(ok);
  box.SetCancelText(cancel);
  return box.ExecMessage(titleTip, text, true);
}

void MainWindow::onBtnStartSetup(bool licenseEnabled, bool isCustom) {
  installSuccess = true;
  // A start from the page begins a new attempt, so RememberInstallFolder looks at the folder
  // again; while a task runs, its attempt stays open.
  if (!taskRunning) attemptOpen = false;
  isCustomInstall = isCustom;
  if (!dc()->CanInstall()) {
    // Nothing to install: no question first, and no retry that cannot help.
    qCritical() << "compresssDatapos or archiveSize is invalid";
    // onInstallStart is not reached on this path, so the flag is cleared here; left set from an
    // earlier run, it would suppress the box.
    runErrorShown = false;
    unzipRefused(ErrorDefine::UNZIP_START_FAILED, QStringLiteral("the installer holds no usable configuration or payload"));
    return;
  }
  if (licenseEnabled) {
    agreementAccepted = true;
    onCheckVersion(isCustom);
    return;
  }
  qDebug() << "show license messagebox";
  const bool zh = dc()->GetCurLanguage().startsWith(QLatin1String("zh"), Qt::CaseSensitive);
  // Chinese is written without spaces, other languages need them: "and" becomes
  // "<span>&nbsp;and&nbsp;</span>", while a "zh" language gets the bare word in its span.
  const QString connector =
      (zh ? QStringLiteral("<span>%1") : QStringLiteral("<span>&nbsp;%1&nbsp;")).arg(labelConnect) +
      QStringLiteral("</span>");
  const QString knowledge =
      (zh ? QStringLiteral("<span>%1") : QStringLiteral("<span>%1&nbsp;")).arg(licenseKnowledge) +
      QStringLiteral("</span>");
  auto link = [](const QString& url, const QString& text) {
    return QStringLiteral("<a href=\"%1\" style=\"cursor:hand\">").arg(url) + text + QStringLiteral("</a>");
  };
  StyleTable::instance()->LoadWindowCss();
  const bool cn = dc()->config.Region == QLatin1String("cn");
  QString text = StyleTable::instance()->ProtocolDescriptionCss() + knowledge +
                 link(dc()->GetProtocolUrl(), licenseAgreement);
  // Chinese titles stand side by side in their own marks; other languages
  // need the connecting word between them, and a list mark between the
  // first two of three ("A, B and C").
  if (cn && !zh) {
    // translate returns the key itself when no translation is found. This comparison detects that
    // and falls back to the connecting word, so the raw key is never shown.
    QString mark = tr_("label_list_mark");
    if (mark == QLatin1String("label_list_mark")) mark = labelConnect;
    text += QStringLiteral("<span>%1&nbsp;</span>").arg(mark);
  } else if (!cn) {
    text += connector;
  }
  text += link(dc()->GetPrivacyProtocolUrl(), privacyProtocol);
  // Region "cn" has a third document, so there the connecting word stands before the last link
  // instead of between the first two.
  if (cn) text += connector + link(dc()->GetChildPrivacyProtocolUrl(), childPrivacyProtocol);
  if (AskQuestion(DialogParent(), true, text, confirmAndContinue, privacyCancel) == 1) {
    // Consent in the box also ticks the page's own license mark, and the sequence goes on as if it
    // had been ticked before.
    pageInstall->setProtocolChecked();
    onCheckVersion(isCustom);
  } else {
    dc()->failCode = 1030;
  }
}

// Compares the version recorded in the uninstall key with the one carried here. Result -1 asks the
// question about a newer installed version, 0 the one about the same version; any other result
// goes on without asking. Refusing ends the sequence on the current page.
void MainWindow::onCheckVersion(bool isCustom) {
  qDebug() << "check version start";
  const RegistrySettings key(
      QStringLiteral("%1\\%2").arg(QLatin1String(InstallerRegistry::kUninstallRoot), InstallerRegistry::UninstallKeyName()));
  const QString installed = key.value(QStringLiteral("DisplayVersion")).toString();
  const QString version = dc()->config.LauncherVersion;
  qDebug() << "Current launcher version: " << installed << "New launcher version: " << version;
  const int r = StringOperator::VersionCompare(installed, version);
  if (r == -1 || r == 0) {
    const QString text = (r == -1 ? newerVersionQuestion : sameVersionQuestion).arg(launcherName);
    if (AskQuestion(DialogParent(), agreementAccepted, text, buttonContinueInstall, buttonCancel) == 1)
      onCheckLauncherRunning(isCustom, false);
    return;
  }
  onCheckLauncherRunning(isCustom, true);
}

QList<int> MainWindow::findRunningProcesses(const QString& imageName) const {
  const QList<int> all = ProcessOperator::GetProcessId(imageName);
  // Only processes below the install folder count, not a sibling whose
  // name merely begins with it.
  QString folder = QDir::toNativeSeparators(dc()->installPath);
  // With install path "/opt/app" the prefix becomes "/opt/app/", so "/opt/app/QLT.exe" matches and
  // "/opt/app2/QLT.exe" does not. A path that already ends in a slash is not given a second one.
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  QList<int> out;
  for (int id : all) {
    const QString path = QDir::toNativeSeparators(ProcessOperator::GetPathByProcessId(id));
    qDebug() << imageName << ": " << path;
    if (path.isEmpty()) continue;
    qDebug() << "install path: " << folder;
    if (path.startsWith(folder, Qt::CaseSensitive)) out << id;
  }
  qDebug() << imageName << ": " << out;
  return out;
}

// Repeats until neither program runs from the install folder or the user declines: each consent
// ends the processes found, waits and checks again, and asks again if some remain. firstCheck
// serves only as the mask argument of the question.
void MainWindow::onCheckLauncherRunning(bool isCustom, bool firstCheck) {
  qDebug() << "check launcher running";
  const QList<int> ids = findRunningProcesses(QStringLiteral("QLT.exe")) + findRunningProcesses(QStringLiteral("QLTHelper.exe"));
  if (ids.isEmpty()) {
    qDebug() << "launcher is not running";
    onInstallStart();
    return;
  }
  if (AskQuestion(DialogParent(), firstCheck, clientRunningQuestion, buttonContinueInstall, buttonCancel) == 1) {
    for (int id : ids) ProcessOperator::KillProcessById(id);
    // The delay gives the ended processes time to disappear without blocking the window. With the
    // window as context, the timer's action is dropped if the window is destroyed first.
    QTimer::singleShot(recheckDelayMs, Qt::CoarseTimer, this, [this, isCustom] { onCheckLauncherRunning(isCustom, true); });
  } else {
    dc()->failCode = 1029;
  }
}

void MainWindow::RememberInstallFolder() {
  // Retries of one attempt share what its runs created; a new attempt
  // (from the page) looks at the folder afresh.
  const QString folder = dc()->installPath;
  if (attemptOpen && folder == rememberedFolder) return;
  attemptOpen = true;
  rememberedFolder = folder;
  // Recorded before the unpack can create anything; removeInstalledFiles relies on it to leave
  // folders alone that were there earlier.
  folderExisted = QFileInfo::exists(folder);
  const QFileInfo games(folder + QStringLiteral("/games"));
  // exists() follows links and is false for one whose target is missing, so a link is tested for
  // separately and also counts as present.
  gamesExisted = games.exists() || games.isSymLink();
}

void MainWindow::onInstallStart() {
  const qint64 offset = dc()->compressDatapos;
  const qint64 size = dc()->archiveSize;
  // Keeps a second run from starting beside the first, and a new one from starting while the
  // window shuts down.
  if (taskRunning || closing) return;
  runErrorShown = false;
  if (!dc()->CanInstall()) {
    qCritical() << "compresssDatapos or archiveSize is invalid";
    runErrorShown = false;
    unzipRefused(ErrorDefine::UNZIP_START_FAILED, QStringLiteral("the installer holds no usable configuration or payload"));
    return;
  }
  QThreadPoolManager* pool = QThreadPoolManager::Instance();
  // Checked before the page changes, so a missing pool leaves the window as it was.
  if (!pool) return;
  qDebug() << "install start";
  RememberInstallFolder();
  pageInstalling->resetProgress();
  pageInstall->closeCustomInstallBox();
  pageState = 1;
  stackedWidget->setCurrentIndex(1);
  // Escape, close requests from the window system and the install page's exit request test this
  // button too, so they are all blocked for the run.
  btnClose->setEnabled(false);
  report(ReportDefine::QLT_SELF_INSTALL_SHOW, {{"page", "ing"}, {"retry_times", RetryTimes()}});
  report(ReportDefine::QLT_SELF_INSTALL_START, {{"retry_times", RetryTimes()}});

  auto* task = new ThradFunctionTask();
  // Connected before the task starts, so even a run that ends at once is noticed.
  connect(task, &ThradFunctionTask::finsihed, this, &MainWindow::onCheckInstallFile);
  const QString folder = dc()->installPath;
  const QString exe = dc()->executablePath;
  // Shared by the window and the task, so it lives as long as either needs it. The window uses it
  // to stop the run, wait for it and learn whether the files were placed.
  auto control = std::make_shared<UnpackControl>();
  control->SetSetupFiles(SetupFilesOfTheRun());
  const QPointer<MainWindow> window(this);
  // The folder, offset, size and program path are captured by value, so the worker uses what was
  // set at the start. The window is held through a QPointer, which becomes null if it is
  // destroyed.
  task->SetFunction([folder, offset, size, window, exe, control] {
    UnpackJob::Run(folder, offset, size, window, exe, control);
    control->MarkDone();
  });
  // Both members are set before StartTask, because the task may end soon after and
  // onCheckInstallFile reads them.
  unpack = control;
  taskRunning = true;
  pool->StartTask(task);
}

// A failure box can be answered while its task still runs or after it has ended. In the first case
// the action waits for onCheckInstallFile; in the second it runs at once.
void MainWindow::AfterTask(std::function<void()> action) {
  if (taskRunning)
    afterTask = std::move(action);
  else
    action();
}

void MainWindow::ReleaseMessageBox() {
  if (!msgBox) return;
  msgBox->deleteLater();
  msgBox = nullptr;
}

void MainWindow::ConnectFailureAnswer(DlgMessageBox* box, const FailureAnswer& answer) {
  // Copied into locals because the handlers run later, when the stored failure may already
  // describe another error.
  const int code = answer.code;
  const bool unpackError = answer.unpackError;
  auto endRun = [this, code, unpackError] {
    failureOpen = false;
    qDebug() << (unpackError ? "re-installation canceld" : "install cancel");
    report(ReportDefine::QLT_SELF_INSTALL_ERROR_POPUP_CLICK, {{"button", "exit"}, {"fail_code", QString::number(code)}});
    ReleaseMessageBox();
    // Removing folders has to wait for the task, which may still be working in them.
    AfterTask([this] {
      removeInstalledFiles();
      pageState = 0;
      stackedWidget->setCurrentIndex(0);
      btnClose->setEnabled(true);
    });
  };
  if (!answer.retry) {
    // Nothing a retry could mend: either answer ends the run, and the
    // installer with it.
    auto endInstaller = [this, endRun] {
      endRun();
      AfterTask([this] { emit exitApp(); });
    };
    connect(box, &QDialog::accepted, this, endInstaller, Qt::QueuedConnection);
    connect(box, &QDialog::rejected, this, endInstaller);
    return;
  }
  // Queued, because the handler releases the box and may start a whole new run; neither should
  // happen inside the box's own click handling.
  connect(
      box, &QDialog::accepted, this,
      [this, code, unpackError] {
        failureOpen = false;
        qDebug() << (unpackError ? "re-installation" : "install retry");
        report(ReportDefine::QLT_SELF_INSTALL_ERROR_POPUP_CLICK,
               {{"button", "retry"}, {"fail_code", QString::number(code)}});
        ReleaseMessageBox();
        AfterTask([this] {
          ++dc()->retryTimes;
          // onInstallStart does not reset this flag; left false, it would make the retried run
          // count as failed even without an error.
          installSuccess = true;
          onInstallStart();
        });
      },
      Qt::QueuedConnection);
  connect(box, &QDialog::rejected, this, endRun);
}

// Expects a fresh box from NewMessageBox. The failure is stored first, so ShowMessage can carry it
// over to another box while this one is open. ExecMessage runs an event loop, so the task's end
// can be handled before this method returns.
void MainWindow::OpenFailureBox(int code, const QString& text, bool unpackError, bool retry) {
  failure = {code, text, unpackError, retry};
  failureOpen = true;
  msgBox->SetOkText(retry ? buttonRedo : buttonConfirm);
  msgBox->SetCancelText(buttonCancel);
  ConnectFailureAnswer(msgBox, failure);
  msgBox->ExecMessage(titleTip, text, retry);
}

// The refused form offers no retry, and its answer ends the installer; unzipError is the form with
// a retry.
void MainWindow::unzipRefused(int error, QString msg) { ShowUnzipError(error, msg, false); }

void MainWindow::unzipError(int error, QString msg) { ShowUnzipError(error, msg, true); }

void MainWindow::ShowUnzipError(int error, const QString& msg, bool retry) {
  if (closing) return;
  // Every error fails the run, also one that arrives while a box is open.
  installSuccess = false;
  // One box per run: later errors still mark the run as failed above but are not shown.
  // onInstallStart clears runErrorShown for the next run.
  if (msgBox || runErrorShown) return;
  runErrorShown = true;
  NewMessageBox();
  dc()->failCode = error;
  int code = error;
  QString text;
  QMap<QString, QString> fields;
  if (!retry) {
    // The installer itself cannot be used: no folder or retry helps.
    text = installerDamaged;
  } else if (error == ErrorDefine::UNZIP_START_FAILED) {
    text = unzipErrorRetry;
  } else if (error == ErrorDefine::UNZIP_SPACE_NOT_ENOUGH || PcInfo::GetDiskMemory(dc()->installPath, true) < dc()->needSpace) {
    // Reached for the space error itself, and for other errors when the drive has less than
    // needSpace: with 500 needed and 300 found, a process error is shown and reported as lack of
    // space. A start failure was picked out before and keeps its own text.
    code = ErrorDefine::UNZIP_SPACE_NOT_ENOUGH;
    text = unzipSpaceNotEnough;
  } else {
    text = unzipErrorOther;
    // Only this case copies out the 7-Zip program and asks for its version; the other errors are
    // logged without it.
    fields.insert(QStringLiteral("Version"), SevenZipVersion());
  }
  reporter()->ReportLog(ReportDefine::Error, msg, code, QStringLiteral("UI\\MainWindow"), 932, fields);
  qDebug() << "unzip failed: " << msg << ", Error: " << code;
  report(ReportDefine::QLT_SELF_INSTALL_ERROR_POPUP_SHOW, {{"fail_code", QString::number(code)}});
  // Comes last because the call waits for the box; the log and the report must be sent before the
  // user answers.
  OpenFailureBox(code, text, true, retry);
}

// Skipped when the runtime's key says it is installed. Otherwise the setup from the install folder
// is run and waited for in a local event loop, so the window keeps repainting, with user input
// held back. The setup's exit code does not affect the installation.
void MainWindow::RunVcRuntime() {
  if (InstallerRegistry::IsInstalled(QString::fromLatin1(kVcRuntimeKey))) return;
  qDebug() << "install vcruntime";
  QProcess process;
  QEventLoop loop;
  connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
  // A process that fails to start never emits finished, so this handler has to end the loop in
  // that case.
  connect(&process, &QProcess::errorOccurred, &loop, [&loop, &process](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart || process.state() == QProcess::NotRunning) loop.quit();
  });
  process.setWorkingDirectory(dc()->installPath);
  process.start(dc()->installPath + QStringLiteral("/vc_redist.x64.exe"), QStringList());
  // If the start has already failed, quit was called before the loop ran and had no effect;
  // entering the loop now would wait forever.
  if (process.state() != QProcess::NotRunning) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Gathered on the window's thread before the task starts. The icon is listed only when the product
// name passes IsPlainName, as the name becomes a file name.
SetupFiles MainWindow::SetupFilesOfTheRun() const {
  DataCenter* d = dc();
  SetupFiles files;
  files.version = d->config.LauncherVersion;
  // The game's icon the registration writes beside the launcher.
  if (PathOperator::IsPlainName(d->GetLocalizedProductName()))
    files.listed << d->GetLocalizedProductName() + QStringLiteral(".ico");
  return files;
}

void MainWindow::onCheckInstallFile() {
  // While closing, EndUnpackForExit has taken over the wait and the clean-up, so nothing is left
  // to do here.
  if (closing) return;
  taskRunning = false;
  // Taken out and cleared before use, because running it can start a new run that needs the slot
  // empty.
  std::function<void()> pending = std::move(afterTask);
  afterTask = nullptr;
  // The run's files, launcher.exe with them, went into place in one switch;
  // a failed run's files are neither there nor run.
  const bool placed = unpack && unpack->Placed();
  // The runtime setup is itself one of the unpacked files, so it can run only once they are in
  // place.
  if (installSuccess && placed) RunVcRuntime();
  const QString launcher = dc()->installPath + QStringLiteral("/launcher.exe");
  const bool exists = placed && QFile::exists(launcher);
  if (exists && installSuccess) {
    qDebug() << "install successed";
    reporter()->QueueAction(ReportDefine::QLT_SELF_INSTALL_END,
                            {{"retry_times", RetryTimes()}, {"fail_code", "0"}, {"result", "success"}});
    onInstallFinished();
    return;
  }
  qDebug() << "install failed, " << launcher << ": " << exists << ", installSuccess: " << installSuccess;
  report(ReportDefine::QLT_SELF_INSTALL_END,
         {{"retry_times", RetryTimes()}, {"fail_code", QString::number(dc()->failCode)}, {"result", "fail"}});
  ++dc()->retryTimes;
  // Still true here means that no error was announced, yet the files were not placed or the
  // launcher is missing. No box has been opened for this run, so one is opened now; the installing
  // page stays until its answer.
  if (installSuccess) {
    installSuccess = false;
    NewMessageBox();
    // Only a drive that is really short of space is said to be.
    if (PcInfo::GetDiskMemory(dc()->installPath, true) < dc()->needSpace)
      OpenFailureBox(ErrorDefine::UNZIP_SPACE_NOT_ENOUGH, unzipSpaceNotEnough, false, true);
    else
      OpenFailureBox(ErrorDefine::UNZIP_PROCESS_ERROR, unzipErrorOther, false, true);
    return;
  }
  pageState = 0;
  stackedWidget->setCurrentIndex(0);
  btnClose->setEnabled(true);
  // Comes after the page reset: a postponed retry switches back to the installing page and
  // disables the close button, which a later reset would undo.
  if (pending) pending();
}

void MainWindow::removeInstalledFiles() {
  const QString folder = dc()->installPath;
  // Folders are touched only if they belong to the open attempt; the recorded facts say nothing
  // about another path.
  const bool ours = attemptOpen && folder == rememberedFolder;
  attemptOpen = false;
  // A run given up put nothing into place (its switch is all or nothing): a
  // "games" folder goes only while empty and when no earlier one was there;
  // so does the folder itself.
  if (folder.isEmpty() || !ours || !QFileInfo(folder).isDir() || (unpack && unpack->Placed())) return;
  // rmdir removes only empty folders, so files of the user keep theirs. "games" has to go first,
  // or the install folder would not be empty.
  if (!gamesExisted) QDir(folder).rmdir(QStringLiteral("games"));
  if (!folderExisted) QDir().rmdir(folder);
}

// The launcher is started detached, so it lives on when the installer exits right afterwards.
void MainWindow::onBtnRunClicked() {
  report(ReportDefine::QLT_SELF_INSTALL_CLICK, {{"button", "open"}, {"page", "finish"}, {"retry_times", RetryTimes()}});
  report(ReportDefine::INSTALL_RUN_NOW, {});
  const QString launcher = dc()->installPath + QStringLiteral("/launcher.exe");
  // Started in the install folder without changing the installer's own.
  QProcess::startDetached(launcher, launchArguments, dc()->installPath);
  qInfo() << "start run : " << launcher;
  emit exitApp();
}
