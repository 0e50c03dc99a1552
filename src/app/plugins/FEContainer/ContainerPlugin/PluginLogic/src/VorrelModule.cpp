/*
 * Looks up classes by id, finds interfaces on objects, and creates objects through a factory that
 * forwards to a stored creator function. Each successful query hands its caller one reference.
 */
#include "VorrelModule.h"

namespace Vorrel {

ModuleRegistry& ModuleRegistry::instance() {
  static ModuleRegistry registry;
  return registry;
}

// Gives back the reference each cached factory holds; classes whose factory was never requested
// have none.
ModuleRegistry::~ModuleRegistry() {
  for (auto& item : m_classes) {
    if (item.second.factory) item.second.factory->Release();
    item.second.factory = nullptr;
  }
}

ClassEntry* ModuleRegistry::find(const std::string& clsid) {
  if (clsid.empty()) return nullptr;
  auto it = m_classes.find(clsid);
  return it == m_classes.end() ? nullptr : &it->second;
}

int QueryTable(void* object, const std::vector<InterfaceEntry>* table, const std::string& iid, void** out) {
  if (!object || !table || table->empty()) return V_NO_OBJECT;
  if (!out) return V_NULL_OUT;
  const InterfaceEntry* selected = nullptr;
  // IUnknown always resolves to the first entry, so repeated queries on one object yield the same
  // pointer.
  if (IdEquals(iid, IID_IUnknown)) {
    selected = &table->front();
  } else {
    for (const InterfaceEntry& entry : *table) {
      if (IdEquals(iid, entry.iid)) {
        selected = &entry;
        break;
      }
    }
  }
  if (!selected) {
    *out = nullptr;
    return V_NO_INTERFACE;
  }
  // The cast may shift the address to where that interface sits in the object, so the raw object
  // pointer must not be returned in its place.
  IUnknown* itf = selected->cast(object);
  itf->AddRef();
  *out = itf;
  return V_OK;
}

int VorrelClassFactory::CreateInstance(const std::string& iid, void** out) {
  if (!out) return V_NULL_OUT;
  *out = nullptr;
  // A factory that was never handed its creator makes nothing.
  const ObjectCreator creator = m_creator.load();
  // The check and the call use the same loaded value, so a concurrent setCreator cannot change it
  // between them.
  if (!creator) return V_NO_INTERFACE;
  return creator(iid, out);
}

const std::vector<InterfaceEntry>& VorrelClassFactory::interfaces() {
  static const std::vector<InterfaceEntry> table{
      {IID_IClassFactory, &CastTo<VorrelClassFactory, IClassFactory>},
  };
  return table;
}

}  // namespace Vorrel
