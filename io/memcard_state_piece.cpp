/*
 * Turns the memory-card store into a byte piece and back, and copies it for a debugger. Saving
 * writes the fields under the store lock in the order that parsing reads them. Restoring runs in
 * stages: parse into a separate struct, check that paths stay on their card, reopen the host
 * files, then hand the result to commitStatePiece, whose callback swaps it into the store under
 * the lock. A refusal in an early stage therefore leaves the store as it was.
 */
#include "io/memcard_state_piece.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "platform/byte_stream.h"
#include "io/memcard_store.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPieceVersion = 2;
constexpr uint32_t kMaxPathText = 4096;

// One open file as stored in the piece, with paths still as text; the defaults of the last three
// fields stand for a version 1 record, which lacks them.
struct PieceFile {
    int32_t descriptor = 0;
    uint32_t port = 0;
    uint32_t mode = 0;
    std::string hostPath;
    int64_t position = 0;
    bool usesTemp = false;
    bool dirty = false;
    std::string tempPath;
};

struct Piece {
    int32_t nextFd = 1;
    uint32_t lastCmd = 0;
    bool pending = false;
    int32_t lastResult = 0;
    int32_t cvCursor = 0;
    std::array<CardPortState, 2> ports{};
    std::vector<PieceFile> files;
};

// Must read the fields in exactly the order memcardStateSave writes them. It checks the version,
// lengths, counts and positions; paths and repeated descriptors are left to memcardStateRestore.
// After false, piece may be half filled and is to be dropped.
bool parsePiece(ByteReader& r, Piece& piece) {
    uint32_t version = 0, nextFd = 0, lastResult = 0, cvCursor = 0, count = 0;
    if (!r.u32(version) || (version != 1 && version != 2)) return false;
    if (!r.u32(nextFd) || !r.u32(piece.lastCmd) || !getFlagByte(r, piece.pending) || !r.u32(lastResult) ||
        !r.u32(cvCursor))
        return false;
    piece.nextFd = static_cast<int32_t>(nextFd);
    piece.lastResult = static_cast<int32_t>(lastResult);
    piece.cvCursor = static_cast<int32_t>(cvCursor);
    for (CardPortState& port : piece.ports)
        if (!getLengthText(r, port.currentDir, kMemcardMaxDirText) || !getFlagByte(r, port.formatted)) return false;
    if (!r.u32(count) || count > kMemcardMaxOpenFiles) return false;
    for (uint32_t i = 0; i < count; ++i) {
        PieceFile f;
        uint32_t fd = 0;
        uint64_t position = 0;
        // The position travels as 64 unsigned bits, so a value with the top bit set is negative
        // once cast and refuses the piece.
        if (!r.u32(fd) || !r.u32(f.port) || !r.u32(f.mode) || !getLengthText(r, f.hostPath, kMaxPathText) ||
            !r.u64(position) || static_cast<int64_t>(position) < 0)
            return false;
        f.descriptor = static_cast<int32_t>(fd);
        f.position = static_cast<int64_t>(position);
        if (version >= 2 && (!getFlagByte(r, f.usesTemp) || !getFlagByte(r, f.dirty) || !getLengthText(r, f.tempPath, kMaxPathText)))
            return false;
        piece.files.push_back(std::move(f));
    }
    return true;
}

// A restored record may only name files of its own card: the piece comes from a file on
// disk, and a path outside the card would let it open (and later replace) any host file.
bool pathsBelongToCard(const PieceFile& f) {
    if (f.port > 1) return false;
    const int port = static_cast<int>(f.port);
    if (!memoryCardIsInsideRoot(port, fs::path(f.hostPath))) return false;
    if (f.tempPath.empty()) return true;
    if (!memoryCardIsInsideRoot(port, fs::path(f.tempPath))) return false;
    // Only one of the target's own temporary names: a restored writer renames its
    // temporary over the target when it closes, which must not take another card file.
    const std::string& t = f.tempPath;
    if (t == f.hostPath + ".ps2tmp") return true;
    const std::string head = f.hostPath + ".", tail = ".ps2tmp";
    // The size test makes sure that at least one character remains between head and tail, so n[0]
    // below exists.
    if (t.size() <= head.size() + tail.size() || t.compare(0, head.size(), head) != 0 ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // For target a.dat, a.dat.12.ps2tmp gives 12 and passes, while 012 and 1024 are refused,
    // matching the 1 to 1023 that memoryCardOpenForWrite tries. The four-digit limit, checked
    // first, keeps std::stoi in range.
    const std::string n = t.substr(head.size(), t.size() - head.size() - tail.size());
    return n.size() <= 4 && n.find_first_not_of("0123456789") == std::string::npos && n[0] != '0' &&
           std::stoi(n) <= 1023;
}

// Opens the host file a record was using and rebuilds the record around it. On false the caller
// discards the partly filled record, which closes its stream.
bool reopen(const PieceFile& f, CardOpenFile& record) {
    const bool writable = f.usesTemp || (f.mode & memcard_mode::kWrite);
    const fs::path host(f.hostPath), temp(f.tempPath);
    if (f.usesTemp && !temp.empty()) {
        // If the temporary has gone since the save, it is rebuilt from the card file; if it still
        // cannot be opened, w+b creates an empty one.
        std::error_code ec;
        if (!fs::exists(temp, ec) && fs::exists(host, ec))
            fs::copy_file(host, temp, fs::copy_options::overwrite_existing, ec);
        record.file = memoryCardOpenHostFile(temp, "r+b");
        if (!record.file) record.file = memoryCardOpenHostFile(temp, "w+b");
    } else {
        // A writer gets r+b rather than a w mode, which would empty the card file on opening.
        record.file = memoryCardOpenHostFile(host, writable ? "r+b" : "rb");
    }
    if (!record.file) return false;
    if (f.position >= 1 && f.position <= INT32_MAX && fseeko(record.file.get(), static_cast<off_t>(f.position), SEEK_SET) != 0)
        return false;
    record.port = static_cast<int32_t>(f.port);
    record.mode = f.mode;
    record.targetPath = host;
    record.tempPath = temp;
    record.usesTemp = f.usesTemp;
    record.dirty = f.dirty;
    return true;
}

}  // namespace

void memcardStateSave(std::vector<uint8_t>& out) {
    ByteWriter w(out);
    w.u32(kPieceVersion);
    MemcardStore& store = memcardStore();
    std::lock_guard<std::mutex> lock(store.lock);
    w.u32(static_cast<uint32_t>(store.nextFd));
    w.u32(store.lastCmd);
    w.u8(store.pending ? 1 : 0);
    w.u32(static_cast<uint32_t>(store.lastResult));
    w.u32(static_cast<uint32_t>(store.cvCursor));
    for (const CardPortState& port : store.ports) {
        putLengthText(w, port.currentDir);
        w.u8(port.formatted ? 1 : 0);
    }
    w.u32(static_cast<uint32_t>(store.openFiles.size()));
    for (const auto& [fd, record] : store.openFiles) {
        w.u32(static_cast<uint32_t>(fd));
        w.u32(static_cast<uint32_t>(record.port));
        w.u32(record.mode);
        putLengthText(w, record.targetPath.string());
        // No stream, or a failed ftello with its -1, is stored as 0, since parsePiece refuses a
        // piece with a negative position.
        off_t position = record.file ? ftello(record.file.get()) : 0;
        w.u64(static_cast<uint64_t>(position < 1 ? 0 : position));
        w.u8(record.usesTemp ? 1 : 0);
        w.u8(record.dirty ? 1 : 0);
        putLengthText(w, record.tempPath.string());
    }
}

namespace {
// A parsed piece and its reopened files (closed with it when it never commits).
struct PendingPiece {
    Piece piece;
    std::unordered_map<int32_t, CardOpenFile> files;
};
void applyPiece(const Piece& piece, std::unordered_map<int32_t, CardOpenFile>& files);
}  // namespace

bool memcardStateRestore(const uint8_t* data, size_t size, size_t& cursor, StateCommits* later) {
    if (cursor > size || (!data && size != 0)) return false;
    ByteReader r(data, size, cursor);
    Piece piece;
    if (!parsePiece(r, piece)) return false;
    for (const PieceFile& f : piece.files)
        if (!pathsBelongToCard(f)) return false;

    // Reopened without the lock; nothing in the store changes until all of them opened.
    std::unordered_map<int32_t, CardOpenFile> files;
    // A failure here returns with files still local, so the streams opened so far close with it.
    for (const PieceFile& f : piece.files) {
        CardOpenFile record;
        // A repeated descriptor cannot come from a save: refuse the piece.
        if (files.count(f.descriptor) || !reopen(f, record)) return false;
        files.emplace(f.descriptor, std::move(record));
    }

    // Shared ownership lets copies of the callback refer to one set of open streams, which
    // applyPiece then moves into the store.
    auto parsed = std::make_shared<PendingPiece>(PendingPiece{std::move(piece), std::move(files)});
    commitStatePiece(later, [parsed] { applyPiece(parsed->piece, parsed->files); });
    cursor = r.position();
    return true;
}

namespace {

// Installs the reopened files and the parsed fields under the store lock.
void applyPiece(const Piece& piece, std::unordered_map<int32_t, CardOpenFile>& files) {
    MemcardStore& store = memcardStore();
    std::lock_guard<std::mutex> lock(store.lock);
    for (auto& entry : store.openFiles) {
        CardOpenFile& record = entry.second;
        // Closed before its temporary may be removed. The temporary stays if a restored record
        // names it, because that file is already open again for the new record.
        record.file.reset();
        if (!record.usesTemp || record.tempPath.empty()) continue;
        const bool named = std::any_of(files.begin(), files.end(), [&](const auto& kv) {
            return kv.second.usesTemp && kv.second.tempPath == record.tempPath;
        });
        if (!named) {
            std::error_code ec;
            fs::remove(record.tempPath, ec);
        }
    }
    store.openFiles = std::move(files);
    store.ports = piece.ports;
    // Raises a zero or negative counter from the piece to 1, the same start value Piece uses.
    store.nextFd = piece.nextFd < 1 ? 1 : piece.nextFd;
    store.lastCmd = piece.lastCmd;
    store.pending = piece.pending;
    store.lastResult = piece.lastResult;
    store.cvCursor = piece.cvCursor;
}

}  // namespace

MemcardDebugSnapshot memcardDebugSnapshot() {
    MemcardStore& store = memcardStore();
    std::lock_guard<std::mutex> lock(store.lock);
    MemcardDebugSnapshot snap;
    snap.nextFd = store.nextFd;
    snap.lastCmd = store.lastCmd;
    snap.lastResult = store.lastResult;
    snap.cvCursor = store.cvCursor;
    for (int port = 0; port < 2; ++port) {
        const CardPortState& state = store.ports[static_cast<size_t>(port)];
        snap.ports[static_cast<size_t>(port)] = {port, state.currentDir, state.formatted, memoryCardRootDir(port)};
    }
    // openFiles has no fixed order, so the copy is sorted to give the debugger a steady listing.
    for (const auto& [fd, record] : store.openFiles) snap.openFiles.push_back({fd, record.port, record.targetPath});
    std::sort(snap.openFiles.begin(), snap.openFiles.end(),
              [](const MemcardOpenFileSnapshot& a, const MemcardOpenFileSnapshot& b) { return a.descriptor < b.descriptor; });
    return snap;
}
