/*
 * Checks the Url class with tables of rows and with generated text. Two tables cover parsing: good
 * text and the parts it yields, then broken text and the message it raises. A third runs chains of
 * setters and expects a text, a ParseError from the setter or a BuildError from str(). Further
 * tests follow one object through failed builds, copies, moves and the debug output. The last one
 * feeds fixed and seeded random text through parse, rebuild and parse again, and compares the
 * parts. Most rows rely on Url working lazily: text is split at the first accessor, and the parts
 * are joined again in str().
 */
#include "Common/Url.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using Nerith::Common::Url;

namespace {

// Runs `f` and gives the message of the exception of type E it throws, or
// "<no error>".
template <typename E>
std::string errorOf(const std::function<void()>& f) {
  // Only E is caught. An exception of another type leaves this helper and fails the calling test,
  // so a ParseError cannot pass for a BuildError or the other way round.
  try {
    f();
  } catch (const E& e) {
    // The message is copied into the returned string here, because the exception object ends with
    // the handler.
    return e.what();
  }
  // Reached when `f` returns normally. The marker equals none of the expected messages, so a
  // missing exception shows up as a plain text mismatch.
  return "<no error>";
}

}  // namespace

// Each row gives a text, the decoded parts and the text rebuilt from them. In the first row the
// scheme and host become lower case, "/a/./b/../c" shrinks to "/a/c" and "1+2" decodes to "1 2".
// port() still gives "80", but str() leaves it out as the default port of http.
TEST(UrlParse, PartsAndNormalisedText) {
  const struct {
    std::string text, scheme, userInfo, host;
    int ipVersion;
    std::string port, path;
    // Entries are split at "&" and at ";", and a repeated key keeps its last value:
    // "?a=1;a=x%3Dy+z" leaves only a = "x=y z". The entries come out ordered by key, so the empty
    // key of "x=1&" stands before "x".
    Url::Query query;
    // This can differ from the input without any part changing. Escapes that are not needed are
    // dropped ("%7e" becomes "~"), and a path like "a:b" without a scheme gets "./" in front,
    // since "a:b" alone would read as scheme "a".
    std::string fragment, rebuilt;
  } cases[] = {
      {"HTTP://HostA:80/a/./b/../c?x=1+2#F", "http", "", "hosta", 0, "80", "/a/c", {{"x", "1 2"}}, "F",
       "http://hosta/a/c?x=1+2#F"},
      {"file:///x", "file", "", "", 0, "", "/x", {}, "", "file:///x"},
      {"/a%2Fb", "", "", "", -1, "", "/a/b", {}, "", "/a/b"},
      {"rel/./p/../q//", "", "", "", -1, "", "rel/q/", {}, "", "rel/q/"},
      {"http://h/a/b/..", "http", "", "h", 0, "", "/a", {}, "", "http://h/a"},
      {"", "", "", "", -1, "", "", {}, "", ""},
      {"http://h:8080", "http", "", "h", 0, "8080", "", {}, "", "http://h:8080"},
      {"https://us%20r:pw@10.0.0.1:443/p?q", "https", "us r:pw", "10.0.0.1", 4, "443", "/p", {{"q", ""}}, "",
       "https://us%20r:pw@10.0.0.1/p?q"},
      {"http://1.2.3.256/", "http", "", "1.2.3.256", 4, "", "/", {}, "", "http://1.2.3.256/"},
      {"mailto:a@b.c", "mailto", "", "", -1, "", "a@b.c", {}, "", "mailto:a@b.c"},
      {"a%25b%20c%7e", "", "", "", -1, "", "a%b c~", {}, "", "a%25b%20c~"},
      {"http://h/a%26b?v=a%26b%2Bc", "http", "", "h", 0, "", "/a&b", {{"v", "a&b+c"}}, "",
       "http://h/a&b?v=a%26b%2Bc"},
      {"?a=1;a=x%3Dy+z#f%20g", "", "", "", -1, "", "", {{"a", "x=y z"}}, "f g", "?a=x=y+z#f%20g"},
      {"//h?", "", "", "h", 0, "", "", {}, "", "//h"},
      // IPv6 in canonical form; IPvFuture with its version.
      {"http://[2001:DB8:0:0:0:0:0:1]/", "http", "", "2001:db8::1", 6, "", "/", {}, "", "http://[2001:db8::1]/"},
      {"//[0:0:0:0:0:0:0:0]", "", "", "::", 6, "", "", {}, "", "//[::]"},
      {"//[1:0:0:2:0:0:0:3]:99", "", "", "1:0:0:2::3", 6, "99", "", {}, "", "//[1:0:0:2::3]:99"},
      {"//[0:0:1:0:0:2:0:0]", "", "", "::1:0:0:2:0:0", 6, "", "", {}, "", "//[::1:0:0:2:0:0]"},
      {"//[1:2:3:4:5:6:0:8]", "", "", "1:2:3:4:5:6:0:8", 6, "", "", {}, "", "//[1:2:3:4:5:6:0:8]"},
      {"//[::FFFF:1.2.3.4]", "", "", "::ffff:1.2.3.4", 6, "", "", {}, "", "//[::ffff:1.2.3.4]"},
      {"//[::1.2.3.4]", "", "", "::1.2.3.4", 6, "", "", {}, "", "//[::1.2.3.4]"},
      {"x://[v1.abc]", "x", "", "abc", 1, "", "", {}, "", "x://[v1.abc]"},
      {"x://[vF.a:b!]", "x", "", "a:b!", 15, "", "", {}, "", "x://[vf.a:b!]"},
      {"http://[v6.0::1]/", "http", "", "0::1", 6, "", "/", {}, "", "http://[v6.0::1]/"},
      {"http://[v4.Evil.com]/", "http", "", "Evil.com", 4, "", "/", {}, "", "http://[v4.Evil.com]/"},
      {"http://[v0.a]:8/", "http", "", "a", 0, "8", "/", {}, "", "http://[v0.a]:8/"},
      {"urn:isbn:0-1", "urn", "", "", -1, "", "isbn:0-1", {}, "", "urn:isbn:0-1"},
      {"./a:b", "", "", "", -1, "", "a:b", {}, "", "./a:b"},
      {"http://h/p?x=1&", "http", "", "h", 0, "", "/p", {{"", ""}, {"x", "1"}}, "", "http://h/p?=&x=1"},
  };
  for (const auto& c : cases) {
    // Names the row in the report of each failed check below, as the checks themselves show only
    // the two values.
    SCOPED_TRACE(c.text);
    const Url url(c.text);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.userInfo(), c.userInfo);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.ipVersion(), c.ipVersion);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.fragment(), c.fragment);
    EXPECT_EQ(url.str(), c.rebuilt);
  }
}

// Each text must be accepted by the constructor and refused at the first accessor, with the exact
// message. Most messages quote the broken part and the whole text.
TEST(UrlParse, BrokenTextRaisesParseError) {
  // One slash and 8000 letters make 8001 characters, one more than the limit named in the message.
  const std::string tooLong = "/" + std::string(8000, 'a');
  const struct {
    std::string text, message;
  } cases[] = {
      {"http://h:080/", "Port '080' in 'http://h:080/' is invalid"},
      {"http://h:/", "Port '' in 'http://h:/' is invalid"},
      {"http://h:65536/", "Port '65536' in 'http://h:65536/' is invalid"},
      {"http://h:99999999999999999999/", "Port '99999999999999999999' in 'http://h:99999999999999999999/' is invalid"},
      {"http://[::1]:/", "Port '' in 'http://[::1]:/' is invalid"},
      {"1http://x", "Scheme in '1http://x' is invalid"},
      {":x", "Scheme in ':x' is invalid"},
      {"http://us er@h/", "User info in 'http://us er@h/' is invalid"},
      {"http://[::1/", "unclosed [ in host of 'http://[::1/'"},
      {"http://[::1]x/", "bad host in 'http://[::1]x/' is invalid"},
      {"http://[::1]x:80/", "bad host in 'http://[::1]x:80/' is invalid"},
      {"http://[v1.a]]/", "bad host in 'http://[v1.a]]/' is invalid"},
      {"http://[g::1]/", "bad host in 'http://[g::1]/' is invalid"},
      {"http://[v1.a b]/", "bad host in 'http://[v1.a b]/' is invalid"},
      {"http://h%41/", "bad host in 'http://h%41/' is invalid"},
      {"http://a@b@c/", "bad host in 'http://a@b@c/' is invalid"},
      {"http://h/a b", "Path '/a b' in 'http://h/a b' is invalid"},
      {"a b", "Path 'a b' in 'a b' is invalid"},
      {"http://h/\xc3\xa9", "Path '/\xc3\xa9' in 'http://h/\xc3\xa9' is invalid"},
      {"http://h/#a#b", "Fragment 'a#b' in 'http://h/#a#b' is invalid"},
      {"http://h/?a b=1", "Query key 'a b' in 'http://h/?a b=1' is invalid"},
      {"http://h/?a=b c", "Query value 'b c' in 'http://h/?a=b c' is invalid"},
      {"http://h/a%4", "bad %-escape"},
      {"http://h/?a=%zz", "bad %-escape"},
      {"http://[1:2:3]/", "IPv6 [1:2:3] is invalid"},
      {"http://[1::2::3]/", "IPv6 [1::2::3] is invalid"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "IPv6 [1:2:3:4:5:6:7:8:9] is invalid"},
      {"http://[12345::1]/", "IPv6 [12345::1] is invalid"},
      {tooLong, "url text exceeds 8000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared apart from the assignment so that a throw while storing the text can be told from
    // one while parsing it.
    Url url;
    ASSERT_NO_THROW(url = Url(c.text)) << "text is only checked on first use";
    // path() is the first use and so starts the parse, even where the broken part is the port or
    // the fragment.
    EXPECT_EQ(errorOf<Url::ParseError>([&] { url.path(); }), c.message);
    // A failed parse leaves the object unparsed: it fails the same way again.
    EXPECT_EQ(errorOf<Url::ParseError>([&] { url.str(); }), c.message);
  }
}

// A setter checks its own value and throws ParseError at once. Rules that join several parts, such
// as a port needing a host, wait for str() and its BuildError, so parts can be set in any order.
// The version of a future literal is one hex digit: 15 is written as "[vf.ab]" and 16 is refused.
TEST(UrlBuild, SettersEncodeAndRefuse) {
  const auto fresh = [] { return Url(); };
  const struct {
    const char* name;
    // A function and not a ready Url, because a refusing setter would otherwise throw while the
    // table is being built, outside the check that expects it.
    std::function<Url()> make;
    std::string text;         // expected str(), when no error
    std::string parseError;   // expected setter refusal
    std::string buildError;   // expected str() refusal
  } cases[] = {
      {"default is empty", fresh, "", "", ""},
      {"host lower-cased", [] { return Url().host("HostA").path("/x"); }, "//hosta/x", "", ""},
      {"IPv6 host canonical", [] { return Url().scheme("http").host("2001:DB8::0:1"); }, "http://[2001:db8::1]", "", ""},
      {"IPv6 all zero", [] { return Url().host("0::0"); }, "//[::]", "", ""},
      {"IPv6 with IPv4 tail", [] { return Url().host("1:2:3:4:5:6:1.2.3.4"); }, "//[1:2:3:4:5:6:1.2.3.4]", "", ""},
      {"IPv4 host whatever the version", [] { return Url().host("10.1.2.3", 6); }, "//10.1.2.3", "", ""},
      {"future host", [] { return Url().host("ab:cd", 1); }, "//[v1.ab:cd]", "", ""},
      {"future version in hex", [] { return Url().host("ab", 15); }, "//[vf.ab]", "", ""},
      {"empty host clears", [] { return Url("//h/p").host(""); }, "/p", "", ""},
      {"https drops its default port", [] { return Url("http://h:443/").scheme("HTTPS"); }, "https://h/", "", ""},
      {"default port not stored", [] { return Url("https://h/").port("443"); }, "https://h/", "", ""},
      {"numeric port", [] { return Url("https://h/").port(uint16_t(8443)); }, "https://h:8443/", "", ""},
      {"blank in path", [] { return Url().host("h").path("/a b"); }, "//h/a%20b", "", ""},
      {"dots removed by setter", [] { return Url().path("/a/./b/../c"); }, "/a/c", "", ""},
      {"query encoding",
       [] { return Url().path("/p").addQuery("k=&+;", "a&b c+d;=%\xc3\xa9"); },
       "/p?k%3D%26%2B%3B=a%26b+c%2Bd%3B=%25%C3%A9", "", ""},
      {"query key only", [] { return Url().addQuery("flag", ""); }, "?flag", "", ""},
      {"query replaced and removed",
       [] { return Url("?a=1").setQuery({{"b", "2"}, {"c", "3"}}).removeQuery("c"); }, "?b=2", "", ""},
      {"fragment and user info encoding",
       [] { return Url().host("h").userInfo("us er:p@").fragment("x y%?"); }, "//us%20er:p%40@h#x%20y%25?", "", ""},
      {"colon after first slash", [] { return Url().path("a/b:c"); }, "a/b:c", "", ""},
      {"bad IPv4", [] { return Url().host("1.2.3.256"); }, "", "Invalid IPv4 address '1.2.3.256'", ""},
      {"hex name taken as IPv6", [] { return Url().host("cafe", 0); }, "", "Invalid IPv6 address 'cafe'", ""},
      {"IPv6 with nine groups", [] { return Url().host("1:2:3:4:5:6:7:8:9"); }, "",
       "Invalid IPv6 address '1:2:3:4:5:6:7:8:9'", ""},
      {"IPv6 with bad IPv4 tail", [] { return Url().host("::1.2.3.999"); }, "",
       "Invalid IPv6 address '::1.2.3.999'", ""},
      {"IPv6 single leading colon", [] { return Url().host(":1:2:3:4:5:6:7"); }, "",
       "Invalid IPv6 address ':1:2:3:4:5:6:7'", ""},
      {"bad future literal", [] { return Url().host("xyz", 1); }, "", "bad future-IP literal 'xyz'", ""},
      {"bad host", [] { return Url().host("a b"); }, "", "Invalid host 'a b'", ""},
      {"long host", [] { return Url().host(std::string(254, 'a')); }, "",
       "Host is longer than 253 characters '" + std::string(254, 'a') + "'", ""},
      {"bad scheme", [] { return Url().scheme("1x"); }, "", "Invalid scheme '1x'", ""},
      {"empty scheme", [] { return Url().scheme(""); }, "", "Invalid scheme ''", ""},
      {"bad port", [] { return Url().port("0443"); }, "", "Invalid port '0443'", ""},
      {"port too large", [] { return Url().port("65536"); }, "", "Invalid port '65536'", ""},
      {"long user info", [] { return Url().userInfo(std::string(257, 'u')); }, "",
       "User info is longer than 256 characters '" + std::string(257, 'u') + "'", ""},
      {"long fragment", [] { return Url().fragment(std::string(257, 'f')); }, "",
       "Fragment is longer than 256 characters '" + std::string(257, 'f') + "'", ""},
      {"long path", [] { return Url().path(std::string(8001, 'p')); }, "",
       "Path is longer than 8000 characters '" + std::string(8001, 'p') + "'", ""},
      {"relative path with host", [] { return Url().path("a").host("h", 0); }, "", "",
       "path must be absolute when a host is set"},
      {"user info without host", [] { return Url().userInfo("u"); }, "", "", "user info needs a host"},
      {"port without host", [] { return Url().port("81"); }, "", "", "port needs a host"},
      {"colon in first segment with a scheme", [] { return Url().scheme("x").path("a:b"); }, "x:a:b", "", ""},
      {"colon in first segment without one", [] { return Url().path("a:b/c"); }, "./a:b/c", "", ""},
      {"trailing separator leaves an empty key", [] { return Url("http://h/p?&"); }, "http://h/p?=", "", ""},
      {"entry without a key", [] { return Url().addQuery("", "v"); }, "?=v", "", ""},
      {"IP version of two digits", [] { return Url().host("ab", 16); }, "", "Invalid IP version 16 for host 'ab'", ""},
      {"IP version 255", [] { return Url().host("ab", 255); }, "", "Invalid IP version 255 for host 'ab'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused setter yields no Url, so there is no text left to check for such a row.
    if (!c.parseError.empty()) {
      EXPECT_EQ(errorOf<Url::ParseError>([&] { c.make(); }), c.parseError);
      continue;
    }
    const Url url = c.make();
    // A row with all three texts empty, like the default one, still expects str() to succeed and
    // give "".
    if (!c.buildError.empty())
      EXPECT_EQ(errorOf<Url::BuildError>([&] { url.str(); }), c.buildError);
    else
      EXPECT_EQ(url.str(), c.text);
  }

  // A key-less entry is kept through a rebuild.
  const Url twoEntries("?a=1&");
  // The nothing after the last "&" counts as an entry with an empty key and an empty value.
  EXPECT_EQ(twoEntries.query().size(), 2u);
  // The empty key is written as "=", because a "?" with nothing behind it reads back as no query,
  // as the "//h?" row above shows.
  EXPECT_EQ(twoEntries.str(), "?=&a=1");
  EXPECT_EQ(Url(twoEntries.str()).query(), twoEntries.query());
}

// Follows the same objects through several steps, so the order of the calls matters: each check
// depends on the state left by the ones before it.
TEST(UrlState, FailedBuildKeepsTextAndCopiesCarryState) {
  Url url("HTTP://H/x");
  // Builds the text once, so that the later changes have to replace a text that already exists.
  EXPECT_EQ(url.str(), "http://h/x");
  // The setter accepts a relative path although a host is set; the conflict appears only when
  // str() joins the two.
  url.path("rel");
  EXPECT_THROW(url.str(), Url::BuildError);
  url.path("/y");
  // Scheme and host must have survived the failed build, as only the path was set again.
  EXPECT_EQ(url.str(), "http://h/y");

  // Copies of unparsed text, of changed parts and moves.
  const Url unparsed("HTTP://A/");
  // Copied before anything was parsed, so the copy has to carry the raw text and split it by
  // itself.
  Url copy(unparsed);
  EXPECT_EQ(copy.host(), "a");
  Url changed;
  changed.host("h").path("/p");
  // Here the source has changed parts and no built text yet; the copy must build from the parts it
  // received.
  Url changedCopy = changed;
  EXPECT_EQ(changedCopy.str(), "//h/p");
  Url moved(std::move(changedCopy));
  EXPECT_EQ(moved.str(), "//h/p");
  // A string assigned to a used Url replaces what was moved in: the host must come from the new
  // text and not remain "h".
  moved = std::string("//other");
  EXPECT_EQ(moved.host(), "other");
  moved.clear();
  EXPECT_EQ(moved.str(), "");
  EXPECT_EQ(moved.ipVersion(), -1);
}

TEST(UrlState, DebugOutputListsEveryPart) {
  std::ostringstream out;
  // The text is printed in rebuilt form, with scheme and host in lower case. The comparison is
  // exact, down to the missing blank between the query and the fragment.
  Url("HTTP://u@HostA:81/p?k=v#f").output(out);
  EXPECT_EQ(out.str(),
            "Url<text(http://u@hosta:81/p?k=v#f) scheme(http) userInfo(u) host(hosta) IPv(0) port(81) path(/p) "
            "query([k=v])fragment(f) >");
  // Without any parts only the empty text is listed.
  std::ostringstream empty;
  Url().output(empty);
  EXPECT_EQ(empty.str(), "Url<text()>");
}

namespace {

struct Parts {
  std::string scheme, userInfo, host;
  int ipVersion;
  bool future;
  std::string port, path;
  Url::Query query;
  std::string fragment;
  bool operator==(const Parts& o) const {
    // Both tie lists must name the same fields in the same order. A field added to Parts but not
    // here would go uncompared, and the round trip could lose it unnoticed.
    return std::tie(scheme, userInfo, host, ipVersion, future, port, path, query, fragment) ==
           std::tie(o.scheme, o.userInfo, o.host, o.ipVersion, o.future, o.port, o.path, o.query, o.fragment);
  }
};

// Lets GoogleTest print both sides of a failed comparison in readable form. An "f" after the
// version marks a future literal.
std::ostream& operator<<(std::ostream& out, const Parts& p) {
  Url url;
  out << p.scheme << "|" << p.userInfo << "|" << p.host << "|" << p.ipVersion << (p.future ? "f" : "") << "|"
      << p.port << "|" << p.path << "|";
  for (const auto& [k, v] : p.query) out << "[" << k << "=" << v << "]";
  return out << "|" << p.fragment;
}

// The parts of a URL; a default port counts as none, since it is never
// written.
Parts partsOf(const Url& url) {
  // A copy, so that it can be cleared without touching the Url.
  std::string port = url.port();
  if ((url.scheme() == "http" && port == "80") || (url.scheme() == "https" && port == "443")) port.clear();
  // The values fill Parts by position, so their order must follow its fields.
  return {url.scheme(), url.userInfo(), url.host(), url.ipVersion(), url.isIpFuture(), port,
          url.path(), url.query(), url.fragment()};
}

// Text made of the pieces that matter to the parser, from a fixed seed.
std::vector<std::string> fuzzTexts(size_t count) {
  // Whole tokens get combined, including escaped delimiters, version prefixes and default ports.
  // Neighbours can join into something new: "%" followed by "80" forms an escape, while "%" before
  // "/" is a broken one.
  static const char* const kPieces[] = {
      "http:", "https:", "x:", "//", "/", "[", "]", "v4.", "v1.", "v6.", "vF.", ":", "::", "@", "?", "#", "&", "=",
      ";", "+", "%", "%2F", "%3A", "%41", "%40", "%3F", "%20", "a", "B", "1", "0", "9", ".", "..", "./", "80",
      "443", "~", "-", "!", "1.2.3.4", "::1", "ab:cd", "f"};
  // The fixed seed repeats the same texts on each run with the same standard library. The
  // distributions may map the numbers differently in another library.
  std::mt19937 random(20251215);
  // Both bounds are inclusive, hence the -1 for the last index. A text has 1 to 12 pieces.
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1), length(1, 12);
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    // The length is drawn once, before the pieces, from the same generator. Adding a draw or
    // changing the order changes the texts that follow.
    for (size_t n = length(random); n > 0; --n) text += kPieces[piece(random)];
    texts.push_back(text);
  }
  return texts;
}

}  // namespace

// Every text that parses rebuilds to text that parses to the same parts.
TEST(UrlProperty, EveryParsedUrlRebuildsToTheSameParts) {
  std::vector<std::string> texts = {
      "http://[v4.:ab]/",  "http://[v4.evil.com]/", "http://[v6.::1]/", "http://[v0.Host]/", "http://[v1.]/",
      "http://",           "http://:81/p",          "http://u@/",       "//",                "x:a:b",
      "a%3Ab",             "./a:b?c#d",             "?&",               "?=",                "?a=1;b&",
      "http://h:80",       "https://h:443/",        "//[::ffff:1.2.3.4]", "/a/%2E%2E/b",     "http://h/%3F%23",
      "file:///x",         "mailto:a@b.c",          "?a=%26%3D%2B+",    "#%23",             "//u%40:p@h",
  };
  const std::vector<std::string> fuzz = fuzzTexts(20000);
  texts.insert(texts.end(), fuzz.begin(), fuzz.end());
  // Counts the texts that were really compared, for the check at the end.
  size_t parsed = 0;
  for (const std::string& text : texts) {
    Url first(text);
    try {
      // Forces the parse. Refused text is skipped, as the property speaks only of text that
      // parses; an exception of another type is not caught here and fails the test.
      first.path();
    } catch (const Url::ParseError&) {
      continue;
    }
    ++parsed;
    SCOPED_TRACE(text);
    std::string rebuilt;
    // Whatever parses must also build, so a BuildError here is a failure. ASSERT ends the whole
    // test at the first such text.
    ASSERT_NO_THROW(rebuilt = first.str());
    SCOPED_TRACE(rebuilt);
    Url second(rebuilt);
    ASSERT_NO_THROW(second.path());
    // Compares parts and not texts, because the rebuilt text may rightly differ from the input in
    // case, escapes or port.
    EXPECT_EQ(partsOf(second), partsOf(first));
  }
  // A parser that refused everything would skip each text and pass without one comparison; this
  // floor prevents that.
  EXPECT_GT(parsed, 1000u);
}
