// The GIF packet parser: GIFtags in PACKED, REGLIST and IMAGE format. A packet ends
// where its byte count ends (EOP is not looked at); malformed packets never raise: the
// whole quadwords (or REGLIST qwords) present are applied and the packet ends.

#include <chrono>
#include <cstring>

#include "gs/gs_core.h"

namespace {

// Walks a packet as a chain of tags: each 16-byte tag tells how much data follows and in which
// format, and that data goes to writePackedRegister, writeRegister or the backend's transfer input
// before the next tag is read. processGifPacket only adds optional timing; processGifPacketLocked
// takes stateMutex_ itself, offers the packet to the upload shortcut and otherwise parses it tag
// by tag. Register state outlives a tag and a packet, so everything must be applied in packet
// order.
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    // memcpy allows any alignment of p. The bytes are taken in host order, so the bit positions
    // used by decodeTag rely on a little-endian host.
    std::memcpy(&v, p, 8);
    return v;
}

struct GifTag {
    uint32_t nloop;
    bool pre;
    uint32_t prim;
    uint32_t flg;
    uint32_t nregField;
    uint64_t regs;
};

// The caller must guarantee 16 readable bytes. nregField stays raw because its readers differ: the
// general parser turns 0 into 16, while the upload shortcut wants a literal 1.
inline GifTag decodeTag(const uint8_t* p) {
    const uint64_t lo = load64(p);
    GifTag t;
    t.nloop = static_cast<uint32_t>(lo & 0x7FFF);
    t.pre = ((lo >> 46) & 1) != 0;
    t.prim = static_cast<uint32_t>((lo >> 47) & 0x7FF);
    t.flg = static_cast<uint32_t>((lo >> 58) & 3);
    t.nregField = static_cast<uint32_t>((lo >> 60) & 0xF);
    t.regs = load64(p + 8);
    return t;
}

// Adds the elapsed time once the parse (and its lock) is over, however it ends.
struct GifProfileScope {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~GifProfileScope() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Relaxed order is enough because these totals publish no other data. Each call is cut to
        // whole microseconds, so one of 0.9 microseconds adds 0 here but still counts as a call.
        gifProfileMicros.fetch_add(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()),
            std::memory_order_relaxed);
        gifProfileCalls.fetch_add(1, std::memory_order_relaxed);
    }
};

}  // namespace

void GSCore::processGifPacket(const uint8_t* data, uint32_t bytes) {
    if (__builtin_expect(gsProfileOn, false)) {
        // Built before the callee locks and destroyed after it unlocks, so the measured time
        // includes waiting for stateMutex_.
        GifProfileScope scope;
        processGifPacketLocked(data, bytes);
        return;
    }
    processGifPacketLocked(data, bytes);
}

void GSCore::processGifPacketLocked(const uint8_t* data, uint32_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (data == nullptr || bytes < 16 || !backend_) return;
    if (tryFastImageUpload(data, bytes)) return;

    const size_t size = bytes;
    size_t offset = 0;
    // A tail shorter than one tag is ignored. Once this test has passed, size - offset cannot wrap
    // below, even after the tag itself is consumed.
    while (offset + 16 <= size) {
        const GifTag tag = decodeTag(data + offset);
        offset += 16;
        // storeVertex copies regs_.q into each vertex, so without this a tag that sets no Q would
        // inherit the value left by an earlier one.
        regs_.q = 1.0f;
        const uint32_t nreg = tag.nregField == 0 ? 16 : tag.nregField;
        if (historyCapturing()) recordGifTagHistory(bytes, tag.nloop, tag.flg, nreg);
        // Must come before the tag's data, so that the vertices in it are assembled as the new
        // primitive type.
        if (tag.pre) writeRegister(GSReg::PRIM, tag.prim);
        uint8_t desc[16];
        // The lowest nibble is the first descriptor: regs ending in 0x51 gives desc[0] = 1 and
        // desc[1] = 5. Only the first nreg entries are used.
        for (uint32_t i = 0; i < 16; ++i) desc[i] = static_cast<uint8_t>((tag.regs >> (4 * i)) & 0xF);

        switch (tag.flg) {
        case 0: { // PACKED
            const size_t total = size_t(tag.nloop) * nreg * 16;
            // The data ends inside this tag, so each quadword is checked before it is read. With
            // 40 bytes left, two quadwords are applied and the last 8 bytes are dropped. The fast
            // path is not tried, since it expects all the data to be there.
            if (total > size - offset) {
                for (uint32_t loop = 0; loop < tag.nloop; ++loop) {
                    for (uint32_t j = 0; j < nreg; ++j) {
                        if (offset + 16 > size) return;
                        writePackedRegister(desc[j], load64(data + offset), load64(data + offset + 8));
                        offset += 16;
                    }
                }
                return;
            }
            const uint8_t* qw = data + offset;
            // Moved on before the fast path is tried, so both ways out leave offset at the next
            // tag; qw keeps the start of the data.
            offset += total;
            if (tryPackedFastPath(qw, tag.nloop, nreg, desc)) break;
            for (uint32_t loop = 0; loop < tag.nloop; ++loop) {
                for (uint32_t j = 0; j < nreg; ++j, qw += 16) writePackedRegister(desc[j], load64(qw), load64(qw + 8));
            }
            break;
        }
        case 1: { // REGLIST
            const size_t values = size_t(tag.nloop) * nreg;
            if (values * 8 > size - offset) {
                for (uint32_t loop = 0; loop < tag.nloop; ++loop) {
                    for (uint32_t j = 0; j < nreg; ++j) {
                        if (offset + 8 > size) return;
                        writeRegister(desc[j], load64(data + offset));
                        offset += 8;
                    }
                }
                return;
            }
            for (uint32_t loop = 0; loop < tag.nloop; ++loop) {
                for (uint32_t j = 0; j < nreg; ++j, offset += 8) writeRegister(desc[j], load64(data + offset));
            }
            // Three values take 24 bytes and the next tag starts at 32. If the packet ends right
            // after the values, offset passes size and the outer loop test stops the parse.
            if (values & 1) offset += 8; // pad to the next quadword
            break;
        }
        default: { // IMAGE, and FLG 3 treated alike
            size_t n = size_t(tag.nloop) * 16;
            // The transfer gets what is present: NLOOP 10 announces 160 bytes, but with 96 left
            // only 96 are sent.
            if (n > size - offset) n = size - offset;
            if (n != 0 && backend_) backend_->writeTransferData(data + offset, static_cast<uint32_t>(n));
            offset += n;
            break;
        }
        }
    }
}

// Accepts one exact layout: a tag at 0, four A+D writes at 16 to 79, an IMAGE tag at 80 and pixels
// from 96 to the end. Every refusal happens before any register is written, so the general parser
// can start over from unchanged state.
bool GSCore::tryFastImageUpload(const uint8_t* data, uint32_t bytes) {
    if (data == nullptr || bytes < 96) return false;
    const GifTag first = decodeTag(data);
    // A PRE bit would need a PRIM write the shortcut does not make: leave such packets
    // to the general path.
    if (first.nloop != 4 || first.flg != 0 || first.nregField != 1 || (first.regs & 0xF) != GSDesc::AD ||
        first.pre)
        return false;
    uint64_t values[4];
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t* qw = data + 16 + 16 * i;
        if ((load64(qw + 8) & 0xFF) != GSReg::BITBLTBUF + i) return false;
        values[i] = load64(qw);
    }
    if ((values[3] & 3) != 0) return false;                                  // host to local only
    if ((values[2] & 0xFFF) == 0 || ((values[2] >> 32) & 0xFFF) == 0) return false; // RRW, RRH
    const GifTag image = decodeTag(data + 80);
    if (image.flg != 2 || image.nloop == 0 || image.pre) return false;
    // Nothing may follow the pixels, as the shortcut would drop it: an NLOOP of 256 needs exactly
    // 96 + 4096 = 4192 bytes. The 64-bit sum cannot overflow.
    if (uint64_t(bytes) != 96 + uint64_t(image.nloop) * 16) return false;
    uploadImage(values[0], values[1], values[2], values[3], data + 96, image.nloop * 16);
    return true;
}

void GSCore::uploadImage(uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg, uint64_t trxdir,
                         const uint8_t* pixels, uint32_t size) {
    if (pixels == nullptr || size == 0 || !backend_) return;
    writeRegister(GSReg::BITBLTBUF, bitbltbuf);
    writeRegister(GSReg::TRXPOS, trxpos);
    writeRegister(GSReg::TRXREG, trxreg);
    // Last of the four, because on the GS a TRXDIR write starts the transfer with the buffer,
    // position and size already set.
    writeRegister(GSReg::TRXDIR, trxdir);
    if (backend_) backend_->writeTransferData(pixels, size);
}
