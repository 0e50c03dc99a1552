/*
 * Takes the download mode out of a game's AB-test answers and hands it to that game's DataCenter.
 * LoadAbTestInfo makes the entry in downloadModes; the adaptor's change callback then parses the
 * existing entries again. Both go through ParseAbTestInfo, which writes the table's value and the
 * DataCenter together.
 */
#include "ABTest/ABTestService.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "ABTest/ABTestAdaptor.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "nrplatform/BoundedJsonQt.h"

using Nerith::Common::Log::Outside;

namespace Nerith::Launcher {

ABTestService& ABTestService::instance() {
  static ABTestService service;
  return service;
}

ABTestService::ABTestService() : QObject(nullptr) {
  ABTestAdaptor::instance().setResultChangedCallback([this](std::string gameSlug) { onABResultChanged(gameSlug); });
}

ABTestService::~ABTestService() = default;

void ABTestService::initialize() {}

void ABTestService::uninitialize() { ABTestAdaptor::instance().setResultChangedCallback({}); }

void ABTestService::onABResultChanged(std::string) {
  // One change refreshes all entries, whichever game it names. ParseAbTestInfo writes through the
  // reference and adds no key itself, which matters while the map is being walked.
  for (auto& [game, mode] : downloadModes) ParseAbTestInfo(game, mode);
}

void ABTestService::LoadAbTestInfo(const std::string& gameSlug) {
  if (gameSlug.empty()) return;
  const auto it = downloadModes.find(gameSlug);
  if (it == downloadModes.end()) {
    std::string mode;
    ParseAbTestInfo(gameSlug, mode);
    downloadModes[gameSlug] = mode;
  } else if (it->second.empty()) {
    // An empty entry means that no mode was found so far, so a later call asks again; a filled one
    // is left alone.
    ParseAbTestInfo(gameSlug, it->second);
  }
}

void ABTestService::ParseAbTestInfo(const std::string& gameSlug, std::string& downloadMode) {
  if (gameSlug.empty()) return;
  const std::string result = ABTestAdaptor::instance().getABResult(gameSlug);
  NR_LOG_TRACE << " [" << Outside(gameSlug) << "] abtest json info: " << result;

  const QJsonDocument doc = nr::platform::parseQJsonBounded(QByteArray::fromStdString(result));
  if (!doc.isArray()) NR_LOG_WARN << " [" << Outside(gameSlug) << "] abtest not valid json";
  std::string found;
  // Each element is itself JSON text in a string: ["{\"downloadMode\":\"x\"}"] gives x. A document
  // that is no array yields an empty one here, so the loop is skipped and found stays empty.
  for (const QJsonValue& element : doc.array()) {
    if (!element.isString()) {
      NR_LOG_WARN << " [" << Outside(gameSlug) << "] abtest element not valid json string";
      continue;
    }
    const QJsonDocument inner = nr::platform::parseQJsonBounded(element.toString().toUtf8());
    if (!inner.isObject()) NR_LOG_WARN << " [" << Outside(gameSlug) << "] abtest element not valid json object";
    const QJsonObject object = inner.object();
    if (object.contains(QStringLiteral("downloadMode"))) {
      found = object.value(QStringLiteral("downloadMode")).toString().toStdString();
      NR_LOG_INFO << " [" << Outside(gameSlug) << "] hit downloadMode abtest: " << found;
      // The first object with the key ends the search, even if its value is no string and so reads
      // as "".
      break;
    }
  }
  // The mode found stays (setting it again changes nothing); only a result
  // without one empties it.
  downloadMode = found;
  DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->SetLattixMode(QString::fromStdString(found));
}

}  // namespace Nerith::Launcher
