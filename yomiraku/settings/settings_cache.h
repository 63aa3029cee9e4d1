// The in-memory copy of the settings that have built-in defaults. The database worker fills it at
// open and writes it back at close; in between, changes to these keys live only here.
#pragma once

#include "bus/shared_lock.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Yomiraku {

// The cached keys with their defaults: "AutoPacking" "0", "DownloadFolder" dataFolder + "/Download/",
// "HideImport" "0" on a 936 or 950 system else "1", "RenameType" "1".
std::map<std::string, std::string> cachedSettingDefaults(const std::filesystem::path& dataFolder);

// Guarded by a readers-writer lock: many readers or one writer. The lock is never held while
// anyone waits for the database worker.
class SettingsCache {
public:
    // Replaces the contents: each key of defaults takes stored(key) when that finds a row, else
    // its default. Values are not written anywhere.
    void load(const std::map<std::string, std::string>& defaults,
              const std::function<std::optional<std::string>(const std::string&)>& stored);
    // The cached value of key; empty when the key is not cached.
    std::string lookup(const std::string& key) const;
    // Replaces the value of a cached key and returns true; false (and nothing changes) otherwise.
    bool replaceIfCached(const std::string& key, const std::string& value);
    // A copy of every entry in ascending key order.
    std::map<std::string, std::string> entries() const;

private:
    mutable SharedLock m_lock;
    std::map<std::string, std::string> m_values;
};

} // namespace Yomiraku
