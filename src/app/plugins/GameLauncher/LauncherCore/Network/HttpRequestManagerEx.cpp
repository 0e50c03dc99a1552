/*
 * Builds the GET request for each of six kinds of game information and turns its outcome into the
 * signal of that kind. SendRequest picks a builder by type; the builders all lead to BuildRequest,
 * which sets address, headers and parameters and connects both handlers before anything is sent.
 * The handlers capture the type, games and sequence number by value, so overlapping calls share no
 * state, and Answer maps the type to its signal. Packages are passed on as the whole reply body or
 * an error code text, the other kinds as their "data" object or "{}" on failure.
 */
#include "Network/HttpRequestManagerEx.h"

#include "JobCodes.h"

#include <cstdlib>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QVariant>

#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GlobalDataCenter.h"
#include "nrplatform/BoundedJsonQt.h"

namespace {

constexpr const char* kPrefix = " [local game info] ";

using Nerith::Common::Log::Outside;

// A reply's bytes for Outside(): referred to, not copied.
std::string_view View(const QByteArray& bytes) { return std::string_view(bytes.constData(), size_t(bytes.size())); }

// What differs between the request kinds. The path is appended to the base URL, and the two texts
// open the log lines for an answer.
struct Kind {
  const char* path;
  const char* successText;
  const char* failureText;
  // True when the request also sends channel and sub_channel.
  bool channel;
};

// The type is used directly as the index, so the rows must stay in the order of the Type enum, and
// no range check is made. A new type needs a row here and a case in both SendRequest and Answer.
const Kind& kindOf(HttpRequestManager::Type type) {
  static const Kind kinds[] = {
      {"/api/getGamePlugins", "request game plugins finished, data: ", "request game plugins error: ", false},
      {"/api/getGameChannelSDKs", "request game channel sdks finished, data: ", "request game channel sdks error: ", true},
      {"/api/getGameConfigs", "request game configs finished, data: ", "request game configs error: ", false},
      {"/api/getGameDeprecatedFileConfigs", "request game deprecated file configs finished, data: ",
       "request game deprecated file configs error: ", true},
      {"/api/getGamePackages", "request game packages finished, data: ", "request game packages error: ", false},
      {"/api/getGameBranches", "request game branch finished: ", " request game branch error: ", false},
  };
  return kinds[type];
}

// Returns a masked copy and recurses through arrays and objects, so a password is found at any
// depth; other values come back unchanged.
QJsonValue maskValue(const QJsonValue& v) {
  if (v.isArray()) {
    QJsonArray out;
    for (const QJsonValue& e : v.toArray()) out.append(maskValue(e));
    return out;
  }
  if (v.isObject()) {
    QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      // The value of a "password" key is replaced whole, even if it is an object or array. The key
      // must match exactly, including letter case.
      it.value() = it.key() == QLatin1String("password") ? QJsonValue(QStringLiteral("***")) : maskValue(it.value());
    }
    return o;
  }
  return v;
}

}  // namespace

// QNetworkCookieJar stores the cookies of a reply through this method, so refusing here keeps the
// jar empty and later requests have nothing to pick up from it.
bool NoCookieJar::insertCookie(const QNetworkCookie&) { return false; }
bool NoCookieJar::updateCookie(const QNetworkCookie&) { return false; }
bool NoCookieJar::deleteCookie(const QNetworkCookie&) { return false; }

// The values are copied once, when the manager is constructed, so a later change of the
// configuration does not reach its requests.
HttpRequestManager::Settings HttpRequestManager::SettingsFromConfig() {
  const auto& app = Nerith::Base::AppConfigManager::model().App;
  Settings s;
  s.baseUrl = QString::fromStdString(app.WebApiBaseUrl);
  s.launcherId = QString::fromStdString(app.LauncherId);
  s.channel = QString::fromStdString(app.Channel);
  s.subChannel = QString::fromStdString(app.SubChannel);
  s.authToken = app.EnableBetaLogin;
  s.preview = app.preview;
  return s;
}

HttpRequestManager::HttpRequestManager(QObject* parent) : HttpRequestManager(SettingsFromConfig(), parent) {}

HttpRequestManager::HttpRequestManager(const Settings& settings, QObject* parent)
    : HttpNetworkManager(parent), m_settings(settings) {
  // Every request carries the device id, the packages request in beta-login
  // mode the login cookie: a redirect to another scheme, host or port is not
  // followed, so they reach no other server.
  GetAccessManager()->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

HttpRequestManager::~HttpRequestManager() = default;

void HttpRequestManager::DisableCookies() { GetAccessManager()->setCookieJar(new NoCookieJar); }

void HttpRequestManager::SendRequest(int type, const QStringList& gameSlugList, quint64 seq) {
  // This pointer does not own the request object, which deletes itself after its answer, so it
  // must not be kept or used beyond that point.
  QSharedPointer<BaseHttpApi> api;
  // The type arrives as a plain int. Leaving on an unknown value keeps kindOf from being indexed
  // outside its table, and no signal follows.
  switch (type) {
    case Plugins: api = GetGamePluginsRequest(gameSlugList, seq); break;
    case ChannelSDKs: api = GetGameChannelSDKsRequest(gameSlugList, seq); break;
    case Configs: api = GetGameConfigsRequest(gameSlugList, seq); break;
    case DeprecatedFileConfigs: api = GetGameDeprecatedFileConfigsRequest(gameSlugList, seq); break;
    case Packages: api = GetGamePackagesRequest(gameSlugList, seq); break;
    case Branches: api = GetGameBranchesRequest(gameSlugList, seq); break;
    default: return;
  }
  api->Send();
}

QSharedPointer<BaseHttpApi> HttpRequestManager::GetGamePluginsRequest(const QStringList& l, quint64 seq) {
  return BuildRequest(Plugins, l, seq);
}
QSharedPointer<BaseHttpApi> HttpRequestManager::GetGameChannelSDKsRequest(const QStringList& l, quint64 seq) {
  return BuildRequest(ChannelSDKs, l, seq);
}
QSharedPointer<BaseHttpApi> HttpRequestManager::GetGameConfigsRequest(const QStringList& l, quint64 seq) {
  return BuildRequest(Configs, l, seq);
}
QSharedPointer<BaseHttpApi> HttpRequestManager::GetGameDeprecatedFileConfigsRequest(const QStringList& l, quint64 seq) {
  return BuildRequest(DeprecatedFileConfigs, l, seq);
}
QSharedPointer<BaseHttpApi> HttpRequestManager::GetGamePackagesRequest(const QStringList& l, quint64 seq) {
  return BuildRequest(Packages, l, seq);
}
QSharedPointer<BaseHttpApi> HttpRequestManager::GetGameBranchesRequest(const QStringList& l, quint64 seq) {
  return BuildRequest(Branches, l, seq);
}

// Every call gets a request object of its own, so each answer reaches the
// call that sent it. The manager is its Qt parent and owner: an answered
// object deletes itself, an unanswered one goes with the manager.
QSharedPointer<BaseHttpApi> HttpRequestManager::BuildRequest(Type type, const QStringList& gameSlugList, quint64 seq) {
  const Kind& kind = kindOf(type);
  const std::string tag = MakeLogTag(gameSlugList, seq);
  NR_LOG_INFO << kPrefix << tag;

  auto* api = new BaseHttpApi(this);
  // Token mode concerns the packages request alone. It selects another path, adds the login cookie
  // and gives the refusal codes their special treatment in the handlers.
  const bool byToken = type == Packages && m_settings.authToken;
  api->SetBaseUrl(m_settings.baseUrl + (byToken ? QStringLiteral("/api/getGamePackagesByAuthToken") : QString::fromLatin1(kind.path)));
  api->SetNetworkManager(this);
  api->SetTimeout(kTimeoutMs);
  api->SetMaxReplyBytes(kMaxReplyBytes);

  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
  if (byToken) {
    // The cookie is read anew for each request, so a login between two calls takes effect without
    // a new manager. An empty cookie is logged, but the request still goes out.
    const QString cookie = GlobalDataCenter::instance()->cookie;
    if (cookie.isEmpty()) NR_LOG_ERROR << kPrefix << tag << "auth token empty";
    // The check needs the complete URL, so it comes after SetBaseUrl. If it fails, the request is
    // still sent, only without the cookie.
    if (MaySendCookieTo(QUrl(api->GetUrl()))) {
      headers.insert(QStringLiteral("Cookie"), cookie);
    } else {
      NR_LOG_ERROR << kPrefix << tag << "auth token not sent: the web API is neither HTTPS nor loopback";
    }
  }
  if (m_settings.preview) headers.insert(QStringLiteral("x-nr-preview"), QStringLiteral("true"));
  headers.insert(QStringLiteral("x-nr-device_id"),
                 QString::fromStdString(Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId()));
  api->SetRequestHeaders(headers);

  QMap<QString, QVariant> params;
  // Games without an id are missing from this array, while the signal still carries the full list
  // of the call.
  params.insert(QStringLiteral("game_ids"), MakeGameIds(gameSlugList));
  params.insert(QStringLiteral("launcher_id"), m_settings.launcherId);
  if (kind.channel) {
    params.insert(QStringLiteral("channel"), m_settings.channel);
    params.insert(QStringLiteral("sub_channel"), m_settings.subChannel);
  }
  api->SetRequestType(BaseHttpApiInterface::GET);
  api->SetRequestParams(params);

  // The request object is also the context of the connection, so the handler goes away together
  // with it.
  connect(api, &BaseHttpApi::apiSucceed, api, [this, api, type, gameSlugList, seq, tag, byToken](const QByteArray& body) {
    // The object is still emitting this signal, so it may only be deleted later, from the event
    // loop.
    api->deleteLater();
    const Kind& kind = kindOf(type);
    QJsonParseError perr{};
    const QJsonDocument doc = nr::platform::parseQJsonBounded(body, &perr);
    // Packages leave before the general retcode check. Apart from the token refusals below, a
    // reply with a non-zero retcode is passed on as a success, and the receiver has to read the
    // code from the body.
    if (type == Packages) {
      NR_LOG_INFO << kPrefix << tag << kind.successText << Outside(View(body));
      if (perr.error != QJsonParseError::NoError) {
        NR_LOG_ERROR << kPrefix << tag << kind.failureText << "reply is not JSON";
        // Gives the text "-1-0-0".
        Answer(type, false, MakeErrorCode(-1, 0, 0), gameSlugList, seq);
        return;
      }
      const QJsonObject top = doc.object();
      const int retcode = top.value(QLatin1String("retcode")).toInt(0);
      // The two refusal codes count only in token mode. -403 is answered as "10001-403-0" and -100
      // as "10002-100-0".
      if (byToken && (retcode == -100 || retcode == -403)) {
        NR_LOG_WARN << kPrefix << tag << "token invalid, retcode: " << retcode
                    << ", err msg: " << Outside(top.value(QLatin1String("message")).toString().toStdString());
        Answer(type, false, MakeErrorCode(-1, retcode, 0), gameSlugList, seq);
        return;
      }
      Answer(type, true, QString::fromUtf8(body), gameSlugList, seq);
      return;
    }
    const QJsonObject top = doc.object();
    const int retcode = top.value(QLatin1String("retcode")).toInt(0);
    // The object test is needed besides the parse error: a JSON array parses well, and its
    // object() is empty, so its retcode would read as 0 and pass for success.
    if (perr.error != QJsonParseError::NoError || !doc.isObject() || retcode != 0) {
      if (perr.error != QJsonParseError::NoError || !doc.isObject())
        NR_LOG_WARN << kPrefix << tag << kind.failureText << "reply is not a JSON object";
      else
        NR_LOG_WARN << kPrefix << tag << kind.failureText << "retcode " << retcode << ", message: "
                    << Outside(top.value(QLatin1String("message")).toString().toStdString());
      // The receiver gets an empty object it can still parse; the reason for the failure goes to
      // the log only.
      Answer(type, false, QStringLiteral("{}"), gameSlugList, seq);
      return;
    }
    // Only "data" is passed on, without the retcode and message around it. If it is missing or not
    // an object, the answer is a success with an empty object.
    const QString text = QString::fromUtf8(QJsonDocument(top.value(QLatin1String("data")).toObject()).toJson(QJsonDocument::Indented));
    // Masking affects the logged copy alone; the signal below carries the branch passwords
    // unmasked.
    NR_LOG_INFO << kPrefix << tag << kind.successText
                << Outside((type == Branches ? MaskPasswords(text) : text).toStdString());
    Answer(type, true, text, gameSlugList, seq);
  });
  connect(api, &BaseHttpApi::apiFailed, api, [this, api, type, gameSlugList, seq, tag, byToken](int first, int second, int third, const QString& msg) {
    api->deleteLater();
    const Kind& kind = kindOf(type);
    if (type == Packages) {
      NR_LOG_ERROR << kPrefix << tag << kind.failureText << Outside(msg.toStdString());
      // A token the server refuses at the HTTP level is a token error too.
      if (byToken && first == BaseHttpApiInterface::kHttpStatus && second == 403) second = -403;
      Answer(type, false, MakeErrorCode(first, second, third), gameSlugList, seq);
    } else {
      NR_LOG_WARN << kPrefix << tag << kind.failureText << Outside(msg.toStdString());
      Answer(type, false, QStringLiteral("{}"), gameSlugList, seq);
    }
  });
  api->SetRetryTimes(kRetryTimes, true);
  // The Qt parent owns the object; the pointer hands it out without owning it.
  return QSharedPointer<BaseHttpApi>(api, [](BaseHttpApi*) {});
}

// There is no default case: a type missing here would emit nothing, and its caller would never get
// an answer.
void HttpRequestManager::Answer(Type type, bool result, const QString& text, const QStringList& gameSlugList, quint64 seq) {
  switch (type) {
    case Plugins: emit onGetGamePlugins(result, text, gameSlugList, seq); break;
    case ChannelSDKs: emit onGetGameChannelSDKs(result, text, gameSlugList, seq); break;
    case Configs: emit onGetGameConfigs(result, text, gameSlugList, seq); break;
    case DeprecatedFileConfigs: emit onGetGameDeprecatedFileConfigs(result, text, gameSlugList, seq); break;
    case Packages: emit onGetGamePackages(result, text, gameSlugList, seq); break;
    case Branches: emit onGetGameBranches(result, text, gameSlugList, seq); break;
  }
}

QString HttpRequestManager::MakeErrorCode(int first, int second, int third) {
  const int head = second == -403 ? JobCode::kLoginExpired : second == -100 ? JobCode::kLoginRefused : first;
  // The numbers are widened before abs, because the absolute value of the smallest int does not
  // fit an int. The head keeps its sign: 3, -500 and 2 give "3-500-2", while a first of -1 starts
  // the text with a minus.
  return QStringLiteral("%1-%2-%3").arg(head).arg(std::abs(static_cast<long long>(second))).arg(std::abs(static_cast<long long>(third)));
}

std::string HttpRequestManager::MakeLogTag(const QStringList& gameSlugList, quint64 seq) {
  return " [" + Nerith::Common::Log::EscapeOutside(gameSlugList.join(',').toStdString()) + "] [seq: " + std::to_string(seq) +
         "] ";
}

// If no slug has an id the array is empty, and BuildRequest sends the request all the same.
QJsonArray HttpRequestManager::MakeGameIds(const QStringList& gameSlugList) {
  QJsonArray ids;
  for (const QString& slug : gameSlugList) {
    const QString id = DataCenter::GetGameIdBySlug(slug);
    if (!id.isEmpty()) ids.append(id);
  }
  return ids;
}

bool HttpRequestManager::MaySendCookieTo(const QUrl& url) {
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) return true;
  // Past this line only plain HTTP is left; any other scheme, including an empty one, is refused.
  if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) return false;
  const QString host = url.host();
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress addr;
  // setAddress accepts only a literal IP address and makes no name lookup, so a host name other
  // than localhost is refused even if it resolves to this machine.
  return addr.setAddress(host) && addr.isLoopback();
}

QString HttpRequestManager::MaskPasswords(const QString& json) {
  // The text is parsed and written out again, so the result is indented afresh. Text that is
  // neither an object nor an array comes back as it was; the call in BuildRequest passes an object
  // it has just serialised.
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json.toUtf8());
  if (doc.isObject()) return QString::fromUtf8(QJsonDocument(maskValue(doc.object()).toObject()).toJson(QJsonDocument::Indented));
  if (doc.isArray()) return QString::fromUtf8(QJsonDocument(maskValue(doc.array()).toArray()).toJson(QJsonDocument::Indented));
  return json;
}
