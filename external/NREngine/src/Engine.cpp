/*
 * Passes named events between parts of the process and runs plug-ins from shared libraries. The
 * bus owns the listener records while tokens refer to them weakly, so a token never keeps a
 * subscription alive. Events posted off the application's thread are queued to it, and the
 * callbacks run without the bus lock. A module host takes each class from factory to started
 * plug-in, and every failure after the module is accepted goes through unload(), which undoes what
 * was done so far.
 */
#include "NREngine/Engine.h"
#include "nrplatform/HandOff.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

namespace Nerith::Engine {
namespace {

Q_LOGGING_CATEGORY(lcBus, "nerith.engine.bus")

// What a listener threw, for the log.
std::string exceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

// The link back to the bus is weak because the bus owns the records; a strong one would form a
// cycle that keeps both alive. The flag is atomic since delivery reads it without the lock.
struct ListenerRecord {
  std::string name;
  EventCallback callback;
  std::atomic<bool> connected{true};
  std::weak_ptr<EventBus> bus;
};

void EventListenerToken::disconnect() {
  std::shared_ptr<ListenerRecord> record = m_record.lock();
  m_record.reset();
  if (!record) return;
  // Cleared before the removal, so a delivery that already copied the record skips it. A callback
  // that is already running is not waited for.
  record->connected = false;
  if (std::shared_ptr<EventBus> bus = record->bus.lock()) bus->removeListener(record.get());
}

bool EventListenerToken::connected() const {
  std::shared_ptr<ListenerRecord> record = m_record.lock();
  return record && record->connected;
}

EventListenerToken EventBus::registerEventListener(const std::string& name, const EventCallback& callback) {
  auto record = std::make_shared<ListenerRecord>();
  record->name = name;
  record->callback = callback;
  // Needs a bus owned by a shared_ptr. Otherwise this stays empty, and disconnect() could clear
  // the flag but not remove the record.
  record->bus = weak_from_this();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners.push_back(record);
  return EventListenerToken(record);
}

void EventBus::removeListener(const ListenerRecord* record) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners.erase(std::remove_if(m_listeners.begin(), m_listeners.end(),
                                   [record](const std::shared_ptr<ListenerRecord>& r) { return r.get() == record; }),
                    m_listeners.end());
}

int EventBus::listenerCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return int(std::count_if(m_listeners.begin(), m_listeners.end(),
                           [&](const std::shared_ptr<ListenerRecord>& r) { return r->name == name && r->connected; }));
}

void EventBus::postEvent(const std::string& name, const nlohmann::json& info) {
  auto event = std::make_shared<Event>(name, info);
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object there is no queue to use, so the event is delivered at once on
  // the calling thread.
  if (!app || QThread::currentThread() == app->thread()) {
    deliver(event);
    return;
  }
  // Held weakly so that a queued event does not prolong the bus's life; if the bus is gone by
  // then, the event is dropped.
  std::weak_ptr<EventBus> self = weak_from_this();
  QMetaObject::invokeMethod(
      app,
      nr::platform::handedOff([self, event] {
        if (std::shared_ptr<EventBus> bus = self.lock()) bus->deliver(event);
      }),
      Qt::QueuedConnection);
}

void EventBus::deliver(const std::shared_ptr<Event>& event) {
  // Listeners are copied under the lock and called after it is released, because a callback that
  // registers, disconnects or posts would otherwise lock the same non-recursive mutex again. A
  // listener added during delivery does not get this event.
  std::vector<std::shared_ptr<ListenerRecord>> listeners;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& record : m_listeners)
      if (record->name == event->name()) listeners.push_back(record);
  }
  // A listener may disconnect others (or itself) while the event goes round.
  // One that throws is logged and passed over: the others still get the
  // event, and nothing reaches the event loop.
  for (const auto& record : listeners) {
    if (!record->connected) continue;
    try {
      record->callback(event);
    } catch (...) {
      qCCritical(lcBus).noquote() << "Listener of event" << QString::fromStdString(event->name())
                                  << "failed:" << QString::fromStdString(exceptionText(std::current_exception()));
    }
  }
}

Platform::Platform() : m_bus(std::make_shared<EventBus>()) {}

std::shared_ptr<Platform> Platform::getInstance() {
  // The constructor is private, which rules out make_shared here. Initialization of a local static
  // is thread-safe, so concurrent first calls get the same object.
  static std::shared_ptr<Platform> instance(new Platform());
  return instance;
}

void Platform::setArguments(int argc, char** argv) {
  m_argc = argc;
  m_argv = argv;
}

ModuleHost::~ModuleHost() { unload(); }

bool ModuleHost::load(const std::string& path, const std::shared_ptr<Platform>& platform) {
  if (m_handle) {
    m_error = "a module is loaded already";
    return false;
  }
  m_error.clear();
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
  // RTLD_LOCAL keeps the module's symbols out of those offered to libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    m_error = std::string("cannot load the module: ") + (text ? text : path);
    return false;
  }
  auto registerModule = reinterpret_cast<Vorrel::RegisterModuleFn>(::dlsym(handle, "RegisterModule"));
  auto getClassObject = reinterpret_cast<Vorrel::ModuleGetClassObjectFn>(::dlsym(handle, "ModuleGetClassObject"));
  auto canUnload = reinterpret_cast<Vorrel::ModuleCanUnloadNowFn>(::dlsym(handle, "ModuleCanUnloadNow"));
  if (!registerModule || !getClassObject || !canUnload) {
    m_error = "not a component module: " + path;
    ::dlclose(handle);
    return false;
  }
  // Stored before any plug-in is created, since unload() does nothing without a handle and the
  // failure paths below depend on it.
  m_handle = handle;
  m_canUnload = canUnload;
  m_moduleId.clear();
  m_classes.clear();
  registerModule(m_moduleId, m_classes);
  for (const auto& entry : m_classes) {
    void* out = nullptr;
    int rc = getClassObject(entry.first, Vorrel::IID_IClassFactory, &out);
    if (rc != Vorrel::V_OK || !out) {
      m_error = "no class factory for " + entry.second + ", code " + std::to_string(rc);
      unload();
      return false;
    }
    // The cast from void* adjusts nothing, so the module must have stored an IClassFactory
    // pointer, and likewise an IPlugin pointer below.
    auto* factory = static_cast<Vorrel::IClassFactory*>(out);
    out = nullptr;
    rc = factory->CreateInstance(IID_IPlugin, &out);
    // Released before the result is checked, so success and failure both give the factory back.
    factory->Release();
    if (rc != Vorrel::V_OK || !out) {
      m_error = "no plug-in from " + entry.second + ", code " + std::to_string(rc);
      unload();
      return false;
    }
    auto* plugin = static_cast<IPlugin*>(out);
    // Listed before it is initialized, so a plug-in that fails to start is still released. Its
    // stop() and uninitialize() therefore run even when initialize() returned false.
    m_plugins.push_back(plugin);
    if (!plugin->initialize(platform) || !plugin->start()) {
      // The text is built first because unload() releases the plug-in whose name it uses.
      m_error = "plug-in " + plugin->name() + " did not start";
      unload();
      return false;
    }
  }
  return true;
}

bool ModuleHost::unload() {
  // False means either that nothing was loaded or, further down, that the module declined to be
  // closed.
  if (!m_handle) return false;
  // Last started, first stopped, so a plug-in can still use those started before it while it shuts
  // down.
  for (auto it = m_plugins.rbegin(); it != m_plugins.rend(); ++it) {
    (*it)->stop();
    (*it)->uninitialize();
    (*it)->Release();
  }
  m_plugins.clear();
  // Objects the module scheduled for deletion go while its code is mapped.
  if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  bool closed = false;
  // Zero means the module agrees to be unloaded.
  if (m_canUnload() == 0) {
    ::dlclose(m_handle);
    closed = true;
  }
  // A module that cannot be unloaded stays mapped for the rest of the process.
  m_handle = nullptr;
  m_canUnload = nullptr;
  return closed;
}

}  // namespace Nerith::Engine
