#include "nrplatform/PathRules.h"

#include <QChar>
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
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"Ǆ", "ǆ"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ and ß
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret 𐐀 and 𐐨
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

// The table folds every code point as Qt does, and the UTF-8 round trip
// keeps every character.
TEST(PathRules, TheFoldTableIsUnicodesSimpleFold) {
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    nr::platform::detail::appendUtf8(text, c);
    std::string folded;
    nr::platform::detail::appendUtf8(folded, QChar::toCaseFolded(uint(c)));
    ASSERT_EQ(nr::platform::foldCase(text), folded) << std::hex << uint32_t(c);
  }
}

}  // namespace
