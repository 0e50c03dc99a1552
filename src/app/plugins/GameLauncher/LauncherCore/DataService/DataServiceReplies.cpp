// The six reply slots: each stores the entries of its reply in the data
// centers of their games and reports every requested game as answered or
// not.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <functional>

#include "ABTest/ABTestService.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataService.h"
#include "DataService/DataServiceText.h"
#include "JsonReader.h"
#include "Model/GameDataModel.h"
#include "Network/HttpRequestManagerEx.h"
#include "Report/GameTelemetry.h"
#include "nrplatform/BoundedJsonQt.h"

using Nerith::Common::Log::Outside;

namespace Nerith {
namespace Launcher {

namespace {

QByteArray Compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
QByteArray Compact(const QJsonArray& a) { return QJsonDocument(a).toJson(QJsonDocument::Compact); }
std::string Indented(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString(); }

// Stores one entry; false when the entry does not answer for its game.
using EntryStep = std::function<bool(const QString& gameSlug, const QJsonObject& entry)>;

struct Reply {
  const char* telemetryType;
  const char* requestName;
  int requestType;
};

// The entries of `entries`, in order, through `step`; then the request is
// finished and every requested game reported.
void HandleEntries(DataService& service, const Reply& reply, const QJsonArray& entries, bool result,
                   const QStringList& reqGameSlugList, quint64 seq, bool skipEmptySlug, const EntryStep& step) {
  QStringList answered;
  QSet<QString> answeredSet;
  // An entry for a game nobody asked for gets no data center.
  const QSet<QString> requested(reqGameSlugList.begin(), reqGameSlugList.end());
  for (const QJsonValue& value : entries) {
    const QJsonObject entry = value.toObject();
    const QJsonObject game = ModelJson::Object(entry, QStringLiteral("game"));
    // An array element that is not an object becomes an empty one in toObject(), so it ends here
    // with the entries that name no game.
    if (game.isEmpty()) continue;
    const QString slug = ModelJson::Text(game, QStringLiteral("slug"));
    if (skipEmptySlug && slug.isEmpty()) continue;
    if (!requested.contains(slug)) continue;
    if (!step(slug, entry)) continue;
    answeredSet.insert(slug);
    answered.append(slug);
  }
  // With a, b and c requested and entries for a and x in the reply, x was dropped above as not
  // requested, a is answered, and b and c end up here.
  QStringList remaining;
  for (const QString& slug : reqGameSlugList)
    if (!answeredSet.contains(slug)) remaining.append(slug);
  // Runs after the steps above, because this may be the last of the six requests, and the cycle
  // then ends on the stored data. It passes the full request list and the result of the request as
  // a whole, not the outcome of single games.
  service.onRequestFinished(reqGameSlugList, reply.requestType, QString::fromLatin1(reply.requestName), seq, result);
  if (!remaining.isEmpty()) {
    NR_LOG_WARN << kInfoPrefix << HttpRequestManager::MakeLogTag(remaining, seq) << "no valid info from server";
  }
  // Telemetry goes by the accepted entries and not by result: in a reply that arrived well, a game
  // without an entry is still reported as "fail".
  for (const QString& slug : answered) ReportInitInfoRequestResult(slug.toStdString(), reply.telemetryType, "success");
  for (const QString& slug : remaining) ReportInitInfoRequestResult(slug.toStdString(), reply.telemetryType, "fail");
}

// The array under `key` of the reply text (empty when the text is no JSON).
QJsonArray EntriesOf(const QString& text, const QString& key) {
  // Broken text, a missing key or a value that is no array all give an empty array here.
  // HandleEntries then still finishes the request and reports the requested games as unanswered.
  return nr::platform::parseQJsonBounded(text.toUtf8()).object().value(key).toArray();
}

// One constant per reply slot. The six bits do not overlap and add up to FileAndChunkRequest: 0x1
// + 0x10 + 0x100 + 0x1000 + 0x10000 + 0x20000 = 0x31111, so each request can be ticked off on its
// own.
const Reply kPlugins{"plugin", "RequestType::GetPlugins", DataService::GetPlugins};
const Reply kChannelSDKs{"sdk", "RequestType::GetChannelSDKs", DataService::GetChannelSDKs};
const Reply kConfigs{"config", "RequestType::GetGameConfigs", DataService::GetGameConfigs};
const Reply kDeprecated{"deprecatedfiles", "RequestType::GetDeprecatedFiles", DataService::GetDeprecatedFiles};
const Reply kPackages{"package", "RequestType::GetPackages", DataService::GetPackages};
const Reply kBranches{"branch", "RequestType::GetBranches", DataService::GetBranches};

}  // namespace

// The stored models of a game's data center carry that game's id from the
// start, so each entry goes straight to the data center of its game.

void DataService::onGetGamePlugins(bool result, QString pluginsInfo, QStringList reqGameSlugList, quint64 seq) {
  // A reply of a cycle that has ended is dropped before it can store anything or be counted by
  // onRequestFinished. The other five slots begin with the same test.
  if (!IsCurrentReply(seq, reqGameSlugList, kPlugins.requestName)) return;
  HandleEntries(*this, kPlugins, EntriesOf(pluginsInfo, QStringLiteral("plugin_releases")), result, reqGameSlugList, seq,
                false, [](const QString& slug, const QJsonObject& entry) {
                  // Only the array under "plugins" is stored, not the entry around it. An entry
                  // without it passes on an empty array and still counts as an answer for its
                  // game.
                  DataCenter::GetDataCenterByGame(slug)->UpdatePluginData(
                      Compact(entry.value(QStringLiteral("plugins")).toArray()));
                  return true;
                });
}

void DataService::onGetGameChannelSDKs(bool result, QString channelInfo, QStringList reqGameSlugList, quint64 seq) {
  if (!IsCurrentReply(seq, reqGameSlugList, kChannelSDKs.requestName)) return;
  HandleEntries(*this, kChannelSDKs, EntriesOf(channelInfo, QStringLiteral("game_channel_sdks")), result,
                reqGameSlugList, seq, false, [](const QString& slug, const QJsonObject& entry) {
                  DataCenter::GetDataCenterByGame(slug)->UpdateChannelSDK(Compact(entry));
                  return true;
                });
}

void DataService::onGetGameConfigs(bool result, QString configsInfo, QStringList reqGameSlugList, quint64 seq) {
  if (!IsCurrentReply(seq, reqGameSlugList, kConfigs.requestName)) return;
  HandleEntries(*this, kConfigs, EntriesOf(configsInfo, QStringLiteral("launch_configs")), result, reqGameSlugList, seq,
                false, [](const QString& slug, const QJsonObject& entry) {
                  DataCenter* center = DataCenter::GetDataCenterByGame(slug);
                  center->UpdateLaunchConfig(Compact(entry));
                  // The configuration's folders and executable reach the
                  // record; a postponed shortcut is made once it can be.
                  center->ApplyLaunchConfig();
                  return true;
                });
}

void DataService::onGetGameDeprecatedFileConfigs(bool result, QString depredcatedInfo, QStringList reqGameSlugList,
                                                 quint64 seq) {
  if (!IsCurrentReply(seq, reqGameSlugList, kDeprecated.requestName)) return;
  HandleEntries(*this, kDeprecated, EntriesOf(depredcatedInfo, QStringLiteral("deprecated_file_configs")), result,
                reqGameSlugList, seq, false, [this](const QString& slug, const QJsonObject& entry) {
                  DataCenter::GetDataCenterByGame(slug)->UpdateDeprecatedFile(Compact(entry));
                  // Sent after the new list is stored, so a directly connected receiver already
                  // finds it. It goes out per entry, before the request is reported as finished.
                  emit deleteDeprecatedFiles(slug);
                  return true;
                });
}

// Sorts the reply into three cases: a request that failed, whose text is an error code and may be
// a token error; a reply with a retcode other than 0, which is turned into a failure; and a good
// one, whose entries are read. The first two leave the entries empty, so HandleEntries finds every
// requested game unanswered.
void DataService::onGetGamePackages(bool result, QString packageInfo, QStringList reqGameSlugList, quint64 seq) {
  if (!IsCurrentReply(seq, reqGameSlugList, kPackages.requestName)) return;
  QJsonArray entries;
  const QJsonObject top = nr::platform::parseQJsonBounded(packageInfo.toUtf8()).object();
  const int retcode = ModelJson::IntOf(top.value(QStringLiteral("retcode")));
  if (result && retcode != 0) {
    // The server answered, but with no packages: not a received reply.
    NR_LOG_ERROR << kInfoPrefix << HttpRequestManager::MakeLogTag(reqGameSlugList, seq) << " packages retcode "
                 << retcode << ", message: " << Outside(ModelJson::Text(top, QStringLiteral("message")).toStdString());
    result = false;
  } else if (result) {
    // If "data" or "game_packages" is missing the array is empty: the request stays a success, but
    // no game is answered and each keeps its error.
    entries = top.value(QStringLiteral("data")).toObject().value(QStringLiteral("game_packages")).toArray();
  } else {
    NR_LOG_ERROR << kInfoPrefix << HttpRequestManager::MakeLogTag(reqGameSlugList, seq)
                 << " error data: " << packageInfo.toStdString();
    HandlePackagesTokenError(packageInfo, reqGameSlugList);
  }
  // A game without a usable entry keeps the model it has; the host hears
  // the error at the cycle's end.
  const QString failure = !result && !packageInfo.isEmpty() && packageInfo != QLatin1String("{}")
                              ? packageInfo
                              : HttpRequestManager::MakeErrorCode(-1, 0, 0);
  // Every requested game starts with an error, and the step below removes it once a usable entry
  // is stored. With a and b requested and a usable entry for a alone, only b is left. This must
  // precede HandleEntries, whose onRequestFinished call may end the cycle that reports these
  // errors.
  for (const QString& slug : reqGameSlugList) m_cycleErrors.insert(slug, failure);
  HandleEntries(*this, kPackages, entries, result, reqGameSlugList, seq, false,
                [this](const QString& slug, const QJsonObject& entry) {
                  // The entry is tried out in a local model first, so an unusable one is refused
                  // before the data center is touched.
                  GameDataModel model;
                  model.InitDataByObject(entry);
                  if (!model.HasUsableMain()) {
                    NR_LOG_WARN << kInfoPrefix << FormatGameTag(slug)
                                << "packages entry without a usable main version, stored packages kept";
                    return false;
                  }
                  DataCenter::GetDataCenterByGame(slug)->UpdateGameModel(Compact(entry));
                  m_cycleErrors.remove(slug);
                  NR_LOG_TRACE << kInfoPrefix << FormatGameTag(slug) << "game packages " << Outside(Indented(entry));
                  return true;
                });
}

// Writes in two ways: the chunk versions are changed in place through references, while package
// id, branches and passwords are set in a copy of the game info that SetGameInfo writes back at
// the end. Both "main" and "pre_download" may be absent from an entry.
void DataService::onGetGameBranches(bool result, QString branch_info, QStringList reqGameSlugList, quint64 seq) {
  if (!IsCurrentReply(seq, reqGameSlugList, kBranches.requestName)) return;
  HandleEntries(
      *this, kBranches, EntriesOf(branch_info, QStringLiteral("game_branches")), result, reqGameSlugList, seq, true,
      [this](const QString& slug, const QJsonObject& entry) {
        NR_LOG_INFO << FormatGameTag(slug) << " game branchs: "
                    << Outside(HttpRequestManager::MaskPasswords(QString::fromStdString(Indented(entry))).toStdString());
        ABTestService::instance().LoadAbTestInfo(slug.toStdString());
        DataCenter* center = DataCenter::GetDataCenterByGame(slug);
        DataCenterGameInfo info = center->GetGameInfo();
        const QJsonObject main = ModelJson::Object(entry, QStringLiteral("main"));
        const QJsonObject pre = ModelJson::Object(entry, QStringLiteral("pre_download"));
        if (!main.isEmpty()) {
          auto& version = center->GetChunkGameVersion();
          const std::string tag = ModelJson::Text(main, QStringLiteral("tag")).toStdString();
          if (tag != version.latestVersion) {
            NR_LOG_INFO << FormatGameTag(slug) << " update chunk online version " << Nerith::Common::Log::Outside(version.latestVersion) << " => "
                        << tag;
            version.latestVersion = tag;
          }
          info.chunkPackageId = ModelJson::Text(main, QStringLiteral("package_id"));
          info.chunkBranch = ModelJson::Text(main, QStringLiteral("branch"));
          info.chunkPassword = ModelJson::Text(main, QStringLiteral("password"));
        }
        bool withdrawn = false;
        if (pre.isEmpty()) {
          auto& preVersion = center->GetPreDownloadChunkGameVersion();
          // Must be worked out before the clearing below. A stored branch gives true on the first
          // reply without "pre_download"; on the next one, if nothing refilled the two fields, it
          // gives false, so the chunks are not dropped again.
          withdrawn = !info.preDownloadChunkBranch.isEmpty() || !preVersion.localVersion.empty();
          info.preDownloadChunkBranch.clear();
          info.preDownloadChunkPassword.clear();
          preVersion.localVersion.clear();
          preVersion.latestVersion.clear();
        } else {
          info.preDownloadChunkBranch = ModelJson::Text(pre, QStringLiteral("branch"));
          info.preDownloadChunkPassword = ModelJson::Text(pre, QStringLiteral("password"));
        }
        // Written back before DropPreDownload, so the install controller no longer finds the
        // pre-download branch in the game info.
        center->SetGameInfo(info);
        // A pre-download the servers withdrew: its fetched chunks go.
        if (withdrawn) {
          NR_LOG_INFO << FormatGameTag(slug) << " pre-download withdrawn, its chunks go";
          Link().DropPreDownload(slug);
        }
        // Only a "main" branch makes the game answered. Without it the stored main branch data
        // stays, yet changes to the pre-download part above have already been kept.
        return !main.isEmpty();
      });
}

}  // namespace Launcher
}  // namespace Nerith
