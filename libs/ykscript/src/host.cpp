// Library-wide state; see host.h.
#include "host.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace ykscript {

namespace {

std::mutex g_mutex;
// Every member is null until YkSetHostServices installs services.
YkHostServices g_services{};

// The two sizes here are 512 MiB and 256 MiB.
constexpr YkScriptLimits kDefaultLimits{60'000, size_t{512} << 20, size_t{256} << 20, 120'000};
YkScriptLimits g_limits = kDefaultLimits;

std::string makeHostTableName() {
    auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    char name[16];
    // Ticks are truncated to 32 bits. "__Yk" plus eight digits plus the NUL is 13 bytes, which
    // fits in 16.
    std::snprintf(name, sizeof name, "__Yk%08x", static_cast<unsigned>(ticks));
    return name;
}

} // namespace

YkHostServices hostServices() {
    std::lock_guard lock(g_mutex);
    // A copy is returned so that callers never hold the lock while they use the services.
    return g_services;
}

YkScriptLimits scriptLimits() {
    std::lock_guard lock(g_mutex);
    return g_limits;
}

const std::string& hostTableName() {
    static const std::string name = makeHostTableName();
    return name;
}

void debugLog(std::string_view line) {
    // The callback runs outside the lock, so it may call YkSetHostServices without deadlocking.
    YkHostServices services = hostServices();
    // The copy supplies the NUL terminator that a string_view may lack.
    std::string text(line);
    if (services.debugLine != nullptr) {
        services.debugLine(services.context, text.c_str());
        return;
    }
    std::fprintf(stderr, "[Yomiraku] %s\n", text.c_str());
}

// Made at load so that every object of this library run shares one name.
[[maybe_unused]] const std::string& g_nameAtLoad = hostTableName();

} // namespace ykscript

extern "C" {

YK_SCRIPT_API void YkSetHostServices(const YkHostServices* services) {
    std::lock_guard lock(ykscript::g_mutex);
    // Passing null removes the host services, and debugLog then falls back to stderr.
    ykscript::g_services = services != nullptr ? *services : YkHostServices{};
}

YK_SCRIPT_API void YkSetScriptLimits(const YkScriptLimits* limits) {
    std::lock_guard lock(ykscript::g_mutex);
    // Null restores the defaults. Only script objects created afterwards see the change, because
    // each copies its limits at setup.
    ykscript::g_limits = limits != nullptr ? *limits : ykscript::kDefaultLimits;
}
}
