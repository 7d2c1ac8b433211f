// The IOP CD library: the handler, sector reads, searches of the disc image's ISO 9660
// tree and the save-state piece.
#include "iop/machine/iop_cdvdman.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/byte_stream.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"
#include "iop/machine/state_piece.h"

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kRamSize = IopMemory::kRamSize;
constexpr uint32_t kSearchNameMax = 1024;
// ISO 9660 places its volume descriptors from sector 16 on, which is byte 32768.
constexpr int64_t kPrimaryDescriptorOffset = 16 * 2048;
// Bytes of a directory record before its identifier, whose length is the last of them, at offset
// 32.
constexpr uint32_t kRecordFixedPart = 33;
constexpr uint32_t kEventFlagAttr = 2;

// Assembled byte by byte because the fields it reads, such as the one at offset 158, are not
// aligned.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Elements of a search path: the device prefix dropped, either slash, no empty or "."
// elements, each normalised.
std::vector<std::string> searchPathElements(std::string_view name) {
    // Without a colon the name is used whole. "cdrom0:\DATA\FILE.BIN;1" becomes "DATA" and
    // "FILE.BIN".
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    std::vector<std::string> elements;
    std::string current;
    auto flush = [&] {
        if (!current.empty() && current != ".") elements.push_back(normalizeIsoName(current));
        current.clear();
    };
    for (const char c : name) {
        if (c == '/' || c == '\\')
            flush();
        else
            current.push_back(c);
    }
    // The last element has no slash after it to flush it.
    flush();
    return elements;
}
}  // namespace

// Writes the guest's layout explicitly, independent of host byte order and struct padding: LSN at
// 0, size at 4, name at 8, flags at 24. An LSN of 0x1234 is stored as 34 12 00 00. Bytes not
// assigned stay zero.
void CdSearchRecord::encode(uint8_t (&out)[kSize]) const {
    std::memset(out, 0, kSize);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(lsn >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    std::memcpy(out + 8, name, sizeof name);
    out[24] = flags;
}

IopCdState::IopCdState(IopHost& host, IopMemory& memory, ThreadManager& threads)
    : host_(host), memory_(memory), threads_(threads) {}

// Calls into host_, which must therefore outlive this object.
IopCdState::~IopCdState() { closeHandles(); }

// Takes ownership. Null is allowed and leaves the disc image as the sole source, as each use tests
// the pointer.
void IopCdState::setVirtualDisc(std::unique_ptr<CdVirtualDisc> disc) {
    if (virtualDisc_) virtualDisc_->closeHandles();
    virtualDisc_ = std::move(disc);
}

// Commands finish inside the call, so the wait and status functions can answer with constants.
// What remains for later is the guest callback, which completeCommand queues.
bool IopCdState::handleCdvdman(uint16_t function, IopCpuState& cpu) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 4:
            // Mode 5 only asks the drive to stop: the callback survives it.
            initialized_ = a0 != 5;
            if (a0 != 5) {
                callbackFunc_ = callbackGp_ = 0;
                pending_.pendingCallback = false;
            }
            lastError_ = 0;
            v0 = 1;
            return true;
        case 5: v0 = 1; return true;
        case 6:
            // A failed read sets no event flag and queues no callback; the guest learns of it from
            // v0 and the last error. A read of zero sectors succeeds and does complete like any
            // other.
            if (!iopCdvdRead(a0, a1, a2)) {
                v0 = 0;
                return true;
            }
            completeCommand(kReasonRead);
            v0 = 1;
            return true;
        case 7:
            // The position is only recorded; reads carry their own LSN and do not consult it.
            seekLsn_ = a0;
            lastError_ = 0;
            completeCommand(kReasonSeek);
            v0 = 1;
            return true;
        case 8: v0 = lastError_; return true;
        case 10: v0 = iopCdvdSearch(a0, a1) ? 1 : 0; return true;
        case 11: v0 = 0; return true;     // every command has completed already
        case 12: v0 = 0x14; return true;  // a PlayStation 2 DVD
        case 13: v0 = 2; return true;     // ready
        case 28: v0 = 10; return true;    // paused
        case 37:
            // Hands back the previous callback before replacing it. The caller's gp is kept
            // because the callback needs it to reach its module's data. A callback already queued
            // keeps its old function and gp.
            v0 = callbackFunc_;
            callbackFunc_ = a0;
            callbackGp_ = cpu.gpr[28];
            return true;
        case 50: v0 = static_cast<uint32_t>(specialCall(static_cast<int32_t>(a0), a1)); return true;
        case 75:
            spinControl_ = a0;
            v0 = 1;
            return true;
        default: return false;
    }
}

// The event flag is set at once, while the callback waits for takePendingCallback. There is one
// pending slot, so a second completion before it is taken replaces the first. Without a registered
// callback the slot is left untouched.
void IopCdState::completeCommand(uint32_t reason) {
    if (eventFlagId_ != 0) threads_.setEventFlag(eventFlagId_, kCompletionBits);
    if (callbackFunc_ != 0) pending_ = {callbackFunc_, callbackGp_, reason, true};
}

uint32_t IopCdState::readWord(uint32_t address) { return memory_.read32(address); }
void IopCdState::writeWord(uint32_t address, uint32_t value) { memory_.write32(address, value); }

// Codes 0 to 2 set the mode and -1 only queries it; these four also store the low byte of the last
// error, widened to a word, at a nonzero parameter. Unlisted codes answer 0.
int32_t IopCdState::specialCall(int32_t code, uint32_t parameter) {
    switch (code) {
        case 0:
        case 1:
        case 2:
            if (parameter) writeWord(parameter, lastError_ & 0xFF);
            scMode_ = static_cast<uint32_t>(code);
            return static_cast<int32_t>(scMode_);
        case -1:
            if (parameter) writeWord(parameter, lastError_ & 0xFF);
            return static_cast<int32_t>(scMode_);
        case -2:
            // Here the guest supplies the error: the byte at the parameter becomes the last error,
            // and a null parameter clears it.
            lastError_ = parameter ? memory_.read8(parameter) : 0;
            return static_cast<int32_t>(lastError_);
        case -9: return 550;
        case -11:
            // The flag that reads and seeks set; made once, kept across further calls.
            if (eventFlagId_ == 0) eventFlagId_ = threads_.createEventFlag(kEventFlagAttr, 0, kCompletionBits);
            return static_cast<int32_t>(eventFlagId_);
        case -15: return 15000;
        case -17: return 5000;
        case -18:
            scWord_ = parameter ? readWord(parameter) : 0;
            return 0;
        case -23: return parameter ? static_cast<int32_t>(readWord(parameter)) : 0;
        default: return 0;
    }
}

// The first successful open is kept and later calls reuse it without looking at the path, so a
// changed path takes effect after closeHandles. A failed open leaves the handle 0 and is tried
// again next time.
bool IopCdState::openImage(const std::string& imagePath) {
    if (imageHandle_ == 0 && !imagePath.empty()) imageHandle_ = host_.openHostFile(imagePath);
    return imageHandle_ != 0;
}

// A short read counts as a failure, so callers never take a partly filled buffer for data.
bool IopCdState::readImage(int64_t offset, void* dst, uint64_t length) {
    uint64_t got = 0;
    return host_.readHostFile(imageHandle_, offset, dst, length, got) && got == length;
}

bool IopCdState::readFromImage(uint32_t lsn, uint32_t count, uint8_t* buffer) {
    const std::string image = host_.configuredPath(kIopPathDiscImage);
    if (image.empty() || !openImage(image)) return false;
    // Widened before multiplying: LSN 0x200000 is byte offset 0x100000000, which 32 bits cannot
    // hold.
    return readImage(static_cast<int64_t>(lsn) * kSectorSize, buffer, uint64_t{count} * kSectorSize);
}

bool IopCdState::readFromVirtualDisc(uint32_t lsn, uint32_t count, uint8_t* buffer) {
    return virtualDisc_ && virtualDisc_->buildVirtualDisc() && virtualDisc_->readVirtualSectors(lsn, count, buffer);
}

// The sectors go through a host buffer and reach guest RAM in one block, so a disc read that fails
// leaves the destination as it was.
bool IopCdState::iopCdvdRead(uint32_t lsn, uint32_t count, uint32_t address) {
    if (count == 0) {
        lastError_ = 0;
        return true;
    }
    // In 64 bits: a 32-bit count x 2048 wraps (0x200000 sectors give 0) and would pass.
    const uint32_t phys = address & IopMemory::kAddressMask;
    const uint64_t bytes = uint64_t{count} * kSectorSize;
    // The first test keeps the subtraction in the second from wrapping. With 0x200000 bytes of
    // RAM, a start of 0x1FF800 has room for one sector and refuses two. The limit also bounds the
    // buffer allocated below.
    if (phys > kRamSize || bytes > kRamSize - phys) {
        lastError_ = kReadError;
        return false;
    }
    std::vector<uint8_t> buffer(bytes, 0);
    int readFlag = 0;
    // A read the image cannot serve whole (none, unreadable, past its end) comes whole
    // from the virtual disc.
    if (readFromImage(lsn, count, buffer.data()) || readFromVirtualDisc(lsn, count, buffer.data())) {
        // Tells the two failures apart in the message: read=1 means the sectors were read but
        // could not be written to guest memory.
        readFlag = 1;
        if (memory_.writeBlock(address, buffer.data(), bytes)) {
            lastError_ = 0;
            return true;
        }
    }
    std::fprintf(stderr, "[iop_cdvd:read-fail] lsn=%u sectors=%u dst=0x%x img='%s' handle=%llu read=%d\n", lsn, count,
                 address, host_.configuredPath(kIopPathDiscImage).c_str(),
                 static_cast<unsigned long long>(imageHandle_), readFlag);
    lastError_ = kReadError;
    return false;
}

// Asks the image first and the virtual disc for anything not found there, including when the image
// cannot be opened. Null addresses count as not found.
bool IopCdState::iopCdvdSearch(uint32_t recordAddress, uint32_t nameAddress) {
    if (recordAddress == 0 || nameAddress == 0) return false;
    const std::string name = memory_.readString(nameAddress, kSearchNameMax);
    CdImageHit hit;
    if (!iopCdvdSearchImage(host_.configuredPath(kIopPathDiscImage), name, hit)) {
        const std::optional<VirtualDiscEntry> node =
            virtualDisc_ ? virtualDisc_->findVirtualNode(name) : std::nullopt;
        if (!node) return false;
        // Normalised like the identifiers from the image, so the guest sees the same form, without
        // ";1", from either source.
        hit = CdImageHit{node->lsn, node->size, normalizeIsoName(node->isoName), node->isDirectory};
    }
    std::ostringstream line;
    line << "[iop_cdvd:search] path='" << name << "' -> lsn=0x" << std::hex << hit.lsn << " size=0x" << hit.size;
    host_.log(kIopLogDebug, line.str());
    CdSearchRecord record;
    record.lsn = hit.lsn;
    record.size = hit.size;
    // An identifier longer than the field is cut to its size and then has no terminator.
    std::memcpy(record.name, hit.identifier.data(), std::min(hit.identifier.size(), sizeof record.name));
    record.flags = hit.isFolder ? CdSearchRecord::kFolder : 0;
    uint8_t bytes[CdSearchRecord::kSize];
    record.encode(bytes);
    return memory_.writeBlock(recordAddress, bytes, sizeof bytes);
}

// Walks the directory tree from the root, one path element per pass. For "DATA/FILE.BIN" the first
// pass finds DATA in the root's extent and takes over its LSN and size; the second searches that
// extent for FILE.BIN and fills hit.
bool IopCdState::iopCdvdSearchImage(const std::string& imagePath, const std::string& name, CdImageHit& hit) {
    if (imagePath.empty() || !openImage(imagePath)) return false;
    uint8_t descriptor[kSectorSize];
    if (!readImage(kPrimaryDescriptorOffset, descriptor, sizeof descriptor) || descriptor[0] != 1 ||
        std::memcmp(descriptor + 1, "CD001", 5) != 0)
        return false;
    // The root's directory record is embedded in the descriptor at offset 156, so its extent and
    // size, at 2 and 10 within a record, are found at 158 and 166.
    uint32_t lsn = le32(descriptor + 158);
    uint32_t size = le32(descriptor + 166);
    const std::vector<std::string> elements = searchPathElements(name);
    // A path such as "cdrom0:\" names the root itself, reported as a folder with an empty
    // identifier.
    if (elements.empty()) {
        hit = CdImageHit{lsn, size, {}, true};
        return true;
    }
    std::vector<uint8_t> extent;
    for (size_t e = 0; e < elements.size(); ++e) {
        // The size comes from the image, so it is bounded before it sets the buffer size. Refusing
        // 0 also makes the first byte read below valid.
        if (size < 1 || size > kMaxDirectoryBytes) return false;
        extent.assign(size, 0);
        if (!readImage(static_cast<int64_t>(lsn) * kSectorSize, extent.data(), size)) return false;
        const bool last = e + 1 == elements.size();
        bool descended = false;
        uint32_t offset = 0;
        // Offset stays below size at the top of each pass; both places that advance it return once
        // the extent is used up.
        while (!descended) {
            const uint8_t length = extent[offset];
            // From offset 2010 a zero length moves on to 2048, the start of the next sector.
            if (length == 0) {
                // Records never cross a sector: the rest of this one is padding.
                offset = (offset / kSectorSize + 1) * kSectorSize;
                if (offset >= size) return false;
                continue;
            }
            if (offset + kRecordFixedPart > size || offset + length > size) return false;
            const uint8_t* record = extent.data() + offset;
            const uint8_t idLength = record[32];
            // Must be known before record[33] is read, as the identifier could otherwise lie past
            // the extent. A record that does not fit is stepped over by its length.
            const bool fits = idLength != 0 && offset + kRecordFixedPart + idLength <= size;
            // "." and ".." (identifiers 0x00 and 0x01) name no entry.
            const bool dotRecord = fits && idLength == 1 && record[33] <= 1;
            if (fits && !dotRecord) {
                const std::string identifier =
                    normalizeIsoName(std::string_view(reinterpret_cast<const char*>(record + 33), idLength));
                const bool isFolder = (record[25] & 2) != 0;
                // A file cannot stand for a middle element; it is passed over and the scan goes
                // on, so a folder of that name further along is still found.
                if (identifier == elements[e] && (last || isFolder)) {
                    lsn = le32(record + 2);
                    size = le32(record + 10);
                    if (last) {
                        hit = CdImageHit{lsn, size, identifier, isFolder};
                        return true;
                    }
                    // Ends the scan of this extent; the next element starts at offset 0 of the
                    // folder just found.
                    descended = true;
                    continue;
                }
            }
            offset += length;
            if (offset >= size) return false;
        }
    }
    return false;
}

// Clears the flag but returns the values either way, so the caller must test pendingCallback in
// the copy before running anything.
CdPendingCallback IopCdState::takePendingCallback() {
    const CdPendingCallback taken = pending_;
    pending_.pendingCallback = false;
    return taken;
}

// Zeroing the handle lets the next openImage open the file again and keeps a repeated call from
// closing it twice.
void IopCdState::closeHandles() {
    if (imageHandle_ != 0) host_.closeHostFile(imageHandle_);
    imageHandle_ = 0;
    if (virtualDisc_) virtualDisc_->closeHandles();
}

// Clearing the event flag id makes the next special call -11 create a new flag.
void IopCdState::reset() {
    closeHandles();
    callbackFunc_ = callbackGp_ = 0;
    initialized_ = false;
    spinControl_ = seekLsn_ = lastError_ = scMode_ = scWord_ = eventFlagId_ = 0;
    pending_.pendingCallback = false;  // the pending values stay
    if (virtualDisc_) virtualDisc_->forget();
}

// The pending values are written only when a callback waits, so the piece takes 38 bytes without
// one and 50 with one. parseState must read the same order. Host handles are not saved; they are
// opened again on demand.
void IopCdState::saveState(std::vector<uint8_t>& out) const {
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(callbackFunc_);
    w.u32(callbackGp_);
    w.u8(pending_.pendingCallback ? 1 : 0);
    if (pending_.pendingCallback) {
        w.u32(pending_.pendingFunc);
        w.u32(pending_.pendingGp);
        w.u32(pending_.pendingReason);
    }
    w.u8(initialized_ ? 1 : 0);
    for (const uint32_t v : {spinControl_, seekLsn_, lastError_, scMode_, scWord_, eventFlagId_}) w.u32(v);
}

// Fills a separate object and moves the position only after the last field, so a short or foreign
// piece changes nothing.
std::unique_ptr<PendingCdState> IopCdState::parseState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    auto s = std::make_unique<PendingCdState>();
    uint32_t version;
    uint8_t pendingFlag, initialized;
    if (!r.u32(version) || version != kStateVersion || !r.u32(s->callbackFunc) || !r.u32(s->callbackGp) ||
        !r.u8(pendingFlag))
        return nullptr;
    s->pendingCallback = pendingFlag != 0;
    if (s->pendingCallback && (!r.u32(s->pendingFunc) || !r.u32(s->pendingGp) || !r.u32(s->pendingReason)))
        return nullptr;
    if (!r.u8(initialized) || !r.u32(s->spinControl) || !r.u32(s->seekLsn) || !r.u32(s->lastError) ||
        !r.u32(s->scMode) || !r.u32(s->scWord) || !r.u32(s->eventFlagId))
        return nullptr;
    s->initialized = initialized != 0;
    position = r.position();
    return s;
}

// A null state changes nothing. Otherwise the host handles are closed and the virtual disc
// forgotten, so the restored state reads from whatever is configured now. The event flag id is
// restored as a number; no flag is created here.
void IopCdState::commitState(std::unique_ptr<PendingCdState> s) {
    if (!s) return;
    closeHandles();
    callbackFunc_ = s->callbackFunc;
    callbackGp_ = s->callbackGp;
    // With no callback waiting in the saved state, just the flag is cleared and the old values
    // stay, as in reset.
    if (s->pendingCallback) pending_ = {s->pendingFunc, s->pendingGp, s->pendingReason, true};
    pending_.pendingCallback = s->pendingCallback;
    initialized_ = s->initialized;
    spinControl_ = s->spinControl;
    seekLsn_ = s->seekLsn;
    lastError_ = s->lastError;
    scMode_ = s->scMode;
    scWord_ = s->scWord;
    eventFlagId_ = s->eventFlagId;
    if (virtualDisc_) virtualDisc_->forget();
}

bool IopCdState::loadState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

}  // namespace qorv::iop::detail
