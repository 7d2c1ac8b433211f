/*
 * Serves the guest's file and driver calls: handle() takes arguments from the MIPS registers, runs
 * one operation chosen by function number and puts its result in v0. Opening resolves a guest path
 * to a host file and records the host handle with a position of its own, which reads and seeks
 * then reach by descriptor. Drivers sit in a list that guest code may change while one of their
 * functions runs. State is restored in two steps: parseState fills a separate pending object and
 * opens its files, then commitState swaps that in, so a piece that fails to parse leaves the live
 * tables alone.
 */
#include "iop/machine/iop_fileio.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>

#include "platform/byte_stream.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/state_piece.h"
#include "runtime/host_path_lookup.h"

namespace fs = std::filesystem;

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kStateVersion = 1;
constexpr uint32_t kPathLimit = 512;
constexpr uint32_t kDriverNameLimit = 64;
constexpr uint32_t kDeviceNameLimit = 128;
constexpr uint32_t kMaxStateDrivers = 256;
constexpr uint32_t kMaxStateString = 4096;
constexpr uint32_t kCdromMediaRequest = 0x4325;
constexpr int32_t kFailed = -1;

// Compares the first five characters without regard to case, so "CDROM0:" matches as well as
// "cdrom".
bool startsWithCdrom(const std::string& name) {
    static constexpr char kCdrom[] = "cdrom";
    if (name.size() < 5) return false;
    // The cast matters: tolower is undefined for a negative char, which a guest byte of 0x80 or
    // more can be.
    for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kCdrom[i]) return false;
    return true;
}
}  // namespace

std::string resolveIopHostPath(IopHost& host, std::string_view guestPath) {
    if (guestPath.empty()) return {};
    std::string resolved = host.resolveHostPath(guestPath);
    if (!resolved.empty()) return resolved;

    // Worked example: "cdrom0:\DATA\FILE.BIN;1" loses "cdrom0:", then ";1", becomes
    // "/DATA/FILE.BIN" and ends as "DATA/FILE.BIN".
    std::string rel(guestPath);
    if (const size_t colon = rel.find(':'); colon != std::string::npos) rel.erase(0, colon + 1);
    if (const size_t semi = rel.find(';'); semi != std::string::npos) rel.resize(semi);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const size_t firstName = rel.find_first_not_of('/');
    // A name made only of slashes becomes empty here and is refused just below, so the root itself
    // is not returned.
    rel.erase(0, firstName == std::string::npos ? rel.size() : firstName);
    const std::string base = host.configuredPath(kIopPathCdRoot);
    if (base.empty() || rel.empty()) return {};
    // The guest may not climb out of the CD root.
    if (!isRelativeHostPathSafe(rel)) return {};

    const fs::path relative = fs::path(rel).lexically_normal();
    fs::path joined = fs::path(base) / relative;
    // An error while looking counts as not found and falls through to the match by case instead of
    // throwing.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(joined, ec)) && !ec) return joined.string();
    // Guest names are upper case; the host's file system is case-sensitive.
    fs::path matched;
    // The match must cover every component: for "DATA/FILE.BIN" that is 2, and finding only the
    // directory gives 1 and fails.
    const auto parts = static_cast<size_t>(std::distance(relative.begin(), relative.end()));
    if (cdvdMatchPathCaseInsensitive(fs::path(base), relative, matched) != parts) return {};
    return matched.string();
}

// Closes whatever is still in the map, which covers each early return of parseState; commitState
// empties the map first, so handles it took over stay open.
PendingIomanState::~PendingIomanState() {
    for (const auto& [fd, f] : files)
        if (f.handle) host.closeHostFile(f.handle);
}

IomanHle::~IomanHle() { closeAll(); }

// Leaves nextFd_ as it is; reset and commitState set it themselves afterwards.
void IomanHle::closeAll() {
    for (auto& [fd, f] : files_)
        if (f.handle) host_.closeHostFile(f.handle);
    files_.clear();
}

// Forgets the drivers without calling their de-initialise functions, since no executor is at hand
// to run guest code.
void IomanHle::reset() {
    closeAll();
    drivers_.clear();
    nextFd_ = kFirstFd;
}

// Returns false for a function number it does not serve, with the registers untouched, so the
// caller can tell that from a call that failed with -1.
bool IomanHle::handle(uint16_t function, IopCpuState& cpu, IopGuestExecutor& executor) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 4: v0 = static_cast<uint32_t>(open(a0, a1)); return true;
        case 5: v0 = static_cast<uint32_t>(close(a0)); return true;
        case 6: v0 = static_cast<uint32_t>(read(a0, a1, static_cast<int32_t>(a2))); return true;
        case 7: v0 = a0 == 1 || a0 == 2 ? a2 : static_cast<uint32_t>(kFailed); return true;
        case 8: v0 = static_cast<uint32_t>(seek(a0, static_cast<int32_t>(a1), static_cast<int32_t>(a2))); return true;
        case 9: v0 = 0; return true;
        // The caller's gp is kept with the driver, because its functions must later run with the
        // gp of the module that added it.
        case 20: v0 = static_cast<uint32_t>(addDriver(a0, cpu.gpr[28], executor)); return true;
        case 21: v0 = static_cast<uint32_t>(deleteDriver(a0, executor)); return true;
        case 29:
        case 31:
            deviceControl(cpu);
            v0 = 0;
            return true;
        default: return false;
    }
}

int32_t IomanHle::open(uint32_t pathAddress, uint32_t flags) {
    if (files_.size() >= kMaxOpenFiles) return kFailed;
    const std::string path = memory_.readString(pathAddress, kPathLimit);
    const std::string hostPath = resolveIopHostPath(host_, path);
    if (hostPath.empty()) return kFailed;
    const uint64_t handle = host_.openHostFile(hostPath);
    if (!handle) return kFailed;
    uint64_t size = 0;
    // An unknown size does not fail the open; it counts as 0, which affects seeks from the end.
    if (!host_.hostFileSize(handle, size)) size = 0;
    // The number is taken only after the host open worked, so a failed open uses up no descriptor.
    const uint32_t fd = nextFd_++;
    // The guest path is stored, not the host path, so that a restored state can resolve it afresh.
    files_[fd] = IopOpenFile{handle, 0, size, flags, path};
    return static_cast<int32_t>(fd);
}

int32_t IomanHle::close(uint32_t fd) {
    const auto it = files_.find(fd);
    if (it == files_.end()) return kFailed;
    if (it->second.handle) host_.closeHostFile(it->second.handle);
    files_.erase(it);
    return 0;
}

// Returns the number of bytes delivered, which may be less than asked, and 0 at the end of the
// file or for a zero length. The position is passed to the host with each read, so a seek needs no
// host call.
int32_t IomanHle::read(uint32_t fd, uint32_t address, int32_t length) {
    const auto it = files_.find(fd);
    if (it == files_.end() || length < 0) return kFailed;
    if (length == 0) return 0;
    IopOpenFile& f = it->second;
    // Bytes that would not fit in IOP RAM above the destination fail the read anyway:
    // refuse before reading, so no host buffer larger than IOP RAM is ever made.
    const uint32_t phys = address & IopMemory::kAddressMask;
    if (phys >= IopMemory::kRamSize || static_cast<uint32_t>(length) > IopMemory::kRamSize - phys) return kFailed;
    if (!f.handle) return kFailed;
    std::vector<uint8_t> buffer(static_cast<size_t>(length), 0);
    uint64_t count = 0;
    if (!host_.readHostFile(f.handle, static_cast<int64_t>(f.position), buffer.data(), buffer.size(), count))
        return kFailed;
    count = std::min<uint64_t>(count, buffer.size());
    if (count == 0) return 0;
    if (!memory_.writeBlock(address, buffer.data(), count)) return kFailed;
    // Advances only once the bytes are in guest memory, so after a failure the next read starts at
    // the same place.
    f.position += count;
    return static_cast<int32_t>(count);
}

int32_t IomanHle::seek(uint32_t fd, int32_t offset, int32_t origin) {
    const auto it = files_.find(fd);
    if (it == files_.end()) return kFailed;
    IopOpenFile& f = it->second;
    // Worked out in 64 bits, so adding a signed offset to a position above 2 GB does not wrap.
    int64_t target;
    switch (origin) {
        case 0: target = offset; break;
        case 1: target = static_cast<int64_t>(f.position) + offset; break;
        case 2: target = static_cast<int64_t>(f.size) + offset; break;
        default: return kFailed;
    }
    // A target before the start is clamped, not refused: position 10 with offset -20 gives 0. A
    // target past the end is kept as it is.
    f.position = target < 0 ? 0 : static_cast<uint64_t>(target);
    return static_cast<int32_t>(static_cast<uint32_t>(f.position));
}

// Finds the entry by value because an iterator or index taken before a guest call may no longer be
// valid after it. Of equal entries the first goes, and finding none is harmless.
void IomanHle::eraseDriver(const IopDeviceDriver& driver) {
    const auto it = std::find_if(drivers_.begin(), drivers_.end(), [&](const IopDeviceDriver& d) {
        return d.device == driver.device && d.gp == driver.gp && d.name == driver.name;
    });
    if (it != drivers_.end()) drivers_.erase(it);
}

int32_t IomanHle::addDriver(uint32_t descriptor, uint32_t gp, IopGuestExecutor& executor) {
    if (descriptor == 0 || drivers_.size() >= kMaxDrivers) return kFailed;
    // The descriptor's first word points to the name and the word at offset 16 to the table of
    // operations; both must be nonzero.
    const uint32_t nameAddress = memory_.read32(descriptor);
    const uint32_t operations = memory_.read32(descriptor + 16);
    if (nameAddress == 0 || operations == 0) return kFailed;
    const std::string name = memory_.readString(nameAddress, kDriverNameLimit);
    if (name.empty()) return kFailed;
    const IopDeviceDriver driver{descriptor, gp, name};
    // Listed before its initialise function runs, so nested guest calls already find the driver; a
    // negative result takes it off again.
    drivers_.push_back(driver);
    // The table's first entry is the initialise function; a zero entry means there is none, and
    // the add succeeds.
    if (const uint32_t init = memory_.read32(operations)) {
        const auto result = static_cast<int32_t>(executor.call(init, descriptor, 0, 0, 0, gp));
        if (result < 0) {
            eraseDriver(driver);
            return kFailed;
        }
    }
    return 0;
}

int32_t IomanHle::deleteDriver(uint32_t nameAddress, IopGuestExecutor& executor) {
    const std::string name = memory_.readString(nameAddress, kDriverNameLimit);
    const auto it = std::find_if(drivers_.begin(), drivers_.end(), [&](const IopDeviceDriver& d) { return d.name == name; });
    if (it == drivers_.end()) return kFailed;
    // Copied: the de-initialise function may add or delete drivers itself.
    const IopDeviceDriver driver = *it;
    // The table is read from guest memory again at this point, so changes made since the add
    // count. The second entry is the de-initialise function; its result is ignored and the driver
    // goes either way.
    if (const uint32_t operations = memory_.read32(driver.device + 16))
        if (const uint32_t deinit = memory_.read32(operations + 4))
            executor.call(deinit, driver.device, 0, 0, 0, driver.gp);
    eraseDriver(driver);
    return 0;
}

void IomanHle::deviceControl(const IopCpuState& cpu) {
    const std::string name = memory_.readString(cpu.gpr[4], kDeviceNameLimit);
    const uint32_t sp = cpu.gpr[29];
    // The first four arguments travel in registers, yet the caller still reserves 16 stack bytes
    // for them, so the fifth and sixth lie at sp+16 and sp+20.
    const uint32_t buffer = memory_.read32(sp + 16);
    const uint32_t length = memory_.read32(sp + 20);
    // The answer is one 32-bit word, hence the minimum length of 4; for other devices guest memory
    // stays untouched.
    if (startsWithCdrom(name) && buffer != 0 && length >= 4)
        memory_.write32(buffer, cpu.gpr[5] == kCdromMediaRequest ? 2u : 0u);
}

// ---- save state --------------------------------------------------------------------------

void IomanHle::writeState(std::vector<uint8_t>& out) const {
    // The field order here is the format that parseState reads back; changing it calls for a new
    // kStateVersion.
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(nextFd_);
    w.u32(static_cast<uint32_t>(drivers_.size()));
    for (const IopDeviceDriver& d : drivers_) {
        w.u32(d.device);
        w.u32(d.gp);
        w.u32(static_cast<uint32_t>(d.name.size()));
        w.bytes(d.name.data(), d.name.size());
    }
    w.u32(static_cast<uint32_t>(files_.size()));
    for (const auto& [fd, f] : files_) {
        w.u32(fd);
        w.u32(static_cast<uint32_t>(f.path.size()));
        w.bytes(f.path.data(), f.path.size());
        w.u64(f.position);
        w.u64(f.size);
        w.u32(f.flags);
        // Only whether a host file was open is saved, as a handle value means nothing in a later
        // session.
        w.u8(f.handle ? 1 : 0);
    }
}

// Changes nothing in this object, and moves position only on success, so a caller can give up
// without undoing anything.
std::unique_ptr<PendingIomanState> IomanHle::parseState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    auto s = std::make_unique<PendingIomanState>(host_);
    auto readString = [&](std::string& out) { return getLengthText(r, out, kMaxStateString); };
    uint32_t version, count;
    if (!r.u32(version) || version != kStateVersion || !r.u32(s->nextFd) || !r.u32(count) || count > kMaxStateDrivers)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        IopDeviceDriver d;
        if (!r.u32(d.device) || !r.u32(d.gp) || !readString(d.name)) return nullptr;
        s->drivers.push_back(std::move(d));
    }
    if (!r.u32(count) || count > kMaxOpenFiles) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t fd;
        uint8_t reopen;
        IopOpenFile f;
        if (!r.u32(fd) || !readString(f.path) || !r.u64(f.position) || !r.u64(f.size) || !r.u32(f.flags) ||
            !r.u8(reopen))
            return nullptr;
        // A record saved without a host file keeps handle 0: it can still be seeked and closed,
        // but a read of one or more bytes fails.
        if (reopen && !f.path.empty()) {
            const std::string hostPath = resolveIopHostPath(host_, f.path);
            if (hostPath.empty()) return nullptr;
            f.handle = host_.openHostFile(hostPath);
            if (!f.handle) return nullptr;
            uint64_t now = 0;
            // The file may have changed since the save, so its present size replaces the saved one
            // when the host can tell it.
            if (host_.hostFileSize(f.handle, now)) f.size = now;
        }
        // A descriptor that occurs twice keeps its last record.
        if (const auto old = s->files.find(fd); old != s->files.end() && old->second.handle)
            host_.closeHostFile(old->second.handle);
        s->files[fd] = std::move(f);
    }
    position = r.position();
    return s;
}

void IomanHle::commitState(std::unique_ptr<PendingIomanState> s) {
    if (!s) return;
    // The old files must be closed before the map is replaced, or their handles would be lost.
    closeAll();
    files_ = std::move(s->files);
    // A moved-from map is not guaranteed to be empty; without this the pending object's destructor
    // could close handles that files_ now owns.
    s->files.clear();
    drivers_ = std::move(s->drivers);
    nextFd_ = s->nextFd;
}

bool IomanHle::readState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

}  // namespace qorv::iop::detail
