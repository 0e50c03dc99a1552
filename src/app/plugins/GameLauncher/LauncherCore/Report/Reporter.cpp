/*
 * Builds error records, keeps them in memory and posts them as signed JSON batches, one batch at a
 * time. reportError moves to the object's own thread, makes a record and appends it to m_pending;
 * sendPending takes the newest records into m_inFlight and sendBatch posts them. The outcome ends
 * in onReportSucess, which clears the batch and schedules the next send, or in onReportFailed,
 * which puts it back into the queue. m_lock guards both lists, m_busy and m_dropping. m_busy stays
 * set from the taking of a batch until its outcome, which keeps a second batch from starting.
 */
#include "Report/Reporter.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QScreen>
#include <QSysInfo>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <random>

#include "Base/AppConfigManager.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GameRegistry.h"
#include "Files/GameConfigIni.h"
#include "NRQComm/BaseHttpApi.h"
#include "NRQComm/PcInfo.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/HandOff.h"

using Nerith::Common::Log::Outside;

namespace {

// A fixed text, not read from the build: records carry this value until the line is changed.
const QString kClientVersion = QStringLiteral("3.0.0.0");
const QString kLogVersion = QStringLiteral("1.0.0");
const QString kBundleId = QStringLiteral("com.Corvalo.launcher_pc");
// Used both as the Content-Type header and inside the signed text; the two must stay equal.
const QString kJson = QStringLiteral("application/json");
constexpr int kSigningConstantLength = 14;

qint64 secondsNow() { return QDateTime::currentMSecsSinceEpoch() / 1000; }

// Milliseconds since 1970 followed by five digits from 0 to 8, from one
// generator seeded with the seconds since local midnight.
QString newTransactionNo() {
  // The generator is seeded on the first call and shared by later ones, which go on in its
  // sequence. Drawing a number changes its state, so the lock covers the loop. At 1700000000000 ms
  // the result is those 13 digits plus five more, 18 characters in all.
  static std::mutex lock;
  static std::minstd_rand generator(static_cast<unsigned>(QTime::currentTime().msecsSinceStartOfDay() / 1000));
  QString text = QString::number(QDateTime::currentMSecsSinceEpoch());
  std::lock_guard<std::mutex> hold(lock);
  for (int i = 0; i < 5; ++i) text += QChar('0' + static_cast<int>(generator() % 9));
  return text;
}

// A text of a record (a server's reply in an error among them) cut to the
// bound; the record's JSON escapes it.
QString Bounded(const QString& text) {
  // size() counts UTF-16 units and one unit takes at most three bytes in UTF-8, so a text within a
  // quarter of the limit fits in it and need not be converted.
  if (text.size() <= int(Nerith::Common::Log::kOutsideTextLimit / 4)) return text;
  return QString::fromStdString(Nerith::Common::Log::CutOutside(text.toStdString()));
}

// Accepts printable ASCII without the space. A byte above 0x7f is refused whether char is signed
// (it is negative, below 0x21) or unsigned (it is above 0x7e).
bool usableConstant(const QByteArray& constant) {
  if (constant.size() != kSigningConstantLength) return false;
  for (const char c : constant)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

const char* const Reporter::kGameSlug = "gameslug";

// Takes only the address and the key from the configuration; the limits and times keep the
// defaults of Settings.
Reporter::Settings Reporter::SettingsFromConfig() {
  const auto& launcher = Nerith::Base::AppConfigManager::model().Launcher;
  Settings s;
  s.url = QString::fromStdString(launcher.ReportUrl);
  s.signingConstant = QByteArray::fromStdString(launcher.ReportSignKey);
  return s;
}

Reporter::Reporter(QObject* parent) : Reporter(SettingsFromConfig(), parent) {}

// The transaction number is made once here, so all records of one Reporter carry the same one.
Reporter::Reporter(const Settings& settings, QObject* parent)
    : HttpNetworkManager(parent), m_settings(settings), m_transactionNo(newTransactionNo()) {
  // With a bound of 0 reportError would drop each record right after appending it.
  if (m_settings.maxWaiting < 1) m_settings.maxWaiting = 1;
}

Reporter::~Reporter() = default;

// Reads only m_settings, which does not change after the constructor, so it needs no lock. A key
// of the wrong form counts as none: records then wait instead of going out with a useless
// signature.
bool Reporter::configured() const {
  return !m_settings.url.isEmpty() && usableConstant(m_settings.signingConstant);
}

// Both lists are counted under one lock, so a batch moving from one to the other is neither missed
// nor counted twice.
int Reporter::waitingCount() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_pending.size() + m_inFlight.size();
}

bool Reporter::isSending() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_busy;
}

void Reporter::fillEnvelope(QJsonObject& record, DataCenter* center) {
  const DataCenterGameInfo info = center->GetGameInfo();
  bool ok = false;
  // An empty text or one that is not a decimal number sends application id 0.
  const qint64 appId = info.reportAppId.toLongLong(&ok);
  record.insert(QStringLiteral("applicationId"), ok ? appId : 0);
  record.insert(QStringLiteral("applicationName"), info.reportAppName);
  record.insert(QStringLiteral("eventId"), kEventId);
  record.insert(QStringLiteral("eventName"), m_eventName);
  record.insert(QStringLiteral("eventTime"), QString::number(secondsNow()));
  QString id = QUuid::createUuid().toString();
  // Without braces and hyphens the 38 characters of the UUID text become 32 hex digits.
  id.remove(QLatin1Char('-')).remove(QLatin1Char('{')).remove(QLatin1Char('}'));
  record.insert(QStringLiteral("msgId"), id);
}

QJsonObject Reporter::getDeviceInfo(DataCenter* center) {
  const DataCenterGameInfo info = center->GetGameInfo();
  GameConfigIni* ini = center->GetConfigIni();
  const QString subKey = center->GetRegistryKey();
  // Qt gives no primary screen when none is connected; the record then says 0 by 0.
  const QScreen* primary = QGuiApplication::primaryScreen();
  const QString gameDir = ini->GetDir();
  QJsonObject d;
  d.insert(QStringLiteral("ip"), PcInfo::ipAddress());
  // Always "pc", whatever the system; the real one is told by systemInfo, ost, osv and osb.
  d.insert(QStringLiteral("platform"), QStringLiteral("pc"));
  d.insert(QStringLiteral("systemInfo"), QSysInfo::prettyProductName());
  d.insert(QStringLiteral("deviceId"), GetRegistryDeviceId(subKey));
  d.insert(QStringLiteral("deviceModel"), QStringLiteral("pc"));
  d.insert(QStringLiteral("deviceName"), QSysInfo::machineHostName());
  d.insert(QStringLiteral("registerCPS"), ini->GetCps());
  d.insert(QStringLiteral("gameKey"), info.gameKey);
  d.insert(QStringLiteral("env"), center->IsCustomEnv() ? QStringLiteral("2") : QStringLiteral("1"));
  d.insert(QStringLiteral("lang"), center->GetCurLanguage());
  d.insert(QStringLiteral("channel"), ini->GetChannel());
  d.insert(QStringLiteral("subChannel"), ini->GetSubChannel());
  d.insert(QStringLiteral("bundleId"), kBundleId);
  d.insert(QStringLiteral("sciX"), primary ? primary->size().width() : 0);
  d.insert(QStringLiteral("sciY"), primary ? primary->size().height() : 0);
  d.insert(QStringLiteral("ost"), QSysInfo::productType());
  d.insert(QStringLiteral("osv"), QSysInfo::productVersion());
  d.insert(QStringLiteral("osb"), QSysInfo::kernelVersion());
  d.insert(QStringLiteral("scn"), QGuiApplication::screens().size());
  d.insert(QStringLiteral("memory"), PcInfo::memory());
  d.insert(QStringLiteral("cpu"), PcInfo::cpuType());
  d.insert(QStringLiteral("gpu"), PcInfo::dCard());
  d.insert(QStringLiteral("gameDeviceID"), GetRegistryGameDeviceId(subKey));
  d.insert(QStringLiteral("clusterLabel"), info.clusterLabel);
  d.insert(QStringLiteral("compatibilityMode"), 1);
  d.insert(QStringLiteral("mediaType"), 1);
  d.insert(QStringLiteral("disk_space"), QString::number(PcInfo::GetDiskMemory(gameDir, false)));
  d.insert(QStringLiteral("avai_space"), QString::number(PcInfo::GetDiskMemory(gameDir, true)));
  return d;
}

void Reporter::reportError(int level, QString message, uint errorCode, QString file, int line,
                           QMap<QString, QString> extra) {
  // The request and its timer belong to the reporter's thread, so a foreign call is queued with
  // copies of its arguments and the caller goes on at once. The times in the record are therefore
  // those of its handling, not of the call.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, nr::platform::handedOff([=] { reportError(level, message, errorCode, file, line, extra); }),
        Qt::QueuedConnection);
    return;
  }
  DataCenter* center = DataCenter::GetDataCenterByGame(QString::fromLatin1(kGameSlug));
  GameConfigIni* ini = center->GetConfigIni();

  QJsonObject record;
  fillEnvelope(record, center);
  QJsonObject cBody;
  for (auto it = extra.cbegin(); it != extra.cend(); ++it) cBody.insert(Bounded(it.key()), Bounded(it.value()));
  QJsonObject logInfo;
  logInfo.insert(QStringLiteral("logTime"), secondsNow());
  logInfo.insert(QStringLiteral("logType"), ReportDefine::KeyName("ReportLogLevel", level).toLower());
  logInfo.insert(QStringLiteral("message"), Bounded(message));
  logInfo.insert(QStringLiteral("transactionNo"), m_transactionNo);
  logInfo.insert(QStringLiteral("downloadTransactionNo"), ini->GetDownloadTransactionNo());
  logInfo.insert(QStringLiteral("networkType"), NetlibControl::Instance()->GetNetlibType());
  logInfo.insert(QStringLiteral("utag"), GetRegistryUTAG(center->GetRegistryKey()));
  logInfo.insert(QStringLiteral("cBody"), cBody);
  logInfo.insert(QStringLiteral("fixGroup"), 1);

  QJsonObject content;
  content.insert(QStringLiteral("deviceInfo"), getDeviceInfo(center));
  content.insert(QStringLiteral("versionInfo"), QJsonObject{{QStringLiteral("clientVersion"), kClientVersion},
                                                            {QStringLiteral("logVersion"), kLogVersion},
                                                            {QStringLiteral("gameVersion"), ini->GetGameVersion()}});
  content.insert(QStringLiteral("appId"), center->GetGameInfo().appId);
  // The text field is the same in each record; the caller's number goes into error_code, widened
  // so that a uint such as 4294967295 stays positive.
  content.insert(QStringLiteral("errorCode"), QStringLiteral("Default"));
  content.insert(QStringLiteral("error_code"), static_cast<qint64>(errorCode));
  // Gives "a.cpp:12", a line break and then the caller's stack trace; without that key in `extra`
  // nothing follows the break. The bound applies to the whole text.
  content.insert(QStringLiteral("stackTrace"), Bounded(file + QLatin1Char(':') + QString::number(line) +
                                                           QLatin1Char('\n') + extra.value(QStringLiteral("stackTrace"))));
  content.insert(QStringLiteral("exceptionSerialNum"), 0);
  content.insert(QStringLiteral("logInfo"), logInfo);
  record.insert(QStringLiteral("uploadContent"), content);

  bool dropped = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pending.append(record);
    // The batch on its way counts but cannot be taken back, so only waiting records go, from the
    // old end. With a bound of 10000, 9950 waiting and 100 on their way make 50 too many, and the
    // 50 oldest are erased. When the batch alone fills the bound, the record just appended is the
    // one that goes.
    const int over = m_pending.size() + m_inFlight.size() - m_settings.maxWaiting;
    if (over > 0) {
      m_pending.erase(m_pending.begin(), m_pending.begin() + std::min(over, int(m_pending.size())));
      // One warning for each spell of dropping: m_dropping is cleared only once there is room
      // again, not when the queue is exactly full, so a queue hovering at its bound does not fill
      // the log.
      dropped = !m_dropping;
      m_dropping = true;
    } else if (over < 0) {
      m_dropping = false;
    }
  }
  if (dropped)
    NR_LOG_WARN << " Reporter queue holds " << m_settings.maxWaiting << " reports, the oldest are dropped";
  // The lock must be released by now: sendPending takes it again and std::mutex is not recursive.
  sendPending();
}

void Reporter::sendPending() {
  if (!configured()) {
    if (!m_warnedUnconfigured) {
      m_warnedUnconfigured = true;
      NR_LOG_WARN << " Reporter has no report service or signing key configured, reports wait";
    }
    return;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_pending.isEmpty() || m_busy) return;
  m_busy = true;
  // Takes the newest records from the end and keeps their order. Of 250 waiting, the last 100 go
  // out and the 150 older ones stay for the next batches.
  if (m_pending.size() <= kBatchSize) {
    m_inFlight = m_pending;
    m_pending.clear();
  } else {
    m_inFlight = m_pending.mid(m_pending.size() - kBatchSize);
    m_pending.erase(m_pending.end() - kBatchSize, m_pending.end());
  }
  // m_lock is still held here and the outcome slots take it too, so an outcome delivered from
  // inside this call would block for good.
  sendBatch();
}

void Reporter::sendBatch() {
  QJsonArray array;
  for (const QJsonObject& record : m_inFlight) array.append(record);
  // The MD5 is taken over exactly this text, and the same text is given to the request; formatting
  // it anew in between would break the signature.
  const QByteArray body = QJsonDocument(array).toJson(QJsonDocument::Indented);
  const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
  // One reading of the clock serves the signed text and the Date header; two readings could differ
  // and the signature would not match.
  const QByteArray date = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
  // Six parts joined by line breaks, the key last with no break after it. Order and breaks enter
  // the hash, so they must stay as the service expects them.
  const QByteArray toSign = QByteArrayLiteral("POST\n") + md5 + '\n' + kJson.toLatin1() + '\n' + date + '\n' +
                            m_signatureMethod + '\n' + m_settings.signingConstant;
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("cms-signature"), QString::fromLatin1(m_signatureMethod));
  headers.insert(QStringLiteral("Date"), QString::fromLatin1(date));
  headers.insert(QStringLiteral("Content-MD5"), QString::fromLatin1(md5));
  headers.insert(QStringLiteral("Content-Type"), kJson);
  headers.insert(QStringLiteral("Authorization"),
                 QString::fromLatin1(QCryptographicHash::hash(toSign, QCryptographicHash::Sha1).toHex()));
  BaseHttpApi* request = getReportRequest();
  request->SetRequestHeaders(headers);
  request->SetParamsString(QString::fromUtf8(body));
  // The outcome signals come later from the event loop, never from Send.
  request->Send();
  // Null until getReportRequest has run for the first batch, so the order of these calls matters.
  m_exchangeTimer->start(m_settings.exchangeTimeoutMs);
}

// Made at the first batch and used for the later ones. The early return also keeps the signals
// connected once; a second connect would run the outcome slots twice for one answer. `this` is the
// parent of both objects and deletes them.
BaseHttpApi* Reporter::getReportRequest() {
  if (m_request) return m_request;
  m_request = new BaseHttpApi(this);
  m_request->SetRequestType(BaseHttpApiInterface::POST);
  m_request->SetNetworkManager(this);
  m_request->SetBaseUrl(m_settings.url);
  m_request->SetRequestHeaders({{QStringLiteral("Cache-Control"), QStringLiteral("no-cache")}});
  m_request->SetTimeout(m_settings.silenceTimeoutMs);
  m_request->SetMaxReplyBytes(m_settings.maxReplyBytes);
  // A collector that keeps trickling never holds the batch for good.
  m_exchangeTimer = new QTimer(this);
  m_exchangeTimer->setSingleShot(true);
  connect(m_exchangeTimer, &QTimer::timeout, this, [this] {
    // A timeout that comes after the request has ended must not fail a batch that already has its
    // outcome.
    if (!m_request->IsRunning()) return;
    m_request->Abort();
    NR_LOG_ERROR << " Reporter failed, error: no whole answer within " << m_settings.exchangeTimeoutMs << " ms";
    onReportFailed();
  });
  connect(m_request, &BaseHttpApi::apiFinished, m_exchangeTimer, &QTimer::stop);
  connect(m_request, &BaseHttpApi::apiSucceed, this, &Reporter::onReportSucess);
  connect(m_request, &BaseHttpApi::apiFailed, this, [this](int, int statusCode, int, const QString& message) {
    NR_LOG_ERROR << " Reporter failed, statusCode: " << statusCode
                 << ", error: " << Outside(withoutEndpoint(message).toStdString());
    onReportFailed();
  });
  connect(m_request, &BaseHttpApi::apiFinished, this, [] { NR_LOG_TRACE << "Reporter finished"; });
  return m_request;
}

QString Reporter::withoutEndpoint(QString message) const {
  const QUrl url(m_settings.url);
  // The address can appear as configured, as Qt writes it or percent-encoded. Whole addresses are
  // replaced before the bare host, since replacing the host first would keep them from matching
  // and leave the path in the text. An empty text is skipped because it would match everywhere.
  for (const QString& text : {m_settings.url, url.toString(), url.toString(QUrl::FullyEncoded)})
    if (!text.isEmpty()) message.replace(text, QStringLiteral("<report url>"));
  if (!url.host().isEmpty()) message.replace(url.host(), QStringLiteral("<report host>"));
  return message;
}

void Reporter::onReportSucess(QByteArray reply) {
  QJsonParseError error{};
  const QJsonDocument doc = nr::platform::parseQJsonBounded(reply, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    onReportFailed();
    return;
  }
  const QJsonValue code = doc.object().value(QStringLiteral("code"));
  bool ok = true;
  // An answer without a code counts as accepted, like code 0 or "0". Code 5, or a text that is no
  // number, sends the batch back to the queue.
  const int value = code.isUndefined() ? 0 : code.toVariant().toInt(&ok);
  if (!ok || value != 0) {
    onReportFailed();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_inFlight.clear();
    m_busy = false;
  }
  // sendPending does nothing on an empty queue, so the chain of sends ends by itself. A report
  // made during the pause is sent at once, as m_busy is already false.
  QTimer::singleShot(m_settings.followUpMs, this, &Reporter::sendPending);
}

// Starts no retry: the batch waits for the next report or call of sendPending. With 3 records
// waiting and 100 coming back, the next report makes 104, and the batch is then 99 of the returned
// ones and the new one.
void Reporter::onReportFailed() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_pending.append(m_inFlight);
  m_inFlight.clear();
  m_busy = false;
}
