#pragma once
// Receivers of the bridge's traffic for the tests: each one records the calls
// it gets, in one journal shared by all of them.
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QThread>

#include "Gui/FEContainerBridge.h"
#include "QCefQuery.h"

namespace nr::test {

inline QString compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Both invoke methods, the "echo" query (answered on a later turn of the
// event loop) and "report", where the page hands over what it saw.
class Receiver : public QObject {
  Q_OBJECT

 public:
  Receiver(const QString& name, QStringList* journal) : m_journal(journal) { setObjectName(name); }

  QJsonObject report;
  QJsonObject lastQueryData;

 public slots:
  void onWebInvoke_ping(const QJsonObject& data) { m_journal->append(objectName() + " ping " + compact(data)); }
  void onWebInvoke_report(QJsonObject data) { report = data; }
  void onWebQuery_echo(const QJsonObject& data, const QCefQuery& query) {
    m_journal->append(objectName() + " echo " + compact(data));
    lastQueryData = data;
    QCefQuery answer = query;
    answer.setResponseResult(true, objectName() + ":" + compact(data), 0);
    QMetaObject::invokeMethod(
        this, [answer] { Nerith::Gui::FEContainerBridge::getInstance().responseQuery(answer); },
        Qt::QueuedConnection);
  }

 private:
  QStringList* m_journal;
};

// Has only the "pong" invoke method.
class PongReceiver : public QObject {
  Q_OBJECT

 public:
  explicit PongReceiver(QStringList* journal) : m_journal(journal) {}

 public slots:
  void onWebInvoke_pong(const QJsonObject& data) { m_journal->append("pong " + compact(data)); }

 private:
  QStringList* m_journal;
};

// Lives on another thread; answers "threaded" with the name of its thread.
class ThreadReceiver : public QObject {
  Q_OBJECT

 public:
  QThread* calledOn = nullptr;

 public slots:
  void onWebQuery_threaded(const QJsonObject& data, const QCefQuery& query) {
    calledOn = QThread::currentThread();
    QCefQuery answer = query;
    answer.setResponseResult(false, "threaded:" + compact(data), 42);
    QMetaObject::invokeMethod(&Nerith::Gui::FEContainerBridge::getInstance(), "responseQuery",
                              Qt::QueuedConnection, Q_ARG(QCefQuery, answer));
  }
};

}  // namespace nr::test
