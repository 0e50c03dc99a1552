/*
 * Works out where the file lists of the recorded game version can be downloaded, then turns those
 * lists into one map from file name to MD5. Urls reads the launcher's game data and answers with
 * an empty vector as soon as a piece is lacking; Fetch needs only those addresses, and takes them
 * one after the other, blocking its caller until each has answered or failed.
 */
#include "Setup/InstalledList.h"

#include <QEventLoop>

#include <algorithm>

#include "Common/HttpClient.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Files/GameNames.h"
#include "Files/ListedFiles.h"

namespace InstalledList {
namespace {

constexpr long long kMaxListBytes = 256ll << 20;
constexpr int kExchangeMs = 60000;
constexpr int kStallMs = 30000;

}  // namespace

std::vector<std::string> Urls(const QString& gameSlug, const QList<DownloadFileModel>& packages) {
  std::vector<std::string> urls;
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  const QString version = dc->GetLocalGameVersion();
  if (version.isEmpty()) return urls;
  const GameDataModel model = dc->GetGameModel();
  const GameVersionModel& main = model.main;
  // The version offered is the one recorded: its staged lists tell already.
  if (main.major.version == version) return urls;
  // The patches are keyed by the version they start from, so a recorded version without a patch
  // leaves the base empty and yields no address.
  const QString base = main.patches.contains(version) ? main.patches.value(version).resListUrl : QString();
  if (base.isEmpty()) return urls;
  for (const DownloadFileModel& p : packages) {
    if (p.kind != 1 && p.kind != 2) continue;
    const QString list = Nerith::Launcher::GameFiles::LayerName(p.pkgManifest);
    // A name with a slash is skipped, so each address lies directly below the base.
    if (list.isEmpty() || list.contains(QLatin1Char('/'))) continue;
    const std::string url = (base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/')).toStdString() + list.toStdString();
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
  }
  return urls;
}

std::map<std::string, std::string> Fetch(const std::vector<std::string>& urls) {
  std::map<std::string, std::string> files;
  for (const std::string& url : urls) {
    Nerith::Common::HttpClient client;
    client.setReplyLimits(kMaxListBytes, kExchangeMs);
    QEventLoop loop;
    // A callback may run before the loop is entered, and a quit at that point is lost; the flag
    // keeps exec from then waiting for a reply already handled.
    bool done = false;
    std::string text;
    client.get(
        url,
        [&](int code, const std::string& body, const Nerith::Common::HttpClient::StringMap&) {
          if (code == 200) text = body;
          else NR_LOG_WARN << " the list of the installed version cannot be fetched again from "
                           << Nerith::Common::Log::Outside(url) << ": " << code;
          done = true;
          loop.quit();
        },
        [&] {
          NR_LOG_WARN << " the list of the installed version did not come from " << Nerith::Common::Log::Outside(url);
          done = true;
          loop.quit();
        },
        {}, {}, kStallMs);
    if (!done) loop.exec();
    // emplace keeps the first entry: a name in two lists has the MD5 of the earlier address.
    for (auto& [name, md5] : Nerith::Launcher::GameFiles::ListedMd5sOfText(text)) files.emplace(name, md5);
  }
  return files;
}

}  // namespace InstalledList
