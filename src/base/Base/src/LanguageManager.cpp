/*
 * Switches the interface language and tells registered listeners about it. The texts themselves
 * are held by Common::MultiLang; LanguageManager adds the listener list, guarded by m_mutex in the
 * add, remove and notify methods. The list holds weak references, so whoever registers a listener
 * must keep it alive. initialize() empties the list, so listeners have to be added after it.
 */
#include "Base/LanguageManager.h"

#include <utility>

#include "Base/AppConfigManager.h"
#include "Common/MultiLang.h"

namespace Nerith::Common {

template <>
Nerith::Base::LanguageManager& HeapSingleton<Nerith::Base::LanguageManager>::getInstance() {
  // make_shared sets the manager's weak self reference.
  static std::shared_ptr<Nerith::Base::LanguageManager> instance = std::make_shared<Nerith::Base::LanguageManager>();
  return *instance;
}

}  // namespace Nerith::Common

namespace Nerith::Base {

namespace {
const char* const kLanguageFolder = ":/i18n/lang";
}

LanguageListener::LanguageListener(std::function<void()> callback) : m_callback(std::move(callback)) {}

// The base enable_shared_from_this starts fresh: a copy is a separate object and must not share
// the source's owner.
LanguageListener::LanguageListener(const LanguageListener& other)
    : ILanguageListener(other), std::enable_shared_from_this<LanguageListener>(), m_callback(other.m_callback) {}

LanguageListener& LanguageListener::operator=(const LanguageListener& other) {
  if (this != &other) m_callback = other.m_callback;
  return *this;
}

LanguageListener::~LanguageListener() = default;

// The listener must be owned by a shared_ptr, or shared_from_this() throws. For the same reason
// this cannot be called from the destructor.
void LanguageListener::unbind() {
  Common::HeapSingleton<LanguageManager>::getInstance().removeUpdateListener(shared_from_this());
}

void LanguageListener::languageUpdated() {
  if (m_callback) m_callback();
}

LanguageManager::LanguageManager() = default;

LanguageManager::~LanguageManager() = default;

// `language` is both the wish and the answer: it comes back as the language MultiLang settled on.
bool LanguageManager::initialize(std::string& language) {
  m_listeners.clear();
  language = Common::StackSingleton<Common::MultiLang>::getInstance().initialize(
      language, kLanguageFolder, AppConfigManager::model().App.Language);
  return true;
}

void LanguageManager::unintialize() { m_listeners.clear(); }

std::string LanguageManager::switchLanguage(const std::string& language, bool notify) {
  Common::MultiLang& table = Common::StackSingleton<Common::MultiLang>::getInstance();
  const std::string previous = table.currentLanguage();
  const std::string current = table.switchLanguageResource(language);
  // Compares the languages in use, not the one asked for. If "en" is active and the table still
  // answers "en" after the switch, no listener is called.
  if (current == previous) return current;
  if (notify) notifyLanguageUpdated();
  return current;
}

void LanguageManager::addUpdateListener(std::shared_ptr<ILanguageListener> listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners.insert(listener);
}

void LanguageManager::removeUpdateListener(std::shared_ptr<ILanguageListener> listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners.erase(listener);
}

// Listeners run with m_mutex held, so a callback must not add or remove listeners, call unbind()
// or start another notified switch: the mutex is not recursive. Expired listeners are skipped but
// stay in the list.
void LanguageManager::notifyLanguageUpdated() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& weak : m_listeners) {
    if (std::shared_ptr<ILanguageListener> listener = weak.lock()) listener->languageUpdated();
  }
}

}  // namespace Nerith::Base
