#include <gtest/gtest.h>

#include "Common/Json.h"
#include "LogLines.h"
#include "nrtest/TempEnv.h"

using Nerith::Common::json;
using Nerith::Common::Json::Safe;

namespace {

class JsonSafeTest : public nr::test::TempEnvTest {};

TEST_F(JsonSafeTest, MalformedTextGivesNullAndOneErrorLine) {
  const char* texts[] = {"", "   \r\n", "{} x", "// note\n{}", "[1,]", "{\"a\":\"\xff\"}"};
  int n = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    nr::test::LogLines log(env.path("logs" + std::to_string(n++)));
    EXPECT_TRUE(Safe::sparse(text).is_null());
    auto lines = log.closeAndFind({"[error]", "[Nerith::Common::Json::Safe::sparse]Failed to parse json:[json.exception."});
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(log.closeAndFind({"Json::Safe"}).size(), 1u);
  }
}

TEST_F(JsonSafeTest, ValidTextParsesWithoutLogging) {
  nr::test::LogLines log(env.path("logs"));
  EXPECT_TRUE(Safe::sparse("null").is_null());
  EXPECT_EQ(Safe::sparse(" {\"a\":[1,2.5,\"\xc3\xa9\"]}\r\n"), json({{"a", {1, 2.5, "\xc3\xa9"}}}));
  EXPECT_TRUE(log.closeAndFind({"Failed to parse json:"}).empty());
}

TEST_F(JsonSafeTest, DumpIsCompactSortedAndKeepsUtf8) {
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {json::object({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {json({{"k", {1, "x y", nullptr}}}), R"({"k":[1,"x y",null]})"},
      {json("caf\xc3\xa9 \xe5\x90\xaf"), "\"caf\xc3\xa9 \xe5\x90\xaf\""},
      {json("tab\tctl\x01"), R"("tab\tctl\u0001")"},
      {json(), "null"},
      {json::object(), "{}"},
  };
  nr::test::LogLines log(env.path("logs"));
  for (const auto& c : cases) EXPECT_EQ(Safe(c.value).sdump(), c.text);
  EXPECT_TRUE(log.closeAndFind({"Failed to dump json:"}).empty());
}

TEST_F(JsonSafeTest, InvalidUtf8DumpsEmptyWithErrorLine) {
  nr::test::LogLines log(env.path("logs"));
  json value = {{"ok", "fine"}, {"bad", std::string("ab\xff")}};
  EXPECT_EQ(Safe(value).sdump(), "");
  auto lines = log.closeAndFind({"[error]", "[Nerith::Common::Json::Safe::sdump]Failed to dump json:[json.exception."});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("index 2"), std::string::npos) << lines[0];
}

}  // namespace
