/*
 * Checks the JSON reader and writer through JsonObject: text enters through Parse or single
 * members through Add, and leaves through ToString, MemberText, Get or PrintJson. Most tests
 * compare whole output strings, so they pin number formatting, escaping and error text as well as
 * structure. Where the text cannot show how a value is stored, the node list under Root is read
 * directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Json.h"

using fpjson::JsonObject;

namespace {

std::string roundTrip(const std::string& text) {
  JsonObject o;
  // A failed parse comes back as text too, so one string comparison covers both outcomes and a
  // mismatch shows the parser's own message.
  if (!o.Parse(text)) return "error: " + o.LastError();
  return o.ToString();
}

}  // namespace

TEST(FpJson, NumbersKeepIntegersApartFromDoubles) {
  // The output tells how a number was stored: integers print bare, doubles with six decimals or
  // with an exponent. So 5.0 prints as 5.000000 and 1e5 as 100000.000000, while 1e0 counts as the
  // integer 1. 1e400 is beyond a double and prints as null, since JSON has no infinity; 0e999999
  // stays zero whatever its exponent.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[1, -2, 3.5, 4294967296]", "[1,-2,3.500000,4294967296]"},
      {"[0, 1e10, 0.5, 1e-7]", "[0,1.000000e+10,0.500000,1.000000e-07]"},
      {"[0.0, 5.0, 1e5, 1e0, 5]", "[0.000000e+00,5.000000,100000.000000,1,5]"},
      {"[-2147483648, -2147483649, 4294967295]", "[-2147483648,-2147483649,4294967295]"},
      // Beyond the 64-bit range the integer is clamped.
      {"[99999999999999999999999, -99999999999999999999999]", "[9223372036854775807,-9223372036854775808]"},
      {"[1e400]", "[null]"},
      {"[0e999999]", "[0.000000e+00]"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;

  JsonObject o;
  ASSERT_TRUE(o.Parse("[5, 1e0, 5.0, 0.5]"));
  const fpjson::JsonNode* n = o.Root()->firstChild;
  std::vector<int> types;
  // Elements are siblings linked through next, in the order of the text, and a null next ends the
  // list.
  for (; n; n = n->next) types.push_back(n->type);
  EXPECT_EQ(types, (std::vector<int>{fpjson::JsonInt, fpjson::JsonInt, fpjson::JsonDouble, fpjson::JsonDouble}));
}

TEST(FpJson, StringsEscapesAndSurrogates) {
  JsonObject o;
  // The raw literal leaves the escapes to the JSON parser. A surrogate pair joins into one
  // character: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four bytes in UTF-8.
  ASSERT_TRUE(o.Parse(R"({"a":"\uD840\uDC00","b":"\uD83D\uDE00","c":"x\u0000y\uDC00z","d":"\uD800q","e":"\uD800\u0041!","f":"\"\\\/\b\f\n\r\t\q"})"));
  EXPECT_EQ(o.MemberText("a"), "\xF0\xA0\x80\x80");
  EXPECT_EQ(o.MemberText("b"), "\xF0\x9F\x98\x80");
  // Both the escaped zero and the lone low surrogate vanish from the text.
  EXPECT_EQ(o.MemberText("c"), "xyz");
  EXPECT_EQ(o.MemberText("d"), "q");
  // A high surrogate followed by an escape that is no low surrogate takes that escape with it, so
  // the A is lost as well. In "d" the plain q after it survives.
  EXPECT_EQ(o.MemberText("e"), "!");
  EXPECT_EQ(o.MemberText("f"), "\"\\/\b\f\n\r\tq");

  JsonObject w;
  ASSERT_TRUE(w.Add("k", std::string("\x01/\xC3\xA9\"\\\t")));
  EXPECT_EQ(w.ToString(), "{\"k\":\"\\u0001/\xC3\xA9\\\"\\\\\\t\"}");
  ASSERT_TRUE(w.Add("e", ""));
  EXPECT_EQ(w.ToString(), "{\"k\":\"\\u0001/\xC3\xA9\\\"\\\\\\t\",\"e\":\"\"}");
}

TEST(FpJson, ParseErrorsTellWhereParsingStopped) {
  // The message ends with the unread rest of the input, so the expected text shows the stopping
  // point. A broken escape is reported from its backslash, and in a surrogate pair from the second
  // escape; input that simply ends leaves nothing after "at ".
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"a":1,})", "json parse error at }"},
      {R"([1 2])", "json parse error at 2]"},
      {R"({"a" 1})", "json parse error at 1}"},
      {"", "json parse error at "},
      {"x", "json parse error at x"},
      {R"(["\u12)", "json parse error at \\u12"},
      {R"(["\uD800\u12)", "json parse error at \\u12"},
      {R"(["ab\)", "json parse error at \\"},
      {R"([1,)", "json parse error at "},
  };
  for (const Case& c : cases) {
    JsonObject o;
    EXPECT_FALSE(o.Parse(c.in)) << c.in;
    EXPECT_EQ(o.LastError(), c.error) << c.in;
    // A failed parse leaves nothing to print, not the part read so far.
    EXPECT_EQ(o.ToString(), "");
  }
  // What follows the first value is ignored; a missing closing quote ends
  // the text at its end.
  EXPECT_EQ(roundTrip(R"({"a":1} trailing [)"), R"({"a":1})");
  EXPECT_EQ(roundTrip("\"open"), "\"open\"");
  // The control byte 01 before the bracket is skipped like white space.
  EXPECT_EQ(roundTrip(" \t\n\x01[true,false,null] "), "[true,false,null]");
}

TEST(FpJson, NestingDepthIsBounded) {
  const int limit = fpjson::kMaxJsonDepth;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  // The limit is inclusive: exactly kMaxJsonDepth nested arrays still parse.
  EXPECT_EQ(roundTrip(ok), ok);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  JsonObject o;
  EXPECT_FALSE(o.Parse(deep));
  // The fixed prefix is 20 characters long, so 21 takes in the first unread bracket; the rest of
  // the message would be thousands of brackets.
  EXPECT_EQ(o.LastError().substr(0, 21), "json parse error at [");
  // Every malformed prefix of a document fails or parses cleanly.
  const std::string doc = R"({"a":[1,-2.5e3,"x\u00e9\uD83D\uDE00"],"b":{"c":null,"d":true},"e":"\\"})";
  // The results are not compared, because some prefixes are valid, such as a text cut inside
  // nothing but its closing quote; the loop only demands that each call returns.
  for (size_t n = 0; n < doc.size(); ++n) {
    JsonObject p;
    p.Parse(doc.substr(0, n));
  }
  EXPECT_EQ(roundTrip(doc), R"({"a":[1,-2500.000000,"xé😀"],"b":{"c":null,"d":true},"e":"\\"})");
}

TEST(FpJson, MembersAddGetAndCopy) {
  JsonObject o;
  EXPECT_TRUE(o.Add("num", 5));
  EXPECT_TRUE(o.Add("text", "5"));
  EXPECT_TRUE(o.Add("neg", -7));
  EXPECT_EQ(o.ToString(), R"({"num":5,"text":"5","neg":-7})");
  // Add looks for an existing key without regard to case, so NUM collides with num.
  EXPECT_FALSE(o.Add("NUM", 1));
  EXPECT_EQ(o.LastError(), "duplicate key");
  EXPECT_EQ(o.MemberText("Text"), "5");
  EXPECT_EQ(o.MemberText("NEG"), "-7");
  EXPECT_EQ(o.MemberText("missing"), "");

  JsonObject reply;
  ASSERT_TRUE(reply.Parse(R"({"code":0,"data":{"fp":"abc","list":[1,2]},"ok":true,"no":false,"n":null,"d":2.25})"));
  EXPECT_EQ(reply.MemberText("code"), "0");
  EXPECT_EQ(reply.MemberText("ok"), "true");
  EXPECT_EQ(reply.MemberText("no"), "false");
  // Null, objects and missing members all read as empty text, so an empty answer alone does not
  // tell them apart.
  EXPECT_EQ(reply.MemberText("n"), "");
  EXPECT_EQ(reply.MemberText("data"), "");
  EXPECT_EQ(reply.MemberText("d"), "2.250000");
  JsonObject data;
  ASSERT_TRUE(reply.Get("DATA", data));
  EXPECT_EQ(data.MemberText("fp"), "abc");
  EXPECT_EQ(data.ToString(), R"({"fp":"abc","list":[1,2]})");
  EXPECT_FALSE(reply.Get("none", data));
  // A failed Get clears its target; the members fetched before must not pass for the answer.
  EXPECT_EQ(data.ToString(), "");

  JsonObject copy;
  copy = reply;
  EXPECT_EQ(copy.ToString(), reply.ToString());
  JsonObject second(copy);
  EXPECT_EQ(second.MemberText("code"), "0");

  JsonObject array;
  ASSERT_TRUE(array.Parse("[1]"));
  EXPECT_FALSE(array.Add("k", 1));
  EXPECT_EQ(array.LastError(), "not a json object");
  EXPECT_EQ(array.MemberText("k"), "");
}

TEST(FpJson, FormattedPrintIndentsWithTabs) {
  JsonObject o;
  ASSERT_TRUE(o.Parse(R"({"a":1,"b":{"c":[1,2],"d":{}},"e":[]})"));
  // Objects put each member on its own line with a tab after the colon, while arrays stay on one
  // line. An empty object still breaks the line before its closing brace; an empty array does not.
  EXPECT_EQ(fpjson::PrintJson(o.Root(), true).value(),
            "{\n\t\"a\":\t1,\n\t\"b\":\t{\n\t\t\"c\":\t[1, 2],\n\t\t\"d\":\t{\n\t\t}\n\t},\n\t\"e\":\t[]\n}");
  EXPECT_EQ(fpjson::PrintJson(o.Root(), false).value(), R"({"a":1,"b":{"c":[1,2],"d":{}},"e":[]})");
}

TEST(FpJson, DuplicateKeysStayInOrderAndKeysCompareIgnoringCase) {
  EXPECT_EQ(roundTrip(R"({"a":1,"A":2})"), R"({"a":1,"A":2})");
  JsonObject o;
  ASSERT_TRUE(o.Parse(R"({"a":1,"A":2})"));
  // Parse keeps both members, unlike Add, and a lookup returns the first match ignoring case, even
  // though the second key matches exactly.
  EXPECT_EQ(o.MemberText("A"), "1");
  EXPECT_EQ(fpjson::CompareKeys("Device_ID", "device_id"), 0);
  EXPECT_NE(fpjson::CompareKeys("a", "ab"), 0);
  EXPECT_NE(fpjson::CompareKeys("a", nullptr), 0);
  EXPECT_EQ(fpjson::CompareKeys(nullptr, nullptr), 0);
}

TEST(FpJson, AddedTextsGoOutAsWellFormedUtf8) {
  // Bad bytes become U+FFFD as in the text conversions; good ones and zero
  // bytes stay.
  const std::string bad = "\xEF\xBF\xBD";
  // How many marks appear depends on the damage: the cut sequence E4 B8 gives one, the overlong C0
  // AF one per byte, so two, and the surrogate ED A0 80 three. The last case passes its length
  // because a plain literal would end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"host\xFF", "host" + bad},
      {"x\x80y", "x" + bad + "y"},
      {"cut\xE4\xB8", "cut" + bad},
      {"\xC0\xAF", bad + bad},
      {"\xED\xA0\x80", bad + bad + bad},  // an encoded surrogate
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) {
    JsonObject o;
    ASSERT_TRUE(o.Add("v", in));
    EXPECT_EQ(o.MemberText("v"), out);
  }
  // Keys too, and what is printed parses back to the same object.
  JsonObject o;
  ASSERT_TRUE(o.Add("k\xFE", "v\xFE"));
  EXPECT_EQ(o.ToString(), "{\"k" + bad + "\":\"v" + bad + "\"}");
  EXPECT_EQ(roundTrip(o.ToString()), o.ToString());
  EXPECT_FALSE(o.Add("k\xFF", "again"));  // the same key once made well-formed
}
