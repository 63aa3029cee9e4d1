// Language choice from the locale, language files of the "Languages" folder, and the language list.
#include "lang/lang_mgr.h"

#include "lang/placeholders.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace Yomiraku {

namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

std::string asciiLowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

fs::path pathFromUtf8(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string pathToUtf8(const fs::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

fs::path languagesFolder(const std::string& dataFolder) {
    return pathFromUtf8(dataFolder) / "Languages";
}

bool isRegularFile(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec);
}

// The code of a language file name ("FR.ini" gives "fr"), or empty when it is no "*.ini" name.
std::string codeOfFileName(std::string_view name) {
    if (name.size() <= 4 || asciiLowered(name.substr(name.size() - 4)) != ".ini") return {};
    return asciiLowered(name.substr(0, name.size() - 4));
}

} // namespace

LocaleLanguage languageFromLocale(std::string_view localeName) {
    // language[_territory][.codeset][@modifier]
    std::string_view name = localeName.substr(0, localeName.find_first_of(".@"));
    std::size_t underscore = name.find('_');
    std::string language = asciiLowered(name.substr(0, underscore));
    std::string country;
    if (underscore != std::string_view::npos)
        for (char c : name.substr(underscore + 1))
            country += asciiUpper(c);

    if (language.empty() || language == "c" || language == "posix") return {"en-US", "en"};

    // Chinese locales of the 936 (CN, SG) and 950 (TW, HK, MO) code pages use the Chinese built-in file.
    static constexpr std::string_view kChineseCountries[] = {"CN", "SG", "TW", "HK", "MO"};
    bool chinese = language == "zh" && std::find(std::begin(kChineseCountries), std::end(kChineseCountries),
                                                 country) != std::end(kChineseCountries);
    return {country.empty() ? language : language + "-" + country, chinese ? "zh-cn" : "en"};
}

std::optional<std::string> findLanguageFile(const std::string& dataFolder, std::string_view code) {
    // A code comes from settings or the command line; it names a file in one folder and no other.
    if (code.empty() || code.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    const fs::path folder = languagesFolder(dataFolder);
    const std::string fileName = std::string(code) + ".ini";

    std::error_code ec;
    fs::directory_entry exact(folder / pathFromUtf8(fileName), ec);
    if (!ec && isRegularFile(exact)) return pathToUtf8(exact.path());

    // Language files are often made on systems whose file names ignore case ("FR.INI").
    const std::string wanted = asciiLowered(fileName);
    std::optional<std::string> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isRegularFile(*it) && asciiLowered(pathToUtf8(it->path().filename())) == wanted) {
            std::string candidate = pathToUtf8(it->path());
            // Directory order is arbitrary; the smallest name keeps the choice stable between runs.
            if (!found || candidate < *found) found = std::move(candidate);
        }
    }
    return found;
}

} // namespace Yomiraku

YkLangMgr::YkLangMgr(std::string dataFolder)
    : YkLangMgr(std::move(dataFolder), Yomiraku::userInterfaceLocale()) {}

YkLangMgr::YkLangMgr(std::string dataFolder, std::string_view localeName)
    : m_dataFolder(std::move(dataFolder)) {
    Yomiraku::LocaleLanguage locale = Yomiraku::languageFromLocale(localeName);
    m_builtinCode = locale.builtinCode;
    m_selectedCode = m_builtinCode;
    loadBuiltinTable(m_builtinCode);
    if (!SelectLanguage(locale.uiCode)) SelectLanguage(locale.uiCode.substr(0, locale.uiCode.find('-')));
}

bool YkLangMgr::SelectLanguage(std::string_view code) {
    std::optional<std::string> path = Yomiraku::findLanguageFile(m_dataFolder, code);
    if (!path || !loadSelectedTable(*path)) return false;
    m_selectedCode = Yomiraku::asciiLowered(code);
    return true;
}

std::optional<std::string> YkLangMgr::applyStoredLanguage(std::string_view stored) {
    if (stored.empty()) return m_selectedCode;
    if (SelectLanguage(stored)) return std::nullopt;
    if (!SelectLanguage(m_builtinCode)) {
        // Without a file for the built-in code the built-in table alone is that language; leaving
        // the locale's file selected would show one language while the setting names another.
        clearSelectedTable();
        m_selectedCode = m_builtinCode;
    }
    return m_builtinCode;
}

const std::vector<YkLangMgr::Language>& YkLangMgr::GetLanguages() const {
    std::call_once(m_languagesBuilt, [this] {
        m_languages.push_back(
            {m_builtinCode,
             Yomiraku::fillPlaceholders(baseTable().value("SettingsDlg", "Default"),
                                        {{"%LANGNAME%", baseTable().value("Global", "Language")}})});

        std::vector<Language> files;
        std::error_code ec;
        for (fs::directory_iterator it(Yomiraku::languagesFolder(m_dataFolder), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!Yomiraku::isRegularFile(*it)) continue;
            std::string code = Yomiraku::codeOfFileName(Yomiraku::pathToUtf8(it->path().filename()));
            if (code.empty() || code == m_builtinCode) continue;
            // The display name is read the way other settings files are: names match in any case.
            Yomiraku::IniFile file;
            file.load(Yomiraku::pathToUtf8(it->path()));
            std::string displayName = file.value("Global", "Language");
            if (!displayName.empty()) files.push_back({std::move(code), std::move(displayName)});
        }
        std::sort(files.begin(), files.end(),
                  [](const Language& a, const Language& b) { return a.code < b.code; });
        // "fr.ini" and "FR.ini" side by side are one language to the user.
        files.erase(std::unique(files.begin(), files.end(),
                                [](const Language& a, const Language& b) { return a.code == b.code; }),
                    files.end());
        m_languages.insert(m_languages.end(), files.begin(), files.end());
    });
    return m_languages;
}
