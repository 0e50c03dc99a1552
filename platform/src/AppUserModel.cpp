/*
 * Keeps one id for the process and one record per window handle in memory, all behind a single
 * mutex. The process id is checked before it is stored, window records are taken as given, and
 * readers get copies made under the lock.
 */
#include "nrplatform/AppUserModel.h"

#include <map>
#include <mutex>

namespace nr::platform {
namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::string& processId() {
  static std::string id;
  return id;
}
std::map<void*, WindowAppUserModel>& windows() {
  static std::map<void*, WindowAppUserModel> w;
  return w;
}

// UTF-16 length of UTF-8 text; false when it is not UTF-8.
bool utf16Units(const std::string& s, size_t& units) {
  units = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (!len || i + len > s.size() || (len == 2 && c < 0xC2)) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // A four-byte sequence takes a surrogate pair in UTF-16, so one letter and one emoji count 1 +
    // 2 = 3 units.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return true;
}

}  // namespace

bool setProcessAppUserModelId(const std::string& id) {
  size_t units;
  // The limit counts UTF-16 units, not bytes. A refused id leaves the earlier one in place.
  if (id.empty() || !utf16Units(id, units) || units > kMaxAppUserModelIdLength) return false;
  std::lock_guard<std::mutex> g(lock());
  processId() = id;
  return true;
}

std::string processAppUserModelId() {
  std::lock_guard<std::mutex> g(lock());
  return processId();
}

void setWindowAppUserModel(void* window, const WindowAppUserModel& info) {
  std::lock_guard<std::mutex> g(lock());
  windows()[window] = info;
}

bool windowAppUserModel(void* window, WindowAppUserModel& info) {
  std::lock_guard<std::mutex> g(lock());
  auto it = windows().find(window);
  if (it == windows().end()) return false;
  info = it->second;
  return true;
}

}  // namespace nr::platform
