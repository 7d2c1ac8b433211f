/*
 * Maps card paths to host files, and replaces card files so that a failed write leaves the old
 * content in place. A writer works on a temporary beside the target; a commit syncs it, copies the
 * old file into .backups and renames the temporary over the target, while closing without commit
 * deletes it. Open files, current directories and the last backup stamp live in one shared store.
 * Except for memcardWriteActive, the functions here that use the store take no lock themselves, so
 * callers must hold it.
 */
#include "io/memcard_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "runtime/guest_strings.h"
#include "runtime/host_path_lookup.h"
#include "runtime/io_paths.h"

namespace fs = std::filesystem;

namespace {

bool hasCardPrefix(std::string_view name) {
    return name.size() >= 4 && (equalsIgnoringAsciiCase(name.substr(0, 4), "mc0:") || equalsIgnoringAsciiCase(name.substr(0, 4), "mc1:"));
}

bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void removeQuietly(const fs::path& p) {
    if (p.empty()) return;
    std::error_code ec;
    fs::remove(p, ec);
}

// fflush hands the stream's buffer to the system and fsync sends it on to the disk; fsync alone
// would miss bytes still in the buffer.
bool flushAndSync(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
    return ::fsync(::fileno(f)) == 0;
}

// Accepts fileName, a dot, a 19-character stamp and .bak: 1 + 19 + 4 = 24 characters more than the
// file name. For a.dat, a.dat.20240131_235959_123.bak passes, with underscores at stamp positions
// 8 and 15. Without the strict form, pruning a.dat could delete backups of a file named a.dat.old.
bool isBackupNameOf(const std::string& name, const std::string& fileName) {
    if (name.size() != fileName.size() + 24) return false;
    if (name.compare(0, fileName.size(), fileName) != 0) return false;
    if (name[fileName.size()] != '.') return false;
    if (name.compare(name.size() - 4, 4, ".bak") != 0) return false;
    const std::string_view stamp = std::string_view(name).substr(fileName.size() + 1, 19);
    for (size_t i = 0; i < stamp.size(); ++i) {
        const bool separator = i == 8 || i == 15;
        if (separator ? stamp[i] != '_' : (stamp[i] < '0' || stamp[i] > '9')) return false;
    }
    return true;
}

// Keeps the newest backups of one file. Backup names carry local time, which repeats an
// hour when the clocks go back, so age is the file's modification time (the copy's own
// time), with the name deciding between equal times.
void pruneBackups(const fs::path& folder, const std::string& fileName) {
    struct Backup {
        fs::file_time_type time;
        std::string name;
        fs::path path;
    };
    std::vector<Backup> found;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        if (!it->is_regular_file(entryEc)) continue;
        std::string name = it->path().filename().string();
        if (!isBackupNameOf(name, fileName)) continue;
        fs::file_time_type t = fs::last_write_time(it->path(), entryEc);
        // A backup whose time cannot be read counts as the oldest, so it is among the first to be
        // pruned.
        if (entryEc) t = fs::file_time_type::min();
        found.push_back({t, std::move(name), it->path()});
    }
    if (found.size() <= static_cast<size_t>(kMemcardBackupsKept)) return;
    std::sort(found.begin(), found.end(),
              [](const Backup& a, const Backup& b) { return std::tie(a.time, a.name) < std::tie(b.time, b.name); });
    for (size_t i = 0; i + kMemcardBackupsKept < found.size(); ++i) {
        std::error_code rmEc;
        if (!fs::remove(found[i].path, rmEc) && rmEc)
            std::fprintf(stderr, "[MC] Warning: failed to prune old backup '%s': %s\n", found[i].path.string().c_str(),
                         rmEc.message().c_str());
    }
}

}  // namespace

MemcardStore& memcardStore() {
    static MemcardStore store;
    return store;
}

// --- roots and paths ----------------------------------------------------------------------

std::string memoryCardResolvePath(int port, std::string_view nameIn) {
    std::string name(nameIn);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (hasCardPrefix(name)) name.erase(0, 4);
    std::vector<std::string> parts;
    auto collect = [&parts](std::string_view text) {
        size_t i = 0;
        while (i <= text.size()) {
            const size_t end = std::min(text.find('/', i), text.size());
            const std::string_view part = text.substr(i, end - i);
            // A .. at the top is ignored, so a path cannot climb above the card's root: from /A/B,
            // ../C gives /A/C and ../../../C gives /C.
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.emplace_back(part);
            }
            i = end + 1;
        }
    };
    const bool absolute = !name.empty() && name[0] == '/';
    if (!absolute && (port == 0 || port == 1)) collect(memcardStore().ports[static_cast<size_t>(port)].currentDir);
    collect(name);
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// Leading slashes are stripped because joining an absolute path to root would discard root; a card
// path of / gives the root itself.
fs::path memoryCardHostPath(int port, const std::string& cardPath) {
    const fs::path root = memoryCardRootDir(port);
    std::string_view rel = cardPath;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (rel.empty()) return root;
    return (root / fs::path(std::string(rel))).lexically_normal();
}

bool memoryCardIsInsideRoot(int port, const fs::path& hostPath) {
    return isStrictlyBelowRoot(memoryCardRootDir(port), hostPath);
}

bool memoryCardIsReservedName(std::string_view name) {
    if (equalsIgnoringAsciiCase(name, ".backups")) return true;
    return name.size() >= 7 && equalsIgnoringAsciiCase(name.substr(name.size() - 7), ".ps2tmp");
}

bool memoryCardIsHiddenPath(const fs::path& relativeHostPath) {
    for (const auto& part : relativeHostPath)
        if (memoryCardIsReservedName(part.string())) return true;
    return false;
}

void memoryCardEnsureRoot(int port) {
    std::error_code ec;
    fs::create_directories(memoryCardRootDir(port), ec);
}

// --- host primitives ----------------------------------------------------------------------

MemcardStream memoryCardOpenHostFile(const fs::path& hostPath, const char* mode) {
    return MemcardStream(std::fopen(hostPath.c_str(), mode));
}

// Opens a temporary beside the target, so the card file keeps its content until
// memoryCardAtomicReplace. Existing content is copied in first unless the mode truncates or there
// is no target yet. tempPath is set only on success; on failure the function tries to remove the
// temporary and returns a null stream.
MemcardStream memoryCardOpenForWrite(const fs::path& targetPath, uint32_t mode, fs::path& tempPath, bool& dirty) {
    const MemcardStore& store = memcardStore();
    auto inUse = [&store](const fs::path& candidate) {
        for (const auto& [fd, rec] : store.openFiles)
            if (rec.usesTemp && rec.tempPath == candidate) return true;
        return false;
    };
    fs::path temp = targetPath;
    temp += ".ps2tmp";
    // Two open writers of one file need separate temporaries, or they would overwrite each other:
    // a.dat.ps2tmp in use leads to a.dat.1.ps2tmp. Only names held by open records count as taken.
    if (inUse(temp)) {
        for (int n = 1; n <= 1023; ++n) {
            fs::path candidate = targetPath;
            candidate += "." + std::to_string(n) + ".ps2tmp";
            if (!inUse(candidate)) {
                temp = candidate;
                break;
            }
        }
    }
    const bool readable = (mode & 3u) == 1u || (mode & 3u) == 3u;
    MemcardStream stream;
    std::error_code ec;
    if (fs::exists(targetPath, ec) && !(mode & memcard_mode::kTruncate)) {
        // A stray temporary of an earlier crash is replaced here.
        if (!fs::copy_file(targetPath, temp, fs::copy_options::overwrite_existing, ec)) {
            removeQuietly(temp);
            return nullptr;
        }
        // The copy must not be opened with a w mode, which would empty it; the append modes put
        // writes at the end whatever the position.
        const char* how = !(mode & memcard_mode::kAppend) ? "r+b" : readable ? "a+b" : "ab";
        stream = memoryCardOpenHostFile(temp, how);
        dirty = false;
    } else {
        stream = memoryCardOpenHostFile(temp, readable ? "w+b" : "wb");
        dirty = true;  // closing creates or empties the target even without a write
    }
    if (!stream) {
        removeQuietly(temp);
        return nullptr;
    }
    tempPath = temp;
    return stream;
}

// Closes the record's stream and, for a dirty temporary, makes that file the card file. Returns 0
// or kDenied; when a commit fails the temporary is dropped. Either way the record no longer holds
// a stream.
int32_t memoryCardAtomicReplace(CardOpenFile& record) {
    if (!record.usesTemp) {
        std::FILE* f = record.file.release();
        return (f && std::fclose(f) != 0) ? memcard_result::kDenied : 0;
    }
    bool ok = true;
    if (std::FILE* f = record.file.release()) {
        // The data must be on disk before the rename makes it the card file.
        ok = flushAndSync(f);
        // fclose stands first in the expression so that the stream is closed even after a failed
        // sync.
        ok = (std::fclose(f) == 0) && ok;
    }
    auto dropTemp = [&record] {
        removeQuietly(record.tempPath);
        record.tempPath.clear();
        record.usesTemp = false;
    };
    if (!record.dirty) {
        dropTemp();
        return ok ? 0 : memcard_result::kDenied;
    }
    if (!ok || record.writeFailed) {
        dropTemp();
        return memcard_result::kDenied;
    }
    // The backup must precede the rename, which replaces the old content. It returns no result, so
    // a failed backup does not stop the save.
    memoryCardBackupFile(record.port, record.targetPath);
    if (!platform::renameDurably(record.tempPath, record.targetPath)) {
        std::fprintf(stderr, "[MC] Error: atomic replace failed for '%s'\n", record.targetPath.string().c_str());
        dropTemp();
        return memcard_result::kDenied;
    }
    record.tempPath.clear();
    record.usesTemp = false;
    record.dirty = false;
    return 0;
}

std::string memoryCardFormatStamp(int64_t stampMs) {
    // Rounds down for negative times too, keeping millis in 0 to 999: -1 gives second -1 and 999
    // ms, where plain division would give second 0 and -1.
    const int64_t seconds = stampMs >= 0 ? stampMs / 1000 : (stampMs - 999) / 1000;
    const unsigned millis = static_cast<unsigned>(stampMs - seconds * 1000);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[40];
    if (!localtime_r(&t, &local)) {
        std::snprintf(text, sizeof text, "00000000_000000_%03u", millis);
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d_%03u", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    }
    return text;
}

// Starts from a stamp later than the last one issued, even if the clock stands still or steps
// back: with the last at 5000 and the clock at 4000, it starts at 5001. Names already on disk move
// the stamp on one millisecond at a time. The path is not created here.
fs::path memoryCardStampedName(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
    MemcardStore& store = memcardStore();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    int64_t stamp = now > store.lastBackupStampMs ? now : store.lastBackupStampMs + 1;
    fs::path candidate;
    for (int tries = 0; tries < 1000; ++tries, ++stamp) {
        candidate = (folder / (prefix + memoryCardFormatStamp(stamp) + suffix)).lexically_normal();
        if (!pathExists(candidate)) break;
        if (tries == 999) break;  // the last one tried is used and overwritten
    }
    store.lastBackupStampMs = stamp;
    return candidate;
}

// Copies a non-empty regular file into a folder under .backups that mirrors its place on the card,
// then prunes: SAVE/a.dat goes to .backups/SAVE, named a.dat plus stamp and .bak. Missing or empty
// files are skipped quietly, and failures to create the folder or copy are only printed, so
// callers cannot tell whether a backup was made.
void memoryCardBackupFile(int port, const fs::path& targetPath) {
    std::error_code ec;
    const fs::file_status st = fs::status(targetPath, ec);
    if (ec || !fs::is_regular_file(st)) return;
    const uintmax_t size = fs::file_size(targetPath, ec);
    if (ec || size == 0) return;
    const fs::path root = memoryCardRootDir(port);
    const fs::path rel = relativeBelowRoot(root, targetPath);
    if (rel.empty()) return;
    fs::path folder = withoutTrailingSeparator(root) / ".backups";
    const fs::path relParent = rel.parent_path();
    if (!relParent.empty() && relParent != ".") folder /= relParent;
    folder = folder.lexically_normal();
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "[MC] Warning: failed to create backup dir '%s': %s\n", folder.string().c_str(),
                     ec.message().c_str());
        return;
    }
    const std::string fileName = rel.filename().string();
    const fs::path candidate = memoryCardStampedName(folder, fileName + ".", ".bak");
    if (!fs::copy_file(targetPath, candidate, fs::copy_options::overwrite_existing, ec)) {
        std::fprintf(stderr, "[MC] Warning: failed to back up '%s' to '%s': %s\n", targetPath.string().c_str(),
                     candidate.string().c_str(), ec.message().c_str());
        return;
    }
    pruneBackups(folder, fileName);
}

int32_t memoryCardRenameHost(int port, const fs::path& fromPath, const fs::path& toPath) {
    std::error_code ec;
    if (!fs::exists(fromPath, ec)) return memcard_result::kNoEntry;
    fs::path toParent = toPath.parent_path();
    if (!toParent.empty() && !fs::exists(toParent, ec)) return memcard_result::kNoEntry;
    if (fromPath.lexically_normal() == toPath.lexically_normal()) return 0;
    // On a case-insensitive host, renaming save to SAVE finds the target present, yet it is the
    // same file; equivalent sends that case to the plain rename below, without a backup or a
    // refusal.
    if (fs::exists(toPath, ec) && !fs::equivalent(fromPath, toPath, ec)) {
        if (!fs::is_regular_file(fromPath, ec) || !fs::is_regular_file(toPath, ec)) return memcard_result::kDenied;
        memoryCardBackupFile(port, toPath);
        return platform::renameDurably(fromPath, toPath) ? 0 : memcard_result::kDenied;
    }
    return ::rename(fromPath.c_str(), toPath.c_str()) == 0 ? 0 : memcard_result::kDenied;
}

// Works out where a rename would lead, without renaming anything. A plain name stays in the folder
// of fromPath; a name with a slash, backslash or card prefix is resolved as a card path, relative
// to the port's current directory if not absolute. toPath is written only on success.
bool memoryCardRenameTarget(int port, const fs::path& fromPath, std::string_view newName, fs::path& toPath) {
    if (newName.empty() || !memoryCardIsInsideRoot(port, fromPath)) return false;
    const bool plain = newName.find('/') == std::string_view::npos && newName.find('\\') == std::string_view::npos &&
                       !hasCardPrefix(newName);
    fs::path to;
    if (plain) {
        if (newName == "." || newName == ".." || newName.find(':') != std::string_view::npos) return false;
        to = (fromPath.parent_path() / fs::path(std::string(newName))).lexically_normal();
    } else {
        std::string rest(newName);
        if (hasCardPrefix(rest)) rest.erase(0, 4);
        if (rest.find(':') != std::string::npos) return false;
        std::string scan = rest;
        std::replace(scan.begin(), scan.end(), '\\', '/');
        for (size_t i = 0; i <= scan.size();) {
            const size_t end = std::min(scan.find('/', i), scan.size());
            // A .. part is refused here, because memoryCardResolvePath would fold it away
            // silently; longer names such as ..a pass.
            if (scan.compare(i, end - i, "..") == 0 && end - i == 2) return false;
            i = end + 1;
        }
        const std::string cardPath = memoryCardResolvePath(port, rest);
        if (cardPath == "/") return false;
        to = memoryCardHostPath(port, cardPath);
    }
    if (!memoryCardIsInsideRoot(port, to)) return false;
    toPath = to;
    return true;
}

namespace {

// Discards changes made through a temporary, so the target keeps its old content. The stream is
// closed before the file is removed, and clearing tempPath leaves a second call nothing to delete.
void closeWithoutCommit(CardOpenFile& record) {
    record.file.reset();
    if (record.usesTemp && !record.tempPath.empty()) removeQuietly(record.tempPath);
    record.tempPath.clear();
    record.usesTemp = false;
}

}  // namespace

void memoryCardCloseAllOfPort(int port) {
    auto& files = memcardStore().openFiles;
    for (auto it = files.begin(); it != files.end();) {
        if (it->second.port == port) {
            closeWithoutCommit(it->second);
            it = files.erase(it);
        } else {
            ++it;
        }
    }
}

void memoryCardCloseAll() {
    auto& files = memcardStore().openFiles;
    for (auto& [fd, record] : files) closeWithoutCommit(record);
    files.clear();
}

// Takes the store lock itself, so it must not be called while holding it. A record counts even
// before its first write, since closing may still create or replace a card file.
bool memcardWriteActive() {
    MemcardStore& store = memcardStore();
    std::lock_guard<std::mutex> lock(store.lock);
    for (const auto& [fd, record] : store.openFiles)
        if (record.usesTemp || (record.mode & memcard_mode::kWrite)) return true;
    return false;
}
