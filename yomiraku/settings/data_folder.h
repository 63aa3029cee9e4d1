// Where the program keeps its files (database, favorites, debug.ini, languages, downloads): one
// data folder per user, and every relative file name of the program resolves against it.
#pragma once

#include <filesystem>
#include <string_view>

namespace Yomiraku {

// $YOMIRAKU_HOME when set and not empty, else $XDG_DATA_HOME/yomiraku when that is an absolute
// path, else ~/.local/share/yomiraku. Read from the environment on every call.
std::filesystem::path dataFolder();
// Creates the data folder with its parents; true when it exists afterwards.
bool createDataFolder();
// name resolved against the data folder; an absolute name is returned unchanged.
std::filesystem::path dataPath(std::string_view name);

} // namespace Yomiraku
