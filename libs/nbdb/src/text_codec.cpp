// Code-page conversion for BindText through iconv. On a normal system the locale's charset is
// UTF-8 and no conversion happens at all.
#include "text_codec.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <string_view>

namespace Nbdb {
namespace {

constexpr int kUtf8CodePage = 65001;

bool isAscii(const char* text) {
    for (const char* p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

bool isUtf8Name(std::string_view charset) {
    return charset == "UTF-8" || charset == "utf8" || charset == "UTF8" || charset == "utf-8";
}

std::string charsetOf(int codePage) {
    switch (codePage) {
    case 0: {
        // The C locale reports plain ASCII; byte text in it is taken as UTF-8 like everywhere else.
        std::string_view locale = nl_langinfo(CODESET);
        if (isUtf8Name(locale) || locale == "ANSI_X3.4-1968" || locale == "ASCII") return "UTF-8";
        return std::string(locale);
    }
    case 936:
        return "GBK";
    case 950:
        return "BIG5";
    case 20127:
        return "ASCII";
    case 28591:
        return "ISO-8859-1";
    default:
        if (codePage >= 28592 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
        return "CP" + std::to_string(codePage);
    }
}

} // namespace

Conversion toUtf8(const char* text, int codePage, std::string& out) {
    if (codePage == kUtf8CodePage) return Conversion::AlreadyUtf8;
    std::string charset = charsetOf(codePage);
    if (charset == "UTF-8") return Conversion::AlreadyUtf8;

    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return Conversion::UnknownCodePage;
    if (isAscii(text)) {
        iconv_close(cd);
        return Conversion::AlreadyUtf8;
    }
    size_t inLeft = std::strlen(text);
    out.assign(inLeft * 4 + 4, '\0');
    char* in = const_cast<char*>(text);
    char* outPtr = out.data();
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inLeft != 0)
        out.assign(text);
    else
        out.resize(out.size() - outLeft);
    return Conversion::Converted;
}

} // namespace Nbdb
