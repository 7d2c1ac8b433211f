// The backend's save-state chunk "GCPU". Version 2 adds, after the readback data, the
// bytes of a pixel that an upload call left incomplete (a count, then that many bytes);
// version 1 chunks carry none.
#include <cstring>

#include "gs/byte_stream.h"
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

bool GSCpuBackend::loadState(const uint8_t* data, size_t size, size_t& offset) {
    if (data == nullptr) return false;
    ByteReader r(data, size, offset);
    uint32_t version = 0;
    if (!r.tag("GCPU") || !r.u32(version) || (version != 1 && version != 2)) return false;

    uint16_t newClut[512];
    for (uint16_t& c : newClut)
        if (!r.u16(c)) return false;
    uint32_t newCbp0 = 0, newCbp1 = 0;
    GSTransferRegs regs;
    uint32_t xdir = 0, x = 0, y = 0, total = 0, copied = 0, direction = 0;
    if (!r.u32(newCbp0) || !r.u32(newCbp1) || !readRegs(r, regs) || !r.u32(xdir) || !r.u32(x) || !r.u32(y) ||
        !r.u32(total) || !r.u32(copied) || !r.u32(direction) || !r.skip(8))
        return false;
    uint32_t length = 0;
    uint64_t readPos = 0;
    if (!r.u32(length) || !r.u64(readPos)) return false;
    if (length > kMaxReadback || readPos > length || !r.has(length)) return false;
    std::vector<uint8_t> readback(length);
    if (!r.bytes(readback.data(), length)) return false;
    uint8_t carryCount = 0;
    uint8_t carry[3] = {};
    if (version >= 2) {
        if (!r.u8(carryCount) || carryCount > sizeof(carry) || !r.bytes(carry, carryCount)) return false;
        // Carried bytes are always less than one pixel of the upload's format.
        const uint32_t bits = gsTransferBits(regs.dpsm);
        if (carryCount && (bits < 8 || carryCount >= bits / 8)) return false;
    }

    std::lock_guard<std::mutex> lock(mutex);
    std::memcpy(clut, newClut, sizeof(clut));
    cbp0 = newCbp0;
    cbp1 = newCbp1;
    transfer.regs = regs;
    transfer.regs.xdir = 0;
    transfer.xdir = xdir;
    transfer.x = x;
    transfer.y = y;
    transfer.total = total;
    transfer.copied = copied;
    transfer.direction = direction;
    transfer.pending = static_cast<uint32_t>(length - readPos);
    transfer.readback = std::move(readback);
    transfer.readPos = readPos;
    transfer.carryCount = carryCount;
    std::memcpy(transfer.carry, carry, sizeof(carry));
    // The caches cannot tell which memory was restored beside this chunk.
    invalidateAllTexturesNoLock();
    offset = r.position();
    return true;
}
