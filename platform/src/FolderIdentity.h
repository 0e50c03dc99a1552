#pragma once
// A folder made by the layer as the platform's records name it: its name
// (one part) and its identity, the FOLDER of platform/README.md
// ({"name", "dev", "ino", "born_s", "born_ns"}).
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "nrplatform/RootedFolder.h"

namespace nr::platform::detail {

// Twelve random lower-case hex digits: the part of a name the layer picks.
inline std::string randomHex() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ (std::uint64_t(::getpid()) << 32));
  static const char digits[] = "0123456789abcdef";
  std::string out(12, '0');
  std::uint64_t v = rng();
  for (char& c : out) {
    c = digits[v & 15];
    v >>= 4;
  }
  return out;
}

// The folder is still the one made: device and inode, and the birth time
// where both tell one.
inline bool sameFolder(const EntryInfo& made, const EntryInfo& now) {
  const bool born = (made.bornSeconds || made.bornNanoseconds) && (now.bornSeconds || now.bornNanoseconds);
  return now.device == made.device && now.inode == made.inode &&
         (!born || (now.bornSeconds == made.bornSeconds && now.bornNanoseconds == made.bornNanoseconds));
}

// A folder a record names is that folder: as sameFolder, and a record that
// names it without a birth time where the file system keeps one names
// another (a birth time of 0 is no wildcard).
inline bool recordedFolder(const EntryInfo& recorded, const EntryInfo& now) {
  const bool nowBorn = now.bornSeconds || now.bornNanoseconds;
  const bool recordedBorn = recorded.bornSeconds || recorded.bornNanoseconds;
  return sameFolder(recorded, now) && (!nowBorn || recordedBorn);
}

inline nlohmann::json folderJson(const std::string& name, const EntryInfo& id) {
  return {{"name", name}, {"dev", id.device}, {"ino", id.inode}, {"born_s", id.bornSeconds}, {"born_ns", id.bornNanoseconds}};
}

// A folder name of one part, as the layer takes it.
inline bool folderName(const nlohmann::json& j) {
  return j.is_string() && RootedFolder::validName(j.get_ref<const std::string&>()) &&
         j.get_ref<const std::string&>().find('/') == std::string::npos;
}

// Reads a FOLDER; false for one whose every field is not as written.
inline bool folderOf(const nlohmann::json& j, std::string& name, EntryInfo& id) {
  if (!j.is_object()) return false;
  const auto n = j.find("name");
  const auto d = j.find("dev");
  const auto i = j.find("ino");
  const auto bs = j.find("born_s");
  const auto bn = j.find("born_ns");
  if (n == j.end() || !folderName(*n) || d == j.end() || !d->is_number_unsigned() || i == j.end() ||
      !i->is_number_unsigned() || bs == j.end() || !bs->is_number_integer() || bn == j.end() ||
      !bn->is_number_unsigned() || bn->get<std::uint64_t>() > 999999999u)
    return false;
  name = n->get<std::string>();
  id = EntryInfo();
  id.kind = EntryKind::Folder;
  id.device = d->get<std::uint64_t>();
  id.inode = i->get<std::uint64_t>();
  id.bornSeconds = bs->get<std::int64_t>();
  id.bornNanoseconds = bn->get<std::uint32_t>();
  return true;
}

}  // namespace nr::platform::detail
