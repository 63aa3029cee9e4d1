// The one small INI reader of the program: language files and "debug.ini" both go through it.
// Text arrives as raw file bytes, is decoded to UTF-8 once, then split into sections and entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Yomiraku {

// Decodes the bytes of a text file to UTF-8: a UTF-8 mark (EF BB BF), a UTF-16LE mark (FF FE) or a
// UTF-16BE mark (FE FF) is honoured and skipped; unmarked text is read in the locale's charset.
// Undecodable sequences become U+FFFD, so the result is always valid UTF-8.
std::string decodeTextFile(std::string_view bytes);

// A parsed INI table. Lines are split at LF and stripped of white space at both ends; "[name]" opens
// a section; inside a section "key=value" is an entry (both sides stripped, split at the first "=").
// Lines before the first section, lines without "=" and empty lines are ignored. The first
// occurrence of a key in a section wins; a section named twice continues the first one.
// Not thread-safe to fill; once filled, concurrent const lookups are fine.
class IniFile {
public:
    enum class Matching { CaseInsensitive, CaseSensitive };

    // Private-profile files (debug.ini, language names) match names ignoring ASCII case; the
    // language tables match them exactly.
    explicit IniFile(Matching matching = Matching::CaseInsensitive) : m_matching(matching) {}

    // Replaces the contents with the file at `path` (UTF-8 path). False when the file cannot be
    // read; the table is then empty.
    bool load(const std::string& path);
    // Replaces the contents with `utf8Text`.
    void parse(std::string_view utf8Text);

    // The value of `key` in `section`, or `fallback` when the entry is missing.
    std::string value(std::string_view section, std::string_view key, std::string_view fallback = {}) const;
    // The value read as a decimal integer (leading sign and digits; the rest is ignored), or
    // `fallback` when the entry is missing or does not start with a number. Clamped to int's range.
    int intValue(std::string_view section, std::string_view key, int fallback) const;
    // The keys of `section` in file order; empty when the section is missing.
    std::vector<std::string> keys(std::string_view section) const;
    // True when a "[section]" line named it, even with no entries under it.
    bool hasSection(std::string_view section) const;

    // The value of `key` in `section`, or null when missing; tells an empty value from a missing
    // one. The pointer lives until the table is next loaded or parsed.
    const std::string* find(std::string_view section, std::string_view key) const;
    // Section names in file order.
    std::vector<std::string> sections() const;
    // True when the text held no section at all.
    bool empty() const { return m_sections.empty(); }

private:
    // Hash and equality that both follow the table's matching rule, usable with string_view keys.
    struct NameHash {
        bool foldCase;
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const;
    };
    struct NameEqual {
        bool foldCase;
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, NameEqual>;

    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        NameIndex index;
    };

    NameIndex makeIndex() const;
    const Section* findSection(std::string_view section) const;

    Matching m_matching;
    std::vector<Section> m_sections;
    NameIndex m_sectionIndex = makeIndex();
};

} // namespace Yomiraku
