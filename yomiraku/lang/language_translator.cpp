// Base and selected language tables, and the built-in language files compiled into the program.
#include "lang/language_translator.h"

#include "lang/embedded_file.h"
#include "lang/text_codec.h"

namespace Yomiraku {

// Compiled-in file data, looked up by name in builtinLanguageFile.
extern const EmbeddedFile kBuiltinEnIni;
extern const EmbeddedFile kBuiltinZhCnIni;

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

} // namespace

std::string_view builtinLanguageFile(std::string_view name) {
    struct Resource {
        std::string_view name;
        const EmbeddedFile& file;
    };
    // A lookup walks this table and compares names ignoring ASCII case, so "en.ini" finds the same
    // data as "EN.INI".
    static const Resource kResources[] = {{"EN.INI", kBuiltinEnIni}, {"ZH-CN.INI", kBuiltinZhCnIni}};
    for (const Resource& r : kResources)
        if (equalsIgnoringAsciiCase(r.name, name)) return r.file.bytes();
    return {};
}

IniFile parseLanguageFile(std::string_view bytes) {
    IniFile table(IniFile::Matching::CaseSensitive);
    // The empty view returned for an unknown built-in name falls under this size check too, giving
    // an empty case-sensitive table.
    if (bytes.size() > 2) table.parse(decodeTextFile(bytes));
    return table;
}

} // namespace Yomiraku

namespace Nimbrel {

LanguageTranslator::LanguageTranslator()
    : m_standardButtons{"OK", "Cancel", "Abort", "Retry",     "Ignore",  "Yes",
                        "No", "Close",  "Help",  "Try Again", "Continue"} {}

std::string LanguageTranslator::Translate(std::string_view section, std::string_view key,
                                          bool keyIfMissing) const {
    if (const std::string* text = lookup(section, key)) return *text;
    return keyIfMissing ? std::string(key) : std::string();
}

void LanguageTranslator::loadBuiltinTable(std::string_view builtinCode) {
    std::string name(builtinCode);
    // Upper-casing turns "zh-cn" into "ZH-CN", which with the suffix names "ZH-CN.INI".
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    m_baseTable = Yomiraku::parseLanguageFile(Yomiraku::builtinLanguageFile(name + ".INI"));
}

bool LanguageTranslator::loadSelectedTable(const std::string& path) {
    std::optional<std::string> bytes = Yomiraku::readFileBytes(path);
    // Returning before assignment leaves the current selected table in place when the read fails.
    if (!bytes) return false;
    m_selectedTable = Yomiraku::parseLanguageFile(*bytes);
    return true;
}

void LanguageTranslator::clearSelectedTable() {
    // Assigning a fresh case-sensitive table keeps lookups exact, as parseLanguageFile does for
    // loaded files.
    m_selectedTable = Yomiraku::IniFile(Yomiraku::IniFile::Matching::CaseSensitive);
}

const std::string* LanguageTranslator::lookup(std::string_view section, std::string_view key) const {
    // An entry present in the selected table wins even when its value is empty, so it can blank a
    // base text.
    if (const std::string* text = m_selectedTable.find(section, key)) return text;
    return m_baseTable.find(section, key);
}

const std::string& LanguageTranslator::standardButtonText(int id) const {
    // Static so the reference returned for an out-of-range id stays valid after the call.
    static const std::string kNone;
    // Ids are 1-based: id 10 reads index 9, "Try Again" until replaced.
    return id >= 1 && id <= kStandardButtonCount ? m_standardButtons[std::size_t(id - 1)] : kNone;
}

void LanguageTranslator::setStandardButtonTexts(const std::array<std::string, kStandardButtonCount>& texts) {
    m_standardButtons = texts;
}

} // namespace Nimbrel
