#pragma once
// The install telemetry: builds each report as a JSON record, queues it,
// holds the queue back until the player consents and uploads it in signed
// POSTs of at most 100 records to the configured report URL.
#include "HttpNetworkManager.h"
#include "ReportDefine.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

class BaseHttpApi;

class Reporter : public HttpNetworkManager {
  Q_OBJECT

 public:
  static constexpr int kEventId = 100019;
  static constexpr int kApplicationId = 900021;
  static constexpr int kBatchSize = 100;
  static constexpr int kExitWaitMs = 500;
  static constexpr qint64 kMaxReplyBytes = 64 * 1024;

  explicit Reporter(QObject* parent = nullptr);
  // Sends once what is still pending (when allowed) and waits at most
  // 500 ms for an upload under way.
  ~Reporter() override;

  // Consent of the player; queued records go out with the next Flush.
  void SetUploadEnabled(bool enabled);

  void ReportAction(ReportDefine::ReportActionType type, const QMap<QString, QString>& fields);
  void QueueAction(ReportDefine::ReportActionType type, const QMap<QString, QString>& fields);
  void ReportLog(ReportDefine::ReportLogLevel level, const QString& message, int errorCode, const QString& file,
                 int line, const QMap<QString, QString>& fields);
  void Flush();

  // Records as they are queued. `deviceInfo`, when given, is used in place of
  // a fresh device snapshot.
  static QJsonObject BuildActionRecord(ReportDefine::ReportActionType type, const QMap<QString, QString>& fields,
                                       const QJsonObject* deviceInfo = nullptr);
  static QJsonObject BuildLogRecord(ReportDefine::ReportLogLevel level, const QString& message, int errorCode,
                                    const QString& file, int line, const QMap<QString, QString>& fields);
  static QJsonObject DeviceInfo();

  static QString GetDeviceFp();
  static QString GetGameDeviceId();
  // CORVALOSDK_DEVICE_ID, else the launcher key's QLTDeviceId, else a new
  // id stored there. With a configuration the installer refused
  // (InstallerRegistry::LauncherKeyAccepted) the launcher key is neither
  // read nor written: one new id serves every record of the run.
  static QString GetDeviceId();

  // The Authorization value for a body and Date.
  static QByteArray Authorization(const QByteArray& contentMd5, const QByteArray& date);

  int PendingCount() const { return pending.size(); }
  const QList<QJsonObject>& PendingRecords() const { return pending; }
  bool UploadEnabled() const { return uploadEnabled; }
  bool UploadInFlight() const { return inFlight; }
  // The request time-out of later uploads (tests).
  void SetRequestTimeout(int ms);
  // The exit wait in place of kExitWaitMs (tests).
  void SetExitWaitForTest(int ms) { exitWaitMs = ms; }

 private:
  static void InitRecord(QJsonObject& record);
  void Enqueue(QJsonObject record);
  void Upload();
  BaseHttpApi* GetApi();
  void OnApiSucceed(const QByteArray& data);
  void OnApiFailed(int errorCode, int statusCode, const QString& msg);

  BaseHttpApi* request = nullptr;
  // Consent and an upload under way are kept apart, so consent given during
  // an upload never starts a second one that the request layer would refuse.
  bool uploadEnabled = false;
  bool inFlight = false;
  int requestTimeoutMs = 0;
  int exitWaitMs = kExitWaitMs;
  QList<QJsonObject> pending;
  QList<QJsonObject> batch;
};
