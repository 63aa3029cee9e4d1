// What the program lends the script host: user-facing services that scripts may call (message box,
// opening an address, debug lines) and the limits that keep a runaway script from hanging the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yomiraku/script.h"

// Services installed by the program; each may be called from any thread that runs a script, and the
// program marshals to its user-interface thread itself. A null member falls back to the default noted.
struct YkHostServices {
    // Shows a modal message box owned by window (the host table's Window); confirm asks for OK/Cancel
    // with a question icon, else OK only. True when OK was pressed. Default: log the text, false.
    bool (*messageBox)(void* context, int64_t window, const char* title, const char* text, bool confirm);
    // Opens a UTF-8 address in the user's browser. Default: log it.
    void (*openAddress)(void* context, const char* url);
    // Receives one finished debug line without its prefix. Default: "[Yomiraku] " + line on stderr.
    void (*debugLine)(void* context, const char* line);
    void* context;
};

// Bounds on one script object, read when the object is loaded; 0 means unbounded.
struct YkScriptLimits {
    // Lua and JavaScript running time allowed to one call into the script (loading included);
    // time spent waiting in HttpGet, Sleep or a message box does not count. Over it the call fails
    // with an error text.
    uint32_t runMillis;
    // Bytes the object's Lua state may hold at once; an allocation beyond fails with a Lua memory error.
    size_t luaMemoryBytes;
    // Bytes one JavaScript engine of the object may hold at once.
    size_t jsMemoryBytes;
    // Longest wait of one HttpGet for its response; after it the request is abandoned and gives nil.
    uint32_t httpWaitMillis;
};

extern "C" {

// Installs the program's services (copied), or removes them for null. Scripts running meanwhile
// finish with the services they started with or the new ones; call it at start-up and shutdown.
YK_SCRIPT_API void YkSetHostServices(const YkHostServices* services);

// Sets the limits of script objects loaded afterwards; null restores the defaults
// (60 s running time, 512 MiB Lua memory, 256 MiB JavaScript memory, 120 s HTTP wait).
YK_SCRIPT_API void YkSetScriptLimits(const YkScriptLimits* limits);
}
