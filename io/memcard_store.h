#pragma once
// The memory-card store: the two card ports kept as host folders, the open card files and
// the command state that sceMcSync reports. One process-wide instance, valid from static
// initialisation on; every guest libmc stub, the IOP memory-card service, the save-state
// piece and the debugger snapshot work on it under its one lock.
//
// Host layout (other runs and builds read it):
//   <card root>/<guest folders and files, named as the guest wrote them>
//   <card root>/.backups/<folder of the file>/<file>.<YYYYMMDD_HHMMSS_mmm>.bak
//       earlier versions of a card file (local time of the backup), the newest 5 kept
//   <card root>/.backups/formatted_<YYYYMMDD_HHMMSS_mmm>/
//       what a format or unformat took off the card
//   <target>.ps2tmp, <target>.<n>.ps2tmp (n = 1..1023)
//       the temporary of a card file open for writing
// Guest listings never show ".backups" or a ".ps2tmp" file.
//
// Saving is crash-safe: every write goes to the temporary, and closing the file syncs it,
// keeps the old target as a backup and renames the temporary over the target in one
// step, then syncs the folder. At every moment the target is the whole old file or the
// whole new one; a crash leaves at most a stray temporary, which the next write-open of
// that file replaces.
//
// Functions marked "lock held" expect the caller to hold memcardStore().lock.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/io_paths.h"

namespace memcard_mode {
constexpr uint32_t kRead = 0x1;
constexpr uint32_t kWrite = 0x2;
constexpr uint32_t kAppend = 0x100;
constexpr uint32_t kCreate = 0x200;
constexpr uint32_t kTruncate = 0x400;
}  // namespace memcard_mode

// libmc result codes.
namespace memcard_result {
constexpr int32_t kUnformatted = -2;
constexpr int32_t kNoEntry = -4;  // also a bad port, slot or descriptor
constexpr int32_t kDenied = -5;   // also a failed host operation
constexpr int32_t kNotEmpty = -6;
constexpr int32_t kNoDescriptor = -7;
}  // namespace memcard_result

inline constexpr size_t kMemcardMaxOpenFiles = 32;
// The longest current directory a port keeps, so that a save state can hold it.
inline constexpr size_t kMemcardMaxDirText = 1024;
inline constexpr int kMemcardBackupsKept = 5;

struct CardPortState {
    std::string currentDir = "/";  // a card path
    bool formatted = true;         // memory only: every start sees both cards formatted
};

struct MemcardFileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using MemcardStream = std::unique_ptr<std::FILE, MemcardFileCloser>;

struct CardOpenFile {
    MemcardStream file;
    int32_t port = 0;
    uint32_t mode = 0;  // the libmc open mode as the guest passed it
    std::filesystem::path targetPath;
    std::filesystem::path tempPath;  // empty when there is none
    bool usesTemp = false;           // writes go to tempPath and are committed on close
    bool dirty = false;              // the temporary differs from the target
    // A write failed part-way: the temporary may lack bytes the guest meant to save, so
    // closing throws it away and keeps the old target.
    bool writeFailed = false;
};

struct MemcardStore {
    std::mutex lock;
    int32_t nextFd = 1;
    std::array<CardPortState, 2> ports{};
    uint32_t lastCmd = 0;
    int32_t lastResult = 0;
    bool pending = false;  // a finished operation not yet reported by sceMcSync
    int32_t cvCursor = 0;  // kept for the save state and the debugger only
    std::unordered_map<int32_t, CardOpenFile> openFiles;
    int64_t lastBackupStampMs = 0;  // keeps backup stamps unique
};

MemcardStore& memcardStore();

// --- roots and paths (no lock needed: they read currentDir only) ------------------------

// The guest name as an absolute card path against the port's current directory: "\" as
// "/", an "mc0:"/"mc1:" prefix dropped (it does not select the port), "." skipped, ".."
// removing a component (never above the root).
std::string memoryCardResolvePath(int port, std::string_view name);
// The card root joined with the card path, lexically normal; "/" is the root itself.
std::filesystem::path memoryCardHostPath(int port, const std::string& cardPath);
// Strictly below the card root (the root itself is not inside).
bool memoryCardIsInsideRoot(int port, const std::filesystem::path& hostPath);
// ".backups" or "*.ps2tmp", ignoring ASCII case.
bool memoryCardIsReservedName(std::string_view name);
// Any component of the root-relative path is a reserved name.
bool memoryCardIsHiddenPath(const std::filesystem::path& relativeHostPath);
// Creates the card root with its missing parents; failures are ignored.
void memoryCardEnsureRoot(int port);

// --- host primitives (lock held) ----------------------------------------------------------

// A C stdio mode ("rb", "r+b", "w+b", "wb", "a+b", "ab").
MemcardStream memoryCardOpenHostFile(const std::filesystem::path& hostPath, const char* mode);
// Opens the temporary that takes the writes of `targetPath`; the old target is copied in
// unless the mode truncates or the target is new (then `dirty` starts true, so closing
// creates or empties the target). Null on failure, with no temporary left behind.
MemcardStream memoryCardOpenForWrite(const std::filesystem::path& targetPath, uint32_t mode,
                                     std::filesystem::path& tempPath, bool& dirty);
// Closes the record's stream and commits its temporary: 0, or -5 when the flush, the sync
// or the rename failed (the old target then stays and the new data is thrown away).
int32_t memoryCardAtomicReplace(CardOpenFile& record);
// Keeps a copy of a non-empty target in .backups and prunes to the newest 5 (by
// modification time, then name). Problems are only reported on standard error.
void memoryCardBackupFile(int port, const std::filesystem::path& targetPath);
// 0, -4 (missing source or destination folder) or -5.
int32_t memoryCardRenameHost(int port, const std::filesystem::path& fromPath, const std::filesystem::path& toPath);
// The destination of a rename inside the card root; false when refused.
bool memoryCardRenameTarget(int port, const std::filesystem::path& fromPath, std::string_view newName,
                            std::filesystem::path& toPath);
// Moves everything on the card (its .backups excepted) into
// <root>/.backups/formatted_<stamp>/ before a format empties it. The other port's root is
// left in place (also when it lies inside this root), symbolic links are moved, never
// followed. False when a move failed: what was moved has been put back.
bool memoryCardSetContentAside(int port);
// Close records without committing; their temporaries are removed.
void memoryCardCloseAllOfPort(int port);
void memoryCardCloseAll();
// A free name `<folder>/<prefix><stamp><suffix>` for a backup (lock held): the stamp is
// the clock in milliseconds, at least one past the last one taken, formatted as
// YYYYMMDD_HHMMSS_mmm in local time; a taken name moves it on by 1 ms (after 1000 tries
// the last name is used).
std::filesystem::path memoryCardStampedName(const std::filesystem::path& folder, const std::string& prefix,
                                            const std::string& suffix);
// YYYYMMDD_HHMMSS_mmm of a time in milliseconds since 1970, local time.
std::string memoryCardFormatStamp(int64_t stampMs);

// Takes the lock: true while any open card file may still change a card.
bool memcardWriteActive();
