#pragma once
// The launcher's background image with its checksum, and the FAQ link.
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT LauncherResModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset();

  // The file-name part of background, fully decoded.
  QString GetBackgroundFileName() const;

  // background, bg_checksum and faq compared; retcode is not.
  bool operator==(const LauncherResModel& o) const {
    return background == o.background && bg_checksum == o.bg_checksum && faq == o.faq;
  }

  QString background;
  QString bg_checksum;
  QString faq;
  int retcode = 0;
};
