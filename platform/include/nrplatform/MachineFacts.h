#pragma once
// Where the device information reads the machine's facts. Linux keeps most
// of them in files (/proc, /sys, /etc, /run/udev); a test that needs a
// machine of its own makes the folder <root>/machine, and from then on every
// such file is read beneath it instead (a missing file reads as absent).
// Answers that only Windows has come from files under <root>/system.
#include <string>
#include <vector>

namespace nr::platform {

// `path` (absolute, as on the real machine) beneath <root>/machine when
// that folder exists, else `path` itself. Decided anew on every call.
std::string machinePath(const std::string& path);

// True when <root>/machine stands in for the machine.
bool fakeMachine();

// The machine's id: the first line of /etc/machine-id, else of
// /var/lib/dbus/machine-id (read through machinePath), blanks removed;
// "" when neither holds one.
std::string machineId();

// The name of the graphics adapter: the first line of <root>/system/gpu
// when that file exists, else "" (Linux has no adapter name to ask for).
std::string gpuName();

// Every graphics adapter: the lines of <root>/system/gpu (CR LF or LF), one
// adapter a line, empty lines left out; none without the file.
std::vector<std::string> gpuNames();

// The processor's name: "model name" of /proc/cpuinfo (through machinePath),
// else its "Processor", "cpu model" or "Hardware" line; "" without one.
std::string cpuName();

// Physical memory in bytes from /proc/meminfo (through machinePath): total
// and available (MemAvailable, else MemFree); both 0 without the file.
struct MemoryStatus {
  unsigned long long total = 0;
  unsigned long long available = 0;
};
MemoryStatus memoryStatus();

// The first IPv4 address of an interface that is up and not a loopback
// interface, other than 127.0.0.1, in the order getifaddrs gives; "".
std::string firstIpv4Address();

}  // namespace nr::platform
