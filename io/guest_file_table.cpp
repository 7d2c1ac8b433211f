/*
 * Serves the guest's file descriptors from host files below a root folder and from ROM files held
 * in memory. open parses the path, finds and opens the file without the lock, then takes the lock
 * to pick a number and insert the entry; close, read, write and seek look that number up under the
 * same lock. Host paths pass through locateHostPath, on the first open and on a reload alike, so
 * the root check sits in one place. saveState stores paths, flags and positions but no file
 * contents, so loadState has to open each path again before it swaps the finished table in.
 */
#include "io/guest_file_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "platform/byte_stream.h"
#include "io/cdvd.h"
#include "io/rom_profile.h"
#include "iop/core/module_path.h"
#include "runtime/host_path_lookup.h"
#include "runtime/io_paths.h"

namespace fs = std::filesystem;
using qorv::iop::ModuleDeviceKind;
using namespace guest_open_flags;

namespace {

// Kept in 64 bits so that the scan in open can step one past it without overflow.
constexpr int64_t kLastDescriptor = std::numeric_limits<int32_t>::max();
// The most descriptors open at once: as many as a saved table may hold.
constexpr size_t kMaxOpenFiles = 4096;
// The longest guest path a saved table holds.
constexpr uint32_t kMaxGuestPath = 4096;

// A disc is read-only whatever the guest asks for.
bool isDiscKind(ModuleDeviceKind kind) { return kind == ModuleDeviceKind::Cdrom; }

// The returned object owns the stream and closes it when destroyed. Null means that the host could
// not open the file.
std::unique_ptr<IPS2OpenFile> openHost(const fs::path& path, const char* mode, bool readOnly) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (!f) return nullptr;
    return std::make_unique<HostOpenFile>(f, readOnly);
}

// Fails on a refused path or device; `out` is the open file, `exists` whether it was there.
bool statHost(const fs::path& path, bool& exists) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A missing path is a valid answer here, but the library may set ec for it as well. This test
    // therefore has to come before the one on ec.
    if (st.type() == fs::file_type::not_found) {
        exists = false;
        return true;
    }
    if (ec || st.type() == fs::file_type::none) return false;
    exists = true;
    return true;
}

}  // namespace

// --- open files ---------------------------------------------------------------------------

HostOpenFile::~HostOpenFile() {
    if (stream_) std::fclose(stream_);
}

void HostOpenFile::switchTo(LastOp op) {
    // The seek by 0 from the current position moves nothing; it only satisfies the C library's
    // rule. A read after a write seeks once, a read after a read does not, and after None no seek
    // is needed.
    if (last_ != LastOp::None && last_ != op) std::fseek(stream_, 0, SEEK_CUR);
    last_ = op;
}

int64_t HostOpenFile::read(void* destination, uint64_t length) {
    if (!destination && length != 0) return -1;
    if (!stream_) return -1;
    switchTo(LastOp::Read);
    const size_t n = std::fread(destination, 1, length, stream_);
    // A short count at the end of the file is a normal result: 10 bytes asked for with 4 left
    // return 4. The error flag stays set until it is cleared, so without clearerr a later short
    // read at the end would be taken for a failure.
    if (n < length && std::ferror(stream_)) {
        std::clearerr(stream_);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t HostOpenFile::write(const void* source, uint64_t length) {
    if (!source && length != 0) return -1;
    if (!stream_ || readOnly_) return -1;
    switchTo(LastOp::Write);
    // The count is what the stream accepted; some of it may stay in the stream's buffer until a
    // later seek or the close.
    const size_t n = std::fwrite(source, 1, length, stream_);
    if (n < length && std::ferror(stream_)) {
        std::clearerr(stream_);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t HostOpenFile::seek(int64_t offset, int whence) {
    if (!stream_) return -1;
    // The limit applies to the offset argument, not to the position reached.
    if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) return -1;
    const int origin = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (origin < 0) return -1;
    if (fseeko(stream_, static_cast<off_t>(offset), origin) != 0) return -1;
    // The seek just made is itself the repositioning switchTo would do, so the next read or write
    // needs no other.
    last_ = LastOp::None;
    const off_t pos = ftello(stream_);
    return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int64_t HostOpenFile::tell() {
    if (!stream_) return -1;
    const off_t pos = ftello(stream_);
    return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int64_t MemoryOpenFile::read(void* destination, uint64_t length) {
    if (!destination && length != 0) return -1;
    const uint64_t size = bytes_.size();
    // Testing position_ first keeps the unsigned subtraction from wrapping. With 10 bytes,
    // position 8 and length 5, n is 2; at the end n is 0, which is no error, and the copy is
    // skipped.
    const uint64_t n = position_ >= size ? 0 : std::min<uint64_t>(length, size - position_);
    if (n) std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
}

int64_t MemoryOpenFile::seek(int64_t offset, int whence) {
    const int64_t size = static_cast<int64_t>(bytes_.size());
    int64_t base;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = static_cast<int64_t>(position_); break;
        case 2: base = size; break;
        default: return -1;
    }
    // Compares without forming the sum first, so an extreme offset cannot overflow. With size 100
    // and base 90, offset 10 passes (90 > 90 is false) and 11 fails (90 > 89); -90 passes and -91
    // fails.
    if (offset > 0 ? base > size - offset : offset < -base) return -1;  // outside 0..size
    position_ = static_cast<uint64_t>(base + offset);
    return base + offset;
}

// --- paths --------------------------------------------------------------------------------

GuestFileRoots guestFileRoots(const IoPathConfig& paths) { return {paths.hostRoot, paths.cdRoot, paths.mc0Folder}; }

bool GuestFileTable::isRelativePathSafe(const std::string& relative) { return isRelativeHostPathSafe(relative); }

bool GuestFileTable::resolveHostPath(std::string_view guestPath, const GuestFileRoots& roots, fs::path& out) {
    const qorv::iop::ModulePath parsed = qorv::iop::parseModulePath(guestPath);
    const fs::path* root = nullptr;
    switch (parsed.kind) {
        case ModuleDeviceKind::Host: root = &roots.host; break;
        case ModuleDeviceKind::Cdrom: root = &roots.cd; break;
        case ModuleDeviceKind::Mc: root = &roots.mc; break;
        // No drive letters here: a drive path would name any host file.
        default: return false;
    }
    // Joining to an empty root would give a path relative to the process's working directory.
    if (root->empty()) return false;
    // The host open takes a C string, which ends at the first zero byte, so a name with one inside
    // would open another file than the one checked.
    if (parsed.path.find('\0') != std::string::npos) return false;
    // Has to run before the join: once joined to /data/cd, a leading ".." would fold with "cd" and
    // the result would look like an ordinary path below /data.
    if (!isRelativePathSafe(parsed.path)) return false;
    out = (*root / fs::path(parsed.path).lexically_normal()).lexically_normal();
    return true;
}

// True means that the path is allowed, not that it exists: for a missing file `out` is where open
// would create it. An exact match wins over one that differs in case.
bool GuestFileTable::locateHostPath(std::string_view guestPath, const GuestFileRoots& roots, fs::path& out) {
    fs::path exact;
    if (!resolveHostPath(guestPath, roots, exact)) return false;
    std::error_code ec;
    // symlink_status does not follow a link, so a link whose target is missing still counts as
    // found.
    if (fs::exists(fs::symlink_status(exact, ec)) && !ec) {
        out = exact;
        return true;
    }
    // The root is the part of `exact` that the guest did not name.
    const qorv::iop::ModulePath parsed = qorv::iop::parseModulePath(guestPath);
    // resolveHostPath has accepted the path, so the kind is Host, Cdrom or Mc and the last branch
    // can only mean Mc.
    const fs::path& root = parsed.kind == ModuleDeviceKind::Host ? roots.host
                           : parsed.kind == ModuleDeviceKind::Cdrom ? roots.cd
                                                                    : roots.mc;
    const fs::path relative = fs::path(parsed.path).lexically_normal();
    fs::path reached;
    // `matched` is the number of leading components already in `reached`. For DATA/SUB/NEW.BIN
    // with 2 matched, `reached` holds the two folders in the host's spelling and the loop below
    // adds NEW.BIN, so a new file lands in the existing folder instead of a second one that
    // differs in case.
    const size_t matched = cdvdMatchPathCaseInsensitive(root, relative, reached);
    auto rest = relative.begin();
    std::advance(rest, static_cast<std::ptrdiff_t>(matched));
    for (; rest != relative.end(); ++rest) reached /= *rest;
    out = reached.lexically_normal();
    return true;
}

// --- descriptors --------------------------------------------------------------------------

int32_t GuestFileTable::open(std::string_view guestPath, uint32_t flags, const GuestFileRoots& roots,
                             const RomProfileRegistry& romFiles) {
    if (guestPath.size() > kMaxGuestPath) return -1;
    const qorv::iop::ModulePath parsed = qorv::iop::parseModulePath(guestPath);
    std::unique_ptr<IPS2OpenFile> file;
    const uint32_t access = flags & kAccessMask;
    if (parsed.kind == ModuleDeviceKind::None || parsed.kind == ModuleDeviceKind::Native) return -1;
    if (parsed.kind == ModuleDeviceKind::Rom) {
        // The access bits must be exactly kReadOnly: flags without access bits, which a host file
        // takes as read-only, are refused here.
        if (access != kReadOnly || (flags & (kCreate | kTruncate))) return -1;
        std::vector<uint8_t> bytes;
        if (!romFiles.readRomFile(parsed.path, bytes)) return -1;
        file = std::make_unique<MemoryOpenFile>(std::move(bytes));
    } else {
        fs::path host;
        if (!locateHostPath(guestPath, roots, host)) return -1;
        bool exists = false;
        if (!statHost(host, exists)) return -1;
        // kExclusive counts only together with kCreate; alone it changes nothing.
        if (exists && (flags & kCreate) && (flags & kExclusive)) return -1;
        if (isDiscKind(parsed.kind)) {
            if (flags & (kCreate | kTruncate | kAppend)) return -1;
            file = openHost(host, "rb", true);
        } else {
            // Flags 0x203 (read-write, create) give "r+b", which keeps the content of an existing
            // file and fails on a missing one. 0x602 (write-only, create, truncate) gives "wb",
            // and 0x102 (write-only, append) gives "ab".
            const char* mode;
            if (access == 0 || access == kReadOnly) mode = "rb";
            else if (access == kReadWrite) mode = (flags & kTruncate) ? "w+b" : (flags & kAppend) ? "a+b" : "r+b";
            else mode = (flags & kAppend) ? "ab" : (flags & (kCreate | kTruncate)) ? "wb" : "r+b";
            const bool readOnly = access == 0 || access == kReadOnly;
            file = openHost(host, mode, readOnly);
            // "r+b" cannot create a file, so a missing one is made here. The test on `exists`
            // matters because "r+b" also fails on a file the host denies, and "w+b" empties
            // whatever it opens.
            if (!file && !exists && (flags & kCreate) && access == kReadWrite && !(flags & (kAppend | kTruncate)))
                file = openHost(host, "w+b", false);
        }
        if (!file) return -1;
    }
    // From here on an early return destroys `file`, which closes its stream.
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxOpenFiles) return -1;
    // A loaded state may hold a descriptor at or above the counter: hand out the next free
    // one, never one in use. The scan passes only descriptors that are open.
    int64_t fd = std::max(nextFd_, 3);
    while (fd <= kLastDescriptor && entries_.count(static_cast<int32_t>(fd))) ++fd;
    if (fd > kLastDescriptor) return -1;  // every descriptor up to the largest is taken
    // Clamped to stay within int32_t: after 2147483647 is handed out the counter stays there
    // instead of turning negative.
    nextFd_ = static_cast<int32_t>(std::min<int64_t>(fd + 1, kLastDescriptor));
    const int32_t handed = static_cast<int32_t>(fd);
    entries_.emplace(handed, OpenFileEntry{std::move(file), parsed.device, std::string(guestPath), flags});
    return handed;
}

int32_t GuestFileTable::close(int32_t fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing the entry destroys its file object, and with it the host stream.
    return entries_.erase(fd) ? 0 : -1;
}

int64_t GuestFileTable::read(int32_t fd, void* destination, uint64_t length) {
    // Held through the read so that the entry and its file cannot be destroyed or swapped out
    // while in use; write and seek rely on the same.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(fd);
    return it == entries_.end() ? -1 : it->second.file->read(destination, length);
}

int64_t GuestFileTable::write(int32_t fd, const void* source, uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(fd);
    return it == entries_.end() ? -1 : it->second.file->write(source, length);
}

int64_t GuestFileTable::seek(int32_t fd, int64_t offset, int whence) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(fd);
    return it == entries_.end() ? -1 : it->second.file->seek(offset, whence);
}

// Returns copies, which stay valid after a close or a state load. The order is that of the hash
// map, not by number.
std::vector<OpenFileInfo> GuestFileTable::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OpenFileInfo> out;
    out.reserve(entries_.size());
    for (const auto& [fd, e] : entries_) out.push_back({fd, e.device, e.guestPath});
    return out;
}

// Goes by the flags as passed, so a disc file opened with write bits counts as a writer although
// writes to it fail.
bool GuestFileTable::hasOpenWriter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [fd, e] : entries_)
        if (e.flags & kWritable) return true;
    return false;
}

// --- VFS0 ---------------------------------------------------------------------------------

namespace {

// loadState accepts this value alone. A change to the fields saveState writes needs a new number,
// or older data would be misread.
constexpr uint32_t kVfsVersion = 1;
// The length limit loadState passes when it reads a device name.
constexpr uint32_t kVfsMaxDevice = 256;

// One entry as read from the payload. loadState parses them all before it opens a file, so a
// cut-off payload fails without touching the host.
struct SavedEntry {
    int32_t fd;
    std::string device;
    std::string guestPath;
    uint32_t flags;
    int64_t position;
};

// Opens a saved path again at position 0; the caller restores the position. `device` receives the
// parsed name, for entries saved without one.
std::unique_ptr<IPS2OpenFile> reopen(const SavedEntry& e, const GuestFileRoots& roots,
                                     const RomProfileRegistry& romFiles, std::string& device) {
    const qorv::iop::ModulePath parsed = qorv::iop::parseModulePath(e.guestPath);
    device = parsed.device;
    if (parsed.kind == ModuleDeviceKind::None || parsed.kind == ModuleDeviceKind::Native) return nullptr;
    if (parsed.kind == ModuleDeviceKind::Rom) {
        std::vector<uint8_t> bytes;
        if (!romFiles.readRomFile(parsed.path, bytes)) return nullptr;
        return std::make_unique<MemoryOpenFile>(std::move(bytes));
    }
    fs::path host;
    if (!GuestFileTable::locateHostPath(e.guestPath, roots, host)) return nullptr;
    if (isDiscKind(parsed.kind)) return openHost(host, "rb", true);
    if (!(e.flags & kWritable)) return openHost(host, "rb", true);
    // "r+b" even when the guest first opened with kTruncate: emptying the file again would lose
    // what was written since.
    std::unique_ptr<IPS2OpenFile> file = openHost(host, "r+b", false);
    if (!file && (e.flags & kCreate)) file = openHost(host, "w+b", false);
    return file;
}

}  // namespace

// Writes version, counter and entry count, then for each entry the descriptor, device, path, flags
// and 64-bit position, with a length before each text. loadState reads in the same order, so the
// two must change together.
void GuestFileTable::saveState(std::vector<uint8_t>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ByteWriter w(out);
    w.u32(kVfsVersion);
    w.u32(static_cast<uint32_t>(nextFd_));
    w.u32(static_cast<uint32_t>(entries_.size()));
    for (const auto& [fd, e] : entries_) {
        w.u32(static_cast<uint32_t>(fd));
        w.u32(static_cast<uint32_t>(e.device.size()));
        w.bytes(e.device.data(), e.device.size());
        w.u32(static_cast<uint32_t>(e.guestPath.size()));
        w.bytes(e.guestPath.data(), e.guestPath.size());
        w.u32(e.flags);
        const int64_t pos = e.file->tell();
        // A failed tell is stored as 0, since loadState refuses a negative position.
        w.u64(static_cast<uint64_t>(pos < 0 ? 0 : pos));
    }
}

bool GuestFileTable::loadState(const uint8_t* data, size_t size, size_t& offset, const GuestFileRoots& roots,
                               const RomProfileRegistry& romFiles) {
    if (offset > size || (!data && size != 0)) return false;
    ByteReader r(data, size, offset);
    uint32_t version = 0, savedNext = 0, count = 0;
    // The count is checked before the reserve below, so a damaged payload cannot ask for a huge
    // allocation.
    if (!r.u32(version) || version != kVfsVersion || !r.u32(savedNext) || !r.u32(count) || count > kMaxOpenFiles)
        return false;
    std::vector<SavedEntry> saved;
    saved.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        SavedEntry e{};
        uint32_t fd = 0;
        uint64_t pos = 0;
        if (!r.u32(fd) || !getLengthText(r, e.device, kVfsMaxDevice) || !getLengthText(r, e.guestPath, kMaxGuestPath) ||
            !r.u32(e.flags) || !r.u64(pos))
            return false;
        e.fd = static_cast<int32_t>(fd);
        e.position = static_cast<int64_t>(pos);
        // 0 to 2 are the standard streams, which the table never hands out.
        if (e.position < 0 || e.fd < 3) return false;
        saved.push_back(std::move(e));
    }
    // The counter goes past every loaded descriptor, so that the next open cannot name
    // one the guest still uses.
    int64_t next = std::max(static_cast<int32_t>(savedNext), 3);
    // With a saved counter of 5 and descriptors 3 and 9, next becomes 10. The sum is formed in 64
    // bits because the descriptor may be the largest int32_t.
    for (const SavedEntry& e : saved) next = std::max<int64_t>(next, int64_t{e.fd} + 1);
    std::unordered_map<int32_t, OpenFileEntry> fresh;
    for (const SavedEntry& e : saved) {
        std::string parsedDevice;
        // The old table still has its files open here, so a file in both tables is open twice
        // until the swap.
        std::unique_ptr<IPS2OpenFile> file = reopen(e, roots, romFiles, parsedDevice);
        if (!file) return false;
        // A ROM file now shorter than its saved position makes the seek, and so the whole load,
        // fail.
        if (e.position > 0 && file->seek(e.position, 0) < 0) return false;
        if (fresh.count(e.fd)) continue;  // the first entry of a descriptor stays
        fresh.emplace(e.fd, OpenFileEntry{std::move(file), e.device.empty() ? parsedDevice : e.device, e.guestPath,
                                          e.flags});
    }
    {
        // The returns above leave the table untouched because nothing changed it before this
        // point. Entries and counter change under one lock, so open cannot see one without the
        // other.
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.swap(fresh);
        nextFd_ = static_cast<int32_t>(std::min<int64_t>(next, kLastDescriptor));
    }
    // `fresh` now holds the replaced files; they close here, outside the lock.
    offset = r.position();
    return true;
}
