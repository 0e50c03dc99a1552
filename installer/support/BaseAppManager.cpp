/*
 * Keeps the first application object made in `application` and returns that one on later calls.
 */
#include "BaseAppManager.h"

#include "QtSingleApplication.h"

#include <QDir>

BaseAppManager::BaseAppManager(QObject* parent) : QObject(parent) {}

BaseAppManager::~BaseAppManager() = default;

void BaseAppManager::onSingleReceivedAppMessage(const QString&) {}

QApplication* BaseAppManager::CreateApplication(int& argc, char** argv, const QString& singleId) {
  if (application) return application;
  if (!singleId.isEmpty()) {
    auto* single = new QtSingleApplication(singleId, argc, argv);
    if (single->isRunning()) {
      // The message must go out before the object is deleted, as it is the link to the running
      // process.
      single->sendMessage(QStringLiteral("raise_window_noop"), kMessageTimeoutMs);
      delete single;
      return nullptr;
    }
    connect(single, &QtSingleApplication::messageReceived, this, &BaseAppManager::onSingleReceivedAppMessage);
    application = single;
  } else {
    application = new QApplication(argc, argv);
  }
  // Comes last because applicationDirPath() needs an existing application object; relative paths
  // then start there.
  QDir::setCurrent(QCoreApplication::applicationDirPath());
  return application;
}
