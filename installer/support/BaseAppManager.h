#pragma once
// Skeleton of an application manager: makes the program's one application
// object, single-instance when given an id (a second process only sends
// "raise_window_noop" to the first and gets null), and declares the steps a
// concrete manager fills in.
#include <QObject>
#include <QString>

class QApplication;

class BaseAppManager : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMessageTimeoutMs = 5000;

  explicit BaseAppManager(QObject* parent = nullptr);
  ~BaseAppManager() override;

  // The application object, made once; null when another process of
  // `singleId` runs. Makes the program's folder the current directory.
  QApplication* CreateApplication(int& argc, char** argv, const QString& singleId);

  virtual bool InitApp() = 0;
  virtual void ReleaseApp() = 0;
  virtual bool Init() { return true; }
  virtual void ShowMainWindow() = 0;

 public slots:
  virtual void onSingleReceivedAppMessage(const QString& msg);

 protected:
  QApplication* application = nullptr;
};
