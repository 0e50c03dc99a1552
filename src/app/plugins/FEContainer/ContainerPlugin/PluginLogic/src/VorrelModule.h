#pragma once
// The module side of the component model: the module registry, reference
// counted objects with interface tables, and the class factory.
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Vorrel/Vorrel.h"

namespace Vorrel {

// Reference count of a destroyed object, so that a late call stands out.
inline constexpr unsigned long kDestroyedCount = 0x7FFFFFF;

struct ClassEntry {
  std::string clsid;
  ObjectCreator factoryCreator = nullptr;
  ObjectCreator objectCreator = nullptr;
  IUnknown* factory = nullptr;  // cached, holds one reference
  std::string name;
};

class ModuleRegistry {
 public:
  static ModuleRegistry& instance();
  ~ModuleRegistry();

  void addClass(ClassEntry entry) { m_classes.emplace(entry.clsid, std::move(entry)); }
  ClassEntry* find(const std::string& clsid);

  std::string moduleId;
  std::atomic<int> liveCount{0};
  std::mutex factoryMutex;
  std::map<std::string, ClassEntry, IdLess> m_classes;
};

// One interface of an object's table: the id and where the interface sits
// inside the object.
struct InterfaceEntry {
  const char* iid;
  IUnknown* (*cast)(void* object);
};

template <typename Derived, typename Interface>
IUnknown* CastTo(void* object) {
  return static_cast<Interface*>(static_cast<Derived*>(object));
}

// The lookup shared by every object kind: IUnknown selects the first entry.
int QueryTable(void* object, const std::vector<InterfaceEntry>* table, const std::string& iid, void** out);

// A new object (count 0) asked for `iid`; destroyed again when it lacks it.
template <typename Object>
int CreateObject(const std::string& iid, void** out) {
  if (!out) return V_NULL_OUT;
  *out = nullptr;
  auto* object = new (std::nothrow) Object();
  if (!object) return V_OUT_OF_MEMORY;
  const int rc = object->QueryInterface(iid, out);
  if (rc != V_OK) delete object;
  return rc;
}

struct VorrelObjectRootBase {
  std::atomic<unsigned long> m_refCount{0};
};

// A class's interface table; the class supplies `static const
// std::vector<InterfaceEntry>& interfaces()`.
template <typename T>
struct VorrelObjectClass {
  static const std::vector<InterfaceEntry>* table() { return &T::interfaces(); }
};

// A module object: raises the live count while it exists.
template <typename T>
class VorrelObject final : public T, public VorrelObjectRootBase, public VorrelObjectClass<T> {
 public:
  VorrelObject() { ModuleRegistry::instance().liveCount.fetch_add(1); }
  ~VorrelObject() override {
    m_refCount = kDestroyedCount;
    ModuleRegistry::instance().liveCount.fetch_sub(1);
  }

  unsigned long AddRef() override { return ++m_refCount; }
  unsigned long Release() override {
    const unsigned long count = --m_refCount;
    if (count == 0) {
      auto& registry = ModuleRegistry::instance();
      registry.liveCount.fetch_add(1);
      delete this;
      registry.liveCount.fetch_sub(1);
    }
    return count;
  }
  int QueryInterface(const std::string& iid, void** out) override {
    return QueryTable(static_cast<T*>(this), VorrelObjectClass<T>::table(), iid, out);
  }

  // The object creator of the class.
  static int Create(const std::string& iid, void** out) { return CreateObject<VorrelObject<T>>(iid, out); }
};

// The cached class factory: the cache's reference does not count as a
// holder of the module; every further one does.
template <typename T>
class VorrelCachedObject final : public T, public VorrelObjectRootBase, public VorrelObjectClass<T> {
 public:
  ~VorrelCachedObject() override { m_refCount = kDestroyedCount; }

  unsigned long AddRef() override {
    const unsigned long count = ++m_refCount;
    if (count == 2) ModuleRegistry::instance().liveCount.fetch_add(1);
    return count;
  }
  unsigned long Release() override {
    const unsigned long count = --m_refCount;
    if (count == 0)
      delete this;
    else if (count == 1)
      ModuleRegistry::instance().liveCount.fetch_sub(1);
    return count;
  }
  int QueryInterface(const std::string& iid, void** out) override {
    return QueryTable(static_cast<T*>(this), VorrelObjectClass<T>::table(), iid, out);
  }

  // The factory creator of a class.
  static int Create(const std::string& iid, void** out) { return CreateObject<VorrelCachedObject<T>>(iid, out); }
};

class VorrelClassFactory : public IClassFactory {
 public:
  int CreateInstance(const std::string& iid, void** out) override;
  void setCreator(ObjectCreator creator) override { m_creator.store(creator); }
  static const std::vector<InterfaceEntry>& interfaces();

 private:
  // Set by one caller while others may already create objects.
  std::atomic<ObjectCreator> m_creator{nullptr};
};

}  // namespace Vorrel
