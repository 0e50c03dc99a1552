#pragma once
// Whether a page (update log, user agreement) is shown, and its version.
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT UrlShowModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  // is_show false, retcode 0; the agreement version is kept.
  void Reset() {
    is_show = false;
    retcode = 0;
  }

  bool operator==(const UrlShowModel& o) const {
    return is_show == o.is_show && agreement_version == o.agreement_version;
  }

  bool is_show = false;
  int retcode = 0;
  QString agreement_version;
};
