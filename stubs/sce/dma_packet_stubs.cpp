/*
 * Builds a source-chain DMA packet in guest memory, one append at a time. The four-word record at
 * a0 holds all the state, so each call reads its cursor from there, writes at it and stores the
 * new one through dmaPacketPatchQwc, which also refreshes the open DMA tag's length. A new DMA tag
 * first pads and closes the one before it. GIF tags nest inside that: open, append data, close,
 * and closing turns the distance written into a loop count.
 */
#include "stubs/sce/dma_packet_stubs.h"

#include <initializer_list>

#include "runtime/guest_stub.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kCurrent = 0, kBase = 4, kOpenDmaTag = 8, kOpenGifTag = 12;

// A source-chain tag's ID sits in bits 28-30 of its first word.
constexpr uint32_t kTagIdCnt = 1u << 28, kTagIdRef = 3u << 28, kTagIdEnd = 7u << 28;

// False means the address could not be read; callers then return before they write anything based
// on the value.
bool readWord(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t& out) {
    return readGuestWord(rdram, runtime, address, out);
}
void writeWord(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t v) {
    // Split by shifts, low byte first, so guest memory is little-endian whatever the host order.
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    writeGuestBytes(rdram, runtime, address, b, 4);
}
void writeWords(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        writeWord(rdram, runtime, address, w);
        address += 4;
    }
}

uint32_t padToQuadword(uint8_t* rdram, PS2Runtime* runtime, uint32_t c) {
    // Tests bits 2-3 only, so c must be word-aligned: 0x1004 gets zeros at 0x1004, 0x1008 and
    // 0x100C and returns 0x1010.
    while (c & 0xC) {
        writeWord(rdram, runtime, c, 0);
        c += 4;
    }
    return c;
}

// Appends one DMA tag after closing the open one; `stayOpen` for cnt and end.
void appendTag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, bool stayOpen,
               std::initializer_list<uint32_t> words) {
    const uint32_t p = argU32(ctx, 0);
    uint32_t probe = 0;
    if (!readWord(rdram, &runtime, p + kCurrent, probe)) return;  // no record: nothing at address 0
    const uint32_t t = dmaPacketAlignAndClose(rdram, &runtime, p);
    // Must follow the close, which zeroes this field, and precede the patch below, which finds the
    // tag through it.
    if (stayOpen) writeWord(rdram, &runtime, p + kOpenDmaTag, t);
    writeWords(rdram, &runtime, t, words);
    // With the tag open this sets its QWC to 0, replacing the low 16 bits of the caller's flags; a
    // ref tag is not open, so its own QWC survives.
    dmaPacketPatchQwc(rdram, &runtime, p, t + 16);
}

}  // namespace

void dmaPacketPatchQwc(uint8_t* rdram, PS2Runtime* runtime, uint32_t p, uint32_t v) {
    writeWord(rdram, runtime, p + kCurrent, v);
    uint32_t c = 0, t = 0, w0 = 0;
    if (!readWord(rdram, runtime, p + kCurrent, c) || !readWord(rdram, runtime, p + kOpenDmaTag, t)) return;
    // No open tag, or a cursor at or before it: only current is updated.
    if (t == 0 || c <= t) return;
    if (!readWord(rdram, runtime, t, w0)) return;
    // Whole quadwords after the tag itself: 48 bytes from the tag give 3 - 1 = 2. A partial
    // quadword is not counted until padding completes it.
    const uint32_t qwc = c - t < 16 ? 0 : ((c - t) >> 4) - 1;
    writeWord(rdram, runtime, t, (w0 & 0xFFFF0000u) | (qwc & 0xFFFFu));
}

uint32_t dmaPacketAlignAndClose(uint8_t* rdram, PS2Runtime* runtime, uint32_t p) {
    uint32_t c = 0;
    if (!readWord(rdram, runtime, p + kCurrent, c)) return 0;
    c = padToQuadword(rdram, runtime, c);
    // Patched after padding so QWC covers the zeros, and before the open-tag field is cleared,
    // since the patch needs it.
    dmaPacketPatchQwc(rdram, runtime, p, c);
    writeWord(rdram, runtime, p + kOpenDmaTag, 0);
    return c;
}

void dmaPacketInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t b = argU32(ctx, 1);
    writeWords(rdram, &runtime, argU32(ctx, 0), {b, b, 0, 0});
}

void dmaPacketReset(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t p = argU32(ctx, 0);
    uint32_t b = 0;
    if (!readWord(rdram, &runtime, p + kBase, b)) return setResultU32(ctx, 0);
    // Rewinds to the stored base and forgets both open tags; the buffer's bytes stay as they were.
    writeWords(rdram, &runtime, p, {b, b, 0, 0});
    setResultU32(ctx, b);
}

void dmaPacketAddCnt(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    appendTag(rdram, ctx, runtime, true, {argU32(ctx, 3) | kTagIdCnt, 0, argU32(ctx, 1), argU32(ctx, 2)});
}

void dmaPacketAddEnd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    appendTag(rdram, ctx, runtime, true, {argU32(ctx, 3) | kTagIdEnd, argU32(ctx, 1), argU32(ctx, 2), 0});
}

void dmaPacketAddRef(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // The data lies elsewhere, so the tag carries the caller's QWC and stays closed. The mask
    // clears address bits 29-30 and keeps bit 31: 0x20100000 becomes 0x00100000.
    appendTag(rdram, ctx, runtime, false,
              {argU32(ctx, 5) | argU32(ctx, 2) | kTagIdRef, argU32(ctx, 1) & 0x9FFFFFFFu, argU32(ctx, 3),
               argU32(ctx, 4)});
}

void dmaPacketAddAd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t p = argU32(ctx, 0);
    uint32_t c = 0;
    if (!readWord(rdram, &runtime, p + kCurrent, c)) return;
    const uint64_t data = argU64(ctx, 2);
    writeWords(rdram, &runtime, c,
               {static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32), argU32(ctx, 1), 0});
    dmaPacketPatchQwc(rdram, &runtime, p, c + 16);
}

void dmaPacketOpenGifTag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t p = argU32(ctx, 0);
    uint32_t c = 0;
    if (!readWord(rdram, &runtime, p + kCurrent, c)) return;
    const GuestQuad tag = argQuad(ctx, 1);
    writeWords(rdram, &runtime, c,
               {static_cast<uint32_t>(tag.lo), static_cast<uint32_t>(tag.lo >> 32), static_cast<uint32_t>(tag.hi),
                static_cast<uint32_t>(tag.hi >> 32)});
    dmaPacketPatchQwc(rdram, &runtime, p, c + 16);
    // The tag's own address is kept, so the close can measure from it.
    writeWord(rdram, &runtime, p + kOpenGifTag, c);
}

void dmaPacketCloseGifTag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t p = argU32(ctx, 0);
    uint32_t g = 0, e = 0, lo = 0, hi = 0;
    if (!readWord(rdram, &runtime, p + kOpenGifTag, g) || !readWord(rdram, &runtime, p + kCurrent, e) || g == 0) return;
    if (!readWord(rdram, &runtime, g, lo) || !readWord(rdram, &runtime, g + 4, hi)) return;
    const uint64_t tag = uint64_t{hi} << 32 | lo;
    // The tag takes two of these units, hence the - 2.
    const uint32_t units = ((e - g) >> 3) - 2;  // 64-bit units written after the tag
    const uint32_t flg = static_cast<uint32_t>(tag >> 58) & 3;
    // REGLIST (1) counts 64-bit registers, the other formats count quadwords.
    uint32_t n = flg == 1 ? units : units >> 1;
    if (flg <= 1) {
        const uint32_t nreg = static_cast<uint32_t>(tag >> 60);
        // An NREG of 0 means 16 registers. Loops round up: PACKED with NREG 3 and 6 quadwords
        // gives (6 + 2) / 3 = 2.
        const uint32_t r = nreg == 0 ? 16 : nreg;
        n = (n + r - 1) / r;
    }
    writeWord(rdram, &runtime, p + kOpenGifTag, 0);
    const uint64_t closed = tag + n;
    writeWords(rdram, &runtime, g, {static_cast<uint32_t>(closed), static_cast<uint32_t>(closed >> 32)});
    // Padding comes after the count, so it adds to the DMA tag's QWC but not to NLOOP.
    dmaPacketPatchQwc(rdram, &runtime, p, padToQuadword(rdram, &runtime, e));
}

void dmaPacketReserve(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t p = argU32(ctx, 0);
    uint32_t c = 0;
    if (!readWord(rdram, &runtime, p + kCurrent, c)) return setResultU32(ctx, 0);
    // The reserved words are left unwritten for the guest to fill, yet the open tag's length
    // already includes their whole quadwords.
    dmaPacketPatchQwc(rdram, &runtime, p, c + 4u * argU32(ctx, 1));
    setResultU32(ctx, c);
}

void dmaPacketCloseTag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    setResultU32(ctx, dmaPacketAlignAndClose(rdram, &runtime, argU32(ctx, 0)));
}

}  // namespace ps2_stubs
