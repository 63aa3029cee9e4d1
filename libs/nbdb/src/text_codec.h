// Conversion of 8-bit text in a numbered code page to UTF-8 before it is bound.
#pragma once

#include <string>

namespace Nbdb {

enum class Conversion { AlreadyUtf8, Converted, UnknownCodePage };

// Converts NUL-terminated text from codePage (65001 UTF-8, 0 the locale's charset, else the
// Windows code page of that number) to UTF-8 in out. Text already in UTF-8 (or plain ASCII) is
// reported as such and out is left alone; text that does not convert is copied to out unchanged,
// so the same bytes always bind to the same value.
Conversion toUtf8(const char* text, int codePage, std::string& out);

} // namespace Nbdb
