// URL scheme registration: first write, no rewrite for the same program,
// rewrites for a program path with a blank, another program, an empty key.
#include "RegistryOperator.h"
#include "nrplatform/Registry.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

namespace reg = nr::platform::registry;

namespace {

const std::string kScheme = "SOFTWARE\\Classes\\QLT-global";

std::string text(const std::string& key, const std::string& name) {
  reg::Value v;
  if (reg::queryValue(reg::Hive::CurrentUser, key, name, v) != reg::kOk) return "<missing>";
  if (v.type == reg::kDword) return "dword:" + std::to_string(v.data.at(0));
  std::string out;
  reg::stringFromData(v.data, out);
  return out;
}

void mark() {
  const auto data = reg::stringData("marked");
  reg::setValue(reg::Hive::CurrentUser, kScheme, "URL Protocol", reg::kSz, data.data(), data.size());
}

using UrlProtocolTest = nr::test::TempEnvTest;

TEST_F(UrlProtocolTest, WritesOnlyWhenTheSchemeDoesNotStartTheProgram) {
  RegistryOperator::RegisterUrlProtocol({QStringLiteral("/opt/QLT/launcher.exe"), QStringLiteral("QLT-global")});
  EXPECT_EQ(text(kScheme, "URL Protocol"), "QLT-global");
  EXPECT_EQ(text(kScheme, "UseOriginalUrlEncoding"), "dword:1");
  EXPECT_EQ(text(kScheme + "\\shell\\open\\command", ""), "\"/opt/QLT/launcher.exe\" \"--url=%1\"");
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::values(reg::Hive::CurrentUser, kScheme, values), reg::kOk);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "URL Protocol");

  struct Case {
    const char* what;
    const char* exe;
    bool rewritten;
  };
  const Case cases[] = {
      {"same program", "/opt/QLT/launcher.exe", false},
      {"another program", "/opt/Other/launcher.exe", true},
      {"a path with a blank", "/opt/Q LT/launcher.exe", true},
      {"the same path with a blank again", "/opt/Q LT/launcher.exe", true},
      {"another letter case", "/opt/q lt/launcher.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mark();
    RegistryOperator::RegisterUrlProtocol({QString::fromUtf8(c.exe), QStringLiteral("QLT-global")});
    EXPECT_EQ(text(kScheme, "URL Protocol"), c.rewritten ? "QLT-global" : "marked");
    EXPECT_EQ(text(kScheme + "\\shell\\open\\command", ""), std::string("\"") + c.exe + "\" \"--url=%1\"");
  }

  // A scheme key without any value is written even when nothing differs.
  ASSERT_EQ(reg::deleteTree(reg::Hive::CurrentUser, kScheme), reg::kOk);
  ASSERT_EQ(reg::createKey(reg::Hive::CurrentUser, kScheme + "\\shell\\open\\command"), reg::kOk);
  RegistryOperator::RegisterUrlProtocol({QStringLiteral("/opt/QLT/launcher.exe"), QStringLiteral("QLT-global")});
  EXPECT_EQ(text(kScheme, "URL Protocol"), "QLT-global");
}

}  // namespace
