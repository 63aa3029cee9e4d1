// The program's language manager: which built-in language suits the system, which language file
// is in effect, text lookups, and the list of languages offered in the settings.
#pragma once

#include "lang/language_translator.h"
#include "lang/platform_locale.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Yomiraku {

// The two language codes a locale name implies.
struct LocaleLanguage {
    std::string uiCode;      // "zh-CN": language and country of the user interface
    std::string builtinCode; // "zh-cn" for Chinese locales of code page 936 or 950, else "en"
};

// Codes from a locale name such as "zh_CN.UTF-8" ({"zh-CN", "zh-cn"}) or "fr_FR@euro"
// ({"fr-FR", "en"}); an empty, "C" or "POSIX" locale counts as "en-US".
LocaleLanguage languageFromLocale(std::string_view localeName);

// The file of language `code` in "<dataFolder>/Languages": "<code>.ini", its name matched ignoring
// ASCII case as on the systems the files come from. Nothing when there is no such regular file or
// the code is empty or holds a path separator.
std::optional<std::string> findLanguageFile(const std::string& dataFolder, std::string_view code);

} // namespace Yomiraku

// Created once at start-up and kept for the whole process; after start-up its tables only change
// through SelectLanguage, which runs before the windows exist.
class YkLangMgr : public Nimbrel::LanguageTranslator {
public:
    struct Language {
        std::string code;
        std::string displayName;
    };

    // Loads the built-in file that suits the user's locale, then selects the file of the interface
    // language ("zh-cn.ini", else "zh.ini") from "<dataFolder>/Languages" when there is one.
    explicit YkLangMgr(std::string dataFolder);
    // The same for a given locale name ("zh_CN.UTF-8") instead of the environment's.
    YkLangMgr(std::string dataFolder, std::string_view localeName);

    // Puts "<code>.ini" of the "Languages" folder in effect; the selected code becomes `code` in
    // lower case. False, with nothing changed, when there is no such file or it cannot be read.
    bool SelectLanguage(std::string_view code);

    // Applies the stored "Language" setting at start-up. Returns the value to store back, if any:
    // the selected code when nothing was stored, the built-in code when the stored language is gone
    // (the built-in language is then in effect), nothing when the stored language was selected.
    std::optional<std::string> applyStoredLanguage(std::string_view stored);

    // The built-in language first ("English (System Default)"), then each "Languages/*.ini" whose
    // code differs from the built-in one and that names itself in "Global"/"Language", by code.
    // Built on first call and kept; safe from any thread.
    const std::vector<Language>& GetLanguages() const;

    // "en" or "zh-cn": names the built-in file in use; fixed at construction.
    const std::string& builtinCode() const { return m_builtinCode; }
    // The lower-case code of the language in effect (the built-in code when no file is selected).
    const std::string& selectedCode() const { return m_selectedCode; }
    // The folder that holds "Languages", as given at construction.
    const std::string& dataFolder() const { return m_dataFolder; }

private:
    std::string m_dataFolder;
    std::string m_builtinCode;
    std::string m_selectedCode;
    mutable std::once_flag m_languagesBuilt;
    mutable std::vector<Language> m_languages;
};
