// Byte-level decoding for text files: UTF-16 in either order, UTF-8 checking, and iconv for the rest.
#include "lang/text_codec.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iconv.h>

namespace Yomiraku {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t validSequenceLength(std::string_view s) {
    auto byte = [&](std::size_t i) { return std::uint8_t(s[i]); };
    auto isTail = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return isTail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!isTail(1) || !isTail(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) >= 0xA0) return 0; // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!isTail(1) || !isTail(2) || !isTail(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) >= 0x90) return 0; // past U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t i) -> char16_t {
        auto b0 = std::uint8_t(bytes[2 * i]), b1 = std::uint8_t(bytes[2 * i + 1]);
        return bigEndian ? char16_t(b0 << 8 | b1) : char16_t(b1 << 8 | b0);
    };
    for (std::size_t i = 0; i < units; ++i) {
        char16_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            char16_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : char32_t(unit));
    }
    return out;
}

std::string sanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = validSequenceLength(bytes);
        if (n == 0) {
            appendUtf8(out, kReplacement);
            n = 1;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string charsetToUtf8(std::string_view bytes, const std::string& charset) {
    if (charset == "UTF-8" || charset == "utf-8" || charset == "UTF8") return sanitizeUtf8(bytes);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == iconv_t(-1)) return sanitizeUtf8(bytes);

    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data()); // iconv's signature; the input is not written
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, std::size_t(outPtr - buffer));
        if (rc != std::size_t(-1)) break;
        if (errno == E2BIG) continue;
        // An invalid or truncated sequence: mark it and go on with the next byte, so one bad byte
        // costs one character rather than the rest of the file.
        appendUtf8(out, kReplacement);
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

std::optional<std::string> readFileBytes(const std::string& path) {
    // A folder opens as a stream on some systems and then reads as empty; it is no file.
    std::error_code ec;
    auto fsPath = std::filesystem::path(std::u8string(path.begin(), path.end()));
    if (!std::filesystem::is_regular_file(fsPath, ec)) return std::nullopt;
    std::ifstream in(fsPath, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char chunk[16384];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        bytes.append(chunk, std::size_t(in.gcount()));
    if (in.bad()) return std::nullopt;
    return bytes;
}

} // namespace Yomiraku
