/*
 * Checks that a code without translation gives way to the system's interface language before the
 * configured one: "xx-yy" becomes "ja-jp", although the configuration says "en-us".
 */
#include <gtest/gtest.h>

#include <string>

#include "Base/LanguageManager.h"
#include "Common/MultiLang.h"
#include "SettingsEnv.h"

using Nerith::Base::LanguageManager;
using Nerith::Common::HeapSingleton;

namespace {

// Runs with Japanese as the system's interface language.
TEST(LanguageSystemTest, InitializeFallsBackToSystemLanguageWithTranslation) {
  nr::test::TempEnv env;
  settingstest::useConfig(env);
  std::string language = "xx-yy";
  EXPECT_TRUE(HeapSingleton<LanguageManager>::getInstance().initialize(language));
  EXPECT_EQ(language, "ja-jp");
}

}  // namespace
