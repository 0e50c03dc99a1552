// Writes nrplatform/CaseFolds.h: the simple case folds of Unicode, as Qt
// knows them (QChar::toCaseFolded). Not part of the build; run it again
// when the table should follow a newer Unicode:
//   g++ -std=c++17 -fPIC casefold-table.cpp $(pkg-config --cflags --libs Qt5Core) -o casefold-table
//   ./casefold-table > ../include/nrplatform/CaseFolds.h
#include <QChar>
#include <QString>

#include <cstdio>

int main() {
  std::printf(
      "#pragma once\n"
      "// Simple case folds of Unicode (QChar::toCaseFolded of Qt %s), sorted by\n"
      "// code point: {code point, its fold}. Written by platform/gen/casefold-table.cpp.\n"
      "#include <cstddef>\n#include <cstdint>\n\n"
      "namespace nr::platform::detail {\n\n"
      "inline constexpr std::uint32_t kCaseFolds[][2] = {\n",
      qVersion());
  int n = 0;
  for (uint c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const uint f = QChar::toCaseFolded(c);
    if (f == c) continue;
    std::printf("%s{0x%04X, 0x%04X},", n % 6 == 0 ? (n ? "\n    " : "    ") : " ", c, f);
    ++n;
  }
  std::printf("\n};\n\ninline constexpr std::size_t kCaseFoldCount = %d;\n\n}  // namespace nr::platform::detail\n", n);
  return 0;
}
