#include "nrplatform/PathRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nr::platform::NameFault;
using nr::platform::nameKey;
using nr::platform::relativeName;

struct Case {
  std::string text;
  NameFault fault;
};

// Every class of name Windows reads as something else, in both slashes,
// mixed case and with extensions, anywhere in the path.
TEST(PathRules, NamesWindowsReadsAsAnotherFileAreRefusedWithTheirFault) {
  const std::vector<Case> cases = {
      {"", NameFault::Empty},
      {".", NameFault::Empty},
      {"./", NameFault::Empty},
      {"/x", NameFault::Absolute},
      {"\\x", NameFault::Absolute},
      {"\\\\srv\\share\\x", NameFault::Absolute},
      {"\\\\?\\C:\\x", NameFault::Absolute},
      {"C:x", NameFault::Absolute},
      {"c:/Users/me/notes.txt", NameFault::Absolute},
      {"./C:/Users/me/Documents/notes.txt", NameFault::Absolute},
      {".\\.\\d:\\x", NameFault::Absolute},
      {"..", NameFault::Parent},
      {"..\\x", NameFault::Parent},
      {"a\\..\\..\\x", NameFault::Parent},
      {"a/../../x", NameFault::Parent},
      {"a/../b", NameFault::Parent},
      {"nul", NameFault::Device},
      {"CON", NameFault::Device},
      {"data/aux.txt", NameFault::Device},
      {"com1.log", NameFault::Device},
      {"data\\LPT1", NameFault::Device},
      {"Prn.tar.gz", NameFault::Device},
      {"cOm0", NameFault::Device},
      {"lpt9.x", NameFault::Device},
      {"COM\xC2\xB9", NameFault::Device},
      {"lpt\xC2\xB2.txt", NameFault::Device},
      {"Com\xC2\xB3", NameFault::Device},
      {"con .txt", NameFault::Device},
      {"CONIN$", NameFault::Device},
      {"conout$.log", NameFault::Device},
      {"game_a.exe:hidden", NameFault::Stream},
      {"readme.txt:Zone.Identifier", NameFault::Stream},
      {"data/level1.pak::$DATA", NameFault::Stream},
      {"chunk::$INDEX_ALLOCATION/lattix-state.json", NameFault::Stream},
      {"a/b:c", NameFault::Stream},
      {"readme.txt.", NameFault::Trailing},
      {"data/level2.pak ", NameFault::Trailing},
      {"staging./planted.txt", NameFault::Trailing},
      {"chunk /lattix-state.json", NameFault::Trailing},
      {"pkg_manifest.", NameFault::Trailing},
      {"data\\maps...\\x", NameFault::Trailing},
      {"data/TEXTUR~1/atlas.pak", NameFault::ShortName},
      {"progra~1", NameFault::ShortName},
      {"DATA~12.PAK", NameFault::ShortName},
      {"a~1.b", NameFault::ShortName},
      {std::string("a\0b", 3), NameFault::Character},
      {"tab\there", NameFault::Character},
      {"line\nbreak", NameFault::Character},
      {"a<b", NameFault::Character},
      {"a>b", NameFault::Character},
      {"say\"hi\"", NameFault::Character},
      {"a|b", NameFault::Character},
      {"what?", NameFault::Character},
      {"data/*.pak", NameFault::Character},
      {"bad\xFF.txt", NameFault::Encoding},
      {"over\xC0\xAFlong", NameFault::Encoding},
      {"surrogate\xED\xA0\x80", NameFault::Encoding},
      {"cut\xE2\x82", NameFault::Encoding},
      {std::string(256, 'a'), NameFault::TooLong},
      {"data/" + std::string(256, 'a') + "/x", NameFault::TooLong},
      // 128 characters outside the BMP: 256 UTF-16 units.
      {[] {
         std::string t;
         for (int i = 0; i < 128; ++i) t += "\xF0\x9F\x98\x80";
         return t;
       }(),
       NameFault::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NameFault fault = NameFault::None;
    EXPECT_EQ(relativeName(c.text, &fault), "");
    EXPECT_EQ(fault, c.fault) << nr::platform::nameFaultText(fault);
  }
}

// Nothing real is refused: the names of games, their lists and the
// engine's own files pass, and come out in the layer's form.
TEST(PathRules, PlainNamesPassInTheLayersForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"game_a.exe", "game_a.exe"},
      {"data\\level1.pak", "data/level1.pak"},
      {"./data/./maps/a.map", "data/maps/a.map"},
      {"data//x", "data/x"},
      {"data/maps/", "data/maps"},
      {"Audio_English-US_pkg_manifest", "Audio_English-US_pkg_manifest"},
      {"..hidden/.x", "..hidden/.x"},
      {".config", ".config"},
      {"console.log", "console.log"},
      {"com10", "com10"},
      {"lpt", "lpt"},
      {"nullable.txt", "nullable.txt"},
      {"auxiliary", "auxiliary"},
      {"con_fig", "con_fig"},
      {"file~", "file~"},
      {"a~0", "a~0"},
      {"backup~1.orig", "backup~1.orig"},
      {"verylongname~1", "verylongname~1"},
      {"~$tmp", "~$tmp"},
      {"v1.2.3", "v1.2.3"},
      {" leading blank", " leading blank"},
      {"Stimmen/Übersicht.pak", "Stimmen/Übersicht.pak"},
      {"音声/日本語.pak", "音声/日本語.pak"},
      {"chunk/blobs/0123456789abcdef0123456789abcdef.tmp", "chunk/blobs/0123456789abcdef0123456789abcdef.tmp"},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(text);
    NameFault fault = NameFault::Device;
    EXPECT_EQ(relativeName(text, &fault), name);
    EXPECT_EQ(fault, NameFault::None);
    EXPECT_EQ(nr::platform::layerNameFault(name), NameFault::None);
  }
}

// The layer's form takes no "\", "." or empty part: what comes from outside
// goes through relativeName() first.
TEST(PathRules, TheLayersFormRefusesWhatRelativeNameWouldMend) {
  EXPECT_EQ(nr::platform::layerNameFault("data\\a.pak"), NameFault::Character);
  EXPECT_EQ(nr::platform::layerNameFault("./data"), NameFault::Dot);
  EXPECT_EQ(nr::platform::layerNameFault("data/"), NameFault::Character);
  EXPECT_EQ(nr::platform::layerNameFault("data//a"), NameFault::Character);
  EXPECT_EQ(nr::platform::layerNameFault("/data"), NameFault::Absolute);
  EXPECT_EQ(nr::platform::layerNameFault("data/NUL.txt"), NameFault::Device);
  EXPECT_EQ(nr::platform::layerNameFault("C:"), NameFault::Stream);
}

TEST(PathRules, NamesWindowsOpensAsOneFileHaveOneKey) {
  const std::vector<std::pair<std::string, std::string>> same = {
      {"readme.txt", "README.TXT"},
      {"data/level1.pak", "data\\Level1.pak"},
      {"game_b.exe", "./GAME_B.EXE"},
      {"data/maps", "data/Maps/"},
      {"game_a", "game_a."},
      {"game_a", "GAME_A "},
      {"OldGen", "oldgen . ."},
      {"/home/u/Documents", "/home/u/documents."},
      {"Straße", "STRAßE"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"Ǆ", "ǆ"},
      {"ÿ", "Ÿ"},
      {"Ⴀ", "ⴀ"},  // Georgian Asomtavruli and Nuskhuri
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(a + " / " + b);
    EXPECT_EQ(nameKey(a), nameKey(b));
  }
  const std::vector<std::pair<std::string, std::string>> apart = {
      {"readme.txt", "readme.txt2"},
      {"data/a", "dataa"},
      {"/game", "game"},
      {"a.b", "ab"},
      {"Straße", "strasse"},  // a full fold only; NTFS keeps them apart
      {"i", "\xC4\xB1"},      // dotless ı
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},  // ς has no upper case in NTFS's table
  };
  for (const auto& [a, b] : apart) {
    SCOPED_TRACE(a + " / " + b);
    EXPECT_NE(nameKey(a), nameKey(b));
  }
  EXPECT_TRUE(nr::platform::sameOrBelow("/games/Game_A", "/GAMES/game_a./data"));
  EXPECT_TRUE(nr::platform::sameOrBelow("/games/Game_A", "/games/game_a "));
  EXPECT_FALSE(nr::platform::sameOrBelow("/games/game_a", "/games/game_ab"));
  EXPECT_FALSE(nr::platform::sameOrBelow("/games/game_a/data", "/games/game_a"));
}

TEST(PathRules, ALaterNameOfOneIdentityWrittenAnotherWayIsATwin) {
  nr::platform::NameKeys keys;
  std::string twin;
  EXPECT_TRUE(keys.add("readme.txt"));
  EXPECT_TRUE(keys.add("readme.txt"));  // the same text again
  EXPECT_TRUE(keys.add("data/maps/a.map"));
  EXPECT_TRUE(keys.add("data/maps/b.map"));
  EXPECT_FALSE(keys.add("README.TXT", &twin));
  EXPECT_EQ(twin, "readme.txt");
  EXPECT_FALSE(keys.add("data/Maps/c.map", &twin));
  EXPECT_EQ(twin, "data/maps");
  EXPECT_FALSE(keys.add("Data", &twin));
  EXPECT_EQ(twin, "data");
}

// The whole-list form finds the pair the one-by-one form stops at.
TEST(PathRules, AWholeListFindsItsFirstTwinAsNameByNameDoes) {
  const std::vector<std::vector<std::string>> lists = {
      {"readme.txt", "data/a", "README.TXT", "Data/b"},
      {"data/maps/a.map", "data/maps/b.map", "x", "data/Maps/c.map", "X"},
      {"a", "a", "b/c", "b/c", "b"},
      {"Straße/x", "STRAẞE/y"},
      {"one", "two", "three"},
      {},
  };
  for (const auto& names : lists) {
    nr::platform::NameKeys keys;
    size_t stop = names.size();
    std::string twin;
    for (size_t i = 0; i < names.size() && stop == names.size(); ++i)
      if (!keys.add(names[i], &twin)) stop = i;
    size_t earlier = 0, later = 0;
    EXPECT_EQ(nr::platform::firstTwin(names, &earlier, &later), stop < names.size());
    if (stop == names.size()) continue;
    EXPECT_EQ(later, stop);
    EXPECT_EQ(nr::platform::nameKey(names[earlier]).substr(0, nr::platform::nameKey(twin).size()),
              nr::platform::nameKey(twin));
  }
}

// NTFS compares names by its own upper case table, unit by unit: the
// pairs it keeps apart, though Unicode folds them together, are two files,
// and a character outside the BMP is its own.
TEST(PathRules, NamesAreOneFileExactlyWhenNtfsUpcaseMakesThemOne) {
  const std::vector<std::pair<std::string, std::string>> apart = {
      {"\xE2\x84\xAA", "k"},               // Kelvin sign and k
      {"\xE2\x84\xAA", "K"},               //   and K
      {"\xE2\x84\xAA" "ey.txt", "key.txt"},   // the game's two files
      {"\xCF\x82", "\xCF\x83"},             // final and medial sigma
      {"\xC5\xBF", "s"},                   // long s
      {"\xE1\xBA\x9E", "\xC3\x9F"},         // capital and small sharp s
      {"\xE2\x84\xA6", "\xCF\x89"},         // ohm sign and omega
      {"\xE2\x84\xA6", "\xCE\xA9"},         //   and capital omega
      {"\xE2\x84\xAB", "\xC3\xA5"},         // angstrom sign and a with ring
      {"\xE2\x84\xAB", "\xC3\x85"},         //   and its capital
      {"\xEA\xAD\xB0", "\xE1\x8E\xA0"},     // Cherokee small and capital a
      {"\xE1\xB2\x90", "\xE1\x83\x90"},     // Georgian Mtavruli and Mkhedruli an
      {"\xC2\xB5", "\xCE\xBC"},             // micro sign and mu
      {"\xC7\x85", "\xC7\x86"},             // titlecase and small dz with caron
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2"},  // Adlam, outside the BMP
  };
  for (const auto& [a, b] : apart) {
    SCOPED_TRACE(a + " / " + b);
    EXPECT_NE(nameKey(a), nameKey(b));
    nr::platform::NameKeys keys;
    EXPECT_TRUE(keys.add(a));
    EXPECT_TRUE(keys.add(b));
    const std::vector<std::string> list = {a, b};
    EXPECT_FALSE(nr::platform::firstTwin(list));
  }
  const std::vector<std::pair<std::string, std::string>> one = {
      {"\xC3\xA5", "\xC3\x85"},             // a with ring and its capital
      {"\xCF\x89", "\xCE\xA9"},             // omega and its capital
      {"\xC3\xBF", "\xC5\xB8"},             // y with diaeresis and its capital
      {"\xC7\x86", "\xC7\x84"},             // small and capital dz with caron
      {"\xE2\xB4\x80", "\xE1\x82\xA0"},     // Georgian Nuskhuri and Asomtavruli
      {"\xD1\x8F", "\xD0\xAF"},             // Cyrillic ya
  };
  for (const auto& [a, b] : one) {
    SCOPED_TRACE(a + " / " + b);
    EXPECT_EQ(nameKey(a), nameKey(b));
    const std::vector<std::string> list = {"x/" + a, "x/" + b};
    EXPECT_TRUE(nr::platform::firstTwin(list));
  }
}

// The table kept in the tree: sorted, BMP only, no surrogates, no unit
// that is its own entry, and no other unit with an upper case in A-Z (so
// the identity's a-z stays exact).
TEST(PathRules, TheUpcaseTableIsNtfssOwn) {
  using nr::platform::detail::kNtfsUpcase;
  using nr::platform::detail::kNtfsUpcaseCount;
  ASSERT_EQ(kNtfsUpcaseCount, std::size(kNtfsUpcase));
  EXPECT_EQ(kNtfsUpcaseCount, 973u);
  for (std::size_t i = 0; i < kNtfsUpcaseCount; ++i) {
    const std::uint32_t unit = kNtfsUpcase[i][0], up = kNtfsUpcase[i][1];
    if (i) ASSERT_LT(kNtfsUpcase[i - 1][0], unit);
    EXPECT_NE(unit, up);
    EXPECT_FALSE(unit >= 0xD800 && unit <= 0xDFFF);
    EXPECT_FALSE(up >= 0xD800 && up <= 0xDFFF);
    if (unit >= 0x80) EXPECT_FALSE(up >= 'A' && up <= 'Z') << std::hex << unit;
  }
  for (std::uint32_t c = 'a'; c <= 'z'; ++c) EXPECT_EQ(nr::platform::detail::ntfsUpcase(c), c - 0x20);
  EXPECT_EQ(nr::platform::detail::ntfsUpcase(0x212A), 0x212Au);
  EXPECT_EQ(nr::platform::detail::ntfsUpcase(0x03C3), 0x03A3u);
  EXPECT_EQ(nr::platform::detail::ntfsUpcase(0x2D00), 0x10A0u);
  EXPECT_EQ(nr::platform::detail::ntfsUpcase(0x1E900), 0x1E900u);
}

// The characters that change how a shown name reads.
TEST(PathRules, FormatCharactersAreFoundInShownNames) {
  for (const char* bad : {"Game\xE2\x80\xAEgnp.exe", "a\xE2\x80\x8B" "b", "\xE2\x80\x8F", "x\xE2\x81\xA6y",
                          "\xE2\x81\xA0", "\xEF\xBB\xBF" "Game", "\xE2\x80\xAA", "\xE2\x81\xA9"})
    EXPECT_TRUE(nr::platform::holdsFormatCharacter(bad)) << bad;
  for (const char* fine : {"Game A", "Straße", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\xAA", "\xEF\xBB\xBE", "bad\xFF"})
    EXPECT_FALSE(nr::platform::holdsFormatCharacter(fine)) << fine;
}

}  // namespace
