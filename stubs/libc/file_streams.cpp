/*
 * Keeps the guest's open files as a process-wide map from handle numbers to host stdio streams,
 * with a second map of the names they were opened under. Lookups, flushes, saves and resets take
 * the table's one mutex, so none sees a half-replaced table. A save writes names, modes and
 * offsets, not file contents, so the files must still exist when the state is restored. Restoring
 * first parses the entries and reopens their files into private maps, then swaps these in through
 * a commit; a refusal before that leaves the live table as it was.
 */
#include "stubs/libc/file_streams.h"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/byte_stream.h"
#include "runtime/guest_stub.h"
#include "runtime/host_path_lookup.h"
#include "runtime/io_paths.h"

namespace ps2_stubs {
namespace {

struct FileName {
    // A FILE* cannot be asked for its path or mode, so both are kept here for a save to write and
    // a restore to reopen with.
    std::string path;
    std::string mode;
};

// Process-wide by design: the guest's FILE handles live as long as the guest's libc.
struct FileTable {
    std::mutex mutex;
    std::map<uint32_t, FILE*> streams;
    std::map<uint32_t, FileName> names;
    // Starts at 1 because handle 0 means no file in lookups and all streams in fflush.
    uint32_t nextHandle = 1;
};
FileTable& table() {
    static FileTable t;
    return t;
}

// Takes no lock itself: for the shared table's streams the caller must already hold the mutex.
void closeAll(std::map<uint32_t, FILE*>& streams) {
    for (auto& [handle, f] : streams)
        if (f) std::fclose(f);
    streams.clear();
}

struct ReopenedTable {
    std::map<uint32_t, FILE*> streams;
    std::map<uint32_t, FileName> names;
    ReopenedTable() = default;
    // Two copies would own the same streams and close each of them twice.
    ReopenedTable(const ReopenedTable&) = delete;
    ReopenedTable& operator=(const ReopenedTable&) = delete;
    ~ReopenedTable() { closeAll(streams); }
};

struct StoredEntry {
    uint32_t handle = 0;
    std::string path;
    std::string mode;
    uint64_t position = 0;
};

// The stored path, when it lies strictly below one of the roots.
bool pathBelowRoot(const std::string& stored, const std::vector<std::filesystem::path>& roots) {
    std::error_code ec;
    // Folding dot segments before the comparison matters: a stored /root/../x becomes /x, which no
    // longer lies below /root.
    const std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(stored), ec).lexically_normal();
    if (ec || stored.empty()) return false;
    for (const auto& root : roots) {
        if (root.empty()) continue;
        const std::filesystem::path r = std::filesystem::absolute(root, ec).lexically_normal();
        if (ec) continue;
        if (isStrictlyBelowRoot(r, p)) return true;
    }
    return false;
}

// Only a plain read mode such as "r" or "rb" answers false; "r+" counts as writable.
bool writableMode(const std::string& mode) { return mode.find_first_of("wa+") != std::string::npos; }

}  // namespace

void fflush(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const uint32_t handle = argU32(ctx, 0);
    if (handle == 0) {
        setResultS32(ctx, std::fflush(nullptr));
        return;
    }
    FileTable& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    const auto it = t.streams.find(handle);
    if (it == t.streams.end()) {
        // Released first so that other threads don't wait for the console output.
        lock.unlock();
        std::cerr << "fflush error: Invalid file handle 0x" << std::hex << handle << std::dec << std::endl;
        setResultS32(ctx, -1);
        return;
    }
    // A handle restored without a stream has nothing to flush.
    setResultS32(ctx, it->second ? std::fflush(it->second) : 0);
}

// The lock covers only the lookup. The table keeps ownership, and a later reset or restore closes
// the stream, so callers must not hold the pointer across either.
FILE* lookupGuestFile(uint32_t handle) {
    if (handle == 0) return nullptr;
    FileTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.streams.find(handle);
    return it == t.streams.end() ? nullptr : it->second;
}

void libcFileStateSave(std::vector<uint8_t>& out) {
    ByteWriter w(out);
    w.u32(kFileStateVersion);
    FileTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    w.u32(t.nextHandle);
    w.u32(static_cast<uint32_t>(t.streams.size()));
    for (const auto& [handle, f] : t.streams) {
        static const FileName kNone;
        const auto name = t.names.find(handle);
        const FileName& n = name == t.names.end() ? kNone : name->second;
        w.u32(handle);
        w.u32(static_cast<uint32_t>(n.path.size()));
        w.bytes(n.path.data(), n.path.size());
        w.u32(static_cast<uint32_t>(n.mode.size()));
        w.bytes(n.mode.data(), n.mode.size());
        // ftell gives -1 on failure; that, like a handle without a stream, is saved as offset 0.
        const long at = f ? std::ftell(f) : 0;
        w.u64(at > 0 ? static_cast<uint64_t>(at) : 0);
    }
}

bool libcFileStateRestore(const uint8_t* data, size_t size, size_t& position, StateCommits* later) {
    const IoPathConfig& paths = getIoPathConfig();
    return libcFileStateRestore(data, size, position, {paths.hostRoot, paths.cdRoot, paths.mc0Folder}, later);
}

bool libcFileStateRestore(const uint8_t* data, size_t size, size_t& position,
                          const std::vector<std::filesystem::path>& roots, StateCommits* later) {
    ByteReader r(data, size, position);
    uint32_t version = 0, next = 0, count = 0;
    if (!r.u32(version) || version != kFileStateVersion || !r.u32(next) || !r.u32(count) ||
        count > kFileStateMaxEntries)
        return false;
    // The whole list is read before any file is opened, so truncated data is refused without
    // touching the disk. The count was capped above, which bounds this reservation.
    std::vector<StoredEntry> entries;
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        StoredEntry e;
        if (!r.u32(e.handle) || !getLengthText(r, e.path, kFileStateMaxPath) ||
            !getLengthText(r, e.mode, kFileStateMaxMode) || !r.u64(e.position) || (e.position >> 63) != 0)
            return false;
        entries.push_back(std::move(e));
    }

    std::map<uint32_t, FILE*> streams;
    std::map<uint32_t, FileName> names;
    auto fail = [&](const char* why, const StoredEntry& e) {
        std::cerr << "[libc FILE] refusing saved file table: " << why << " (handle " << e.handle << ")" << std::endl;
        closeAll(streams);
        return false;
    };
    for (const StoredEntry& e : entries) {
        // A writer stores each handle once; a repeat would leave one stream unowned.
        if (e.handle == 0 || streams.count(e.handle)) return fail("bad handle", e);
        if (!pathBelowRoot(e.path, roots)) return fail("path outside the I/O roots", e);
        // Even a stream first opened with "w" comes back as "r+b", since reopening with "w" would
        // empty the file.
        FILE* f = std::fopen(e.path.c_str(), writableMode(e.mode) ? "r+b" : "rb");
        if (!f) return fail("file cannot be reopened", e);
        // Entered before the seek, so that a failed seek closes this stream too.
        streams[e.handle] = f;
        if (e.position >= 1 && e.position <= 0x7FFFFFFFu &&
            std::fseek(f, static_cast<long>(e.position), SEEK_SET) != 0)
            return fail("seek failed", e);
        names[e.handle] = FileName{e.path, e.mode};
    }

    // The reopened streams belong to the pending table until it is installed: a commit
    // that never runs closes them.
    auto pending = std::make_shared<ReopenedTable>();
    pending->streams = std::move(streams);
    pending->names = std::move(names);
    commitStatePiece(later, [pending, next] {
        FileTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        closeAll(t.streams);
        t.streams = std::move(pending->streams);
        t.names = std::move(pending->names);
        // A stored 0 becomes 1, keeping 0 from being the next handle.
        t.nextHandle = next == 0 ? 1 : next;
    });
    position = r.position();
    return true;
}

void resetGuestFileTable() {
    FileTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Closing also writes out buffered data, and numbering then restarts at 1.
    closeAll(t.streams);
    t.names.clear();
    t.nextHandle = 1;
}

}  // namespace ps2_stubs
