#pragma once
// The launcher's own update check: when "update.json" ({"url": ...}) lies
// beside the program, the update service at that URL is asked whether a
// newer launcher exists; a newer one is handed to NRUpdater.
#include <filesystem>
#include <string>

namespace Qlt {

struct LauncherUpdate {
  bool found = false;  // the reply offers a package
  int updateType = 1;
  std::string version;
  std::string url;
  std::string md5;  // lower case
  long long size = 0;
};

// The update service's URL from "update.json" in `folder`; empty when there
// is no such file or it names no http(s) URL.
std::string updateServiceUrl(const std::filesystem::path& folder);

// Reads the service's reply as the launcher core's update model does: only
// "has_update" true (or the text "true") in a reply that is no error offers
// a package.
LauncherUpdate parseLauncherUpdate(const std::string& reply);

// Whether the offer is a usable package of a version above `current`.
bool isNewer(const LauncherUpdate& update, const std::string& current);

// NRUpdater's --data JSON for the offer, unpacked into `appRoot`.
std::string updaterData(const LauncherUpdate& update, const std::filesystem::path& appRoot);

}  // namespace Qlt
