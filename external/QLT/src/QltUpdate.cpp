/*
 * Reads the update service's address from update.json, turns the service's JSON reply into a
 * LauncherUpdate, and builds the JSON text that describes the package and where to unzip it.
 * Malformed JSON does not throw here: it gives an empty address or an update whose found stays
 * false. Parsing alone does not check that the fields are usable; isNewer does, and then compares
 * versions.
 */
#include "QltUpdate.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Common/Version.h"

namespace Qlt {

using nlohmann::json;

namespace {

// A value that is not a string comes back as its JSON text, so true and "true" both give "true",
// and 12 gives "12". A missing key gives "".
std::string text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool isHttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

}  // namespace

std::string updateServiceUrl(const std::filesystem::path& folder) {
  std::ifstream in(folder / "update.json", std::ios::binary);
  if (!in) return "";
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
  const json doc = json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                               nullptr, false);
  if (!doc.is_object() || !doc.contains("url") || !doc["url"].is_string()) return "";
  const std::string url = doc["url"].get<std::string>();
  return isHttpUrl(url) ? url : "";
}

LauncherUpdate parseLauncherUpdate(const std::string& reply) {
  LauncherUpdate out;
  const json doc = json::parse(reply, nullptr, false);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) return out;
  const json& data = doc["data"];
  if (text(data, "has_update") != "true") return out;
  out.found = true;
  const auto type = data.find("update_type");
  if (type != data.end() && type->is_number_integer()) out.updateType = type->get<int>();
  out.version = text(data, "package_version");
  out.url = text(data, "package_url");
  out.md5 = text(data, "package_md5");
  std::transform(out.md5.begin(), out.md5.end(), out.md5.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto size = data.find("package_size");
  // Adding 0.5 before the cut rounds to the nearest whole: 1023.6 becomes 1024.
  if (size != data.end() && size->is_number()) out.size = static_cast<long long>(size->get<double>() + 0.5);
  return out;
}

bool isNewer(const LauncherUpdate& update, const std::string& current) {
  if (!update.found || update.version.empty() || !isHttpUrl(update.url) || update.md5.empty()) return false;
  // Only digits and dots reach the comparison, so 1.2b is refused.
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
