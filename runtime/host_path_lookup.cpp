#include "runtime/host_path_lookup.h"

#include <algorithm>
#include <system_error>

#include "runtime/guest_strings.h"

namespace fs = std::filesystem;

bool isRelativeHostPathSafe(const std::string& relative) {
    const fs::path p = fs::path(relative).lexically_normal();
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

std::vector<fs::directory_entry> sortedFolderEntries(const fs::path& folder, bool& ok) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    ok = !ec;
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

size_t cdvdMatchPathCaseInsensitive(const fs::path& root, const fs::path& relative, fs::path& out) {
    fs::path cur = root;
    size_t matched = 0;
    for (const fs::path& component : relative) {
        const fs::path candidate = cur / component;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(candidate, ec)) && !ec) {
            cur = candidate;
            ++matched;
            continue;
        }
        const std::string wanted = cdvdLowerCase(component.string());
        bool ok = false;
        bool found = false;
        for (const fs::directory_entry& entry : sortedFolderEntries(cur, ok)) {
            if (cdvdLowerCase(entry.path().filename().string()) == wanted) {
                cur = entry.path();
                found = true;
                break;
            }
        }
        if (!found) break;
        ++matched;
    }
    out = cur;
    return matched;
}
