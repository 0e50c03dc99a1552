#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QString>

class NRQCOMM_EXPORT PcInfo {
 public:
  // Bytes of the volume that holds the path's nearest existing folder:
  // available to the caller when `free` is true, else the volume's total.
  // -1 when the path is empty or the volume cannot be read.
  static qint64 GetDiskMemory(QString path, bool free);
};
