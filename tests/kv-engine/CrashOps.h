#pragma once
// The operation sequence of the crash loop, applied to a store by the
// writer and to a model by the test that checks what the writer left.
#include <map>
#include <string>

#include "Core/MapStore.h"

namespace nrtest {

struct CrashOp {
  enum Kind { Set, Remove, Compact, Trim, Clear } kind;
  std::string key;
  std::string value;
};

// With a `prefix` (one writer of several) the keys are the writer's own
// and a clearing, which would take the others' keys too, compacts instead.
inline CrashOp crashOpAt(long op, const std::string& prefix = std::string()) {
  if (op % 401 == 400) return {prefix.empty() ? CrashOp::Clear : CrashOp::Compact, {}, {}};
  if (op % 97 == 96) return {CrashOp::Trim, {}, {}};
  if (op % 23 == 22) return {CrashOp::Compact, {}, {}};
  const std::string key = prefix + "k" + std::to_string(op * 7 % 61);
  if (op % 11 == 5) return {CrashOp::Remove, key, {}};
  // Every fifth value is long enough to stay in the file when enciphered.
  const size_t length = op % 5 == 0 ? 300 : 8 + op % 13;
  std::string value = "v" + std::to_string(op) + ":";
  value.resize(length, char('a' + op % 26));
  return {CrashOp::Set, key, value};
}

inline void crashOp(mapstore::MapStore& store, long op, const std::string& prefix = std::string()) {
  const CrashOp o = crashOpAt(op, prefix);
  switch (o.kind) {
    case CrashOp::Set:
      store.putValue(mapstore::ByteBuffer(o.value.data(), o.value.size()), o.key, true);
      break;
    case CrashOp::Remove:
      store.removeValue(o.key);
      break;
    case CrashOp::Compact:
      store.compactAll();
      break;
    case CrashOp::Trim:
      store.trim();
      break;
    case CrashOp::Clear:
      store.clearAll();
      break;
  }
}

// Whether the store now answers what operation `op` wrote.
inline bool readsBack(mapstore::MapStore& store, long op, const std::string& prefix) {
  const CrashOp o = crashOpAt(op, prefix);
  if (o.kind == CrashOp::Remove) return !store.containsKey(o.key);
  if (o.kind != CrashOp::Set) return true;
  const mapstore::ByteBuffer value = store.getBytes(o.key);
  return std::string(reinterpret_cast<const char*>(value.data()), value.length()) == o.value;
}

inline void applyCrashOp(std::map<std::string, std::string>& model, long op,
                         const std::string& prefix = std::string()) {
  const CrashOp o = crashOpAt(op, prefix);
  if (o.kind == CrashOp::Set) model[o.key] = o.value;
  if (o.kind == CrashOp::Remove) model.erase(o.key);
  if (o.kind == CrashOp::Clear) model.clear();
}

}  // namespace nrtest
