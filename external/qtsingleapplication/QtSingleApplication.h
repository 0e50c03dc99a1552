#pragma once
// A QApplication with an id: the first process of an id holds the platform's
// named mutex "qtsingleapp-<id>" (released with its process, so a dead first
// process never blocks the next) and listens on a local socket in the
// run-time folder; later processes see isRunning() and may sendMessage().
#include <QApplication>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace nr::platform {
class NamedMutex;
}

class QtSingleApplication : public QApplication {
  Q_OBJECT

 public:
  QtSingleApplication(const QString& id, int& argc, char** argv);
  ~QtSingleApplication() override;

  QString id() const { return appId; }
  // Whether another process of this id was running when this one started.
  bool isRunning() const { return running; }
  // Hands `message` to the running process; false when none took it within
  // `timeout` ms.
  bool sendMessage(const QString& message, int timeout = 5000);

  // The socket of an id (tests).
  static QString socketPath(const QString& id);

 signals:
  void messageReceived(const QString& message);

 private:
  void OnNewConnection();
  void ReadFrom(QLocalSocket* socket);

  QString appId;
  bool running = false;
  std::unique_ptr<nr::platform::NamedMutex> mutex;
  QLocalServer* server = nullptr;
};
