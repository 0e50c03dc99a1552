/*
 * Makes the plug-in class available to a host that loads the module. A static initialiser enters
 * the class in the module registry, and the exported C functions then list it, hand out its class
 * factory and tell whether the module may be unloaded. The factory is created on first request and
 * cached; it gets its object creator only when a caller asks for the factory interface.
 */
#include "ContainerPlugin.h"

namespace Nerith::Container {

const std::string& ContainerPlugin::name() {
  static const std::string kName = "ContainerPlugin";
  return kName;
}

const std::vector<Vorrel::InterfaceEntry>& ContainerPlugin::interfaces() {
  // The first entry also answers requests for IUnknown, so changing the order changes the pointer
  // callers get for it.
  static const std::vector<Vorrel::InterfaceEntry> table{
      {Engine::IID_IPlugin, &Vorrel::CastTo<ContainerPlugin, Engine::IPlugin>},
      {IID_IContainerPlugin, &Vorrel::CastTo<ContainerPlugin, IContainerPlugin>},
  };
  return table;
}

}  // namespace Nerith::Container

namespace {

// The module's one class.
const bool kRegistered = [] {
  auto& registry = Vorrel::ModuleRegistry::instance();
  registry.moduleId = Nerith::Container::kModuleId;
  // The null pointer is the factory slot, filled by the first ModuleGetClassObject call for this
  // class.
  registry.addClass({Nerith::Container::CLSID_ContainerPlugin,
                     &Vorrel::VorrelCachedObject<Vorrel::VorrelClassFactory>::Create,
                     &Vorrel::VorrelObject<Nerith::Container::ContainerPlugin>::Create, nullptr, "ContainerPlugin"});
  return true;
}();

}  // namespace

#define NR_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

NR_MODULE_EXPORT int RegisterModule(std::string& moduleId, std::vector<std::pair<std::string, std::string>>& classes) {
  auto& registry = Vorrel::ModuleRegistry::instance();
  moduleId = registry.moduleId;
  for (const auto& item : registry.m_classes) classes.emplace_back(item.second.clsid, item.second.name);
  return Vorrel::V_OK;
}

NR_MODULE_EXPORT int ModuleGetClassObject(const std::string& clsid, const std::string& iid, void** out) {
  auto& registry = Vorrel::ModuleRegistry::instance();
  Vorrel::ClassEntry* entry = registry.find(clsid);
  if (!entry) return Vorrel::V_UNKNOWN_CLASS;
  if (!entry->factoryCreator) return Vorrel::V_NO_INTERFACE;
  int rc = Vorrel::V_OK;
  Vorrel::IUnknown* cached = nullptr;
  {
    // The cached factory is read and written under the lock only: another
    // thread may be creating it.
    std::lock_guard<std::mutex> lock(registry.factoryMutex);
    if (!entry->factory) {
      void* factory = nullptr;
      // The new object starts at count 0, and this query raises it to 1. That one reference
      // belongs to the cache and is released by the registry's destructor.
      rc = entry->factoryCreator(Vorrel::IID_IUnknown, &factory);
      if (rc == Vorrel::V_OK || factory) entry->factory = static_cast<Vorrel::IUnknown*>(factory);
    }
    cached = entry->factory;
  }
  if (cached && Vorrel::IdEquals(iid, Vorrel::IID_IClassFactory)) {
    void* itf = nullptr;
    if (cached->QueryInterface(Vorrel::IID_IClassFactory, &itf) == Vorrel::V_OK && itf) {
      auto* factory = static_cast<Vorrel::IClassFactory*>(itf);
      factory->setCreator(entry->objectCreator);
      // With no other holder, the query above took the count from 1 to 2 and this brings it back
      // to 1, leaving the cache's reference in place.
      factory->Release();
    }
  }
  // This query adds a reference that the caller must release. If no factory could be made, the
  // creator's error code is returned instead.
  if (cached) return cached->QueryInterface(iid, out);
  return rc;
}

NR_MODULE_EXPORT int ModuleCanUnloadNow() {
  // Returns 0 when nothing is held and -1 otherwise. The cached factory alone does not keep the
  // module loaded.
  return Vorrel::ModuleRegistry::instance().liveCount.load() == 0 ? 0 : -1;
}
