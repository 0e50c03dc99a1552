/*
 * Holds one AB-test value per record type, filled through the DataModel interface by
 * InitDataByJson and put back to its default by Reset. Reset leaves the inherited game id and
 * context alone, so a record stays tied to its game. Equality differs between the types: the
 * download mode and downloader records never compare equal, while the other four compare their
 * value alone and ignore which game it belongs to.
 */
#pragma once
// AB-test groups of a game, read from the AB-test service's reply
// {"retcode", "data": [{"code", "configs": {...}}, ...]}: the last entry with
// code 1000 or 1010 decides; without one the value is the default.
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT DownloadModeABTestDataModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { downloadMode.clear(); }
  // Always false: every update counts as a change.
  bool operator==(const DownloadModeABTestDataModel&) const { return false; }

  QString downloadMode;
};

class NR_LAUNCHER_EXPORT DownloaderTypeABTestDataModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { downloader.clear(); }
  bool operator==(const DownloaderTypeABTestDataModel&) const { return false; }

  QString downloader;
};

class NR_LAUNCHER_EXPORT FlushAndGzipStrategyABTestDataModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { fix_group = 1; }
  // Compares the group only, so records of two games that both hold group 1 are equal.
  bool operator==(const FlushAndGzipStrategyABTestDataModel& o) const { return fix_group == o.fix_group; }

  // A new record and a reset one both hold 1, so they compare equal.
  int fix_group = 1;
};

class NR_LAUNCHER_EXPORT NetlibABTestDataModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { networkType.clear(); }
  bool operator==(const NetlibABTestDataModel& o) const { return networkType == o.networkType; }

  QString networkType;
};

class NR_LAUNCHER_EXPORT PkgSizeInfoABTestDataModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { pkgSizeInfo.clear(); }
  bool operator==(const PkgSizeInfoABTestDataModel& o) const { return pkgSizeInfo == o.pkgSizeInfo; }

  QString pkgSizeInfo;
};

class NR_LAUNCHER_EXPORT WebCloudGameABTestDataModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { downloadWebEntry.clear(); }
  bool operator==(const WebCloudGameABTestDataModel& o) const { return downloadWebEntry == o.downloadWebEntry; }

  QString downloadWebEntry;
};
