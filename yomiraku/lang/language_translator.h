// The translating base shared by the language manager and the crash dialog: a base table from a
// built-in language file with an optional selected table from a "Languages" file on top of it.
#pragma once

#include "lang/inifile.h"

#include <array>
#include <string>
#include <string_view>

namespace Yomiraku {

// The bytes of the built-in language file named `name` ("EN.INI", "ZH-CN.INI"; any case), or empty
// when there is none. The bytes live as long as the program.
std::string_view builtinLanguageFile(std::string_view name);

// A language file's bytes as a table with exact (case-sensitive) names. Data of two bytes or less
// holds no text and gives an empty table.
IniFile parseLanguageFile(std::string_view bytes);

} // namespace Yomiraku

namespace Nimbrel {

// Tables are filled before the windows exist and only read afterwards, so const lookups may run on
// any thread without a lock; the loaders are not safe against concurrent lookups.
class LanguageTranslator {
public:
    static constexpr int kStandardButtonCount = 11;

    // Starts with empty tables and the English captions of the standard buttons.
    LanguageTranslator();
    virtual ~LanguageTranslator() = default;

    // Text of the selected table, else of the base table; when neither has it, `key` itself if
    // `keyIfMissing`, otherwise empty text.
    std::string Translate(std::string_view section, std::string_view key, bool keyIfMissing) const;

    // Replaces the base table with the built-in file of `builtinCode` ("en" reads "EN.INI"); a code
    // without a built-in file leaves the base table empty, so lookups answer with keys.
    void loadBuiltinTable(std::string_view builtinCode);
    // Replaces the selected table with the language file at `path`. False, with nothing changed,
    // when the file cannot be read.
    bool loadSelectedTable(const std::string& path);
    void clearSelectedTable();

    // The text of `key`, selected table first; null when neither table has it. Tells a missing
    // entry from an empty one, as translating a dialog control by its id needs.
    const std::string* lookup(std::string_view section, std::string_view key) const;
    // The tables themselves, for listing keys or reading one table alone.
    const Yomiraku::IniFile& baseTable() const { return m_baseTable; }
    const Yomiraku::IniFile& selectedTable() const { return m_selectedTable; }

    // Caption of standard button `id` (1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No,
    // 8 Close, 9 Help, 10 Try Again, 11 Continue); empty for any other id.
    const std::string& standardButtonText(int id) const;
    // Lets the windowing layer supply the platform's own (translated) captions for ids 1 to 11.
    void setStandardButtonTexts(const std::array<std::string, kStandardButtonCount>& texts);

private:
    Yomiraku::IniFile m_baseTable{Yomiraku::IniFile::Matching::CaseSensitive};
    Yomiraku::IniFile m_selectedTable{Yomiraku::IniFile::Matching::CaseSensitive};
    std::array<std::string, kStandardButtonCount> m_standardButtons;
};

} // namespace Nimbrel
