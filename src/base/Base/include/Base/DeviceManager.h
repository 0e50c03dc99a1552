#pragma once
// The two identities of the device that every part of a process shares:
// the device id (the fingerprint library's "CORVALOSDK_DEVICE_ID", copied
// into the application key's "QLTDeviceId"; else the stored "QLTDeviceId";
// else a new id, stored there) and the fingerprint that the library
// NerithDeviceFpSDK, loaded at run time from beside the executable, keeps.
// Without the library the fingerprint is empty and everything else goes on.
//
// Call init() once on the start-up path (after the registry manager is set
// up); every member may then be called from any thread.
#include <mutex>
#include <string>

#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {
class DeviceManager;
}

namespace Nerith::Common {
// One manager for every library of the process: defined once, in NRBase.
template <>
NR_BASE_EXPORT Nerith::Base::DeviceManager& StackSingleton<Nerith::Base::DeviceManager>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Base {

class NR_BASE_EXPORT DeviceManager : public Common::StackSingleton<DeviceManager> {
 public:
  DeviceManager();
  ~DeviceManager();

  // Resolved on the first call, then fixed for the life of the process.
  std::string getDeviceId();
  // The library's current fingerprint; empty without the library.
  std::string getDeviceFp();
  // Loads and sets up the library (once) and asks it for a fresh fingerprint.
  void init();
  // Asks the set-up library for a fresh fingerprint again.
  void refreshFp();

  // -1 until a resolution of the device id found no SDK device id, then 1
  // (value empty) or 2 (value missing), with the message that says so.
  long getErrCode() const;
  std::string getErrMsg() const;
  // Empties the message; the code stays.
  void resetErrMsg();

 private:
  std::string m_deviceId;
  int m_errCode;
  std::string m_errMsg;
  mutable std::mutex m_mutex;  // the three fields above
};

}  // namespace Nerith::Base
