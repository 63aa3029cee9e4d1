// Process-wide state of the library: the program's host services, the limits for new script
// objects, the host-table name made at load, and the debug log.
#pragma once

#include <string>
#include <string_view>

#include "yomiraku/script_host.h"

namespace ykscript {

// A snapshot of the installed services (members may be null).
YkHostServices hostServices();

// The limits new script objects take.
YkScriptLimits scriptLimits();

// "__Yk" followed by the tick count at library load as eight lower-case hex digits.
const std::string& hostTableName();

// Writes one debug-log line (through the host, else to stderr with the "[Yomiraku] " prefix).
void debugLog(std::string_view line);

} // namespace ykscript
