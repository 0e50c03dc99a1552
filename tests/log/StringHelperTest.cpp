/*
 * Checks the conversions between UTF-8, UTF-16 and wide text, the comparison that ignores case,
 * and the handing of a URL to the desktop. The conversion tests are tables of input and expected
 * output, in which malformed input must come back as U+FFFD instead of failing. The URL test
 * registers a QObject as Qt's handler for two schemes, so a launch ends in a list and no browser
 * opens. The moc include at the end is needed because that QObject class is declared in a source
 * file.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include "Common/StringHelper.h"
#include "Common/SysBrowser.h"

using namespace Nerith::Common;

namespace {

// Takes ints because a constant such as 0xC3 in a braced list of char is a narrowing error where
// char is signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += char(c);
  return s;
}

// The number of U+FFFD matters: E2 82 is the valid start of a sequence and gives one, while in ED
// A0 80 the second byte may not follow ED, so each of the three bytes gives its own.
TEST(StringHelperTest, Utf8ToUtf16ReplacesMalformedSequences) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {bytes({0xC3, 0xA9}), u"\u00e9"},
      {bytes({0xFF}), u"\uFFFD"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
      {bytes({0xE2, 0x82}), u"\uFFFD"},                          // cut short
      {bytes({0xE2, 0x82, 'x'}), u"\uFFFDx"},                    // cut short inside the text
      {bytes({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},        // an encoded surrogate
      {bytes({0xC0, 0xAF}), u"\uFFFD\uFFFD"},                    // overlong
      {bytes({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {bytes({0x80, 'a'}), u"\uFFFDa"},                          // a lone continuation byte
  };
  for (const auto& [utf8, utf16] : cases) EXPECT_EQ(StringHelper::Utf8ToUtf16(utf8), utf16) << utf8;
}

TEST(StringHelperTest, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"\u00e9", bytes({0xC3, 0xA9})},
      {std::u16string(1, char16_t(0xD800)), bytes({0xEF, 0xBF, 0xBD})},
      {std::u16string({char16_t(0xDC00), u'a'}), bytes({0xEF, 0xBF, 0xBD, 'a'})},
      {std::u16string({char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}),
       bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x90, 0x80, 0x80})},
      {std::u16string(u"x\0y", 3), std::string("x\0y", 3)},
      {u"\u20ac\U0001F600", bytes({0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
  };
  for (const auto& [utf16, utf8] : cases) EXPECT_EQ(StringHelper::Utf16ToUtf8(utf16), utf8) << utf8;
}

TEST(StringHelperTest, ValidTextSurvivesTheRoundTrips) {
  const std::string text = std::string("A\0", 2) + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(StringHelper::Utf16ToUtf8(StringHelper::Utf8ToUtf16(text)), text);
  EXPECT_EQ(StringHelper::WideToUtf8(StringHelper::Utf8ToWide(text)), text);
  // A, NUL, é, €, U+1F600 and z make six only where wchar_t has 32 bits; with 16 bits the emoji
  // would take two.
  EXPECT_EQ(StringHelper::Utf8ToWide(text).size(), 6u);
  EXPECT_EQ(StringHelper::WideToUtf8(std::wstring(1, wchar_t(0x110000))), bytes({0xEF, 0xBF, 0xBD}));
}

// '[' and '{' differ only in bit 0x20, just like 'A' and 'a', so a comparison that merely masks
// that bit would fail the last case.
TEST(StringHelperTest, CompareIgnoresOnlyAsciiCase) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"ABC", "abc", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"Mixed-Case_09", "mIXED-cASE_09", true},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É
      {"@[`{", "@[`{", true},
      {"[", "{", false},
  };
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(StringHelper::StringCompareIgnoreCase(a, b), equal) << a << " / " << b;
}

// Qt calls the handler by the name "open" through the meta-object, so the method must stay a slot
// under that name.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

TEST(SysBrowserTest, TheUrlGoesToTheSchemeHandlerInTolerantForm) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  QDesktopServices::setUrlHandler("nrtest", &catcher, "open");
  SysBrowser::LaunchUrlWithDefaultBrowser("https://example.com/a b?q=1&r=\xC3\xA9");
  SysBrowser::LaunchUrlWithDefaultBrowser("nrtest:open%zz");
  // Unregister before the ASSERT below: it returns on failure, and Qt would keep a handler that
  // points to a destroyed catcher.
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("nrtest");
  ASSERT_EQ(catcher.urls.size(), 2);
  EXPECT_EQ(catcher.urls[0].toString(QUrl::FullyEncoded).toStdString(), "https://example.com/a%20b?q=1&r=%C3%A9");
  EXPECT_EQ(catcher.urls[1].toString(QUrl::FullyEncoded).toStdString(), "nrtest:open%25zz");
}

}  // namespace

#include "StringHelperTest.moc"
