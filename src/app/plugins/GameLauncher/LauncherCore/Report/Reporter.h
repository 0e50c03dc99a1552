#pragma once
// Sends the launcher core's error reports to the report service. Records
// queue in memory and go out newest first, at most 100 in one POST of a
// JSON array, signed with the service's SHA-1 scheme. A batch that is not
// accepted goes back to the end of the queue and leaves with a later send.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <mutex>

#include "LauncherExport.h"
#include "NRQComm/HttpNetworkManager.h"
#include "Report/ReportDefine.h"

class BaseHttpApi;
class QTimer;
class DataCenter;

class NR_LAUNCHER_EXPORT Reporter : public HttpNetworkManager {
  Q_OBJECT

 public:
  struct Settings {
    // The report service and the 14-character ASCII key of the signature.
    // Without both nothing is sent and records wait.
    QString url;
    QByteArray signingConstant;
    // Records that may wait; beyond it the oldest are dropped.
    int maxWaiting = 10000;
    // Pause after an accepted batch before the next one.
    int followUpMs = 500;
    // A send fails after this long without data, or when the whole exchange
    // lasts longer than exchangeTimeoutMs, or its answer (a small JSON
    // object) outgrows maxReplyBytes.
    int silenceTimeoutMs = 10000;
    int exchangeTimeoutMs = 30000;
    qint64 maxReplyBytes = 64 * 1024;
  };

  static constexpr int kBatchSize = 100;
  static constexpr int kEventId = 100005;
  // The data center whose game values the records carry.
  static const char* const kGameSlug;

  // "Launcher.ReportUrl" and "Launcher.ReportSignKey" of the application
  // configuration.
  static Settings SettingsFromConfig();

  // `parent` is the launcher manager that owns the reporter.
  explicit Reporter(QObject* parent = nullptr);
  Reporter(const Settings& settings, QObject* parent);
  ~Reporter() override;

  // Queues one error report and sends if no batch is on its way. `level` is
  // a ReportDefine::ReportLogLevel; `file` and `line` name the reporting
  // place. Called from another thread, it runs on the reporter's thread.
  void reportError(int level, QString message, uint errorCode, QString file, int line,
                   QMap<QString, QString> extra);

  QString transactionNo() const { return m_transactionNo; }
  // Records waiting or on their way.
  int waitingCount() const;
  bool isSending() const;

 public slots:
  // Sends the newest batch when records wait and none is on its way.
  void sendPending();
  void onReportSucess(QByteArray reply);
  void onReportFailed();

 private:
  bool configured() const;
  QJsonObject getDeviceInfo(DataCenter* center);
  void fillEnvelope(QJsonObject& record, DataCenter* center);
  // Under m_lock.
  void sendBatch();
  BaseHttpApi* getReportRequest();
  // The failure text without the service's address.
  QString withoutEndpoint(QString message) const;

  Settings m_settings;
  const QString m_eventName = QStringLiteral("LauncherReport");
  const QByteArray m_signatureMethod = QByteArrayLiteral("sha1");
  QString m_transactionNo;
  QList<QJsonObject> m_pending;
  QList<QJsonObject> m_inFlight;
  mutable std::mutex m_lock;
  bool m_busy = false;
  bool m_dropping = false;
  bool m_warnedUnconfigured = false;
  BaseHttpApi* m_request = nullptr;
  QTimer* m_exchangeTimer = nullptr;
};
