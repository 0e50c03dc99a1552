#pragma once
// The installer window: title bar with minimise and close, the three pages
// in a stack, the exit question and the running-installer notice.
#include "FramelessWindow.h"

#include <QPoint>
#include <QStringList>

#include <functional>
#include <memory>

class DlgMessageBox;
class InstallShortcuts;
class UnpackControl;
struct SetupFiles;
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
  // Whether an unpack task of this window is running.
  bool UnpackRunning() const { return taskRunning; }
  // What a run puts beside the payload, in its switch.
  SetupFiles SetupFilesOfTheRun() const;
  // The delay of the running-launcher re-check (2000 ms; tests shorten it).
  void SetRecheckDelay(int ms) { recheckDelayMs = ms; }

  static constexpr const char* kVcRuntimeKey =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";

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
  void onCheckVersion(bool isCustomInstall);
  void onCheckLauncherRunning(bool isCustomInstall, bool firstCheck);
  void onInstallStart();
  void onCheckInstallFile();
  void onBtnRunClicked();
  void onBtnStartSetup(bool licenseEnabled, bool isCustomInstall);
  void unzipError(int error, QString msg);
  // An unpack error no retry can mend: the box only ends the run.
  void unzipRefused(int error, QString msg);
  void updateLanguage(QString langMark);
  void handleMove(QPoint newPos);

 protected:
  void moveEvent(QMoveEvent* event) override;
  // Escape does what the close button does.
  void keyPressEvent(QKeyEvent* event) override;
  // The window system's close does what the close button does. Any other
  // close while the unpack job runs stops it, waits for it, removes what
  // the run made and ends the installer.
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildForm();
  QString RetryTimes() const;
  void cleanupPreviousInstall(InstallShortcuts& shortcuts);
  static bool AddFullControlForEveryone(const QByteArray& path);
  void writeConfigIni();
  void NewMessageBox(QWidget* parent = nullptr);
  // The exit question over `parent` (this window or the custom install
  // dialog); on the finish page the installer ends at once.
  void AskExit(QWidget* parent);
  void ReleaseMessageBox();
  QWidget* DialogParent() const;
  int AskQuestion(QWidget* parent, bool mask, const QString& text, const QString& ok, const QString& cancel);
  QList<int> findRunningProcesses(const QString& imageName) const;
  void removeInstalledFiles();
  void RememberInstallFolder();
  struct FailureAnswer {
    int code = 0;
    QString text;
    bool unpackError = false;
    bool retry = true;
  };
  void ShowUnzipError(int error, const QString& msg, bool retry);
  void OpenFailureBox(int code, const QString& text, bool unpackError, bool retry);
  // The retry and cancel handling of a failure box.
  void ConnectFailureAnswer(DlgMessageBox* box, const FailureAnswer& answer);
  // Runs `action` now, or when the running unpack task has ended.
  void AfterTask(std::function<void()> action);
  void RunVcRuntime();
  // Stops a running unpack job, waits for its end and removes the run's
  // files; the window shows nothing more afterwards.
  void EndUnpackForExit();

  QFrame* frmMain = nullptr;
  QStackedWidget* stackedWidget = nullptr;
  InstallPage* pageInstall = nullptr;
  InstallingPage* pageInstalling = nullptr;
  InstallOverPage* pageInstallOver = nullptr;
  QWidget* wgtTitle = nullptr;
  ToolTipButton* btnMin = nullptr;
  ToolTipButton* btnClose = nullptr;
  DlgMessageBox* msgBox = nullptr;
  bool taskRunning = false;
  // The running (or last) unpack job's shared state.
  std::shared_ptr<UnpackControl> unpack;
  // The window is going: no box opens, no result of the job is handled.
  bool closing = false;
  // The current run has shown its unpack-error box (later errors of the
  // run are not shown again, also after the box was answered).
  bool runErrorShown = false;
  std::function<void()> afterTask;
  // The failure box that is open (or was last), and whether it is open.
  FailureAnswer failure;
  bool failureOpen = false;
  int recheckDelayMs = 2000;
  // The install folder of the attempt's first run, and whether it and
  // "games" were there before it.
  QString rememberedFolder;
  // An attempt runs from the start on the page to its success or its
  // clean-up; its retries run into the folder it remembered.
  bool attemptOpen = false;
  bool folderExisted = false;
  bool gamesExisted = false;

  QString titleProgram, exitQuestion, buttonConfirm, buttonCancel, titleTip, newerVersionQuestion,
      sameVersionQuestion, clientRunningQuestion, buttonContinueInstall, licenseKnowledge, labelConnect,
      licenseAgreement, privacyProtocol, childPrivacyProtocol, confirmAndContinue, privacyCancel, buttonRedo,
      unzipErrorRetry, unzipSpaceNotEnough, unzipErrorOther, installerDamaged, shortcutUninstall, launcherName;
};
