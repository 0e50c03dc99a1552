#pragma once
// The one way the libraries read and write the registry. An object holds at
// most one open key; every operation returns the Windows status code of the
// call (0 success, 2 not found, 5 access denied, 6 no key open, 13 invalid
// data, 122 buffer too small, 234 more data, 1018 the key was deleted, ...).
// Names and string data are UTF-8 here and UTF-16 in the registry.
//
// Not thread-safe: one thread uses an object at a time. Handles (operator
// void*) stay valid until the object closes its key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/CommonExport.h"

namespace Nerith::Common {

class NR_COMMON_EXPORT WinRegistry {
 public:
  // The Windows value type numbers, passed to and from the registry unchanged.
  enum ValueType : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_DWORD_BIG_ENDIAN = 5,
    REG_LINK = 6,
    REG_MULTI_SZ = 7,
    REG_RESOURCE_LIST = 8,
    REG_QWORD = 11,
  };

  // Access bits of open and create: 1 read, 2 write, 3 both.
  static constexpr unsigned AccessRead = 1;
  static constexpr unsigned AccessWrite = 2;

  // The predefined parent keys (the Windows handle values). HKEY_CLASSES_ROOT
  // is the current user's "Software\Classes"; HKEY_USERS and
  // HKEY_CURRENT_CONFIG have no keys here (6).
  static void* const KeyClassesRoot;
  static void* const KeyCurrentUser;
  static void* const KeyLocalMachine;
  static void* const KeyUsers;
  static void* const KeyCurrentConfig;

  WinRegistry();
  ~WinRegistry();
  WinRegistry(const WinRegistry&) = delete;
  WinRegistry& operator=(const WinRegistry&) = delete;

  // Opens an existing sub-key of `parent` (a predefined key or another
  // object's handle). On success the key held before is closed and replaced;
  // on failure the object keeps it.
  long open(void* const& parent, const std::string& subKey, unsigned access);
  // Creates the sub-key and its missing parents, or opens it. `created`
  // (when given) tells whether the key is new; false on failure.
  long create(void* const& parent, const std::string& subKey, unsigned access, bool isVolatile = false,
              bool* created = nullptr);
  long close();
  long flush();
  // The held key's handle; null when none is open.
  operator void*() const;

  // Reads; `name` "" is the default value. Outputs change only on 0.
  long queryDWORDValue(const std::string& name, uint32_t& value) const;
  long queryQWORDValue(const std::string& name, uint64_t& value) const;
  long queryBinaryValue(const std::string& name, std::vector<uint8_t>& value) const;
  // REG_SZ or REG_EXPAND_SZ (unexpanded), up to the first NUL.
  long queryStringValue(const std::string& name, std::string& value) const;
  // The first string of a REG_MULTI_SZ list.
  long queryMultiStringValue(const std::string& name, std::string& value) const;
  long queryValue(const std::string& name, ValueType& type, std::vector<uint8_t>& data) const;

  long setDWORDValue(const std::string& name, uint32_t value);
  long setQWORDValue(const std::string& name, uint64_t value);
  long setBinaryValue(const std::string& name, const uint8_t* data, size_t size);
  long setValue(const std::string& name, ValueType type, const uint8_t* data, size_t size);
  // The UTF-16 text up to its first NUL, plus one NUL.
  long setStringValue(const std::string& name, const std::string& value, ValueType type = REG_SZ);
  // `value` holds strings separated by NUL characters; the list ends at its
  // first empty string.
  long setMultiStringValue(const std::string& name, const std::string& value);
  // Writes the REG_SZ `valueName` = `value` in the sub-key `keyName`
  // (created when missing).
  long setKeyValue(const std::string& keyName, const std::string& value, const std::string& valueName = "");
  long deleteValue(const std::string& name);
  // Deletes a sub-key that has no sub-keys of its own.
  long deleteSubKey(const std::string& name);
  // Deletes a sub-key with everything below it.
  long recurseDeleteKey(const std::string& name);

  // Names of the held key's sub-keys, in enumeration order.
  std::vector<std::string> subKeys() const;

 private:
  struct Key;
  std::unique_ptr<Key> m_key;
};

}  // namespace Nerith::Common
