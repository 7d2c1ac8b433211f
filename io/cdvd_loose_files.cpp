// Loose disc files: finding a guest disc path below the CD root and giving it an LBN range.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "io/cdvd.h"
#include "runtime/guest_strings.h"
#include "runtime/host_path_lookup.h"
#include "runtime/io_paths.h"

namespace fs = std::filesystem;

namespace {

// Symbolic links to folders are not followed, so a link loop cannot trap the scan; the
// depth cap keeps a pathological tree from exhausting the stack.
constexpr int kLooseScanMaxDepth = 64;

// Fills both indexes depth first. emplace keeps the first entry of a key, so when two folders hold
// the same file name, the sorted order decides which one is found, and it is the same on each scan
// of an unchanged tree.
void scanFolder(CdvdState& s, const fs::path& folder, const fs::path& canonicalRoot, int depth) {
    if (depth > kLooseScanMaxDepth) return;
    bool ok = false;
    for (const fs::directory_entry& entry : sortedFolderEntries(folder, ok)) {
        std::error_code ec;
        // This looks at the link itself, so a linked folder is not a directory here.
        // is_regular_file below follows links, so a linked file is still indexed.
        const fs::file_status own = entry.symlink_status(ec);
        if (ec) continue;
        if (fs::is_directory(own)) {
            scanFolder(s, entry.path(), canonicalRoot, depth + 1);
            continue;
        }
        if (!entry.is_regular_file(ec) || ec) continue;
        s.leafIndex.emplace(cdvdLowerCase(entry.path().filename().string()), entry.path());
        // The root was made canonical too; without that, a root reached through a link would make
        // its own files look as if they lay outside.
        const fs::path canonical = fs::weakly_canonical(entry.path(), ec);
        if (ec) continue;
        const fs::path relative = canonical.lexically_relative(canonicalRoot);
        // A link that leads out of the root gets no loose key.
        if (relative.empty() || *relative.begin() == "..") continue;
        std::string key;
        // A name that normalizes to nothing, such as ";1", throws; that file is passed over and
        // the scan goes on.
        try {
            key = cdLoosePathKeyFromRelative(relative);
        } catch (const std::runtime_error&) {
            continue;
        }
        if (!key.empty()) s.looseIndex.emplace(key, entry.path());
    }
}

// Compares whole components, so "DATA/../X" is refused but a name like "A..B" is not.
bool climbsOrRooted(const fs::path& p) {
    if (p.has_root_path()) return true;
    for (const fs::path& part : p)
        if (part == "..") return true;
    return false;
}

}  // namespace

fs::path cdvdResolvedRoot() {
    const IoPathConfig& c = getIoPathConfig();
    if (!c.cdRoot.empty()) return c.cdRoot;
    // A bare file name has no parent folder and falls through to the working folder.
    if (!c.bootExecutable.empty() && c.bootExecutable.has_parent_path()) return c.bootExecutable.parent_path();
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // If the working folder cannot be read, "." still gives the caller a usable relative root.
    return ec ? fs::path(".") : cwd.lexically_normal();
}

// Walks the name as alternating digit runs and other characters, copying the latter as they are:
// "MOVIE_007.PSS;1" becomes "movie_7.pss".
std::string cdLooseFileNameKey(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    name = cdvdLowerCase(cdvdStripVersionSuffix(std::move(name)));
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        // The cast matters: isdigit is undefined for negative values, which a plain char can hold
        // for bytes above 127.
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            out.push_back(name[i++]);
            continue;
        }
        size_t end = i;
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
        size_t first = i;
        // The last digit is kept, so "000" becomes "0" and not an empty run; "100" has no leading
        // zero and stays.
        if (end - i >= 2)
            while (first + 1 < end && name[first] == '0') ++first;
        out.append(name, first, end - first);
        i = end;
    }
    return out;
}

// Folders are folded by case only and digit runs just in the last component: "DISC01\FILE01.BIN;1"
// becomes "disc01/file1.bin".
std::string cdLoosePathKeyFromRelative(const fs::path& relative) {
    const std::string normalized = cdvdNormalizeGuestPath(relative.string());
    if (normalized.empty()) throw std::runtime_error("cdLoosePathKeyFromRelative: normalized path is empty");
    const size_t slash = normalized.rfind('/');
    std::string parent;
    std::string leaf = normalized;
    if (slash != std::string::npos) {
        leaf = normalized.substr(slash + 1);
        // Repeated slashes before the file name are trimmed, so "a//b" and "a/b" give the same
        // key.
        size_t end = slash;
        while (end > 0 && normalized[end - 1] == '/') --end;
        parent = cdvdLowerCase(normalized.substr(0, end));
    }
    const std::string leafKey = cdLooseFileNameKey(leaf);
    return parent.empty() ? leafKey : parent + "/" + leafKey;
}

void cdvdBuildLooseIndex(const fs::path& root) {
    // cdvdResolveDiscFile already holds this lock when it calls here, so the mutex must let one
    // thread lock it again.
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    if (s.leafIndexBuilt && s.leafIndexRoot == root) return;
    s.leafIndex.clear();
    s.looseIndex.clear();
    s.leafIndexRoot = root;
    // Marked as built before the root is tested, so a missing root leaves empty indexes that later
    // searches reuse.
    s.leafIndexBuilt = true;
    std::error_code ec;
    if (!fs::exists(fs::status(root, ec)) || ec) return;
    const fs::path canonicalRoot = fs::weakly_canonical(root, ec);
    if (ec) return;
    scanFolder(s, root, canonicalRoot, 0);
}

bool cdvdResolvePathCaseInsensitive(const fs::path& root, const fs::path& relative, fs::path& out) {
    fs::path cur;
    const size_t components = static_cast<size_t>(std::distance(relative.begin(), relative.end()));
    // A match of only the leading components is refused; out is written only on success.
    if (cdvdMatchPathCaseInsensitive(root, relative, cur) != components) return false;
    std::error_code ec;
    if (!fs::is_regular_file(cur, ec) || ec) return false;
    out = cur;
    return true;
}

// Searches from strict to loose: exact path, path by case, file name alone, then loose key. The
// tree is scanned only after the first two fail.
bool cdvdResolveDiscFile(const std::string& guestPath, CdRegisteredFile& out) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    const std::string normalized = cdvdNormalizeGuestPath(guestPath);
    const std::string key = cdvdLowerCase(normalized);
    if (key.empty()) {
        s.lastError = -1;
        return false;
    }
    // The key is normalized and lower case, so "cdrom0:\A.BIN;1" and "a.bin" share one row, and a
    // known row is returned without touching the disk.
    if (auto it = s.registeredFiles.find(key); it != s.registeredFiles.end()) {
        out = it->second;
        s.lastError = 0;
        return true;
    }
    const fs::path root = cdvdResolvedRoot();
    const fs::path p(normalized);
    fs::path host;
    bool found = false;
    if (!climbsOrRooted(p)) {
        std::error_code ec;
        const fs::path direct = (root / p).lexically_normal();
        if (fs::is_regular_file(direct, ec) && !ec) {
            host = direct;
            found = true;
        }
        if (!found) found = cdvdResolvePathCaseInsensitive(root, p, host);
        if (!found) {
            cdvdBuildLooseIndex(root);
            // The folder the guest named plays no part in this lookup.
            const std::string leaf = cdvdLowerCase(p.filename().string());
            if (auto it = s.leafIndex.find(leaf); it != s.leafIndex.end()) {
                host = it->second;
                found = true;
            }
        }
        if (!found) {
            std::string looseKey;
            // On a throw looseKey stays empty, and the test below then skips the lookup.
            try {
                looseKey = cdLoosePathKeyFromRelative(p);
            } catch (const std::runtime_error&) {
            }
            if (auto it = s.looseIndex.find(looseKey); !looseKey.empty() && it != s.looseIndex.end()) {
                host = it->second;
                found = true;
            }
        }
    }
    // No row is stored for a failure, so a later search tries the direct paths again.
    if (!found) {
        s.lastError = -1;
        return false;
    }
    std::error_code ec;
    const uintmax_t hostSize = fs::file_size(host, ec);
    if (ec) {
        s.lastError = -1;
        return false;
    }
    CdRegisteredFile row;
    row.hostPath = host;
    // Sizes are kept in 32 bits; a larger host file is capped at 0xFFFFFFFF instead of wrapping.
    row.bytes = static_cast<uint32_t>(std::min<uintmax_t>(hostSize, 0xFFFFFFFFu));
    IsoExtent extent;
    if (cdvdBuildDiscIndex(cdvdConfiguredImagePath(), guestPath, extent)) {
        row.baseLbn = extent.lbn;
        row.bytes = extent.size;
        // Rounds up to whole sectors: 2049 bytes take 2, and an empty file still gets 1 so its
        // range is never empty. The 64-bit sum keeps sizes near 4 GiB from wrapping.
        row.sectors = std::max<uint32_t>(1, static_cast<uint32_t>((static_cast<uint64_t>(extent.size) + 2047) / 2048));
    } else {
        uint32_t base = s.nextPseudoLbn;
        // A pseudo range must not shadow sectors the image holds.
        uint64_t imageSectors = 0;
        // With 1000 image sectors and a next LBN of 500, the base moves to 1001. An image too
        // large for a 32-bit LBN leaves the base alone.
        if (cdvdImageSize(imageSectors) && imageSectors + 1 > base && imageSectors + 1 <= 0xFFFFFFFFull)
            base = static_cast<uint32_t>(imageSectors + 1);
        const uint64_t sectors = std::max<uint64_t>(1, (static_cast<uint64_t>(hostSize) + 2047) / 2048);
        row.baseLbn = base;
        row.sectors = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
        // One sector stays unused between ranges: base 1001 with 3 sectors covers 1001 to 1003,
        // and the next file starts at 1005 or later.
        s.nextPseudoLbn = base + row.sectors + 1;
    }
    s.registeredFiles.emplace(key, row);
    out = row;
    s.lastError = 0;
    return true;
}
