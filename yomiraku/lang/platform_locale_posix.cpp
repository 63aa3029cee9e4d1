// POSIX side of the locale queries: the environment and nl_langinfo.
#include "lang/platform_locale.h"

#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>

namespace Yomiraku {

namespace {

std::string queryLocaleCharset() {
    // newlocale reads the same variables setlocale(LC_CTYPE, "") would, without changing the
    // process locale under other threads.
    locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (locale == locale_t(0)) return "UTF-8";
    std::string charset = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    if (charset.empty() || charset == "ANSI_X3.4-1968" || charset == "ASCII") return "UTF-8";
    return charset;
}

} // namespace

const std::string& localeCharset() {
    static const std::string charset = queryLocaleCharset();
    return charset;
}

std::string userInterfaceLocale() {
    if (const char* language = std::getenv("LANGUAGE"); language && *language) {
        std::string first = language;
        first = first.substr(0, first.find(':'));
        if (!first.empty()) return first;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

} // namespace Yomiraku
