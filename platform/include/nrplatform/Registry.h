#pragma once
// The machine's registry: one file per hive (HKCU, HKLM) below
// <root>/registry, shared by every process. Each operation locks the hive
// (flock on its lock file), re-reads the hive file when another process
// changed it and writes by temporary file + rename, so no process sees a
// torn file and no update is lost. Key and value names compare without
// regard to letter case and keep the case they were created with; "\"
// separates keys. Results are Windows status codes. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nr::platform::registry {

enum class Hive { CurrentUser, LocalMachine };

// Windows status codes the registry gives.
constexpr long kOk = 0;
constexpr long kNotFound = 2;           // ERROR_FILE_NOT_FOUND: no such key or value
constexpr long kAccessDenied = 5;       // write-protected key, key with sub-keys, hive root
constexpr long kInvalidData = 13;       // ERROR_INVALID_DATA
constexpr long kInvalidParameter = 87;  // malformed name (not UTF-8, too long)
constexpr long kMoreData = 234;         // ERROR_MORE_DATA
constexpr long kRegistryCorrupt = 1015; // the hive file cannot be parsed; nothing is written
constexpr long kRegistryIoFailed = 1016;// the hive file cannot be read or written
constexpr long kKeyDeleted = 1018;      // the key of an open handle was deleted

// Value types (the Windows numbers). Any other number is stored unchanged.
constexpr uint32_t kNone = 0;
constexpr uint32_t kSz = 1;
constexpr uint32_t kExpandSz = 2;
constexpr uint32_t kBinary = 3;
constexpr uint32_t kDword = 4;
constexpr uint32_t kMultiSz = 7;
constexpr uint32_t kQword = 11;

// Longest key name (one path component) and value name, in UTF-16 units.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

struct Value {
  std::string name;  // UTF-8; empty = the key's default value
  uint32_t type = kNone;
  std::vector<uint8_t> data;  // raw bytes as stored (strings are UTF-16LE)
};

// "HKCU" / "HKEY_CURRENT_USER" / "HKLM" / "HKEY_LOCAL_MACHINE", any case.
bool parseHive(const std::string& text, Hive& hive);
const char* hiveName(Hive hive);  // "HKCU" or "HKLM"
// The hive file and its lock file (paths below <root>/registry).
std::string hiveFile(Hive hive);
std::string lockFile(Hive hive);

// Paths are relative to the hive root; "" is the root itself. Empty
// components ("a\\b", a trailing "\") are skipped.

// 0 when the key exists, 2 when not; with forWrite, 5 for a
// write-protected key.
long openKey(Hive hive, const std::string& path, bool forWrite = false);
// Creates the key and its missing parents (0), or finds it (0). `created`
// (when given) is set to whether the key is new. 5 when a key that would get
// a new sub-key is write-protected, or when forWrite and the key is. Keys
// it creates are marked volatile when asked (kept like any other).
long createKey(Hive hive, const std::string& path, bool forWrite = true, bool* created = nullptr,
               bool isVolatile = false);
// Deletes a key without sub-keys: 2 missing, 5 when it has sub-keys, is
// write-protected or is the root.
long deleteKey(Hive hive, const std::string& path);
// Deletes a key with everything below it, all or nothing: 5 when any key of
// the tree is write-protected.
long deleteTree(Hive hive, const std::string& path);

long setValue(Hive hive, const std::string& path, const std::string& name, uint32_t type, const void* data,
              size_t size);
// 2 when the key or the value is missing; `out` is only written on 0.
long queryValue(Hive hive, const std::string& path, const std::string& name, Value& out);
long deleteValue(Hive hive, const std::string& path, const std::string& name);

// Names of the direct sub-keys, in case-insensitive name order.
long subKeys(Hive hive, const std::string& path, std::vector<std::string>& out);
// The key's values, in the order they were first written.
long values(Hive hive, const std::string& path, std::vector<Value>& out);

// A write-protected key refuses (5) value writes and deletes, new sub-keys,
// opening for write and its own deletion. For tests and people.
long setWriteProtected(Hive hive, const std::string& path, bool protect);
long isWriteProtected(Hive hive, const std::string& path, bool& out);

// A readable listing of the key and everything below it (see README).
long dump(Hive hive, const std::string& path, std::string& out);

// UTF-16LE helpers for string values (REG_SZ data with its final NUL).
std::vector<uint8_t> stringData(const std::string& utf8);
// The text up to the first NUL unit; false when the data is not whole units.
bool stringFromData(const std::vector<uint8_t>& data, std::string& utf8);

// One-line text of a status ("not found", "access denied", ...).
std::string statusText(long status);

}  // namespace nr::platform::registry
