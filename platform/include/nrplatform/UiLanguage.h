#pragma once
// Stand-in for GetUserDefaultUILanguage: the Windows language id (LANGID)
// of the user's interface language, from the locale of the environment
// (LC_ALL, else LC_MESSAGES, else LANG, as "ll_CC.codeset@modifier").
#include <cstdint>
#include <string>

namespace nr::platform {

// The LANGID of a locale name such as "zh_TW.UTF-8": the language's
// primary id and its sub-language for the country (the language's default
// sub-language when the country is unknown; simplified Chinese for "zh"
// alone). "C", "POSIX" and an
// empty name give 0x0409 (English, United States); an unknown language
// gives 0x1000 (LOCALE_CUSTOM_UNSPECIFIED).
uint16_t languageIdOfLocale(const std::string& locale);

// languageIdOfLocale of the environment's interface locale.
uint16_t userDefaultUILanguage();

}  // namespace nr::platform
