// Arbitrary bytes as a language file (or debug.ini): decoding must give valid UTF-8 and the tables
// must hold what the line rules promise, whatever the encoding marks and line shapes.
#include "lang/inifile.h"
#include "lang/language_translator.h"
#include "lang/placeholders.h"
#include "lang/text_codec.h"

#include <cstdint>
#include <cstdlib>
#include <set>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool hasOuterSpace(const std::string& s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    return !s.empty() && (space(s.front()) || space(s.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::string text = Yomiraku::decodeTextFile(bytes);
    require(Yomiraku::sanitizeUtf8(text) == text);

    Yomiraku::IniFile table = Yomiraku::parseLanguageFile(bytes);
    std::set<std::string> sections;
    for (const std::string& section : table.sections()) {
        require(sections.insert(section).second);
        require(table.hasSection(section));
        std::set<std::string> keys;
        for (const std::string& key : table.keys(section)) {
            require(keys.insert(key).second);
            require(!hasOuterSpace(key) && key.find('=') == std::string::npos);
            const std::string* value = table.find(section, key);
            require(value != nullptr && !hasOuterSpace(*value) && value->find('\n') == std::string::npos);
            // Without values and line breaks the filler hands the text back unchanged.
            require(Yomiraku::fillPlaceholders(*value, {}) == *value);
            (void)Yomiraku::fillPlaceholders(*value, {{"%NAME%", *value}, {"%CODE%", "42"}},
                                             Yomiraku::LineBreaks::CrLf);
        }
    }

    Yomiraku::IniFile profile;
    profile.parse(text);
    for (const std::string& section : profile.sections())
        for (const std::string& key : profile.keys(section))
            (void)profile.intValue(section, key, -1);
    return 0;
}
