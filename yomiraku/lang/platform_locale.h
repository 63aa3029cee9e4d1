// What the language code depends on from the host: the locale's charset and its language.
// The only place in lang that asks the operating system; a port replaces platform_locale_posix.cpp.
#pragma once

#include <string>

namespace Yomiraku {

// The iconv name of the charset of the user's locale ("UTF-8" on a normal system, and when the
// locale is plain ASCII, since UTF-8 reads ASCII unchanged). Read once.
const std::string& localeCharset();
// The locale name that picks the user-interface language: the first of LANGUAGE (its first entry),
// LC_ALL, LC_MESSAGES and LANG that is set and not empty; empty when none is.
std::string userInterfaceLocale();

} // namespace Yomiraku
