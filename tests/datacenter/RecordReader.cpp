// Second process of the record tests: opens the game's data center on the
// same store and prints what it loaded.
//   datacenter_record_reader <store root> <gameSlug>
#include <QCoreApplication>

#include <cstdio>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  QCoreApplication app(argc, argv);
  Nerith::Common::KVStore::initialize(argv[1]);
  DataCenter* center = DataCenter::GetDataCenterByGame(QString::fromUtf8(argv[2]));
  const auto record = center->GetGameInstallRecord();
  std::printf("loaded=%d\ninstallPath=%s\npersistentInstallPath=%s\nshortcut=%s\n", center->IsLocalDataLoaded() ? 1 : 0,
              record.installPath.c_str(), record.persistentInstallPath.c_str(), record.gameShortcutName.c_str());
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
