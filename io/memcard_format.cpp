// What a format takes off a card is kept, not deleted: a format is one button away from a
// lost save, and the card's own backups used to go with it.
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "io/memcard_store.h"
#include "runtime/host_path_lookup.h"

namespace fs = std::filesystem;

namespace {

// One completed rename, kept so that memoryCardSetContentAside can undo it if a later one fails.
struct Move {
    fs::path from;
    fs::path to;
};

// Reads the whole listing before the caller moves anything, so no folder changes under an open
// iterator. If iteration fails partway it returns false, and out may already hold some paths.
bool sortedEntries(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    if (ec) return false;
    std::sort(out.begin(), out.end());
    return true;
}

fs::path trimmed(const fs::path& p) { return withoutTrailingSeparator(p.lexically_normal()); }

// Moves entries whole by rename, except a folder that contains keep, which is recreated at the
// destination and entered. With keep at a/b, folder a is created anew, its other entries move into
// it, and a/b stays in place. After false, moved and createdFolders still list what was done, for
// the caller to undo.
bool moveEntries(const fs::path& source, const fs::path& destination, const fs::path& keep, bool topLevel,
                 std::vector<Move>& moved, std::vector<fs::path>& createdFolders) {
    std::vector<fs::path> entries;
    if (!sortedEntries(source, entries)) return false;
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        // The destination lies inside the root's own .backups, so that folder cannot be moved into
        // it; a .backups deeper down moves like other entries.
        if (topLevel && name == ".backups") continue;
        const fs::path path = trimmed(entry);
        if (path == keep) continue;
        const fs::path target = destination / entry.filename();
        if (isStrictlyBelowRoot(path, keep)) {
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(path, ec);
            // A link on the way to the other card stays where it is: moving it would move
            // that card, and following it would leave this one.
            if (ec || st.type() != fs::file_type::directory) continue;
            if (!fs::create_directory(target, ec) || ec) return false;
            createdFolders.push_back(target);
            if (!moveEntries(path, target, keep, false, moved, createdFolders)) return false;
            continue;
        }
        std::error_code ec;
        fs::rename(path, target, ec);
        if (ec) return false;
        moved.push_back({path, target});
    }
    return true;
}

}  // namespace

bool memoryCardSetContentAside(int port) {
    const fs::path root = trimmed(memoryCardRootDir(port));
    const fs::path other = trimmed(memoryCardRootDir(port == 0 ? 1 : 0));
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    // Tested before ec, because a missing path can set ec as well; with no folder there is nothing
    // to keep.
    if (st.type() == fs::file_type::not_found) return true;
    if (ec || st.type() != fs::file_type::directory) return false;

    std::vector<fs::path> entries;
    if (!sortedEntries(root, entries)) return false;
    // Avoids leaving an empty formatted_ folder when the root holds nothing but backups and the
    // other card.
    const bool nothingToKeep = std::all_of(entries.begin(), entries.end(), [&](const fs::path& e) {
        return e.filename() == ".backups" || trimmed(e) == other;
    });
    if (nothingToKeep) return true;

    const fs::path folder = memoryCardStampedName(root / ".backups", "formatted_", "");
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "[MC] Warning: failed to create backup dir '%s': %s\n", folder.string().c_str(),
                     ec.message().c_str());
        return false;
    }
    std::vector<Move> moved;
    std::vector<fs::path> createdFolders;
    if (moveEntries(root, folder, other, true, moved, createdFolders)) return true;

    std::fprintf(stderr, "[MC] Warning: could not set the content of '%s' aside; the card is left as it was\n",
                 root.string().c_str());
    // Undone newest first; a failed step is reported and the rest are still tried.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code back;
        fs::rename(it->to, it->from, back);
        if (back)
            std::fprintf(stderr, "[MC] Warning: failed to move '%s' back to '%s': %s\n", it->to.string().c_str(),
                         it->from.string().c_str(), back.message().c_str());
    }
    // Parents were recorded before their children, so going backwards removes a folder's created
    // subfolders before the folder itself.
    for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) fs::remove(*it, ec);
    fs::remove(folder, ec);  // only when empty: anything left in it is still the guest's
    return false;
}
