// The shared readers every model parses with.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "JsonReader.h"

namespace {

// Goes through Qt directly and not through ModelJson::Parse, so the tests of single values do not
// depend on the parser tested below. Malformed text would give an empty object.
QJsonObject Obj(const char* text) { return QJsonDocument::fromJson(text).object(); }

// No value means the text was not JSON. An array is valid JSON and yields an empty object, so
// lookups on it find nothing instead of failing.
TEST(JsonReader, ParseRefusesNonJsonAndFlattensArrays) {
  EXPECT_FALSE(ModelJson::Parse("not json").has_value());
  EXPECT_FALSE(ModelJson::Parse("").has_value());
  auto fromArray = ModelJson::Parse("[1,2]");
  ASSERT_TRUE(fromArray.has_value());
  EXPECT_TRUE(fromArray->isEmpty());
  EXPECT_EQ(ModelJson::Parse("{\"a\":1}")->value("a").toInt(), 1);
}

TEST(JsonReader, TextAndIntegerForms) {
  // "huge" is 2^53 + 1, the first whole number a double cannot hold. It would come back as
  // 9007199254740992 if the readers went through floating point.
  const QJsonObject o = Obj(R"({"s":"4096","n":4096,"big":1000000000,"huge":9007199254740993,
      "neg":"-12","frac":"12.5","fnum":12.5,"exp":1e9,"t":true,"obj":{},"arr":[],"nul":null,
      "spaced":" 12","over":"99999999999999999999"})");
  struct Case { const char* key; const char* text; qint64 int64; };
  // Text and number are judged separately: "12.5" and " 12" keep their text but read as 0, because
  // only a plain whole number that fits 64 bits is converted. The number 1e9 is written out in
  // digits, without an exponent.
  const Case cases[] = {
      {"s", "4096", 4096},          {"n", "4096", 4096},
      {"big", "1000000000", 1000000000},
      {"huge", "9007199254740993", 9007199254740993LL},
      {"neg", "-12", -12},          {"frac", "12.5", 0},
      {"fnum", "12.5", 0},          {"exp", "1000000000", 1000000000},
      {"t", "true", 0},             {"obj", "", 0},
      {"arr", "", 0},               {"nul", "", 0},
      {"missing", "", 0},           {"spaced", " 12", 0},
      {"over", "99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ModelJson::Text(o, c.key), QString(c.text));
    EXPECT_EQ(ModelJson::Int64(o, c.key), c.int64);
  }
  EXPECT_EQ(ModelJson::UInt64(Obj(R"({"v":"2048"})"), "v"), 2048u);
  // A negative text gives 0 and does not wrap round to a huge size.
  EXPECT_EQ(ModelJson::UInt64(Obj(R"({"v":"-1"})"), "v"), 0u);
  EXPECT_EQ(ModelJson::UInt64(Obj(R"({"v":"18446744073709551615"})"), "v"), 18446744073709551615ull);
}

TEST(JsonReader, IntegersAndFlags) {
  const QJsonObject o = Obj(R"({"n":7,"s":"7","f":"7.5","code":"1000","b":true,
      "t0":"0","tf":"FALSE","te":"","ty":"yes","z":0,"one":1})");
  EXPECT_EQ(ModelJson::Int(o, "n"), 7);
  EXPECT_EQ(ModelJson::Int(o, "s"), 7);
  EXPECT_EQ(ModelJson::Int(o, "f"), 0);
  EXPECT_EQ(ModelJson::Int(o, "missing"), 0);
  // JsonInt takes JSON numbers only, whereas Int also reads the text "7".
  EXPECT_EQ(ModelJson::JsonInt(o, "code"), 0);
  EXPECT_EQ(ModelJson::JsonInt(o, "n"), 7);

  struct Case { const char* key; bool value; };
  // The texts "0", "FALSE" and "" count as false, while "yes" counts as true.
  for (const Case& c : {Case{"b", true}, Case{"t0", false}, Case{"tf", false}, Case{"te", false},
                        Case{"ty", true}, Case{"z", false}, Case{"one", true}, Case{"missing", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ModelJson::Bool(o, c.key), c.value);
  }
}

TEST(JsonReader, NestedValuesAsTheModelBelowSeesThem) {
  const QJsonObject o = Obj(R"({"o":{"a":1},"a":[1],"s":"x","n":1,"nul":null})");
  EXPECT_TRUE(ModelJson::Nested(o.value("o")).has_value());
  ASSERT_TRUE(ModelJson::Nested(o.value("a")).has_value());
  // An array becomes an empty object here too, the same as at the top level.
  EXPECT_TRUE(ModelJson::Nested(o.value("a"))->isEmpty());
  for (const char* key : {"s", "n", "nul", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(ModelJson::Nested(o.value(key)).has_value());
  }
}

TEST(JsonReader, FileNamesAndInsidePaths) {
  // The query is cut off and %20 is decoded.
  EXPECT_EQ(ModelJson::FileNameOfUrl("files/a%20b.zip?x=1"), QString("a b.zip"));
  EXPECT_EQ(ModelJson::FileNameOfUrl("https://h/p/game.7z#frag"), QString("game.7z"));
  EXPECT_EQ(ModelJson::FileNameOfUrl(""), QString());

  // The empty name passes as plain, so callers must test for emptiness themselves; the path check
  // below refuses it.
  for (const char* name : {"a.zip", "", "a b.zip"}) EXPECT_TRUE(ModelJson::IsPlainFileName(name)) << name;
  for (const char* name : {"..", "a/b", "..\\x", "a\\b"}) EXPECT_FALSE(ModelJson::IsPlainFileName(name)) << name;

  // Two dots inside a name, as in "b..c", are no step up; only a whole ".." part is.
  for (const char* p : {"Data/x.dll", "a", "a/b..c/d"}) EXPECT_TRUE(ModelJson::IsInsidePath(p)) << p;
  for (const char* p : {"", "../x", "a/../../x", "/etc/passwd", "\\x", "C:/x", "a\\..\\..\\x"})
    EXPECT_FALSE(ModelJson::IsInsidePath(p)) << p;
}

}  // namespace
