#pragma once
// The installer's application manager: language and style set-up, the one
// main window, the install reporter, the answer to a second installer
// process and the ordered exit.
#include "BaseAppManager.h"

#include <QString>
#include <QStringList>

class MainWindow;
class Reporter;
class QTranslator;

class InstallerAppManager : public BaseAppManager {
  Q_OBJECT

 public:
  static InstallerAppManager* instance();
  ~InstallerAppManager() override;

  Reporter* GetReporter();
  void SetAppParams(const QStringList& params);
  MainWindow* GetMainWindow() const { return mainWindow; }

  bool Init() override;
  bool InitApp() override;
  void ReleaseApp() override;
  void ShowMainWindow() override;
  void InitLanguage();

  QString RunningMessage() const { return runningMessage; }
  QString RunningTitle() const { return runningTitle; }

 public slots:
  void onSingleReceivedAppMessage(const QString& msg) override;
  void onExitApp();
  void updateLanguage(const QString& langMark);

 private:
  InstallerAppManager() = default;
  void InstallTranslator(const QString& langMark);

  MainWindow* mainWindow = nullptr;
  Reporter* reporter = nullptr;
  QTranslator* translator = nullptr;
  QString runningMessage;
  QString runningTitle;
};
