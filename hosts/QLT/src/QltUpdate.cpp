/*
 * Finds out whether a newer launcher is on offer and packs that offer for the updater. Data passes
 * one way: update.json gives the service URL, the service's reply becomes a LauncherUpdate,
 * isNewer tests it against the running version, and updaterData turns it into JSON. The functions
 * share no state and send no request themselves.
 */
#include "QltUpdate.h"

#include <fstream>
#include <iterator>

#include <QByteArray>

#include <nlohmann/json.hpp>

#include "Common/Version.h"
#include "Model/LauncherAppModel.h"
#include "nrplatform/BoundedJson.h"

namespace Qlt {

using nlohmann::json;

namespace {

bool isHttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

}  // namespace

std::string updateServiceUrl(const std::filesystem::path& folder) {
  std::ifstream in(folder / "update.json", std::ios::binary);
  if (!in) return "";
  const json doc =
      nr::platform::parseJsonBounded(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  // The order of the tests matters: reading a missing key of a const json is undefined, and
  // get<std::string>() throws on a value of another type.
  if (!doc.is_object() || !doc.contains("url") || !doc["url"].is_string()) return "";
  const std::string url = doc["url"].get<std::string>();
  return isHttpUrl(url) ? url : "";
}

LauncherUpdate parseLauncherUpdate(const std::string& reply) {
  LauncherAppModel model;
  model.InitDataByJson(QByteArray::fromStdString(reply));
  LauncherUpdate out;
  // The early return leaves found false, which isNewer refuses.
  if (!model.has_update) return out;
  out.found = true;
  out.updateType = model.update_type;
  out.version = model.package_version.toStdString();
  out.url = model.package_url.toStdString();
  out.md5 = model.package_md5.toStdString();
  out.size = model.package_size;
  return out;
}

bool isNewer(const LauncherUpdate& update, const std::string& current) {
  if (!update.found || update.version.empty() || !isHttpUrl(update.url) || update.md5.empty()) return false;
  // Digits and dots alone reach the comparison: "1.10.0" goes on, "1.10.0-beta" is refused here.
  if (update.version.find_first_not_of("0123456789.") != std::string::npos) return false;
  return Nerith::Common::Version(current) < Nerith::Common::Version(update.version);
}

std::string updaterData(const LauncherUpdate& update, const std::filesystem::path& appRoot) {
  return json{{"package_url", update.url},
              {"unzip_path", appRoot.string()},
              {"package_md5", update.md5},
              {"update_type", update.updateType},
              {"package_version", update.version},
              {"strategy_id", 0},
              {"analysis_data", {{"self_update_source", "qlt"}}}}
      .dump();
}

}  // namespace Qlt
