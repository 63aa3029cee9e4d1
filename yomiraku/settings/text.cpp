// UTF conversions written out by hand (the standard ones are deprecated), and code pages via iconv.
#include "settings/text.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <iconv.h>
#include <langinfo.h>

namespace Yomiraku {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Emits the shortest UTF-8 form; its only caller passes values up to U+10FFFF. For U+1F4DA the
// four-byte branch gives F0, 9F, 93, 9A.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at text[i], advancing i; overlong forms, surrogates and values past
// U+10FFFF are malformed and consume one byte.
char32_t decodeUtf8(std::string_view text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // Continuation bytes and C0/C1 get length 0. Leads F5 to FF fall into the 3 branch here and
    // are rejected by the next check, which requires length 4 for any lead from F0 up.
    int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || (lead >= 0xF0 && length != 4) || i + length > text.size()) {
        ++i;
        return kReplacement;
    }
    // Keeps the payload bits of the lead. The mask is 0x1F for length 2, 0x0F for length 3 and
    // 0x07 for length 4.
    char32_t cp = lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
        // A missing continuation byte consumes only the lead, so the byte that broke the sequence
        // is decoded next on its own.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The table is indexed by length, and a value below its length's minimum is overlong. For
    // example, E0 80 AF decodes to 0x2F, which is under 0x800.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += length;
    return cp;
}

std::string localeCharset(int codePage) {
    // Code page 0 takes the charset of the process's current C locale from nl_langinfo.
    if (codePage == 0) return nl_langinfo(CODESET);
    if (codePage == 936) return "GBK";
    if (codePage == 950) return "BIG5";
    // Any other number reaches iconv as "CP" plus the number, and iconv_open decides whether that
    // charset exists.
    return "CP" + std::to_string(codePage);
}

} // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Each code point consumes at least as many input bytes as the UTF-16 units it yields, so this
    // reserve is never outgrown.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = decodeUtf8(utf8, i);
        // For U+1F4DA, subtracting 0x10000 leaves 0xF4DA. Its top ten bits (0x3D) give D83D and
        // its low ten bits (0xDA) give DCDA.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t unit = utf16[i];
        // Only a high surrogate directly followed by a low one combines; a lone half of either
        // kind becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::string codePageToUtf8(std::string_view bytes, int codePage) {
    if (codePage == 65001) return std::string(bytes);
    std::string charset = localeCharset(codePage);
    // When the locale is already UTF-8 or ASCII, the bytes are copied as they are, since ASCII is
    // a subset of UTF-8.
    if (charset == "UTF-8" || charset == "ANSI_X3.4-1968") return std::string(bytes);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
    // iconv takes non-const char pointers, hence the copy. The output buffer allows four bytes per
    // input byte, plus four more.
    std::string input(bytes);
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = input.data();
    size_t inLeft = input.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // Any error, including an invalid sequence or a full output buffer, returns the input
    // unchanged rather than a partial result.
    if (rc == static_cast<size_t>(-1) || inLeft != 0) return std::string(bytes);
    out.resize(out.size() - outLeft);
    return out;
}

int parseDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 stops long long from overflowing on long digit strings and still
        // lets -2147483648 through exactly. For example, "123456789012" caps here and then clamps
        // to INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    return static_cast<int>(value < INT_MIN ? INT_MIN : value);
}

int oemCodePage() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, so the search moves on to the next name.
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) return 0;
    std::string_view code(locale);
    // Drops the codeset and modifier, so "zh_TW.Big5" becomes "zh_TW"; a name with neither mark
    // stays whole.
    code = code.substr(0, code.find_first_of(".@"));
    if (code == "zh_CN" || code == "zh_SG") return 936;
    if (code == "zh_TW" || code == "zh_HK" || code == "zh_MO") return 950;
    return 0;
}

} // namespace Yomiraku
