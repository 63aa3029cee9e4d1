// The single-pass placeholder filler used by every translated text.
#include "lang/placeholders.h"

namespace Yomiraku {

std::string fillPlaceholders(std::string_view text, std::initializer_list<Placeholder> values,
                             LineBreaks lineBreaks) {
    constexpr std::string_view kBreak = "%BR%";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Copies text between percent signs as it stands and, at each "%", tries the names in order,
    // then "%BR%" when CrLf is asked.
    while (pos < text.size()) {
        std::size_t percent = text.find('%', pos);
        if (percent == std::string_view::npos) break;
        out.append(text.substr(pos, percent - pos));
        std::string_view rest = text.substr(percent);
        std::string_view name, value;
        for (const Placeholder& p : values) {
            // Skipping empty names lets later entries still be tried instead of ending the search
            // on a zero-length match.
            if (!p.name.empty() && rest.starts_with(p.name)) {
                name = p.name;
                value = p.value;
                break;
            }
        }
        if (name.empty() && lineBreaks == LineBreaks::CrLf && rest.starts_with(kBreak)) {
            name = kBreak;
            value = "\r\n";
        }
        if (name.empty()) {
            // Not a placeholder here; the next "%" may still open one ("%%DOMAIN%").
            out += '%';
            // With DOMAIN set to x, "%%DOMAIN%" copies the first "%" here, then "%DOMAIN%" gives
            // "x", for "%x".
            pos = percent + 1;
        } else {
            out.append(value);
            pos = percent + name.size();
        }
    }
    // Copies the tail after the last "%", or the whole text when it has none.
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

} // namespace Yomiraku
