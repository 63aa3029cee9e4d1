// Code-page conversion over iconv; see codepage.h.
#include "codepage.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ykscript {

namespace {

struct CodePageEntry {
    int codePage;
    const char* charset;
};

// Lookup is a linear scan in which the first match wins. Both 20932 and 51932 name EUC-JP, so a
// charset does not map back to a single number. Code page 0 is absent here and is resolved
// separately.
constexpr CodePageEntry kCodePages[] = {
    {437, "CP437"},         {850, "CP850"},        {852, "CP852"},         {866, "CP866"},
    {874, "CP874"},         {932, "CP932"},        {936, "GBK"},           {949, "CP949"},
    {950, "BIG5"},          {1200, "UTF-16LE"},    {1201, "UTF-16BE"},     {1250, "CP1250"},
    {1251, "CP1251"},       {1252, "CP1252"},      {1253, "CP1253"},       {1254, "CP1254"},
    {1255, "CP1255"},       {1256, "CP1256"},      {1257, "CP1257"},       {1258, "CP1258"},
    {10000, "MACINTOSH"},   {20127, "ASCII"},      {20866, "KOI8-R"},      {20932, "EUC-JP"},
    {21866, "KOI8-U"},      {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"}, {51932, "EUC-JP"},     {51936, "GB2312"},      {51949, "EUC-KR"},
    {52936, "HZ-GB-2312"},  {54936, "GB18030"},    {65001, "UTF-8"},
};

// The locale's charset from the environment, the way a C program would see it after
// setlocale(LC_ALL, ""); a locale without one (or "C") counts as UTF-8.
std::string localeCharset() {
    // Only the first of these variables that is set and non-empty decides. If it has no dot, the
    // result is UTF-8 without trying the later variables.
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string locale(value);
        size_t dot = locale.find('.');
        if (dot == std::string::npos) return "UTF-8";
        // With "de_DE.ISO-8859-1@euro" the dot is at 5 and the substring stops before '@', giving
        // "ISO-8859-1". With no '@', find returns npos, so the length wraps to a huge value and
        // substr takes the rest of the string.
        std::string charset = locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
        for (char& c : charset)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // "zh_CN.utf8" upper-cases to "UTF8", which becomes "UTF-8". convertCodePage compares
        // against that exact spelling to choose its replacement text.
        if (charset == "UTF8") charset = "UTF-8";
        // A locale ending in a bare dot, such as "en_US.", leaves the charset empty.
        return charset.empty() ? "UTF-8" : charset;
    }
    return "UTF-8";
}

const std::string& ansiCharset() {
    // This is computed once, on first use, so later environment changes are not seen. The c_str
    // pointer that charsetOfCodePage returns stays valid for the life of the process.
    static const std::string charset = localeCharset();
    return charset;
}

bool appendConverted(iconv_t cd, std::string_view text, bool utf8Input, const char* replacement,
                     std::string& out) {
    // iconv takes char** for its input, and the cast only satisfies that signature.
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[4096];
    while (true) {
        char* dst = buffer;
        size_t dstLeft = sizeof buffer;
        // Once all input is consumed, passing null input turns the call into iconv's flush form.
        size_t rc = iconv(cd, inLeft > 0 ? &in : nullptr, inLeft > 0 ? &inLeft : nullptr, &dst, &dstLeft);
        // errno is saved before append, which may allocate and overwrite it.
        int error = errno;
        out.append(buffer, static_cast<size_t>(dst - buffer));
        if (rc != static_cast<size_t>(-1)) {
            if (inLeft == 0) {
                // Flush any shift state of stateful charsets.
                dst = buffer;
                dstLeft = sizeof buffer;
                iconv(cd, nullptr, nullptr, &dst, &dstLeft);
                out.append(buffer, static_cast<size_t>(dst - buffer));
                return true;
            }
            continue;
        }
        // The output buffer filled up. Its contents have already been appended, so the loop runs
        // again with an empty buffer.
        if (error == E2BIG) continue;
        // EILSEQ marks an invalid sequence; EINVAL marks an incomplete sequence at the end of the
        // input.
        if (error == EILSEQ || error == EINVAL) {
            // An unconvertible or truncated sequence: one replacement, then resynchronise a byte on.
            out.append(replacement);
            do {
                ++in;
                --inLeft;
            } while (utf8Input && inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
            if (inLeft == 0) return true;
            continue;
        }
        // Any other iconv error makes the whole conversion fail.
        return false;
    }
}

} // namespace

const char* charsetOfCodePage(int codePage) {
    if (codePage == kCodePageAnsi) return ansiCharset().c_str();
    for (const CodePageEntry& entry : kCodePages)
        if (entry.codePage == codePage) return entry.charset;
    return nullptr;
}

std::optional<std::string> convertCodePage(std::string_view text, int fromCodePage, int toCodePage) {
    const char* from = charsetOfCodePage(fromCodePage);
    const char* to = charsetOfCodePage(toCodePage);
    // An unknown code page gives nothing even for empty text, because this check comes first.
    if (from == nullptr || to == nullptr) return std::nullopt;
    // Empty text never opens a converter.
    if (text.empty()) return std::string();
    iconv_t cd = iconv_open(to, from);
    // The iconv in use does not support this pair of charsets.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Unicode targets get U+FFFD, like the system conversion does; byte charsets a question mark.
    const char* replacement = "?";
    if (std::strcmp(to, "UTF-8") == 0) replacement = "\xEF\xBF\xBD";
    std::string out;
    // This is a guess that the string can outgrow. For 100 input bytes it reserves 166.
    out.reserve(text.size() * 3 / 2 + 16);
    bool ok = appendConverted(cd, text, std::strcmp(from, "UTF-8") == 0, replacement, out);
    // The descriptor is closed before the result is checked, so a failed conversion does not leave
    // it open.
    iconv_close(cd);
    if (!ok) return std::nullopt;
    return out;
}

} // namespace ykscript
