/*
 * Checks the text handling behind a log line without opening a log: what LogStream appends and how
 * it moves, how outside text is escaped and cut, and how a function name is taken from a
 * compiler's signature. Most cases are tables of input and expected bytes run through one loop,
 * which prints a label on failure, so a new case is usually just a new row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iomanip>

#include "Common/LogText.h"
#include "Common/Logger.h"

using namespace Nerith::Common;

namespace {

// The std::function hides which inserter a case uses, so one table can cover all the argument
// types. The expected text is a std::string because it may hold a NUL byte.
struct InserterCase {
  const char* name;
  std::function<void(LogStream&)> insert;
  std::string expected;
};

TEST(LogStreamTest, InsertersAppendTheirUtf8Text) {
  const char* nullText = nullptr;
  char* nullMutable = nullptr;
  const wchar_t* nullWide = nullptr;
  const char16_t* nullUtf16 = nullptr;
  // Input with no text of its own adds nothing: levels -1 and 6 on either side of the six names,
  // null pointers, and append(nullptr, 5). A lone surrogate such as 0xD800 has no UTF-8 form and
  // becomes U+FFFD, the bytes EF BF BD.
  const std::vector<InserterCase> cases = {
      {"levels", [](LogStream& s) { for (int i = -1; i <= 6; ++i) s << static_cast<LogLevel>(i); },
       "|TRACE||DEBUG||INFO ||WARN ||ERROR||FATAL|"},
      {"bools after numbers", [](LogStream& s) { s << 1 << true << ' ' << false; }, "1true false"},
      {"null pointers", [&](LogStream& s) { s << "a" << nullText << nullMutable << nullWide << nullUtf16 << "b"; }, "ab"},
      {"wide text", [](LogStream& s) { s << L"\u00e9" << std::wstring(L"\u20ac") << L'x'; }, "\xC3\xA9\xE2\x82\xAC" "x"},
      {"utf-16 text", [](LogStream& s) { s << u"\U0001F600" << std::u16string(u"\u00e9") << char16_t(0xD800); },
       "\xF0\x9F\x98\x80\xC3\xA9\xEF\xBF\xBD"},
      {"paths", [](LogStream& s) { s << std::filesystem::path("/a/b c/d.txt"); }, "/a/b c/d.txt"},
      {"strings and manipulators", [](LogStream& s) { s << std::string("n=") << std::hex << 255 << std::dec << ' ' << 42 << std::setw(4) << 7; },
       "n=ff 42   7"},
      {"raw bytes", [](LogStream& s) { s.append("a\0b", 3); s.append(nullptr, 5); }, std::string("a\0b", 3)},
  };
  for (const InserterCase& c : cases) {
    LogStream s;
    c.insert(s);
    EXPECT_EQ(s.toString(), c.expected) << c.name;
    // The length is in UTF-8 bytes, not characters: the wide text case has three characters and 2
    // + 3 + 1 = 6 bytes.
    EXPECT_EQ(s.length(), c.expected.size()) << c.name;
  }
}

// A text from outside stays on its line: nothing in it can start a line of
// its own (or look like one) or make the line grow without bound.
TEST(LogStreamTest, OutsideTextIsEscapedAndBounded) {
  // Control characters and the Unicode line breaks U+0085, U+2028 and U+2029 are escaped, and
  // bytes that are not valid UTF-8 become \xHH one by one. Valid text, backslashes and quotes pass
  // unchanged. The explicit length 19 keeps the text after the embedded NUL.
  const std::pair<std::string, std::string> escaped[] = {
      {"a\r\n[2026-12-17 10:00:00.000 +00:00][1:1][info]:forged", R"(a\r\n[2026-12-17 10:00:00.000 +00:00][1:1][info]:forged)"},
      {std::string("t\tnul\0esc\x1B[31m del\x7F", 19), R"(t\tnul\x00esc\x1B[31m del\x7F)"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", R"(nel\u0085 ls\u2028 ps\u2029)"},
      {"bad\xFF cut\xC3 long\xC0\xAF half\xED\xA0\x80", R"(bad\xFF cut\xC3 long\xC0\xAF half\xED\xA0\x80)"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 C:\\dir\\n \"q\"", "caf\xC3\xA9 \xF0\x9F\x98\x80 C:\\dir\\n \"q\""},
      {"", ""},
  };
  for (const auto& [text, logged] : escaped) EXPECT_EQ(Log::EscapeOutside(text), logged) << logged;

  // Cut before the piece that would pass the bound, never inside it.
  EXPECT_EQ(Log::EscapeOutside(std::string(10, 'a'), 10), std::string(10, 'a'));
  EXPECT_EQ(Log::EscapeOutside(std::string(11, 'a'), 10), std::string(10, 'a') + "...(cut, 11 bytes)");
  // The escape \n takes two characters, so 9 + 2 = 11 would pass the bound of 10 and the whole
  // escape is left out. The marker gives the size of the input and does not count toward the
  // bound.
  EXPECT_EQ(Log::EscapeOutside("abcdefghi\n", 10), "abcdefghi...(cut, 10 bytes)");
  EXPECT_EQ(Log::EscapeOutside("abcdefghi\xC3\xA9", 10), "abcdefghi...(cut, 11 bytes)");
  std::string lines;
  // The bound applies to the escaped text: 2048 escapes of two characters fill the default of
  // 4096.
  for (int i = 0; i < 2048; ++i) lines += "\\n";
  EXPECT_EQ(Log::EscapeOutside(std::string(102400, '\n')), lines + "...(cut, 102400 bytes)");

  LogStream s;
  // "a" and the two characters of \n use up the bound of 3, so "b" is cut.
  s << "url:" << Log::Outside("a\nb", 3) << " end";
  EXPECT_EQ(s.toString(), R"(url:a\n...(cut, 3 bytes) end)");

  // For a record that escapes its own fields: the bytes as they are, cut
  // at the bound but never inside a UTF-8 sequence.
  const std::pair<std::string, std::string> cut[] = {
      {"a\nb", "a\nb"},
      {std::string(10, 'a'), std::string(10, 'a')},
      {std::string(11, 'a'), std::string(10, 'a') + "...(cut, 11 bytes)"},
      {"abcdefghi\xC3\xA9", "abcdefghi...(cut, 11 bytes)"},
      {"abcdefgh\xF0\x9F\x98\x80", "abcdefgh...(cut, 12 bytes)"},
      {"abcdefghij\xF0\x9F\x98\x80", "abcdefghij...(cut, 14 bytes)"},
      {"abcdefghi\xFF\xFF", "abcdefghi\xFF...(cut, 11 bytes)"},
  };
  // With a bound of 10, eight letters and a four-byte character are cut back to 8 bytes, but a
  // stray FF belongs to no sequence and is kept as the tenth byte.
  for (const auto& [text, field] : cut) EXPECT_EQ(Log::CutOutside(text, 10), field) << field;
  EXPECT_EQ(Log::CutOutside(std::string(2 << 20, 'p')).size(), 4096u + std::string("...(cut, 2097152 bytes)").size());
}

TEST(LogStreamTest, ResetDiscardsAndMoveSwapsTheText) {
  LogStream a;
  a << "first";
  LogStream b(std::move(a));
  EXPECT_EQ(b.toString(), "first");
  EXPECT_EQ(a.toString(), "");
  a << "second";
  // Move assignment exchanges the two texts, so b ends up with "second" and stays usable.
  a = std::move(b);
  EXPECT_EQ(a.toString(), "first");
  EXPECT_EQ(b.toString(), "second");
  b << " more";
  EXPECT_EQ(b.toString(), "second more");
  a.reset();
  EXPECT_EQ(a.length(), 0u);
  a << 5;
  EXPECT_EQ(a.toString(), "5");
}

TEST(LogStreamTest, QualifiedFunctionNamesComeOutOfPrettySignatures) {
  // The name cannot be found by looking for the first space or parenthesis: template arguments,
  // operator names and {anonymous} contain such characters too. Both forms of the template suffix,
  // "[with T = ...]" and "[T = ...]", are dropped. A lambda's signature and text without a
  // parameter list come back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"bool Nerith::Common::AppSingleton::create(const std::string&)", "Nerith::Common::AppSingleton::create"},
      {"Nerith::Common::Foo::Foo()", "Nerith::Common::Foo::Foo"},
      {"virtual Nerith::Common::Foo::~Foo()", "Nerith::Common::Foo::~Foo"},
      {"static void Ns::X::run(int, char**)", "Ns::X::run"},
      {"const std::map<int, std::basic_string<char> >& Ns::Y<int, 2>::get() const", "Ns::Y<int, 2>::get"},
      {"void Ns::f(T) [with T = std::pair<int, int>]", "Ns::f"},
      {"void Ns::f(T) [T = std::pair<int, int>]", "Ns::f"},
      {"bool Ns::X::read(const std::string &, Query) [Query = (lambda at X.cpp:80:5)]", "Ns::X::read"},
      {"void {anonymous}::helper(std::function<void(int)>)", "{anonymous}::helper"},
      {"bool Ns::X::operator<(const Ns::X&) const", "Ns::X::operator<"},
      {"void Ns::X::operator()(int)", "Ns::X::operator()"},
      {"Ns::X::operator bool() const", "Ns::X::operator bool"},
      {"int main(int, char**)", "main"},
      {"ns::f()::<lambda(int)>", "ns::f()::<lambda(int)>"},
      {"top level", "top level"},
  };
  for (const auto& [pretty, name] : cases) EXPECT_EQ(Log::QualifiedFunctionName(pretty), name) << pretty;
}

}  // namespace
