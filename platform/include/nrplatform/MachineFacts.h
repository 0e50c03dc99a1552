#pragma once
// Where the device information reads the machine's facts. Linux keeps most
// of them in files (/proc, /sys, /etc, /run/udev); a test that needs a
// machine of its own makes the folder <root>/machine, and from then on every
// such file is read beneath it instead (a missing file reads as absent).
// Answers that only Windows has come from files under <root>/system.
#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace nr::platform {

// Longest name or id a machine fact gives, in characters (see cutUtf8): a
// longer one in the machine's files is cut there.
constexpr size_t kMaxFactLength = 256;
// Of a line of a machine file only this many bytes are looked at.
constexpr size_t kMaxFactLineBytes = 4096;

// One line of `in` without its LF and a CR before it; only its first
// `maxBytes` bytes are kept, the rest of the line is skipped. False at the
// end of the stream.
bool readLine(std::istream& in, std::string& line, size_t maxBytes);

// The first line of a file as readLine gives it; nothing when the file
// cannot be read or is empty. No more than the line's start is read.
std::optional<std::string> firstLineOf(const std::string& file, size_t maxBytes);

// `path` (absolute, as on the real machine) beneath <root>/machine when
// that folder exists, else `path` itself. Decided anew on every call.
std::string machinePath(const std::string& path);

// True when <root>/machine stands in for the machine.
bool fakeMachine();

// The machine's id: the first line of /etc/machine-id, else of
// /var/lib/dbus/machine-id (read through machinePath), blanks removed, at
// most kMaxFactLength characters; "" when neither holds one.
std::string machineId();

// The name of the graphics adapter: the first line of <root>/system/gpu
// when that file exists, else "" (Linux has no adapter name to ask for).
// Names here and below are cut to kMaxFactLength characters.
std::string gpuName();

// Every graphics adapter: the lines of <root>/system/gpu (CR LF or LF), one
// adapter a line, empty lines left out; none without the file.
std::vector<std::string> gpuNames();

// The processor's name: "model name" of /proc/cpuinfo (through machinePath),
// else its "Processor", "cpu model" or "Hardware" line; "" without one.
std::string cpuName();

// Physical memory in bytes from /proc/meminfo (through machinePath): total
// and available (MemAvailable, else MemFree). A figure is unsigned decimal
// kB below 2^53 kB, so that its bytes fit a signed 64-bit number; a missing
// or impossible one gives 0.
struct MemoryStatus {
  unsigned long long total = 0;
  unsigned long long available = 0;
};
MemoryStatus memoryStatus();

// The first IPv4 address of an interface that is up and not a loopback
// interface, other than 127.0.0.1, in the order getifaddrs gives; "".
std::string firstIpv4Address();

}  // namespace nr::platform
