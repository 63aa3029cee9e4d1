// The per-user data folder, taken from the environment so tests and portable setups can move it.
#include "settings/data_folder.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace Yomiraku {
namespace {

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::filesystem::path homeFolder() {
    if (const char* home = nonEmptyEnv("HOME")) return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/tmp";
}

} // namespace

std::filesystem::path dataFolder() {
    if (const char* home = nonEmptyEnv("YOMIRAKU_HOME")) return home;
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (const char* xdg = nonEmptyEnv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg) / "yomiraku";
    return homeFolder() / ".local" / "share" / "yomiraku";
}

bool createDataFolder() {
    std::error_code error;
    std::filesystem::path folder = dataFolder();
    std::filesystem::create_directories(folder, error);
    return std::filesystem::is_directory(folder, error);
}

std::filesystem::path dataPath(std::string_view name) {
    std::filesystem::path path(name);
    return path.is_absolute() ? path : dataFolder() / path;
}

} // namespace Yomiraku
