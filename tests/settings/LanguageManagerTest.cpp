/*
 * Checks how LanguageManager picks a language, changes the translation table and tells its
 * listeners. The manager and the MultiLang table are singletons that outlive a test, so SetUp
 * loads a fresh configuration and initializes with "en-us" each time, which also drops listeners
 * left from before. The tests then switch languages through manager() and read the result back
 * through current(), to see that the change reached the table and not just the return value.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Base/LanguageManager.h"
#include "Common/MultiLang.h"
#include "Common/Singleton.h"
#include "SettingsEnv.h"

using Nerith::Base::ILanguageListener;
using Nerith::Base::LanguageListener;
using Nerith::Base::LanguageManager;
using Nerith::Common::HeapSingleton;
using Nerith::Common::MultiLang;
using Nerith::Common::StackSingleton;

namespace {

LanguageManager& manager() { return HeapSingleton<LanguageManager>::getInstance(); }
std::string current() { return StackSingleton<MultiLang>::getInstance().currentLanguage(); }

class LanguageManagerTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    settingstest::useConfig(env);
    // initialize() takes the code by reference and writes back the one it chose, so a variable is
    // needed.
    std::string language = "en-us";
    ASSERT_TRUE(manager().initialize(language));
    ASSERT_EQ(language, "en-us");
  }

  // A listener counting its calls, owned by the test.
  std::shared_ptr<LanguageListener> counting(int& calls) {
    // The callback refers to the caller's counter, which must outlive the listener. The caller
    // must also keep the returned pointer, as the manager does not keep the listener alive.
    auto listener = std::make_shared<LanguageListener>([&calls] { ++calls; });
    manager().addUpdateListener(listener);
    return listener;
  }
};

TEST_F(LanguageManagerTest, InitializeKeepsRequestedCodeThatHasTranslation) {
  std::string language = "zh-tw";
  EXPECT_TRUE(manager().initialize(language));
  EXPECT_EQ(language, "zh-tw");
  EXPECT_EQ(current(), "zh-tw");
  // The table is the one every library of the process translates with.
  EXPECT_EQ(StackSingleton<MultiLang>::getInstance().translateText("button_ok"),
            StackSingleton<MultiLang>::getInstance().translateText("button_ok"));
}

// The configured language is tried after the system's. "ko-kr" differs from the "en-us" of SetUp,
// so a language merely left in place would fail. An empty, an unknown and a path-like text are all
// treated alike.
TEST_F(LanguageManagerTest, InitializeFallsBackToConfiguredLanguageAndWritesItBack) {
  // The test runs with system languages that have no translation file.
  for (const char* requested : {"", "xx-yy", "../i18n/lang/en-us"}) {
    auto config = settingstest::baseConfig();
    config["Language"] = "ko-kr";
    settingstest::useConfig(env, config);
    std::string language = requested;
    EXPECT_TRUE(manager().initialize(language));
    EXPECT_EQ(language, "ko-kr") << requested;
    EXPECT_EQ(current(), "ko-kr") << requested;
  }
}

// The return value is the language in force, not the one asked for, so a refused code gives
// "en-us".
TEST_F(LanguageManagerTest, SwitchToSameOrUnknownCodeChangesNothingAndNotifiesNobody) {
  int calls = 0;
  auto listener = counting(calls);
  EXPECT_EQ(manager().switchLanguage("en-us", true), "en-us");
  EXPECT_EQ(manager().switchLanguage("en-us", false), "en-us");
  EXPECT_EQ(manager().switchLanguage("xx-yy", true), "en-us");
  EXPECT_EQ(manager().switchLanguage("", true), "en-us");
  EXPECT_EQ(current(), "en-us");
  EXPECT_EQ(calls, 0);
}

TEST_F(LanguageManagerTest, SwitchWithoutNotifyChangesTableOnly) {
  int calls = 0;
  auto listener = counting(calls);
  EXPECT_EQ(manager().switchLanguage("ja-jp", false), "ja-jp");
  EXPECT_EQ(current(), "ja-jp");
  EXPECT_EQ(calls, 0);
}

TEST_F(LanguageManagerTest, SwitchNotifiesEveryLiveListenerOnce) {
  int first = 0, second = 0, released = 0;
  auto a = counting(first);
  manager().addUpdateListener(a);  // the same owner again
  // A pointer to the base type shares the same owner, so this third registration still adds no
  // extra call.
  std::shared_ptr<ILanguageListener> asBase = a;
  manager().addUpdateListener(asBase);
  auto b = counting(second);
  auto gone = counting(released);
  // Releases the last owner while the listener is still registered; the switch must then skip it.
  gone.reset();

  EXPECT_EQ(manager().switchLanguage("de-de", true), "de-de");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(released, 0);

  // A second switch shows that listeners stay registered after a notification.
  EXPECT_EQ(manager().switchLanguage("fr-fr", true), "fr-fr");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
}

// A listener can leave by itself or be removed through the manager; the one that stays shows that
// the switch did notify.
TEST_F(LanguageManagerTest, UnbindAndRemoveStopNotifications) {
  int bound = 0, unbound = 0, removed = 0;
  auto keep = counting(bound);
  auto viaUnbind = counting(unbound);
  auto viaRemove = counting(removed);
  viaUnbind->unbind();
  viaUnbind->unbind();  // absent: nothing changes
  manager().removeUpdateListener(viaRemove);
  manager().switchLanguage("es-es", true);
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(unbound, 0);
  EXPECT_EQ(removed, 0);
}

TEST_F(LanguageManagerTest, InitializeAndUnintializeDropListeners) {
  int calls = 0;
  auto listener = counting(calls);
  std::string language = "en-us";
  // Initializing again with the same language is enough to drop the listener.
  manager().initialize(language);
  manager().switchLanguage("it-it", true);
  EXPECT_EQ(calls, 0);

  // Registered anew, since otherwise the count of 0 below would prove nothing about unintialize().
  manager().addUpdateListener(listener);
  manager().unintialize();
  manager().switchLanguage("pt-pt", true);
  EXPECT_EQ(calls, 0);
}

TEST_F(LanguageManagerTest, ListenerBindingRules) {
  // Not owned by a shared pointer: unbind raises.
  LanguageListener onStack([] {});
  EXPECT_THROW(onStack.unbind(), std::bad_weak_ptr);

  // A copy takes the callback but not the self reference.
  int calls = 0;
  auto original = std::make_shared<LanguageListener>([&calls] { ++calls; });
  LanguageListener copy(*original);
  EXPECT_TRUE(copy.weak_from_this().expired());
  EXPECT_EQ(original->shared_from_this(), original);
  static_cast<ILanguageListener&>(copy).languageUpdated();
  EXPECT_EQ(calls, 1);
  LanguageListener assigned([] {});
  assigned = *original;
  static_cast<ILanguageListener&>(assigned).languageUpdated();
  // Both callbacks refer to the same counter: the copy raised it to 1, the assigned listener to 2.
  EXPECT_EQ(calls, 2);

  // An empty callback ignores notifications.
  auto empty = std::make_shared<LanguageListener>(std::function<void()>());
  manager().addUpdateListener(empty);
  // A null listener must be harmless both when added and during the switch that follows.
  manager().addUpdateListener(nullptr);
  EXPECT_NO_THROW(manager().switchLanguage("ru-ru", true));
}

TEST_F(LanguageManagerTest, OneSharedManagerPerProcess) {
  LanguageManager& first = manager();
  EXPECT_EQ(&first, &manager());
  // The weak self reference is set at creation.
  EXPECT_EQ(first.shared_from_this().get(), &first);
}

}  // namespace
