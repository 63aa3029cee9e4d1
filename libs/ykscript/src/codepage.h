// Code-page conversion for scripts: Windows code-page numbers mapped onto iconv charsets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ykscript {

constexpr int kCodePageAnsi = 0;
constexpr int kCodePageUtf8 = 65001;

// The iconv charset of a code page, or null for a number we do not know. Code page 0 is the charset
// of the user's locale (UTF-8 when the locale names none).
const char* charsetOfCodePage(int codePage);

// Converts text between two code pages; bytes that do not convert become a replacement character.
// Nothing for an unknown code page.
std::optional<std::string> convertCodePage(std::string_view text, int fromCodePage, int toCodePage);

} // namespace ykscript
