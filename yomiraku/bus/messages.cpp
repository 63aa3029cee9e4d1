// The few message operations that are more than field storage.
#include "bus/messages.h"

#include <algorithm>

// The returned index is the new group's position, its size minus one after the push, so the first
// group added gets 0.
int msg_grab::addGroup(std::shared_ptr<Yomiraku::Manga> manga, std::string title) {
    groups.push_back(Group{std::move(manga), std::move(title), {}});
    return static_cast<int>(groups.size()) - 1;
}

bool msg_grab::addVolume(int group, std::string name, std::string address) {
    // Checked while still signed, so a negative index is refused before the cast to size_t.
    if (group < 0 || group >= static_cast<int>(groups.size()))
        return false;
    auto& volumes = groups[static_cast<std::size_t>(group)].volumes;
    // Duplicates are judged by address only and within this one group; the same address may still
    // appear under another group.
    if (std::any_of(volumes.begin(), volumes.end(), [&](const Volume& v) { return v.address == address; }))
        return false;
    volumes.push_back(Volume{std::move(name), std::move(address)});
    return true;
}
