// Answers one device-information question in a fresh process, so that the
// values a process keeps once computed can be checked from a clean start.
//   devinfo_probe hwid <first-call>   first-call, then id, model and vendor
//   devinfo_probe disktype <path>     the disk type number
//   devinfo_probe ip-isolated         the IP address inside a new network
//                                     namespace (exit 77 when not allowed)
#include "Common/DeviceInfo.h"

#include <sched.h>

#include <functional>
#include <map>
#include <iostream>
#include <string>

using namespace Nerith::Common;

namespace {

bool callFirst(const std::string& what) {
  int code = 0;
  std::string message;
  DeviceInfo::IoCounter io;
  const std::map<std::string, std::function<void()>> calls = {
      {"none", [] {}},
      {"model", [] { DeviceInfo::GetMachineModel(); }},
      {"vendor", [] { DeviceInfo::GetMachineVendor(); }},
      {"disktype", [] { DeviceInfo::GetDiskType("/"); }},
      {"diskspace", [] { DeviceInfo::GetDiskSpaceInfo("/"); }},
      {"sdk", [&] { DeviceInfo::GetSDKDeviceId(code, message); }},
      {"uuid", [] { DeviceInfo::GetMachineUuid(); }},
      {"cpu", [] { DeviceInfo::GetCPUInfo(); }},
      {"memory", [] { DeviceInfo::GetMemoryInfo(); }},
      {"ip", [] { DeviceInfo::GetIPAddress(); }},
      {"gpu", [] { DeviceInfo::GetGPUInfo(); }},
      {"io", [&] { DeviceInfo::GetProcessIoCounter(io); }},
  };
  const auto it = calls.find(what);
  if (it == calls.end()) return false;
  it->second();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "hwid" && argc == 3) {
    if (!callFirst(argv[2])) return 2;
    std::cout << DeviceInfo::GetHardwareId() << "\n"
              << DeviceInfo::GetMachineModel() << "\n"
              << DeviceInfo::GetMachineVendor() << "\n";
    return 0;
  }
  if (command == "disktype" && argc == 3) {
    std::cout << int(DeviceInfo::GetDiskType(argv[2])) << "\n";
    return 0;
  }
  if (command == "ip-isolated") {
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    std::cout << "[" << DeviceInfo::GetIPAddress() << "]\n";
    return 0;
  }
  std::cerr << "usage: devinfo_probe hwid <first-call> | disktype <path> | ip-isolated\n";
  return 2;
}
