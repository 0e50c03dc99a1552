#pragma once
// The application engine: the process's platform object with its command
// line and event bus, and the plug-in interface of component modules.
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Vorrel/Vorrel.h"

#define NR_ENGINE_EXPORT __attribute__((visibility("default")))

namespace Nerith::Engine {

class NR_ENGINE_EXPORT Event {
 public:
  Event(std::string name, nlohmann::json info) : m_name(std::move(name)), m_info(std::move(info)) {}
  const std::string& name() const { return m_name; }
  const nlohmann::json& info() const { return m_info; }

 private:
  std::string m_name;
  nlohmann::json m_info;
};

using EventCallback = std::function<void(const std::shared_ptr<Event>&)>;

struct ListenerRecord;

// One subscription. Default: subscribed to nothing. Copies name the same
// subscription; it ends with disconnect(), not with the token.
class NR_ENGINE_EXPORT EventListenerToken {
 public:
  EventListenerToken() = default;
  explicit EventListenerToken(std::weak_ptr<ListenerRecord> record) : m_record(std::move(record)) {}
  void disconnect();
  bool connected() const;

 private:
  std::weak_ptr<ListenerRecord> m_record;
};

// Delivers every event on the thread of the Qt application object: at once
// when posted there, queued when posted from another thread. A listener
// disconnected before delivery is not called.
class NR_ENGINE_EXPORT EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  EventListenerToken registerEventListener(const std::string& name, const EventCallback& callback);
  void postEvent(const std::string& name, const nlohmann::json& info);
  // Number of connected listeners of a name.
  int listenerCount(const std::string& name) const;

 private:
  friend class EventListenerToken;
  void deliver(const std::shared_ptr<Event>& event);
  void removeListener(const ListenerRecord* record);

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<ListenerRecord>> m_listeners;
};

class NR_ENGINE_EXPORT Platform {
 public:
  static std::shared_ptr<Platform> getInstance();
  // Keeps the process command line (the arrays must outlive the platform).
  void setArguments(int argc, char** argv);
  int argc() const { return m_argc; }
  char** argv() const { return m_argv; }
  std::shared_ptr<EventBus> platformEventBus() const { return m_bus; }

 private:
  Platform();
  int m_argc = 0;
  char** m_argv = nullptr;
  std::shared_ptr<EventBus> m_bus;
};

inline constexpr const char* IID_IPlugin = "{8743b482-feda-4928-a76d-23a0314bc359}";

class IPlugin : public Vorrel::IUnknown {
 public:
  virtual const std::string& name() = 0;
  virtual bool initialize(const std::shared_ptr<Platform>& platform) = 0;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void uninitialize() = 0;
};

// Loads a component module by full path and runs its plug-ins: for each
// class, the factory, CreateInstance(IPlugin), initialize(platform), start.
// unload() uninitializes them, releases them, and closes the module only
// when it says it can be unloaded.
class NR_ENGINE_EXPORT ModuleHost {
 public:
  ModuleHost() = default;
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // False with error() set when the module or a plug-in cannot be had.
  bool load(const std::string& path, const std::shared_ptr<Platform>& platform);
  // True when the module was closed.
  bool unload();

  const std::string& moduleId() const { return m_moduleId; }
  const std::vector<std::pair<std::string, std::string>>& classes() const { return m_classes; }
  const std::vector<IPlugin*>& plugins() const { return m_plugins; }
  const std::string& error() const { return m_error; }

 private:
  void* m_handle = nullptr;
  Vorrel::ModuleCanUnloadNowFn m_canUnload = nullptr;
  std::string m_moduleId;
  std::vector<std::pair<std::string, std::string>> m_classes;
  std::vector<IPlugin*> m_plugins;
  std::string m_error;
};

}  // namespace Nerith::Engine
