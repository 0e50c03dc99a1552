#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iomanip>

#include "Common/Logger.h"

using namespace Nerith::Common;

namespace {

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
    EXPECT_EQ(s.length(), c.expected.size()) << c.name;
  }
}

TEST(LogStreamTest, ResetDiscardsAndMoveSwapsTheText) {
  LogStream a;
  a << "first";
  LogStream b(std::move(a));
  EXPECT_EQ(b.toString(), "first");
  EXPECT_EQ(a.toString(), "");
  a << "second";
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
  const std::pair<const char*, const char*> cases[] = {
      {"bool Nerith::Common::AppSingleton::create(const std::string&)", "Nerith::Common::AppSingleton::create"},
      {"Nerith::Common::Foo::Foo()", "Nerith::Common::Foo::Foo"},
      {"virtual Nerith::Common::Foo::~Foo()", "Nerith::Common::Foo::~Foo"},
      {"static void Ns::X::run(int, char**)", "Ns::X::run"},
      {"const std::map<int, std::basic_string<char> >& Ns::Y<int, 2>::get() const", "Ns::Y<int, 2>::get"},
      {"void Ns::f(T) [with T = std::pair<int, int>]", "Ns::f"},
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
