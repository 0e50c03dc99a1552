#pragma once
// The interface language of the process: chosen at start-up, switched on
// request, announced to registered listeners. The current code and the
// translation table belong to Common::MultiLang; the manager keeps no copy.
//
//   auto listener = std::make_shared<LanguageListener>([] { retranslate(); });
//   LanguageManager::getInstance().addUpdateListener(listener);
//   ...
//   listener->unbind();
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

// Told after the interface language changed.
class NR_BASE_EXPORT ILanguageListener {
 public:
  ILanguageListener() = default;
  ILanguageListener(const ILanguageListener&) {}
  ILanguageListener& operator=(const ILanguageListener&) { return *this; }
  virtual ~ILanguageListener() {}

  virtual void languageUpdated() = 0;
};

// A listener that runs a function object; meant to be owned by a
// std::shared_ptr (std::make_shared), which unbind() needs.
class NR_BASE_EXPORT LanguageListener : public ILanguageListener,
                                        public std::enable_shared_from_this<LanguageListener> {
 public:
  explicit LanguageListener(std::function<void()> callback);
  // Copies take the callback only; the self reference is never copied.
  LanguageListener(const LanguageListener& other);
  LanguageListener& operator=(const LanguageListener& other);
  ~LanguageListener() override;

  // Unregisters this listener from the process's manager. Throws
  // std::bad_weak_ptr when no std::shared_ptr owns it.
  void unbind();

 protected:
  // Runs the callback unless it is empty.
  void languageUpdated() override;

 private:
  std::function<void()> m_callback;
};

class LanguageManager;

}  // namespace Nerith::Base

namespace Nerith::Common {
// One manager for every library of the process: defined once, in NRBase.
template <>
NR_BASE_EXPORT Nerith::Base::LanguageManager& HeapSingleton<Nerith::Base::LanguageManager>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Base {

class NR_BASE_EXPORT LanguageManager : public Common::HeapSingleton<LanguageManager>,
                                       public std::enable_shared_from_this<LanguageManager> {
 public:
  LanguageManager();
  ~LanguageManager();
  LanguageManager(const LanguageManager&) = delete;
  LanguageManager& operator=(const LanguageManager&) = delete;

  // Makes the requested code current when ":/i18n/lang" has a file for it,
  // else the first system interface language with a file, else the
  // configuration's default language; writes the chosen code back into
  // `language`. Drops every listener. Always true.
  bool initialize(std::string& language);
  // Drops every listener.
  void unintialize();

  // Switches to `language` when it differs from the current code and has a
  // usable translation file; when the code changed and `notify` is set,
  // every live listener is called once, on this thread. Returns the code
  // current afterwards. Nothing is persisted.
  std::string switchLanguage(const std::string& language, bool notify);

  // A listener is held weakly and counted once however often it is added.
  // Listeners must not add, remove or switch from inside languageUpdated().
  void addUpdateListener(std::shared_ptr<ILanguageListener> listener);
  void removeUpdateListener(std::shared_ptr<ILanguageListener> listener);

 protected:
  void notifyLanguageUpdated();

 private:
  using Listeners = std::set<std::weak_ptr<ILanguageListener>, std::owner_less<std::weak_ptr<ILanguageListener>>>;

  std::mutex m_mutex;
  Listeners m_listeners;
};

}  // namespace Nerith::Base
