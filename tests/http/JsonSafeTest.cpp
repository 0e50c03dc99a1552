/*
 * Exercises the bounded JSON parsers, both the nlohmann and the Qt form, and the Safe wrapper,
 * which logs a failure and gives back null or an empty string. The size and depth bounds and the
 * NUL check are put to several entry points, so that all of them refuse the same texts. Tests that
 * look at the log open it with LogLines before the calls they watch; closeAndFind closes the log
 * before it reads, so a call made after it adds nothing to the lines.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>

#include <utility>

#include "Common/Json.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/BoundedJsonQt.h"
#include "LogLines.h"
#include "nrtest/TempEnv.h"

using Nerith::Common::json;
using Nerith::Common::Json::Safe;

namespace {

class JsonSafeTest : public nr::test::TempEnvTest {};

TEST_F(JsonSafeTest, MalformedTextGivesNullAndOneErrorLine) {
  // In order: empty, blank, trailing text, a comment (not taken here), a trailing comma, and a
  // byte that is not valid UTF-8.
  const char* texts[] = {"", "   \r\n", "{} x", "// note\n{}", "[1,]", "{\"a\":\"\xff\"}"};
  int n = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // A folder for each round (logs0, logs1 and so on), because closeAndFind reads every log file
    // in its folder and would count the earlier rounds' lines too.
    nr::test::LogLines log(env.path("logs" + std::to_string(n++)));
    EXPECT_TRUE(Safe::sparse(text).is_null());
    auto lines = log.closeAndFind({"[error]", "[Nerith::Common::Json::Safe::sparse]Failed to parse json:[json.exception."});
    EXPECT_EQ(lines.size(), 1u);
    // The wider search takes a line of any level that names the wrapper, so a count of one also
    // rules out a second message worded differently.
    EXPECT_EQ(log.closeAndFind({"Json::Safe"}).size(), 1u);
  }
}

TEST_F(JsonSafeTest, ValidTextParsesWithoutLogging) {
  nr::test::LogLines log(env.path("logs"));
  EXPECT_TRUE(Safe::sparse("null").is_null());
  EXPECT_EQ(Safe::sparse(" {\"a\":[1,2.5,\"\xc3\xa9\"]}\r\n"), json({{"a", {1, 2.5, "\xc3\xa9"}}}));
  EXPECT_TRUE(log.closeAndFind({"Failed to parse json:"}).empty());
}

// One parse with a size and a depth bound for every reader: the same text
// is refused by each form, before any parser sees it.
TEST_F(JsonSafeTest, EveryParseRefusesTooLongAndTooDeepTexts) {
  using namespace nr::platform;
  // One level past the bound of 256. The brackets balance, so nothing but the depth can cause the
  // refusal.
  const std::string deep = std::string(257, '[') + std::string(257, ']');
  // Brackets inside a string are text: the real depth is 1, however many there are.
  const std::string deepInString = "[\"" + std::string(300, '[') + "\"]";
  // 67 bytes (1 + 64 + 2): over the 32 of the small bounds, well under the default ones.
  const std::string longText = "[" + std::string(64, ' ') + "1]";
  const JsonBounds small{32, kJsonMaxDepth};
  JsonRefusal why = JsonRefusal::None;
  EXPECT_TRUE(parseJsonBounded(deep, {}, false, &why).is_discarded());
  EXPECT_EQ(why, JsonRefusal::TooDeep);
  EXPECT_FALSE(parseJsonBounded(deepInString).is_discarded());
  EXPECT_EQ(parseJsonBounded(longText), json::array({1}));
  EXPECT_TRUE(parseJsonBounded(longText, small, false, &why).is_discarded());
  EXPECT_EQ(why, JsonRefusal::TooLarge);
  std::string text;
  EXPECT_TRUE(parseJsonBounded("[1,", {}, false, &why, &text).is_discarded());
  EXPECT_EQ(why, JsonRefusal::NotJson);
  // rfind with position 0 matches at the start only, so the parser's own message must come first
  // in the text.
  EXPECT_EQ(text.rfind("[json.exception.parse_error", 0), 0u) << text;
  // Comments are refused unless the third argument allows them.
  EXPECT_TRUE(parseJsonBounded("// c\n[1]").is_discarded());
  EXPECT_EQ(parseJsonBounded("// c\n[1]", {}, true), json::array({1}));
  EXPECT_FALSE(acceptJsonBounded(deep));
  EXPECT_FALSE(acceptJsonBounded(longText, small));
  EXPECT_TRUE(acceptJsonBounded(longText));
  EXPECT_TRUE(Nerith::Common::Json::parseBounded(longText, false, 32).is_discarded());

  // The Qt form reports its refusals through Qt's own error codes, so callers need no second kind
  // of error.
  QJsonParseError error{};
  EXPECT_TRUE(parseQJsonBounded(QByteArray::fromStdString(deep), &error).isNull());
  EXPECT_EQ(error.error, QJsonParseError::DeepNesting);
  EXPECT_TRUE(parseQJsonBounded(QByteArray::fromStdString(longText), &error, small).isNull());
  EXPECT_EQ(error.error, QJsonParseError::DocumentTooLarge);
  EXPECT_TRUE(parseQJsonBounded(QByteArray::fromStdString(longText), &error).isArray());
  EXPECT_EQ(error.error, QJsonParseError::NoError);

  nr::test::LogLines log(env.path("logs"));
  EXPECT_TRUE(Safe::sparse(deep).is_null());
  EXPECT_EQ(log.closeAndFind({"[error]", "Failed to parse json:nested deeper than 256 levels"}).size(), 1u);
}

// nlohmann's parser reads a NUL byte as the end of the text: a text with
// one is refused, whatever follows it; Qt's reads on and refuses what
// trails the value, also where a repeated key takes the other parse.
TEST_F(JsonSafeTest, BytesAfterANulAreRefusedAsTrailingText) {
  using namespace nr::platform;
  using namespace std::string_literals;
  // The s suffix keeps the bytes behind the NUL; a plain literal turned into a string would end
  // there.
  for (const std::string& text : {"{\"a\":1}\0{\"b\":2}"s, "[1]\0"s, "\0"s, "[\"a\0b\"]"s, "// c\0\n[1]"s,
                                  "{\"a\":1,\"a\":2}\0x"s}) {
    // Dumped as JSON, the NUL shows as an escape in the trace and does not cut the text short.
    SCOPED_TRACE(json(text).dump());
    JsonRefusal why = JsonRefusal::None;
    std::string reason;
    EXPECT_TRUE(parseJsonBounded(text, {}, true, &why, &reason).is_discarded());
    EXPECT_EQ(why, JsonRefusal::NotJson);
    // The offset counts from zero and is that of the first NUL: 7 for the first text, 13 for the
    // last.
    EXPECT_EQ(reason, "not JSON: a NUL byte at offset " + std::to_string(text.find('\0')));
    EXPECT_FALSE(acceptJsonBounded(text));
    // Picks the texts whose value is closed before the NUL. A bracket that is absent gives npos,
    // which is larger than any offset, so it never meets the condition.
    if (text.find('\0') > text.find(']') || text.find('\0') > text.find('}'))
      EXPECT_TRUE(parseQJsonBounded(QByteArray::fromStdString(text)).isNull());
  }
}

// With comments taken, a quote or a bracket inside a comment neither hides
// the brackets after it from the depth bound nor counts as nesting.
TEST_F(JsonSafeTest, CommentsNeitherHideNorAddNesting) {
  using namespace nr::platform;
  const std::string open(257, '['), close(257, ']');
  // The comments hold a lone quote or slash, and the line comments end at a line feed or at a bare
  // carriage return. The brackets after each must still be counted.
  const std::string tooDeep[] = {
      "/*\"*/" + open + close + "/*\"*/",
      "//\"\n" + open + close + "//\"",
      "//\"\r" + open + close,
      "/* / */" + open + "/**/" + close,
  };
  for (const std::string& text : tooDeep) {
    SCOPED_TRACE(text);
    JsonRefusal why = JsonRefusal::None;
    EXPECT_TRUE(parseJsonBounded(text, {}, true, &why).is_discarded());
    EXPECT_EQ(why, JsonRefusal::TooDeep);
    EXPECT_TRUE(Nerith::Common::Json::parseBounded(text, true).is_discarded());
  }
  // 257 brackets in each comment, yet the value itself is one level deep.
  const std::string shallow = "[1 /* " + open + " */, 2 // " + open + "\n]";
  EXPECT_EQ(parseJsonBounded(shallow, {}, true), json::array({1, 2}));
  EXPECT_TRUE(parseJsonBounded(shallow).is_discarded());
}

// Qt's parser loses memory when a key repeats over an array or an object;
// such a text is read by the other parse and keeps the last value, as Qt
// keeps it. (The sanitizer tree finds any loss at the program's end.)
TEST_F(JsonSafeTest, RepeatedKeysKeepTheLastValueAndLoseNothing) {
  using namespace nr::platform;
  // Text and the text it must equal. The third spells the key "a" as an escape; the fifth repeats
  // nothing, but an escape in a key is enough for jsonMayRepeatKey to say yes. The last has
  // integers a double cannot hold exactly, such as 2^53 + 1.
  const std::pair<const char*, const char*> taken[] = {
      {R"({"a":[1],"a":2})", R"({"a":2})"},
      {R"({"a":2,"a":{"b":[1]}})", R"({"a":{"b":[1]}})"},
      {R"({"a":1,"\u0061":[2]})", R"({"a":[2]})"},
      {R"([{"x":{"a":[1],"a":[2]},"x":3}])", R"([{"x":3}])"},
      {R"({"a\nb":1,"c":[2.5,"\u00e9",null,true]})", R"({"a\nb":1,"c":[2.5,"\u00e9",null,true]})"},
      {R"({"a":[1],"a":[9007199254740993,-9223372036854775808,18446744073709551615,1e2]})",
       R"({"a":[9007199254740993,-9223372036854775808,18446744073709551615,1e2]})"},
  };
  for (const auto& [text, want] : taken) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(jsonMayRepeatKey(text));
    QJsonParseError error{};
    const QJsonDocument doc = parseQJsonBounded(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    // Qt parses the text without the repeat, so the other parse must yield the very same kinds of
    // values, numbers included.
    EXPECT_EQ(doc, QJsonDocument::fromJson(QByteArray(want)));
  }
  // The same key at another level or in a sibling object is no repeat, nor is a quoted name inside
  // a string value.
  for (const char* text : {R"({"a":{"a":[1]}})", R"([{"a":[1]},{"a":[1]}])", R"({"a":"\"a\"","b":[1]})"}) {
    EXPECT_FALSE(jsonMayRepeatKey(text)) << text;
  }
  // Each repeats a key and so takes the other parse, whose failures must still come out as Qt
  // codes: a trailing comma, a number beyond double's range, half a surrogate pair.
  const std::pair<const char*, QJsonParseError::ParseError> refused[] = {
      {R"({"a":[1],"a":2,})", QJsonParseError::IllegalValue},
      {R"({"a":[1],"a":1e400})", QJsonParseError::IllegalNumber},
      {R"({"a":[1],"a":"\ud800"})", QJsonParseError::IllegalValue},
  };
  for (const auto& [text, code] : refused) {
    SCOPED_TRACE(text);
    QJsonParseError error{};
    EXPECT_TRUE(parseQJsonBounded(QByteArray(text), &error).isNull());
    EXPECT_EQ(error.error, code);
  }
}

// Keys come out in sorted order, not in the order given, and only control characters, quotes and
// backslashes are escaped.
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
  // The bad byte is at index 2 of its string, counted from zero, which is the index the log line
  // must name. One such string costs the whole dump, the good member included.
  json value = {{"ok", "fine"}, {"bad", std::string("ab\xff")}};
  EXPECT_EQ(Safe(value).sdump(), "");
  auto lines = log.closeAndFind({"[error]", "[Nerith::Common::Json::Safe::sdump]Failed to dump json:[json.exception."});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("index 2"), std::string::npos) << lines[0];
}

}  // namespace
