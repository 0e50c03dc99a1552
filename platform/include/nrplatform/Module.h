#pragma once
// Outside modules loaded by name: lib<name>.so from the executable's own
// folder, by full path only (never the search path or the current folder).
#include <string>

namespace nr::platform {

class Module {
 public:
  // Opens lib<name>.so beside the running executable.
  explicit Module(const std::string& name);
  ~Module();

  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return m_handle != nullptr; }
  // The full path tried, and the loader's reason when it failed.
  const std::string& path() const { return m_path; }
  const std::string& error() const { return m_error; }

  // An entry point, or null when the module is not loaded or lacks it.
  void* symbol(const char* name) const;
  template <typename Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  void* m_handle = nullptr;
  std::string m_path;
  std::string m_error;
};

}  // namespace nr::platform
