/*
 * Loads a shared library from the executable's folder, libx.so for the name "x", and holds it for
 * the object's life; pointers from symbol() must not be used after that.
 */
#include "nrplatform/Module.h"

#include <dlfcn.h>

#include "nrplatform/Paths.h"

namespace nr::platform {

Module::Module(const std::string& name) : m_path(executableDir() + "/lib" + name + ".so") {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  m_handle = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) {
    const char* reason = dlerror();
    m_error = reason != nullptr ? reason : "not loaded";
  }
}

Module::~Module() {
  if (m_handle != nullptr) dlclose(m_handle);
}

void* Module::symbol(const char* name) const {
  return m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
}

}  // namespace nr::platform
