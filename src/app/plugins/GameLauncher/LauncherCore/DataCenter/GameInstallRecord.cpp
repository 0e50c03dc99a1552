/*
 * Turns the install record and its nested models into JSON and back. Each to_json starts from a
 * fresh object and sets its keys one by one, handing nested models to their own overloads. Each
 * from_json first passes its input through ObjectOrEmpty, then fills the fields in place through
 * Read, ReadBool, ReadNumber or ReadTexts, so a value of the wrong type costs that one field and
 * not the record. A key added to a writer needs the same name in its reader, since nothing ties
 * the two together.
 */
#include "DataCenter/GameInstallRecord.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "Common/Logger.h"

namespace Nerith::Launcher {

using nlohmann::json;

namespace {

// The file and line logged are those of this helper, whichever field failed, so the key in the
// text is what tells the failures apart.
void LogConversion(const char* key, const std::string& error) {
  Common::Logger(__FILE__, __LINE__, "Nerith::Launcher::from_json", Common::LogLevel::DEBUG).Stream()
      << "Failed to convert value of [" << key << "] from json to type, error:" << error;
}

// One key: its value, or the default (with a DEBUG line when the value has
// another type).
template <typename T>
void Read(const json& j, const char* key, T& field, T fallback = T()) {
  // T has to be convertible by the JSON library, whose get throws on a type it cannot convert. A
  // null is such a type for a text, so it ends in the fallback like a number does.
  const auto it = j.find(key);
  if (it == j.end()) {
    field = std::move(fallback);
    return;
  }
  try {
    // The assignment happens only once the whole value has been converted. A map is therefore
    // taken whole or not at all: {"a":"1","b":2} read as a map of texts throws at "b" and leaves
    // the map empty, without "a".
    field = it->template get<T>();
  } catch (const std::exception& e) {
    field = std::move(fallback);
    LogConversion(key, e.what());
  }
}

// Booleans only from JSON true or false.
void ReadBool(const json& j, const char* key, bool& field) {
  const auto it = j.find(key);
  // No other type is turned into a boolean: 1 and "true" both give false and a log line.
  if (it != j.end() && !it->is_boolean()) {
    field = false;
    LogConversion(key, std::string("type must be boolean, but is ") + it->type_name());
    return;
  }
  // A missing key also ends here and gives false, but without a log line.
  field = it != j.end() && it->get<bool>();
}

// Numbers only from JSON numbers.
template <typename T>
void ReadNumber(const json& j, const char* key, T& field) {
  const auto it = j.find(key);
  // The type is tested before any conversion because the library would take true as 1 for an
  // int32_t field.
  if (it != j.end() && !it->is_number()) {
    field = 0;
    LogConversion(key, std::string("type must be number, but is ") + it->type_name());
    return;
  }
  if (it == j.end()) {
    field = 0;
    return;
  }
  // A number outside the field's range is no size or code at all.
  constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
  // T must be a signed integer type, since the upper bound for floats below is taken as -low.
  bool fits = false;
  T value = 0;
  if (it->is_number_float()) {
    const double d = it->template get<double>();
    // The bound is "below -low" because low is a power of two and exact as a double, while the
    // largest int64_t is not: it would round up to 2^63, and the cast of that value would
    // overflow. For int32_t, 2147483647.5 passes and is cut to 2147483647, while 2147483648.0 is
    // refused. NaN and infinity fail isfinite.
    fits = std::isfinite(d) && d >= low && d < -low;
    if (fits) value = static_cast<T>(d);
  } else if (it->is_number_unsigned()) {
    // The parser stores integers without a minus sign as unsigned, so the usual sizes and codes of
    // a parsed record come through here. For int32_t, 3000000000 is above 2147483647 and is
    // refused.
    const uint64_t u = it->template get<uint64_t>();
    fits = u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (fits) value = static_cast<T>(u);
  } else {
    // Negative integers, and signed ones set by code. They are compared as 64 bits before the
    // cast, so a value too wide for T is noticed and not wrapped.
    const int64_t i = it->template get<int64_t>();
    fits = i >= static_cast<int64_t>(std::numeric_limits<T>::min()) && i <= static_cast<int64_t>(std::numeric_limits<T>::max());
    if (fits) value = static_cast<T>(i);
  }
  // When nothing fitted, value is still 0, so the field gets 0 and not a truncated number.
  field = value;
  if (!fits) LogConversion(key, "number out of range");
}

// The texts of an array, at most `most`; anything else reads as none.
void ReadTexts(const json& j, const char* key, std::vector<std::string>& field, std::size_t most) {
  // Cleared first, so that a missing key or a value that is no array leaves an empty list and not
  // the one from before.
  field.clear();
  const auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_array()) {
    LogConversion(key, std::string("type must be array, but is ") + it->type_name());
    return;
  }
  // Elements that are not texts are skipped without a log line and do not count towards the limit.
  // With a limit of 32, an array of 40 texts keeps the first 32.
  for (const json& e : *it)
    if (e.is_string() && field.size() < most) field.push_back(e.get<std::string>());
}

// Gives back a reference, either to the argument or to one static empty object, so the argument
// must outlive its use. With null or an array as input, the readers find no key and set their
// fields to the defaults.
const json& ObjectOrEmpty(const json& j) {
  static const json empty = json::object();
  return j.is_object() ? j : empty;
}

}  // namespace

void to_json(json& j, const GameFolderIdentity& v) {
  j = json::object();
  j["device"] = v.device;
  j["inode"] = v.inode;
  j["born"] = v.born;
}

// An input without these keys resets the identity, so one left over from an earlier read does not
// survive.
void from_json(const json& in, GameFolderIdentity& v) {
  const json& j = ObjectOrEmpty(in);
  Read(j, "device", v.device);
  Read(j, "inode", v.inode);
  Read(j, "born", v.born);
}

void to_json(json& j, const GamePlayTime& v) {
  j = json::object();
  j["installTime"] = v.installTime;
  j["lastPlayTime"] = v.lastPlayTime;
}

void from_json(const json& in, GamePlayTime& v) {
  const json& j = ObjectOrEmpty(in);
  Read(j, "installTime", v.installTime);
  Read(j, "lastPlayTime", v.lastPlayTime);
}

void to_json(json& j, const ChunkGameVersionModel& v) {
  j = json::object();
  j["localVersion"] = v.localVersion;
  j["latestVersion"] = v.latestVersion;
  j["errorCode"] = v.errorCode;
  j["isValid"] = v.isValid;
  j["depot_version_list"] = json(v.depot_version_list);
  j["depot_server_version_list"] = json(v.depot_server_version_list);
}

// Both version lists go through the generic Read, so one entry that is not a text empties that
// list but leaves the other one alone.
void from_json(const json& in, ChunkGameVersionModel& v) {
  const json& j = ObjectOrEmpty(in);
  Read(j, "localVersion", v.localVersion);
  Read(j, "latestVersion", v.latestVersion);
  ReadNumber(j, "errorCode", v.errorCode);
  ReadBool(j, "isValid", v.isValid);
  Read(j, "depot_version_list", v.depot_version_list);
  Read(j, "depot_server_version_list", v.depot_server_version_list);
}

void to_json(json& j, const ChunkSizeModel& v) {
  j = json::object();
  j["downloadSize"] = v.downloadSize;
  j["downloadUncompressedSize"] = v.downloadUncompressedSize;
  j["errorCode"] = v.errorCode;
  j["isValid"] = v.isValid;
}

void from_json(const json& in, ChunkSizeModel& v) {
  const json& j = ObjectOrEmpty(in);
  ReadNumber(j, "downloadSize", v.downloadSize);
  ReadNumber(j, "downloadUncompressedSize", v.downloadUncompressedSize);
  ReadNumber(j, "errorCode", v.errorCode);
  ReadBool(j, "isValid", v.isValid);
}

void to_json(json& j, const GamePathConfig& v) {
  j = json::object();
  j["voicePkgConfigPath"] = v.voicePkgConfigPath;
  j["voicePkgInsidePath"] = v.voicePkgInsidePath;
  j["voicePkgDownloadPath"] = v.voicePkgDownloadPath;
  j["gameCacheDir"] = v.gameCacheDir;
  j["gameLogsDir"] = v.gameLogsDir;
  j["gameCrashLogsDir"] = v.gameCrashLogsDir;
  j["gameExeName"] = v.gameExeName;
  j["gameSlug"] = v.gameSlug;
  j["gameId"] = v.gameId;
  j["gameScreenshotDir"] = v.gameScreenshotDir;
  j["gameAppendix"] = v.gameAppendix;
  j["defaultDownloadMode"] = v.defaultDownloadMode;
  j["cps"] = v.cps;
  j["subChannel"] = v.subChannel;
  j["channel"] = v.channel;
  j["utag"] = v.utag;
  j["downloaderId"] = v.downloaderId;
  j["lattixMode"] = v.lattixMode;
  j["gameInstallPath"] = v.gameInstallPath;
}

void from_json(const json& in, GamePathConfig& v) {
  const json& j = ObjectOrEmpty(in);
  v.folderSize.clear();
  Read(j, "voicePkgConfigPath", v.voicePkgConfigPath);
  Read(j, "voicePkgInsidePath", v.voicePkgInsidePath);
  Read(j, "voicePkgDownloadPath", v.voicePkgDownloadPath);
  Read(j, "gameCacheDir", v.gameCacheDir);
  Read(j, "gameLogsDir", v.gameLogsDir);
  Read(j, "gameCrashLogsDir", v.gameCrashLogsDir);
  Read(j, "gameExeName", v.gameExeName);
  Read(j, "gameSlug", v.gameSlug);
  Read(j, "gameId", v.gameId);
  Read(j, "gameScreenshotDir", v.gameScreenshotDir);
  Read(j, "gameAppendix", v.gameAppendix);
  Read(j, "defaultDownloadMode", v.defaultDownloadMode);
  Read(j, "cps", v.cps);
  Read(j, "subChannel", v.subChannel);
  Read(j, "channel", v.channel);
  Read(j, "utag", v.utag);
  Read(j, "downloaderId", v.downloaderId);
  // The fallback repeats the default of the struct; without it a missing or mistyped mode would
  // become "" instead of "file". A text that is present is kept, even an empty one.
  Read(j, "lattixMode", v.lattixMode, std::string("file"));
  Read(j, "gameInstallPath", v.gameInstallPath);
}

void to_json(json& j, const GameInstallRecord& v) {
  j = json::object();
  j["gameSlug"] = v.gameSlug;
  j["installPath"] = v.installPath;
  j["persistentInstallPath"] = v.persistentInstallPath;
  j["version"] = v.version;
  j["errorCode"] = v.errorCode;
  j["download_transaction_no"] = v.download_transaction_no;
  j["playStatus"] = v.playStatus;
  j["chunkGameVersionModel"] = v.chunkGameVersionModel;
  j["predownloadChunkGameVersionModel"] = v.predownloadChunkGameVersionModel;
  j["chunkSizeModel"] = v.chunkSizeModel;
  j["predownloadChunkSizeModel"] = v.predownloadChunkSizeModel;
  j["gameInstallStatus"] = v.gameInstallStatus;
  j["predownload_tag"] = v.predownload_tag;
  j["downloading"] = v.downloading;
  j["isV2Linked"] = v.isV2Linked;
  j["isDelayToCreateShortcut"] = v.isDelayToCreateShortcut;
  j["gameShortcutName"] = v.gameShortcutName;
  j["needRepairV2Chunk"] = v.needRepairV2Chunk;
  j["v2RepairChunkFinished"] = v.v2RepairChunkFinished;
  j["isCreateShortcut"] = v.isCreateShortcut;
  j["predownload_tag_version"] = v.predownload_tag_version;
  j["installFolderCreated"] = v.installFolderCreated;
  // Only for a folder the launcher made: older readers never see the key.
  if (!v.installFolderIdentity.empty()) j["installFolderIdentity"] = v.installFolderIdentity;
  // Left out when empty. The reader turns a missing key into an empty list, so the round trip
  // gives the same record.
  if (!v.madeShortcuts.empty()) j["madeShortcuts"] = v.madeShortcuts;
}

void from_json(const json& in, GameInstallRecord& v) {
  const json& j = ObjectOrEmpty(in);
  Read(j, "gameSlug", v.gameSlug);
  Read(j, "installPath", v.installPath);
  Read(j, "persistentInstallPath", v.persistentInstallPath);
  Read(j, "version", v.version);
  // A text here, unlike the numeric errorCode of the chunk models: a JSON number under this key
  // reads as "".
  Read(j, "errorCode", v.errorCode);
  Read(j, "download_transaction_no", v.download_transaction_no);
  // Gives the nested value, or a static null when the key is missing. The nested readers take that
  // null as an empty object and reset their model; skipping the call instead would leave old sizes
  // or versions in a record that is read into twice.
  const auto sub = [&j](const char* key) -> const json& {
    static const json missing;
    const auto it = j.find(key);
    return it == j.end() ? missing : *it;
  };
  from_json(sub("playStatus"), v.playStatus);
  from_json(sub("chunkGameVersionModel"), v.chunkGameVersionModel);
  from_json(sub("predownloadChunkGameVersionModel"), v.predownloadChunkGameVersionModel);
  from_json(sub("chunkSizeModel"), v.chunkSizeModel);
  from_json(sub("predownloadChunkSizeModel"), v.predownloadChunkSizeModel);
  from_json(sub("gameInstallStatus"), v.gameInstallStatus);
  Read(j, "predownload_tag", v.predownload_tag);
  ReadBool(j, "downloading", v.downloading);
  ReadBool(j, "isV2Linked", v.isV2Linked);
  ReadBool(j, "isDelayToCreateShortcut", v.isDelayToCreateShortcut);
  Read(j, "gameShortcutName", v.gameShortcutName);
  ReadBool(j, "needRepairV2Chunk", v.needRepairV2Chunk);
  ReadBool(j, "v2RepairChunkFinished", v.v2RepairChunkFinished);
  ReadBool(j, "isCreateShortcut", v.isCreateShortcut);
  Read(j, "predownload_tag_version", v.predownload_tag_version);
  ReadBool(j, "installFolderCreated", v.installFolderCreated);
  from_json(sub("installFolderIdentity"), v.installFolderIdentity);
  // The limit holds on reading only; the writer stores the list at whatever length it has.
  ReadTexts(j, "madeShortcuts", v.madeShortcuts, GameInstallRecord::kMaxMadeShortcuts);
}

}  // namespace Nerith::Launcher
