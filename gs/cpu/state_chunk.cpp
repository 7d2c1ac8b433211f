// The backend's save-state chunk "GCPU". Version 2 adds, after the readback data, the
// bytes of a pixel that an upload call left incomplete (a count, then that many bytes);
// version 1 chunks carry none.
#include <cstring>
#include <vector>

#include "platform/byte_stream.h"
#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/upload_rows.h"

namespace {

void writeRegs(ByteWriter& w, const GSTransferRegs& r) {
    w.u32(r.sbp);
    w.u8(r.sbw);
    w.u8(r.spsm);
    w.u32(r.dbp);
    w.u8(r.dbw);
    w.u8(r.dpsm);
    w.u16(r.ssax);
    w.u16(r.ssay);
    w.u16(r.dsax);
    w.u16(r.dsay);
    w.u8(r.dir);
    w.u16(r.rrw);
    w.u16(r.rrh);
}

bool readRegs(ByteReader& r, GSTransferRegs& t) {
    return r.u32(t.sbp) && r.u8(t.sbw) && r.u8(t.spsm) && r.u32(t.dbp) && r.u8(t.dbw) && r.u8(t.dpsm) &&
           r.u16(t.ssax) && r.u16(t.ssay) && r.u16(t.dsax) && r.u16(t.dsay) && r.u8(t.dir) && r.u16(t.rrw) &&
           r.u16(t.rrh);
}

}  // namespace

void GSCpuBackend::saveState(std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    ByteWriter w(out);
    w.bytes("GCPU", 4);
    w.u32(kStateVersion);
    for (uint16_t c : clut) w.u16(c);
    w.u32(cbp0);
    w.u32(cbp1);
    writeRegs(w, transfer.regs);
    w.u32(transfer.xdir);
    w.u32(transfer.x);
    w.u32(transfer.y);
    w.u32(transfer.total);
    w.u32(transfer.copied);
    w.u32(transfer.direction);
    w.u64(transfer.pending);
    const uint32_t length = static_cast<uint32_t>(transfer.readback.size());
    w.u32(length);
    w.u64(transfer.readPos);
    w.bytes(transfer.readback.data(), length);
    w.u8(transfer.carryCount);
    w.bytes(transfer.carry, transfer.carryCount);
}

namespace {

struct ParsedChunk {
    uint16_t clut[512];
    uint32_t cbp0 = 0, cbp1 = 0;
    GSTransferRegs regs;
    uint32_t xdir = 0, x = 0, y = 0, total = 0, copied = 0, direction = 0;
    uint32_t length = 0;
    uint64_t readPos = 0;
    std::vector<uint8_t> readback;
    uint8_t carryCount = 0;
    uint8_t carry[3] = {};
    size_t end = 0;
};

// Reads a whole chunk into out without touching any backend. keepReadback false skips
// the readback bytes instead of copying them (for a check of the chunk alone).
bool parseChunk(const uint8_t* data, size_t size, size_t offset, ParsedChunk& out, bool keepReadback) {
    if (data == nullptr) return false;
    ByteReader r(data, size, offset);
    uint32_t version = 0;
    if (!r.tag("GCPU") || !r.u32(version) || (version != 1 && version != 2)) return false;

    for (uint16_t& c : out.clut)
        if (!r.u16(c)) return false;
    if (!r.u32(out.cbp0) || !r.u32(out.cbp1) || !readRegs(r, out.regs) || !r.u32(out.xdir) || !r.u32(out.x) ||
        !r.u32(out.y) || !r.u32(out.total) || !r.u32(out.copied) || !r.u32(out.direction) || !r.skip(8))
        return false;
    if (!r.u32(out.length) || !r.u64(out.readPos)) return false;
    const uint32_t length = out.length;
    if (length > GSCpuBackend::kMaxReadback || out.readPos > length || !r.has(length)) return false;
    if (keepReadback) {
        out.readback.resize(length);
        if (!r.bytes(out.readback.data(), length)) return false;
    } else if (!r.skip(length)) {
        return false;
    }
    if (version >= 2) {
        if (!r.u8(out.carryCount) || out.carryCount > sizeof(out.carry) || !r.bytes(out.carry, out.carryCount))
            return false;
        // Carried bytes are always less than one pixel of the upload's format.
        const uint32_t bits = gsTransferBits(out.regs.dpsm);
        if (out.carryCount && (bits < 8 || out.carryCount >= bits / 8)) return false;
    }
    // States no transfer reaches: an unknown direction, more pixels copied than an open
    // upload holds, or an open 4-bit upload stopped inside a byte (uploads take whole
    // bytes, two pixels each, until the last). A finished upload keeps its count with
    // total 0, so the count is checked against the total only while one is open.
    if (out.direction > 3 || out.xdir > 3) return false;
    if (out.direction == 0 && out.copied > out.total) return false;
    if (out.direction == 0 && gsTransferBits(out.regs.dpsm) == 4 && (out.copied & 1)) return false;
    out.end = r.position();
    return true;
}

}  // namespace

bool GSCpuBackend::checkState(const uint8_t* data, size_t size, size_t& offset) {
    ParsedChunk chunk;
    if (!parseChunk(data, size, offset, chunk, false)) return false;
    offset = chunk.end;
    return true;
}

bool GSCpuBackend::loadState(const uint8_t* data, size_t size, size_t& offset) {
    ParsedChunk chunk;
    if (!parseChunk(data, size, offset, chunk, true)) return false;

    std::lock_guard<std::mutex> lock(mutex);
    std::memcpy(clut, chunk.clut, sizeof(clut));
    cbp0 = chunk.cbp0;
    cbp1 = chunk.cbp1;
    transfer.regs = chunk.regs;
    transfer.regs.xdir = 0;
    transfer.xdir = chunk.xdir;
    transfer.x = chunk.x;
    transfer.y = chunk.y;
    transfer.total = chunk.total;
    transfer.copied = chunk.copied;
    transfer.direction = chunk.direction;
    transfer.pending = static_cast<uint32_t>(chunk.length - chunk.readPos);
    transfer.readback = std::move(chunk.readback);
    transfer.readPos = chunk.readPos;
    transfer.carryCount = chunk.carryCount;
    std::memcpy(transfer.carry, chunk.carry, sizeof(chunk.carry));
    // The caches cannot tell which memory was restored beside this chunk.
    invalidateAllTexturesNoLock();
    offset = chunk.end;
    return true;
}
