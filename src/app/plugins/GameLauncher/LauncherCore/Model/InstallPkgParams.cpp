/*
 * Turns job types, progress records and the chunk engine's end codes into the texts the host
 * receives. It also registers the progress record with Qt's type system while the library loads,
 * so queued signals can carry it without a set-up call.
 */
#include "Model/InstallPkgParams.h"

#include "JobCodes.h"

QString InstallPkgParams::TypeName() const {
  switch (type) {
    case kUpdate:
      return QStringLiteral("update");
    case kRepair:
      return QStringLiteral("repair");
    case kPreDownload:
      return QStringLiteral("pre_download");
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

bool DownloadStatus::IsFinal() const { return status == "success" || status == "failed" || status == "cancelled"; }

std::string ChunkFinalErrorCode(int engineCode) {
  // The general sum comes first and the special codes then replace it: 5 stays 9005 and gives
  // "9005-0-0", while 48 ends as 10002.
  int first = engineCode + JobCode::kChunkBase;
  if (engineCode == 0) first = JobCode::kNone;
  if (engineCode == 3) first = JobCode::kLoginExpired;
  if (engineCode == 48) first = JobCode::kLoginRefused;
  return JobCode::Text(first);
}

void RegisterDownloadStatusMetaType() {
  // Registered under the full and the short name, because Qt looks up a queued argument by the
  // name as written. The statics make repeated calls do nothing.
  static const int id = qRegisterMetaType<DownloadStatus>("Nerith::Launcher::DownloadStatus");
  static const int shortId = qRegisterMetaType<DownloadStatus>("DownloadStatus");
  (void)id;
  (void)shortId;
}

namespace {
// The comma operator runs the registration and yields true as the initial value.
const bool kRegistered = (RegisterDownloadStatusMetaType(), true);
}

}  // namespace Launcher
}  // namespace Nerith
