/*
 * Relates host paths to a root folder and finds entries under it regardless of letter case. The
 * relative-path and root tests are purely lexical, so they never read the disk or resolve symbolic
 * links. The case-insensitive walk does read it, falling back to the sorted folder listing when an
 * exact name is absent.
 */
#include "runtime/host_path_lookup.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "runtime/guest_strings.h"

namespace fs = std::filesystem;

// Normalising first lets "a/../b" pass as "b", while "a/../../b" becomes "../b" and is refused.
bool isRelativeHostPathSafe(const std::string& relative) {
    const fs::path p = fs::path(relative).lexically_normal();
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

fs::path withoutTrailingSeparator(fs::path p) {
    if (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

namespace {

// The walk behind both root tests; `relative` receives the elements after the root.
bool belowRoot(const fs::path& root, const fs::path& path, PathEnd pathEnd, fs::path* relative) {
    const fs::path r = withoutTrailingSeparator(root.lexically_normal());
    fs::path p = path.lexically_normal();
    // A trailing separator leaves an empty last element, which untrimmed would make the root
    // followed by a separator count as below itself.
    if (pathEnd == PathEnd::Trimmed) p = withoutTrailingSeparator(std::move(p));
    auto pi = p.begin();
    // Comparing whole elements keeps "/data/disc2" from counting as below "/data/disc".
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi)
        if (pi == p.end() || *pi != *ri) return false;
    if (pi == p.end()) return false;
    fs::path rest;
    for (; pi != p.end(); ++pi) {
        if (*pi == "..") return false;
        rest /= *pi;
    }
    if (relative) *relative = std::move(rest);
    return true;
}

}  // namespace

bool isStrictlyBelowRoot(const fs::path& root, const fs::path& path, PathEnd pathEnd) {
    return belowRoot(root, path, pathEnd, nullptr);
}

fs::path relativeBelowRoot(const fs::path& root, const fs::path& path) {
    fs::path relative;
    return belowRoot(root, path, PathEnd::Trimmed, &relative) ? relative : fs::path();
}

std::vector<fs::directory_entry> sortedFolderEntries(const fs::path& folder, bool& ok) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // `ok` covers only the opening of the folder; an error while advancing ends the list with the
    // entries gathered so far.
    ok = !ec;
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    // Directory order is unspecified, so sorting makes the first case-insensitive match repeatable
    // when names differ only in case.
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
        // An exact name wins over a case variant. symlink_status does not follow links, so a
        // dangling link counts as present.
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
    // On a partial match this is the deepest entry found: if only "data" exists for "DATA/a.bin",
    // `out` is root/data and the result is 1.
    out = cur;
    return matched;
}
