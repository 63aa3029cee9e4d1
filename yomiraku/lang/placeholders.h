// Filling "%NAME%" placeholders in user-visible texts. Every caller that shows a translated text
// with values in it goes through fillPlaceholders, so all texts follow one replacement rule.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace Yomiraku {

// One placeholder and its value; `name` includes the percent signs ("%DOMAIN%").
struct Placeholder {
    std::string_view name;
    std::string_view value;
};

// Whether "%BR%" becomes a line break: CR LF where a text is shown in a message box or a static
// text; kept as it stands elsewhere (for example when a text goes to a web page).
enum class LineBreaks { Keep, CrLf };

// `text` with every occurrence of each placeholder replaced, scanning once from left to right:
// inserted values are never scanned again, so a value that itself contains "%NAME%" stays as it is.
// Where two names could match at one position, the earlier one in `values` wins.
std::string fillPlaceholders(std::string_view text, std::initializer_list<Placeholder> values,
                             LineBreaks lineBreaks = LineBreaks::Keep);

} // namespace Yomiraku
