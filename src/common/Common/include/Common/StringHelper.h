#pragma once
// Text conversions between the UTF-8 text that the libraries keep and the
// UTF-16 text of the system interfaces.
//
// std::u16string holds UTF-16 code units (the system's "wide" text).
// std::wstring holds one wchar_t per code point: UTF-32 here, where wchar_t
// is 32 bits wide; it is converted only by the Wide functions.
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common::StringHelper {

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD (EF BF BD); embedded
// NULs are kept. Never fails.
NR_COMMON_EXPORT std::string Utf16ToUtf8(const std::u16string& text);

// UTF-8 to UTF-16. Each malformed sequence (maximal invalid subpart)
// becomes U+FFFD; embedded NULs are kept. Never fails.
NR_COMMON_EXPORT std::u16string Utf8ToUtf16(const std::string& text);

// wchar_t text (one code point each) to UTF-8 and back, with the same
// replacement rules. Code points that are surrogates or above U+10FFFF
// become U+FFFD.
NR_COMMON_EXPORT std::string WideToUtf8(const std::wstring& text);
NR_COMMON_EXPORT std::wstring Utf8ToWide(const std::string& text);

// True when a and b are equal ignoring the case of the ASCII letters A-Z;
// every other byte (0x80 and above included) must match exactly.
NR_COMMON_EXPORT bool StringCompareIgnoreCase(const std::string& a, const std::string& b);

}  // namespace Nerith::Common::StringHelper
