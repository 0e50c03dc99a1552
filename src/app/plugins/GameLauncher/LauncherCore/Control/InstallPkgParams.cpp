/*
 * Gives job types and download statuses their outward form: type names, JSON records, final error
 * codes and the Qt registration that lets a status cross a queued connection.
 */
#include "Control/InstallPkgParams.h"

QString InstallPkgParams::TypeName() const {
  switch (type) {
    case kUpdate:
      return QStringLiteral("update");
    case kRepair:
      return QStringLiteral("repair");
    case kPreDownload:
      return QStringLiteral("pre_download");
    // Any other type, -1 included, is named "install".
    default:
      return QStringLiteral("install");
  }
}

namespace Nerith {
namespace Launcher {

nlohmann::json DownloadStatus::ToJson() const {
  return nlohmann::json{{"percent", percent},
                        {"gameSlug", gameSlug},
                        {"status", status},
                        {"downloadSpeed", downloadSpeed},
                        {"writeSpeed", writeSpeed},
                        {"errorCode", errorCode},
                        {"type", type},
                        {"downloadMode", downloadMode},
                        {"downloadType", downloadType},
                        {"processedBytes", processedBytes},
                        {"totalBytes", totalBytes},
                        {"predownloadTag", predownloadTag}};
}

// These three texts end a job; waiting code and the running flag depend on them, so a new closing
// status has to be added here.
bool DownloadStatus::IsFinal() const { return status == "success" || status == "failed" || status == "cancelled"; }

std::string ChunkFinalErrorCode(int engineCode) {
  // Engine code 5 gives "9005-0-0". The codes 0, 3 and 48 replace the sum, giving "0-0-0",
  // "10001-0-0" and "10002-0-0".
  int first = engineCode + 9000;
  if (engineCode == 0) first = 0;
  if (engineCode == 3) first = 10001;
  if (engineCode == 48) first = 10002;
  return std::to_string(first) + "-0-0";
}

// Qt finds a queued argument's type by its name as written, hence both spellings. The statics make
// repeated calls free.
void RegisterDownloadStatusMetaType() {
  static const int id = qRegisterMetaType<DownloadStatus>("Nerith::Launcher::DownloadStatus");
  static const int shortId = qRegisterMetaType<DownloadStatus>("DownloadStatus");
  (void)id;
  (void)shortId;
}

namespace {
const bool kRegistered = (RegisterDownloadStatusMetaType(), true);
}

}  // namespace Launcher
}  // namespace Nerith
