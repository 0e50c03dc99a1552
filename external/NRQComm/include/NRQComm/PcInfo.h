#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QString>

// Machine facts as display texts, read on the calling thread.
class NRQCOMM_EXPORT PcInfo {
 public:
  // Bytes of the volume that holds the path's nearest existing folder:
  // available to the caller when `free` is true, else the volume's total.
  // -1 when the path is empty or the volume cannot be read.
  static qint64 GetDiskMemory(QString path, bool free);
  // The first IPv4 address of an interface that is up, other than
  // 127.0.0.1; "" without one.
  static QString ipAddress();
  // The processor's name, read anew on every call; "" when unknown.
  static QString cpuType();
  // Physical memory: "<total MiB>MB"; "" when unknown.
  static QString memory();
  // The display adapters joined with ","; "" without one.
  static QString dCard();
};

// Which HTTP stack the library's requests go through.
class NRQCOMM_EXPORT NetlibControl {
 public:
  // The process-wide object (never null).
  static NetlibControl* Instance();
  // The stack's name: "QtNetwork".
  QString GetNetlibType() const;

 private:
  NetlibControl() = default;
};
