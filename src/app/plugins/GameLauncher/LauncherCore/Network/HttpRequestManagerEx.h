#pragma once
// The launcher core's client of the six game-information requests. For a
// list of games it asks the web API for their plug-ins, channel SDKs, launch
// configurations, deprecated files, packages or branches and answers every
// call with one signal carrying the call's own games and sequence number.
// Lives on the main thread; LauncherManager owns the one instance.
#include <QJsonArray>
#include <QNetworkCookieJar>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <string>

#include "LauncherExport.h"
#include "NRQComm/BaseHttpApi.h"
#include "NRQComm/HttpNetworkManager.h"

// A jar that never stores a cookie, so no reply's cookie reaches a later
// request.
class NR_LAUNCHER_EXPORT NoCookieJar : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  bool insertCookie(const QNetworkCookie& cookie) override;
  bool updateCookie(const QNetworkCookie& cookie) override;
  bool deleteCookie(const QNetworkCookie& cookie) override;
};

class NR_LAUNCHER_EXPORT HttpRequestManager : public HttpNetworkManager {
  Q_OBJECT
 public:
  enum Type { Plugins = 0, ChannelSDKs, Configs, DeprecatedFileConfigs, Packages, Branches };

  // The configuration values the requests use.
  struct Settings {
    QString baseUrl;  // without a trailing "/"
    QString launcherId;
    QString channel;
    QString subChannel;
    bool authToken = false;  // beta login: packages by auth token
    bool preview = false;
  };
  static Settings SettingsFromConfig();

  static constexpr int kTimeoutMs = 1000;
  static constexpr int kRetryTimes = 4;
  // A reply this large is refused: no game information is anywhere near it.
  static constexpr qint64 kMaxReplyBytes = qint64(32) << 20;

  explicit HttpRequestManager(QObject* parent = nullptr);
  HttpRequestManager(const Settings& settings, QObject* parent);
  ~HttpRequestManager() override;

  // Installs a NoCookieJar on the access manager (which takes it).
  void DisableCookies();

  // Types 0..5; any other is ignored. The answer is the kind's signal.
  void SendRequest(int type, const QStringList& gameSlugList, quint64 seq);

  // "%1-%2-%3": 10001 for second -403, 10002 for -100, else first; then
  // |second| and |third|.
  static QString MakeErrorCode(int first, int second, int third);
  // " [a,b] [seq: 7] "
  static std::string MakeLogTag(const QStringList& gameSlugList, quint64 seq);
  // Game ids of the list in order; games without one are left out.
  static QJsonArray MakeGameIds(const QStringList& gameSlugList);
  // The auth-token cookie goes only over HTTPS or to a loopback host.
  static bool MaySendCookieTo(const QUrl& url);
  // The text with the values of every "password" key masked.
  static QString MaskPasswords(const QString& json);

 signals:
  void error(int type, int errorCode, QString msg, QString url, int statusCode, int qtErrorCode);
  void finished(int type);
  void onGetGamePlugins(bool result, QString pluginsInfo, QStringList reqGameSlugList, qulonglong seq);
  void onGetGameChannelSDKs(bool result, QString channelInfo, QStringList reqGameSlugList, qulonglong seq);
  void onGetGameConfigs(bool result, QString configsInfo, QStringList reqGameSlugList, qulonglong seq);
  void onGetGameDeprecatedFileConfigs(bool result, QString depredcatedInfo, QStringList reqGameSlugList, qulonglong seq);
  void onGetGamePackages(bool result, QString packageInfo, QStringList reqGameSlugList, qulonglong seq);
  void onGetGameBranches(bool result, QString branchInfo, QStringList reqGameSlugList, qulonglong seq);

 private:
  QSharedPointer<BaseHttpApi> GetGamePluginsRequest(const QStringList& gameSlugList, quint64 seq);
  QSharedPointer<BaseHttpApi> GetGameChannelSDKsRequest(const QStringList& gameSlugList, quint64 seq);
  QSharedPointer<BaseHttpApi> GetGameConfigsRequest(const QStringList& gameSlugList, quint64 seq);
  QSharedPointer<BaseHttpApi> GetGameDeprecatedFileConfigsRequest(const QStringList& gameSlugList, quint64 seq);
  QSharedPointer<BaseHttpApi> GetGamePackagesRequest(const QStringList& gameSlugList, quint64 seq);
  QSharedPointer<BaseHttpApi> GetGameBranchesRequest(const QStringList& gameSlugList, quint64 seq);
  QSharedPointer<BaseHttpApi> BuildRequest(Type type, const QStringList& gameSlugList, quint64 seq);
  void Answer(Type type, bool result, const QString& text, const QStringList& gameSlugList, quint64 seq);

  Settings m_settings;
};
