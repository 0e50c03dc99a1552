#pragma once
// Remote switch values of a game, read from the switch service's reply
// {"retcode", "data": {"vals": {...}}}. There is no reset before a parse: a
// value the reply does not carry keeps what the model held.
#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT APMSwitchModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  // Always false: every update counts as a change.
  bool operator==(const APMSwitchModel&) const { return false; }

  bool crashCatchSwitch = false;
};

class NR_LAUNCHER_EXPORT BoxSwitchModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  bool operator==(const BoxSwitchModel&) const { return false; }

  // "416Switch": -1 not given, 0 off, 1 on.
  int switch416 = -1;
  bool crashCatchSwitch = false;
};

class NR_LAUNCHER_EXPORT TelemetrySwitchModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  bool operator==(const TelemetrySwitchModel&) const { return false; }

  bool trackingSwitch = false;
};

class NR_LAUNCHER_EXPORT WebCloudGameSwitchModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  bool operator==(const WebCloudGameSwitchModel&) const { return false; }

  quint64 speedLimit = 0;
};
