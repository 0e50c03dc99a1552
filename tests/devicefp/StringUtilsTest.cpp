/*
 * Checks the string helpers: conversion between UTF-8 and UTF-16, printf-style formatting,
 * splitting and random digits. Each test calls the functions directly and compares exact results,
 * with the weight on bad, empty and boundary input. Splitting is also run from several threads at
 * once, to show that calls do not disturb each other.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StringUtils.h"

using namespace corvalo_sdk;

TEST(FpStringUtils, WideConversionRoundTripsAndReplacesInvalidBytes) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀
  const std::u16string wide = ToWideString(text.c_str());
  // The emoji lies above U+FFFF and so takes two units, D83D and DE00; four characters become five
  // units.
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(ToMultiByteString(wide), text);

  EXPECT_EQ(ToWideString(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(ToWideString(""), u"");
  // A stray continuation byte, a cut sequence and an overlong form.
  EXPECT_EQ(ToWideString("x\x80y"), (std::u16string{u'x', 0xFFFD, u'y'}));
  EXPECT_EQ(ToWideString("\xE4\xB8"), (std::u16string{0xFFFD}));
  EXPECT_EQ(ToWideString("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));
  // A lone surrogate becomes U+FFFD; the text ends at its first zero unit.
  EXPECT_EQ(ToMultiByteString(std::u16string{u'a', 0xD800, u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToMultiByteString(std::u16string{u'a', 0, u'b'}), "a");
}

TEST(FpStringUtils, FormatStringAroundTheFirstBufferSize) {
  // Around 128 characters the closing zero byte decides whether a text still fits, so both sides
  // of that edge are tried, and 5000 goes far beyond it.
  for (size_t n : {1u, 127u, 128u, 129u, 130u, 5000u}) {
    const std::string expected(n, 'x');
    EXPECT_EQ(FormatString("%s", expected.c_str()), expected) << n;
    EXPECT_EQ(FormatString("%s%d", std::string(n - 1, 'x').c_str(), 7), std::string(n - 1, 'x') + "7") << n;
  }
  EXPECT_EQ(FormatString("%s", ""), "");
  EXPECT_EQ(FormatString("%d-%s-%.2f", 42, "ab", 1.5), "42-ab-1.50");
}

TEST(FpStringUtils, SplitDropsEmptyPiecesAndKeepsListOnEmptyInput) {
  std::vector<std::string> pieces{"old"};
  SplitString(";a;;b;", ";", pieces);
  // The result replaces the list's old content instead of being appended to it.
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));

  SplitString("http=p1:80; https=p2:443", "; ", pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"http=p1:80", "https=p2:443"}));

  pieces = {"kept"};
  SplitString("a;b", "", pieces);
  SplitString("", ";", pieces);
  SplitString(nullptr, ";", pieces);
  // An empty separator, an empty text and a null text each leave the list untouched.
  EXPECT_EQ(pieces, (std::vector<std::string>{"kept"}));

  SplitString(";;;", ";", pieces);
  // Text made only of separators is not empty input: it is split, yields no pieces and so clears
  // the list.
  EXPECT_TRUE(pieces.empty());
}

TEST(FpStringUtils, RandomStringDigits) {
  EXPECT_EQ(RandomString(0, 10), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string dec = RandomString(10, 10);
    EXPECT_TRUE(std::regex_match(dec, std::regex("[0-9]{10}"))) << dec;
    const std::string hex = RandomString(16, 16);
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{16}"))) << hex;
    seen.insert(hex);
  }
  EXPECT_GT(seen.size(), 15u);  // a fresh seed on every call
  // Every digit value turns up.
  const std::string many = RandomString(4000, 16);
  // With 4000 draws each of the 16 digits is expected about 250 times, so a missing one points to
  // a wrong range, not to chance.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 16u);
}

TEST(FpStringUtils, SplitFromManyThreads) {
  std::vector<std::thread> threads;
  // Ints rather than bools, because vector<bool> packs its elements into shared words and the
  // threads would race on them.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      bool good = true;
      for (int i = 0; i < 200; ++i) {
        std::vector<std::string> pieces;
        // The middle piece differs per thread, so state shared between calls would show up as
        // another thread's number.
        SplitString("a," + std::to_string(t) + ",b", ",", pieces);
        good = good && pieces == std::vector<std::string>{"a", std::to_string(t), "b"};
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int b : ok) EXPECT_TRUE(b);
}
