// Conversions from file bytes to UTF-8, shared by the INI reader and its tests. Internal to lang.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Yomiraku {

// UTF-16 bytes to UTF-8; a dangling last byte is dropped, unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);
// `bytes` unchanged where it is valid UTF-8, each invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
// Text in `charset` (an iconv name) to UTF-8; undecodable bytes become U+FFFD. An unknown charset
// is treated as UTF-8.
std::string charsetToUtf8(std::string_view bytes, const std::string& charset);

// The whole content of the regular file at `path` (UTF-8); nothing when it cannot be read.
std::optional<std::string> readFileBytes(const std::string& path);

} // namespace Yomiraku
