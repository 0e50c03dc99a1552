#pragma once
// The installer window: title bar with minimise and close, the three pages
// in a stack, the exit question and the running-installer notice.
#include "FramelessWindow.h"

#include <QPoint>
#include <QStringList>

class DlgMessageBox;
class InstallOverPage;
class InstallPage;
class InstallingPage;
class QFrame;
class QStackedWidget;
class ToolTipButton;

class MainWindow : public FramelessWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  void RetranslateTexts();
  // Non-blocking OK-only box; replaces the box shown before.
  void ShowMessage(const QString& title, const QString& text);

  // trunc(finish / total × 80 + 20) in single precision.
  static int UnpackProgressValue(qint64 finishSize, qint64 totalSize);
  QString PageWord() const;
  DlgMessageBox* MessageBox() const { return msgBox; }
  QString LauncherNameText() const { return launcherName; }
  InstallPage* GetInstallPage() const { return pageInstall; }

  int pageState = 0;
  QStringList launchArguments;
  bool installSuccess = true;
  bool isCustomInstall = false;
  bool agreementAccepted = false;

 signals:
  void exitApp();
  void progress(int value);
  void changeLanguage(QString langMark);
  void moved(QPoint newPos);

 public slots:
  void onUnzipProgress(qint64 finishSize, qint64 totalSize);
  // Driver profile of the installed helper program (main channels only).
  void setupNvidiaFxaa();
  // Registration of the unpacked folder: uninstall entry, launcher key,
  // shortcuts, autorun, config.ini, URL protocol and driver profile.
  void onInstallFinished();

 private slots:
  void onReleaseMessageBox();
  void onBtnCloseClicked();
  void onBtnMinClicked();
  void onInstallProgress(int value);
  void onBtnStartSetup(bool licenseEnabled, bool isCustomInstall);
  void updateLanguage(QString langMark);
  void handleMove(QPoint newPos);

 protected:
  void moveEvent(QMoveEvent* event) override;

 private:
  void BuildForm();
  QString RetryTimes() const;
  void cleanupPreviousInstall();
  static bool AddFullControlForEveryone(const QByteArray& path);
  void writeConfigIni();
  void NewMessageBox();

  QFrame* frmMain = nullptr;
  QStackedWidget* stackedWidget = nullptr;
  InstallPage* pageInstall = nullptr;
  InstallingPage* pageInstalling = nullptr;
  InstallOverPage* pageInstallOver = nullptr;
  QWidget* wgtTitle = nullptr;
  ToolTipButton* btnMin = nullptr;
  ToolTipButton* btnClose = nullptr;
  DlgMessageBox* msgBox = nullptr;

  QString titleProgram, exitQuestion, buttonConfirm, buttonCancel, titleTip, newerVersionQuestion,
      sameVersionQuestion, clientRunningQuestion, buttonContinueInstall, licenseKnowledge, labelConnect,
      licenseAgreement, privacyProtocol, childPrivacyProtocol, confirmAndContinue, privacyCancel, buttonRedo,
      unzipErrorRetry, unzipSpaceNotEnough, unzipErrorOther, shortcutUninstall, launcherName;
};
