// The settings cache and the defaults of the keys it holds.
#include "settings/settings_cache.h"

#include "settings/text.h"

#include <mutex>
#include <shared_mutex>

namespace Yomiraku {

// oemCodePage reads the environment on every call, so the HideImport default follows the locale at
// the moment of the call. DownloadFolder appends "/" to the joined path, so "/d" gives
// "/d/Download/".
std::map<std::string, std::string> cachedSettingDefaults(const std::filesystem::path& dataFolder) {
    int oem = oemCodePage();
    return {
        {"AutoPacking", "0"},
        {"DownloadFolder", (dataFolder / "Download").string() + "/"},
        {"HideImport", oem == 936 || oem == 950 ? "0" : "1"},
        {"RenameType", "1"},
    };
}

// The new map is built before the lock is taken and then moved in under it, so readers see either
// the old contents or the complete new ones. Keys that stored would find but defaults lacks are
// never cached.
void SettingsCache::load(const std::map<std::string, std::string>& defaults,
                         const std::function<std::optional<std::string>(const std::string&)>& stored) {
    std::map<std::string, std::string> values;
    for (const auto& [key, fallback] : defaults) {
        std::optional<std::string> value = stored(key);
        values[key] = value ? *value : fallback;
    }
    std::unique_lock guard(m_lock);
    m_values = std::move(values);
}

// An empty result does not tell a missing key apart from a cached empty value.
std::string SettingsCache::lookup(const std::string& key) const {
    std::shared_lock guard(m_lock);
    auto found = m_values.find(key);
    return found != m_values.end() ? found->second : std::string();
}

bool SettingsCache::replaceIfCached(const std::string& key, const std::string& value) {
    std::unique_lock guard(m_lock);
    auto found = m_values.find(key);
    if (found == m_values.end()) return false;
    found->second = value;
    return true;
}

std::map<std::string, std::string> SettingsCache::entries() const {
    std::shared_lock guard(m_lock);
    return m_values;
}

} // namespace Yomiraku
