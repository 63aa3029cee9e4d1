// INI parsing and lookup for language files and debug.ini.
#include "lang/inifile.h"

#include "lang/platform_locale.h"
#include "lang/text_codec.h"

#include <climits>
#include <cstdint>

namespace Yomiraku {

namespace {

// Only the six ASCII white-space characters count, so bytes of UTF-8 sequences, all 0x80 or above,
// are never stripped.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Trimming each line in parse also removes the CR of CR LF line ends, since lines are split at LF
// alone.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

// The mark is dropped before decoding so it never reaches the parsed text; text without one of the
// three marks is read in the locale's charset.
std::string decodeTextFile(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return sanitizeUtf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return utf16ToUtf8(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return utf16ToUtf8(bytes.substr(2), true);
    return charsetToUtf8(bytes, localeCharset());
}

std::size_t IniFile::NameHash::operator()(std::string_view name) const {
    // FNV-1a over the (folded) bytes: the same folding as NameEqual keeps equal names in one bucket.
    std::size_t hash = 14695981039346656037ull;
    for (char c : name) {
        // Going through uint8_t keeps bytes of 0x80 and above from sign-extending where char is
        // signed.
        hash ^= std::size_t(std::uint8_t(foldCase ? asciiLower(c) : c));
        hash *= 1099511628211ull;
    }
    return hash;
}

bool IniFile::NameEqual::operator()(std::string_view a, std::string_view b) const {
    // Folding maps one byte to one byte, so differing lengths can never match; only A to Z fold,
    // and other bytes must match exactly.
    if (a.size() != b.size()) return false;
    if (!foldCase) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

IniFile::NameIndex IniFile::makeIndex() const {
    bool fold = m_matching == Matching::CaseInsensitive;
    return NameIndex(16, NameHash{fold}, NameEqual{fold});
}

bool IniFile::load(const std::string& path) {
    std::optional<std::string> bytes = readFileBytes(path);
    // A failed read still parses empty text, so the old contents are dropped and the table is left
    // empty.
    parse(bytes ? decodeTextFile(*bytes) : std::string());
    return bytes.has_value();
}

void IniFile::parse(std::string_view utf8Text) {
    m_sections.clear();
    m_sectionIndex = makeIndex();
    Section* current = nullptr;
    while (!utf8Text.empty()) {
        std::size_t end = utf8Text.find('\n');
        std::string_view line = trim(utf8Text.substr(0, end));
        utf8Text.remove_prefix(end == std::string_view::npos ? utf8Text.size() : end + 1);
        if (line.empty()) continue;

        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // The bracketed name is not trimmed: "[ Global ]" names " Global ".
            std::string_view name = line.substr(1, line.size() - 2);
            auto found = m_sectionIndex.find(name);
            if (found == m_sectionIndex.end()) {
                // The index records the position the new section is about to take, which is the
                // vector's size before push_back.
                found = m_sectionIndex.emplace(std::string(name), m_sections.size()).first;
                m_sections.push_back(Section{std::string(name), {}, makeIndex()});
            }
            // Taken after push_back, so reallocation of m_sections cannot leave current dangling;
            // a repeated "[name]" lands back on the first section.
            current = &m_sections[found->second];
            continue;
        }

        std::size_t equals = line.find('=');
        // An empty key, as in "=x", is kept like any other.
        if (!current || equals == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, equals));
        if (current->index.contains(key)) continue; // the first occurrence wins
        current->index.emplace(std::string(key), current->entries.size());
        current->entries.emplace_back(std::string(key), std::string(trim(line.substr(equals + 1))));
    }
}

const IniFile::Section* IniFile::findSection(std::string_view section) const {
    auto found = m_sectionIndex.find(section);
    return found == m_sectionIndex.end() ? nullptr : &m_sections[found->second];
}

const std::string* IniFile::find(std::string_view section, std::string_view key) const {
    const Section* s = findSection(section);
    if (!s) return nullptr;
    auto found = s->index.find(key);
    // Points into the stored entry, which lives until parse clears m_sections.
    return found == s->index.end() ? nullptr : &s->entries[found->second].second;
}

std::string IniFile::value(std::string_view section, std::string_view key, std::string_view fallback) const {
    const std::string* v = find(section, key);
    return v ? *v : std::string(fallback);
}

int IniFile::intValue(std::string_view section, std::string_view key, int fallback) const {
    const std::string* v = find(section, key);
    if (!v) return fallback;
    std::string_view s = *v;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A sign needs a digit after it: "+" and "-x" give the fallback, while "12abc" reads as 12.
    if (s.empty() || s.front() < '0' || s.front() > '9') return fallback;
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // Allowing INT_MAX + 1 lets "-2147483648" reach INT_MIN exactly; "99999999999" stops here
        // and is clamped to INT_MAX below.
        if (n > INT_MAX + 1ll) break; // already out of range; stop before overflowing n
    }
    n = negative ? -n : n;
    return n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : int(n);
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> result;
    if (const Section* s = findSection(section))
        for (const auto& entry : s->entries)
            result.push_back(entry.first);
    return result;
}

bool IniFile::hasSection(std::string_view section) const {
    return findSection(section) != nullptr;
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> result;
    for (const auto& s : m_sections)
        result.push_back(s.name);
    return result;
}

} // namespace Yomiraku
