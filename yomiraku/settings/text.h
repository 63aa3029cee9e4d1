// Small text helpers of the settings store: UTF-8/UTF-16 conversion, code pages, decimal numbers.
#pragma once

#include <string>
#include <string_view>

namespace Yomiraku {

// Malformed input becomes U+FFFD in both directions.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);
// bytes in codePage (65001 UTF-8, 0 the locale's charset, else that Windows code page) as UTF-8;
// bytes that do not convert are returned unchanged.
std::string codePageToUtf8(std::string_view bytes, int codePage);
// The leading decimal number of text: blanks, then an optional sign, then digits; 0 when there
// are no digits; clamped to the int range.
int parseDecimal(std::string_view text);
// The system's OEM code page as far as it matters here: 936 for zh_CN and zh_SG locales, 950 for
// zh_TW, zh_HK and zh_MO, else 0 (from LC_ALL, LC_CTYPE or LANG, the first that is set).
int oemCodePage();

} // namespace Yomiraku
