#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QString>

class NRQCOMM_EXPORT FileVersion {
 public:
  // File version stamped into a program or library ("a.b.c.d"); "" for a
  // file without a stamp or one that cannot be read.
  static QString GetFileVersion(const QString& path);
};
