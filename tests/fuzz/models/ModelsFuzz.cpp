// The launcher core's web-data models: the first byte picks one of the 31
// models (its number modulo 32), the rest is the reply it reads, read twice
// into one object and once into a copy. A first byte of 0xFF builds a large
// reply: the second byte picks the model, the third its size (0xFF: 10 MiB;
// else 16 KiB times one more than its number modulo 16, up to 256 KiB:
// thousands of elements, yet small enough that the fuzzer keeps its pace),
// the rest is a template and an element (split at the part mark), the
// element repeated where the template holds "@@".
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "Model/ABTestDataModels.h"
#include "Model/ChannelSDKModel.h"
#include "Model/ChunkActionModel.h"
#include "Model/ChunkDownloadModel.h"
#include "Model/ChunkFetchSizeModel.h"
#include "Model/ChunkFetchVersionModel.h"
#include "Model/ChunkPreprocessModel.h"
#include "Model/DeprecateFileModel.h"
#include "Model/DownloadConfigModel.h"
#include "Model/DownloadFileModel.h"
#include "Model/GameAndVoiceModel.h"
#include "Model/GameDataModel.h"
#include "Model/GameDownloadModel.h"
#include "Model/GameVersionModel.h"
#include "Model/LaunchConfigModel.h"
#include "Model/LauncherAppModel.h"
#include "Model/LauncherResModel.h"
#include "Model/LoginGameDataModel.h"
#include "Model/PluginListModel.h"
#include "Model/SwitchModels.h"
#include "Model/UrlShowModel.h"

namespace nr::fuzz::models_target {

constexpr size_t kModels = 31;

// Reads the reply into a model of type T, again into the same object, and
// into a copy of it; then uses what a caller uses of it.
template <class T>
void readInto(const QByteArray& reply, const std::function<void(T&)>& use = nullptr) {
  T model;
  model.gameSlug = QStringLiteral("g");
  model.InitDataByJson(reply);
  T copy = model;
  model.InitDataByJson(reply);
  copy.InitDataByJson(reply);
  if (use) {
    use(model);
    use(copy);
  }
}

void readModel(size_t which, const QByteArray& reply) {
  switch (which) {
    case 0: return readInto<DownloadModeABTestDataModel>(reply);
    case 1: return readInto<DownloaderTypeABTestDataModel>(reply);
    case 2: return readInto<FlushAndGzipStrategyABTestDataModel>(reply);
    case 3: return readInto<NetlibABTestDataModel>(reply);
    case 4: return readInto<PkgSizeInfoABTestDataModel>(reply);
    case 5: return readInto<WebCloudGameABTestDataModel>(reply);
    case 6: return readInto<ChannelSDKModel>(reply);
    case 7: return readInto<ChunkDepotList>(reply);
    case 8: return readInto<ChunkManifestList>(reply);
    case 9: return readInto<ChunkActionModel>(reply);
    case 10: return readInto<ChunkDownloadModel>(reply);
    case 11: return readInto<ChunkFetchSizeModel>(reply);
    case 12: return readInto<ChunkFetchVersionModel>(reply);
    case 13: return readInto<ChunkPreprocessModel>(reply);
    case 14: return readInto<DeprecateFileModel>(reply, [](DeprecateFileModel& m) { m.GetFileNames(); });
    case 15: return readInto<DownloadConfigModel>(reply);
    case 16:
      return readInto<DownloadFileModel>(reply, [](DownloadFileModel& m) {
        m.rootDir = QStringLiteral("/r");
        m.GetDownloadSize();
        m.GetTmpFileName();
        m.ParseValidation(QString::fromUtf8(m.command.toUtf8()));
      });
    case 17:
      return readInto<GameAndVoiceModel>(reply, [](GameAndVoiceModel& m) {
        for (DownloadFileModel& pkg : m.GetAudioPkgList()) pkg.GetDownloadSize();
      });
    case 18:
      return readInto<GameDataModel>(reply, [](GameDataModel& m) {
        m.HasUsableMain();
        m.IsResourceAvailable();
      });
    case 19: return readInto<GameDownloadModel>(reply);
    case 20:
      return readInto<GameVersionModel>(reply, [](GameVersionModel& m) {
        m.GetRawText();
        m.GetGamePkgFileName(QStringLiteral("1.0.0"), true);
      });
    case 21: return readInto<LaunchConfigModel>(reply);
    case 22: return readInto<LauncherAppModel>(reply, [](LauncherAppModel& m) { m.GetUserDefined(); });
    case 23: return readInto<LauncherResModel>(reply, [](LauncherResModel& m) { m.GetBackgroundFileName(); });
    case 24: return readInto<LoginGameDataModel>(reply);
    case 25: return readInto<PluginListModel>(reply, [](PluginListModel& m) { m.GetPluginMap(); });
    case 26: return readInto<APMSwitchModel>(reply);
    case 27: return readInto<BoxSwitchModel>(reply);
    case 28: return readInto<TelemetrySwitchModel>(reply);
    case 29: return readInto<WebCloudGameSwitchModel>(reply);
    case 30: return readInto<UrlShowModel>(reply);
    default: return;
  }
}

QByteArray bigReply(size_t bytes, std::string_view templ, std::string_view element) {
  const size_t at = templ.find("@@");
  if (at == std::string_view::npos || element.empty()) return QByteArray();
  QByteArray reply;
  reply.reserve(int(bytes + element.size() + templ.size() + 1));
  reply.append(templ.data(), int(at));
  while (size_t(reply.size()) < bytes) {
    reply.append(element.data(), int(element.size()));
    reply.append(',');
  }
  reply.append(element.data(), int(element.size()));
  reply.append(templ.data() + at + 2, int(templ.size() - at - 2));
  return reply;
}

}  // namespace nr::fuzz::models_target

NR_FUZZ_TARGET(models) {
  using namespace nr::fuzz::models_target;
  if (size == 0) return;
  if (data[0] == 0xFF) {
    if (size < 3) return;
    const size_t bytes = data[2] == 0xFF ? size_t(10) << 20 : size_t(data[2] % 16 + 1) << 14;
    const auto parts = nr::fuzz::splitParts(data + 3, size - 3, 2);
    const QByteArray reply = bigReply(bytes, parts[0], parts[1]);
    if (!reply.isEmpty()) readModel(data[1] % kModels, reply);
    return;
  }
  const QByteArray reply(reinterpret_cast<const char*>(data + 1), int(size - 1));
  readModel(data[0] % 32, reply);
}
