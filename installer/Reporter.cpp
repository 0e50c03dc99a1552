#include "Reporter.h"

#include "BaseHttpApi.h"
#include "DataCenter.h"
#include "InstallerRegistry.h"
#include "PcInfo.h"
#include "RegistrySettings.h"
#include "ReportKey.h"

#include "nrplatform/MachineFacts.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QScreen>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>

namespace {

const QString kCorvaloKey = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\CorvaloSDK");
const QByteArray kSignatureAlgorithm = QByteArrayLiteral("sha1");
const QString kApplicationName = QStringLiteral("qlt");

QString secondsNow() { return QString::number(QDateTime::currentMSecsSinceEpoch() / 1000); }

QJsonObject fieldsObject(const QMap<QString, QString>& fields) {
  QJsonObject out;
  for (auto it = fields.cbegin(); it != fields.cend(); ++it) out.insert(it.key(), it.value());
  return out;
}

template <typename E>
QString keyName(E value) {
  const char* key = QMetaEnum::fromType<E>().valueToKey(int(value));
  return key ? QString::fromLatin1(key) : QString();
}

const InstallerConfig& config() { return DataCenter::instance()->config; }

}  // namespace

Reporter::Reporter(QObject* parent) : HttpNetworkManager(parent) {}

Reporter::~Reporter() {
  // Within 500 ms: the answer to an upload under way, then one more upload of
  // what is still pending (the run button's reports come last).
  QElapsedTimer clock;
  clock.start();
  auto waitForAnswer = [&] {
    const qint64 left = exitWaitMs - clock.elapsed();
    // Without an application object no answer or timer can arrive.
    if (!inFlight || !request || left <= 0 || !QCoreApplication::instance()) return;
    QEventLoop loop;
    connect(request, &BaseHttpApi::apiSucceed, &loop, &QEventLoop::quit);
    connect(request, &BaseHttpApi::apiFailed, &loop, &QEventLoop::quit);
    QTimer::singleShot(int(left), &loop, &QEventLoop::quit);
    loop.exec();
  };
  waitForAnswer();
  if (!inFlight) Flush();
  waitForAnswer();
}

void Reporter::SetUploadEnabled(bool enabled) { uploadEnabled = enabled; }

void Reporter::SetRequestTimeout(int ms) {
  requestTimeoutMs = ms;
  if (request) request->SetTimeout(ms);
}

void Reporter::ReportAction(ReportDefine::ReportActionType type, const QMap<QString, QString>& fields) {
  Enqueue(BuildActionRecord(type, fields));
  Flush();
}

void Reporter::QueueAction(ReportDefine::ReportActionType type, const QMap<QString, QString>& fields) {
  Enqueue(BuildActionRecord(type, fields));
}

void Reporter::ReportLog(ReportDefine::ReportLogLevel level, const QString& message, int errorCode,
                         const QString& file, int line, const QMap<QString, QString>& fields) {
  Enqueue(BuildLogRecord(level, message, errorCode, file, line, fields));
  Flush();
}

void Reporter::Enqueue(QJsonObject record) { pending.append(std::move(record)); }

void Reporter::Flush() {
  if (pending.isEmpty() || !uploadEnabled || inFlight) return;
  inFlight = true;
  if (pending.size() > kBatchSize) {
    batch = pending.mid(pending.size() - kBatchSize);
    pending.erase(pending.end() - kBatchSize, pending.end());
  } else {
    batch = pending;
    pending.clear();
  }
  Upload();
}

QByteArray Reporter::Authorization(const QByteArray& contentMd5, const QByteArray& date) {
  const QByteArray signedText = QByteArrayLiteral("POST\n") + contentMd5 + "\napplication/json\n" + date + "\n" +
                                kSignatureAlgorithm + "\n" + QByteArray(kReportSignKey);
  return QCryptographicHash::hash(signedText, QCryptographicHash::Sha1).toHex();
}

void Reporter::Upload() {
  QJsonArray array;
  for (const QJsonObject& record : batch) array.append(record);
  const QByteArray body = QJsonDocument(array).toJson(QJsonDocument::Indented);
  const QByteArray date = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
  const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("cms-signature"), QString::fromLatin1(kSignatureAlgorithm));
  headers.insert(QStringLiteral("Date"), QString::fromLatin1(date));
  headers.insert(QStringLiteral("Content-MD5"), QString::fromLatin1(md5));
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  headers.insert(QStringLiteral("Authorization"), QString::fromLatin1(Authorization(md5, date)));

  BaseHttpApi* api = GetApi();
  api->SetRequestHeaders(headers);
  api->SetParamsString(QString::fromUtf8(body));
  api->Send();
  if (!api->IsRunning()) {
    // Refused (no report URL): the records wait in the queue again.
    pending.append(batch);
    batch.clear();
    inFlight = false;
  }
}

BaseHttpApi* Reporter::GetApi() {
  if (request) return request;
  request = new BaseHttpApi(this);
  request->SetRequestType(1);
  request->SetBaseUrl(config().ReportUrl);
  request->SetNetworkManager(this);
  if (requestTimeoutMs > 0) request->SetTimeout(requestTimeoutMs);
  // The collector answers with a small JSON object.
  request->SetMaxReplyBytes(kMaxReplyBytes);
  connect(request, &BaseHttpApi::apiSucceed, this, &Reporter::OnApiSucceed);
  connect(request, &BaseHttpApi::apiFailed, this, &Reporter::OnApiFailed);
  return request;
}

void Reporter::OnApiSucceed(const QByteArray& data) {
  qDebug().noquote() << QStringLiteral("Reporter success, %1 bytes of reply").arg(data.size());
  inFlight = false;
}

void Reporter::OnApiFailed(int, int statusCode, const QString& msg) {
  qCritical().noquote() << QStringLiteral("Reporter failed, statusCode: %1,error: %2").arg(statusCode).arg(msg);
  inFlight = false;
}

void Reporter::InitRecord(QJsonObject& record) {
  record.insert(QStringLiteral("applicationId"), kApplicationId);
  record.insert(QStringLiteral("applicationName"), kApplicationName);
  record.insert(QStringLiteral("eventId"), kEventId);
  record.insert(QStringLiteral("eventName"), kApplicationName);
  record.insert(QStringLiteral("eventTime"), secondsNow());
  QString id = QUuid::createUuid().toString();
  id.remove(QLatin1Char('-')).remove(QLatin1Char('{')).remove(QLatin1Char('}'));
  record.insert(QStringLiteral("msgId"), id);
}

QString Reporter::GetDeviceFp() {
  return RegistrySettings(kCorvaloKey).value(QStringLiteral("CORVALOSDK_DEVICE_FP")).toString();
}

QString Reporter::GetGameDeviceId() {
  return RegistrySettings(kCorvaloKey).value(QStringLiteral("CORVALOSDK_DEVICE_ID")).toString();
}

QString Reporter::GetDeviceId() {
  const QString sdkId = GetGameDeviceId();
  if (!sdkId.isEmpty()) return sdkId;
  if (!InstallerRegistry::LauncherKeyAccepted()) {
    // A refused configuration names no key of ours: the id lives only as
    // long as this installer, one for all its records.
    static const QString sessionId = InstallerRegistry::NewDeviceId();
    return sessionId;
  }
  RegistrySettings launcherKey(InstallerRegistry::LauncherRegistryPath());
  const QString stored = launcherKey.value(QStringLiteral("QLTDeviceId")).toString();
  if (!stored.isEmpty()) return stored;
  const QString id = InstallerRegistry::NewDeviceId();
  launcherKey.setValue(QStringLiteral("QLTDeviceId"), id);
  return id;
}

QJsonObject Reporter::DeviceInfo() {
  const InstallerConfig& c = config();
  QJsonObject d;
  d.insert(QStringLiteral("ip"), PcInfo::ipAddress());
  d.insert(QStringLiteral("platform"), QStringLiteral("pc"));
  d.insert(QStringLiteral("system_info"), QSysInfo::prettyProductName());
  d.insert(QStringLiteral("device_model"), QStringLiteral("pc"));
  d.insert(QStringLiteral("device_name"), QSysInfo::machineHostName());
  d.insert(QStringLiteral("env"), c.EnvValue);
  d.insert(QStringLiteral("lang"), DataCenter::instance()->GetCurLanguage());
  d.insert(QStringLiteral("bundle_id"), c.Region == QLatin1String("cn") ? QStringLiteral("com.Corvalo.QLT")
                                                                        : QStringLiteral("com.Velmaris.QLT"));
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (!screens.isEmpty())
    d.insert(QStringLiteral("dpi"), QString::number(screens.first()->physicalDotsPerInch(), 'g', 6));
  const QScreen* primary = QGuiApplication::primaryScreen();
  d.insert(QStringLiteral("sci_x"), primary ? primary->size().width() : 0);
  d.insert(QStringLiteral("sci_y"), primary ? primary->size().height() : 0);
  d.insert(QStringLiteral("scn"), screens.size());
  d.insert(QStringLiteral("ost"), QSysInfo::productType());
  d.insert(QStringLiteral("compatibility_mode"), QString());
  d.insert(QStringLiteral("osv"), QSysInfo::productVersion());
  d.insert(QStringLiteral("osb"), QSysInfo::kernelVersion());
  const nr::platform::MemoryStatus memory = nr::platform::memoryStatus();
  d.insert(QStringLiteral("remain_memory"), int(memory.available >> 20));
  d.insert(QStringLiteral("total_memory"), int(memory.total >> 20));
  PcInfo::DiskSpace disk;
  PcInfo::QueryDisk(DataCenter::instance()->installPath, &disk);
  d.insert(QStringLiteral("disk_space"), QJsonObject{{QStringLiteral("qlt"), qint64(disk.total >> 20)}});
  d.insert(QStringLiteral("remain_space"), QJsonObject{{QStringLiteral("qlt"), qint64(disk.free >> 20)}});
  d.insert(QStringLiteral("cpu"), PcInfo::cpuType());
  d.insert(QStringLiteral("gpu"), PcInfo::dCard());
  d.insert(QStringLiteral("game_device_id"), GetGameDeviceId());
  d.insert(QStringLiteral("device_id"), GetDeviceId());
  d.insert(QStringLiteral("v2_game_device_id"), QString());
  d.insert(QStringLiteral("device_fp"), GetDeviceFp());
  return d;
}

QJsonObject Reporter::BuildActionRecord(ReportDefine::ReportActionType type, const QMap<QString, QString>& fields,
                                        const QJsonObject* deviceInfo) {
  QJsonObject record;
  InitRecord(record);
  const InstallerConfig& c = config();
  QJsonObject content;
  content.insert(QStringLiteral("deviceInfo"), deviceInfo ? *deviceInfo : DeviceInfo());
  content.insert(QStringLiteral("versionInfo"), QJsonObject{{QStringLiteral("client_version"), c.LauncherVersion},
                                                            {QStringLiteral("log_version"), QStringLiteral("1.0.0")},
                                                            {QStringLiteral("appid"), c.InstallerSingleId}});
  QJsonObject body = fieldsObject(fields);
  body.insert(QStringLiteral("game_key"), kApplicationName);
  content.insert(QStringLiteral("logInfo"), QJsonObject{{QStringLiteral("log_time"), secondsNow()},
                                                        {QStringLiteral("session_id"), QString()},
                                                        {QStringLiteral("action_name"), keyName(type).toLower()},
                                                        {QStringLiteral("c_body"), body}});
  content.insert(QStringLiteral("userInfo"), QJsonObject{{QStringLiteral("aid"), QString()}});
  content.insert(QStringLiteral("event_time_ms"), QDateTime::currentMSecsSinceEpoch());
  content.insert(QStringLiteral("qlt_source"), DataCenter::instance()->source);
  content.insert(QStringLiteral("qlt_upgrade_type"), QString());
  record.insert(QStringLiteral("uploadContent"), content);
  return record;
}

QJsonObject Reporter::BuildLogRecord(ReportDefine::ReportLogLevel level, const QString& message, int errorCode,
                                     const QString& file, int line, const QMap<QString, QString>& fields) {
  QJsonObject record;
  InitRecord(record);
  QJsonObject content;
  content.insert(QStringLiteral("deviceModel"), QSysInfo::currentCpuArchitecture());
  content.insert(QStringLiteral("deviceName"), QSysInfo::machineHostName());
  content.insert(QStringLiteral("errorCode"), QStringLiteral("Default"));
  content.insert(QStringLiteral("error_code"), errorCode);
  content.insert(QStringLiteral("stackTrace"), QStringLiteral("%1:%2\n%3").arg(file, QString::number(line),
                                                                               fields.value(QStringLiteral("stackTrace"))));
  content.insert(QStringLiteral("exceptionSerialNum"), 0);
  content.insert(QStringLiteral("frame"), QString());
  content.insert(QStringLiteral("guid"), record.value(QStringLiteral("msgId")));
  content.insert(QStringLiteral("isRelease"), true);
  content.insert(QStringLiteral("logInfo"),
                 QJsonObject{{QStringLiteral("logTime"), QDateTime::currentMSecsSinceEpoch() / 1000},
                             {QStringLiteral("logType"), keyName(level)},
                             {QStringLiteral("message"), message},
                             {QStringLiteral("cBody"), fieldsObject(fields)}});
  for (auto it = fields.cbegin(); it != fields.cend(); ++it) content.insert(it.key(), it.value());
  record.insert(QStringLiteral("uploadContent"), content);
  return record;
}
