#pragma once
// The stored fingerprint and seed values: which stored texts are usable,
// the fallback locations, and new values when none is usable.
#include <cstddef>
#include <functional>
#include <string>

namespace corvalo_sdk {

class ReportChannel;

// The longest fingerprint or seed value used: the service's fingerprints
// and the seeds are a few dozen characters. A longer one, stored or sent
// by the service, is not used (and a stored one is replaced).
constexpr size_t kMaxStoredValueBytes = 4096;

// Empty, longer than the bound, not URL-safe, or 10/11 characters that are
// not all digits.
bool IsInvalidDeviceFp(const std::string& text);
// Empty, longer than the bound, or not URL-safe.
bool IsInvalidStoredValue(const std::string& text);

// The fingerprint to use now (never empty): the stored one, else the binary
// value of the fallback key, else ten new digits ("generate_default_fp").
std::string LoadDeviceFp(ReportChannel* reports);
// The stored seed value, else the one of Software\Corvalo\CorvaloSDK, else
// the generator's.
std::string LoadSeedValue(const std::string& name, const std::function<std::string()>& generator);

}  // namespace corvalo_sdk
