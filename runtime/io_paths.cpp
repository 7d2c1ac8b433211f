/*
 * Holds one process-wide set of host paths and derives the missing ones from those that are known.
 * configureIoPaths starts from the current set, works out folders, memory card and disc image from
 * the executable's location and the environment, then passes the result to setIoPathConfig, which
 * normalises it and stores it. memoryCardRootDir reads the stored set on each call, so it follows
 * later changes. File system queries use error codes, so a missing or unreadable path counts as
 * absent instead of throwing.
 */
#include "runtime/io_paths.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/platform.h"
#include "runtime/guest_strings.h"
#include "runtime/host_path_lookup.h"
#include "runtime/runtime_env.h"

namespace fs = std::filesystem;

namespace {

// An empty path stays empty, because setIoPathConfig takes emptiness to mean "not given" and fills
// it in. If no absolute form can be had, the path is still normalised as written.
fs::path absoluteNormal(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    return abs.lexically_normal();
}

// The parent of a normalised path; a trailing separator would otherwise make the
// folder its own parent.
fs::path parentOf(const fs::path& p) { return withoutTrailingSeparator(p).parent_path(); }

fs::path lastComponent(const fs::path& p) { return withoutTrailingSeparator(p).filename(); }

bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

IoPathConfig defaultConfig() {
    IoPathConfig c;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    c.baseFolder = ec ? fs::path(".") : cwd.lexically_normal();
    c.hostRoot = c.baseFolder;
    c.cdRoot = c.baseFolder;
    c.mc0Folder = c.baseFolder / "mc0";
    return c;
}

}  // namespace

IoPathConfig& ioPathConfig() {
    static IoPathConfig config = defaultConfig();
    return config;
}

const IoPathConfig& getIoPathConfig() { return ioPathConfig(); }

// Works on a copy, so the caller's set stays as it was. The base folder is settled first because
// the other fallbacks use it: with only "/g/app/boot.elf" given, the base and both roots become
// "/g/app" and the card folder "/g/app/mc0".
void setIoPathConfig(const IoPathConfig& paths) {
    IoPathConfig c = paths;
    c.bootExecutable = absoluteNormal(c.bootExecutable);
    c.baseFolder = absoluteNormal(c.baseFolder);
    c.hostRoot = absoluteNormal(c.hostRoot);
    c.cdRoot = absoluteNormal(c.cdRoot);
    c.mc0Folder = absoluteNormal(c.mc0Folder);
    c.discImage = absoluteNormal(c.discImage);
    if (c.baseFolder.empty() && !c.bootExecutable.empty()) c.baseFolder = parentOf(c.bootExecutable);
    if (c.hostRoot.empty()) c.hostRoot = c.baseFolder;
    if (c.cdRoot.empty()) c.cdRoot = c.baseFolder;
    if (c.mc0Folder.empty()) c.mc0Folder = c.baseFolder / "mc0";
    ioPathConfig() = c;
}

// An empty executable path leaves the base folder from the current set in force, and the rest is
// derived from that.
void configureIoPaths(const std::string& elfPath) {
    IoPathConfig c = ioPathConfig();
    c.bootExecutable = absoluteNormal(fs::path(elfPath));
    if (!c.bootExecutable.empty()) c.baseFolder = parentOf(c.bootExecutable);
    if (!c.baseFolder.empty()) {
        c.hostRoot = c.baseFolder;
        c.cdRoot = c.baseFolder;
        const fs::path parent = parentOf(c.baseFolder);
        // At the file system root the parent is the folder itself, so looking there would only
        // repeat the first search.
        const bool parentCounts = !parent.empty() && parent != c.baseFolder;

        // The environment wins even if its folder does not exist yet; next comes an existing "mc0"
        // beside the base folder, and last one inside it.
        if (fs::path mc0 = envPath(runtime_env::kMc0Dir); !mc0.empty()) {
            c.mc0Folder = mc0;
        } else if (parentCounts && isDirectory(parent / "mc0")) {
            c.mc0Folder = parent / "mc0";
        } else {
            c.mc0Folder = c.baseFolder / "mc0";
        }

        // Unlike the card folder, the image must exist as a file; otherwise the setting is passed
        // over and the search below may still run.
        if (fs::path iso = envPath(runtime_env::kIsoPath); !iso.empty() && isRegularFile(iso)) {
            c.discImage = iso;
        }
        // Searched only while no image is known. For base folder "/g/disc" it tries
        // "/g/disc/disc.iso", then "/g/disc.iso".
        if (c.discImage.empty()) {
            const std::string name = lastComponent(c.baseFolder).string();
            if (!name.empty()) {
                const fs::path inside = c.baseFolder / (name + ".iso");
                if (isRegularFile(inside)) c.discImage = inside;
                else if (parentCounts && isRegularFile(parent / (name + ".iso"))) c.discImage = parent / (name + ".iso");
            }
        }
        if (diagnosticLogsEnabled()) {
            std::fprintf(stderr, "[io] Configured MC0 root: %s\n", absoluteNormal(c.mc0Folder).string().c_str());
            if (!c.discImage.empty())
                std::fprintf(stderr, "[io] Configured CD image: %s\n", absoluteNormal(c.discImage).string().c_str());
        }
    }
    setIoPathConfig(c);
}

fs::path userDataDirectory() {
    fs::path base = platform::localAppDataFolder();
    if (base.empty()) return fs::path(".");
    return base / "lumbrel-recomp";
}

fs::path memoryCardRootDir(int port) {
    const IoPathConfig& config = getIoPathConfig();
    fs::path root = config.mc0Folder;
    if (root.empty()) {
        if (!config.baseFolder.empty()) {
            root = config.baseFolder / "mc0";
        } else {
            std::error_code ec;
            const fs::path cwd = fs::current_path(ec);
            root = ec ? fs::path("mc0") : cwd / "mc0";
        }
    }
    root = root.lexically_normal();
    if (port <= 0) return root;
    const std::string last = root.filename().string();
    // A path ending in a separator has an empty file name: "/g/cards/" gives "/g/cards/mc1".
    if (last.empty()) return (root / "mc1").lexically_normal();
    const fs::path parent = root.parent_path();
    // Case is ignored, so "/g/MC0" also maps to "/g/mc1", while "/g/cards" on port 1 becomes
    // "/g/cards_slot1".
    if (equalsIgnoringAsciiCase(last, "mc0")) return (parent / "mc1").lexically_normal();
    return (parent / (last + "_slot" + std::to_string(port))).lexically_normal();
}
