/*
 * Turns a POSIX locale name into a Windows language id. userDefaultUILanguage picks the locale
 * from the environment and passes it to languageIdOfLocale, which looks up the primary language in
 * one table and the country's sub-language in the other, then packs both into 16 bits.
 */
#include "nrplatform/UiLanguage.h"

#include <cctype>
#include <cstdlib>

namespace nr::platform {
namespace {

struct Language {
  const char* code;
  uint16_t primary;
};

// Primary language ids of Windows (winnt.h numbers).
constexpr Language kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E},
    {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14},
    {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C},
    {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F}, {"ur", 0x20}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23},
    {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2A}, {"hy", 0x2B},
    {"eu", 0x2D}, {"mk", 0x2F}, {"af", 0x36}, {"ka", 0x37}, {"hi", 0x39}, {"ms", 0x3E}, {"kk", 0x3F},
    {"sw", 0x41}, {"bn", 0x45}, {"ta", 0x49}, {"te", 0x4A}, {"mr", 0x4E}, {"mn", 0x50}, {"gl", 0x56},
    {"fil", 0x64},
};

// An empty country matches a locale without one, so plain "zh" gets sub-language 2. Countries not
// in the table fall back to 1.
struct Country {
  uint16_t primary;
  const char* country;
  uint16_t sub;
};

// Sub-languages that are not the language's default one (1).
constexpr Country kCountries[] = {
    {0x04, "", 0x02},   {0x04, "TW", 0x01}, {0x04, "CN", 0x02}, {0x04, "HK", 0x03}, {0x04, "SG", 0x04}, {0x04, "MO", 0x05},
    {0x07, "CH", 0x02}, {0x07, "AT", 0x03}, {0x07, "LU", 0x04}, {0x07, "LI", 0x05},
    {0x09, "GB", 0x02}, {0x09, "AU", 0x03}, {0x09, "CA", 0x04}, {0x09, "NZ", 0x05}, {0x09, "IE", 0x06},
    {0x09, "ZA", 0x07}, {0x09, "IN", 0x10}, {0x09, "SG", 0x12},
    {0x0A, "ES", 0x03}, {0x0A, "MX", 0x02}, {0x0A, "AR", 0x0B}, {0x0A, "CO", 0x09}, {0x0A, "CL", 0x0D},
    {0x0A, "US", 0x15},
    {0x0C, "BE", 0x02}, {0x0C, "CA", 0x03}, {0x0C, "CH", 0x04}, {0x0C, "LU", 0x05},
    {0x10, "CH", 0x02}, {0x13, "BE", 0x02}, {0x16, "PT", 0x02}, {0x1D, "FI", 0x02},
};

}  // namespace

uint16_t languageIdOfLocale(const std::string& locale) {
  // Cuts off the encoding and modifier: "de_AT.UTF-8@euro" becomes "de_AT".
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return 0x0409;
  const size_t sep = name.find_first_of("_-");
  std::string language = name.substr(0, sep);
  std::string country = sep == std::string::npos ? std::string() : name.substr(sep + 1);
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Language& l : kLanguages) {
    if (language != l.code) continue;
    uint16_t sub = 0x01;
    for (const Country& c : kCountries)
      if (c.primary == l.primary && country == c.country) sub = c.sub;
    // The sub-language sits above the ten bits of the primary id: de_AT is 3 << 10 | 0x07, or
    // 0x0C07.
    return static_cast<uint16_t>(sub << 10 | l.primary);
  }
  // Reached when no table entry has the language code.
  return 0x1000;
}

uint16_t userDefaultUILanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable that is set and not empty decides, even if its language is unknown; the
    // later ones are then not consulted.
    if (v && *v) return languageIdOfLocale(v);
  }
  return 0x0409;
}

}  // namespace nr::platform
