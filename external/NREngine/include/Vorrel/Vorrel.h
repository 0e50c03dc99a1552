#pragma once
// The component model's two base interfaces and their ids. Ids are texts in
// the 8-4-4-4-12 form, compared without braces and case.
#include <string>
#include <utility>
#include <vector>

namespace Vorrel {

inline constexpr const char* IID_IUnknown = "10000000-0000-0000-0000-000000000000";
inline constexpr const char* IID_IClassFactory = "10000000-0000-0000-0000-100000000001";

// Result codes of the model (0 success).
enum : int {
  V_OK = 0,
  V_NULL_OUT = 1,
  V_NO_OBJECT = 2,
  V_OUT_OF_MEMORY = 3,
  V_UNKNOWN_CLASS = 6,
  V_NO_INTERFACE = 7,
};

class IUnknown {
 public:
  virtual ~IUnknown() = default;
  virtual unsigned long AddRef() = 0;
  virtual unsigned long Release() = 0;
  virtual int QueryInterface(const std::string& iid, void** out) = 0;
};

using ObjectCreator = int (*)(const std::string& iid, void** out);

class IClassFactory : public IUnknown {
 public:
  virtual int CreateInstance(const std::string& iid, void** out) = 0;
  virtual void setCreator(ObjectCreator creator) = 0;
};

// Identifier texts without "{", "}" and in lower case.
inline std::string NormalizeId(const std::string& id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '{' || c == '}') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  return out;
}

// An empty id equals nothing.
inline bool IdEquals(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return NormalizeId(a) == NormalizeId(b);
}

struct IdLess {
  bool operator()(const std::string& a, const std::string& b) const { return NormalizeId(a) < NormalizeId(b); }
};

// The flat exports of a component module.
using RegisterModuleFn = int (*)(std::string& moduleId, std::vector<std::pair<std::string, std::string>>& classes);
using ModuleGetClassObjectFn = int (*)(const std::string& clsid, const std::string& iid, void** out);
using ModuleCanUnloadNowFn = int (*)();

}  // namespace Vorrel
