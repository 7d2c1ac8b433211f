// XGKICK: VU1 data memory to the GIF, one quadword per two VU cycles, staged whole
// (tags and data, up to 64 KiB) and handed on when the EOP tag's data is complete.
// Also the one fault report by which every VU fault ends a run.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gs/gs_core.h"
#include "platform/runtime_log.h"
#include "vu/vector_unit.h"
#include "runtime/vu_machine_port.h"

namespace {

// Runs a transfer as a small state machine: starting one latches the wrapped source address, and
// each later step earns credit that is spent on copying quadwords into a staging buffer. Copying
// alternates between reading a tag, which fixes where its data ends, and moving that data in bulk.
// The whole packet goes out in one call once the last tag's data is in. A packet that would
// outgrow the buffer is reported as a fault, which halts the unit and drops the transfer.
constexpr uint32_t kPath1 = 1;

// The size must not be zero; the callers check this first. Powers of two take the mask, other
// sizes the remainder.
uint32_t wrapData(uint64_t address, uint32_t size) {
    if ((size & (size - 1)) == 0) return static_cast<uint32_t>(address & (size - 1));
    return static_cast<uint32_t>(address % size);
}

// Bytes of data that follow a GIFtag (NREG 0 counts as 16; REGLIST is 64-bit words
// rounded up to a whole quadword).
uint64_t gifTagDataBytes(uint64_t tagLow) {
    const uint64_t nloop = tagLow & 0x7FFF;
    const uint64_t flg = (tagLow >> 58) & 3;
    uint64_t nreg = (tagLow >> 60) & 0xF;
    if (nreg == 0) nreg = 16;
    if (flg == 0) return nloop * nreg * 16;
    // Adding 1 and clearing the low bit rounds an odd count up: NLOOP 3 with NREG 5 gives 15
    // words, rounded to 16, so 128 bytes.
    if (flg == 1) return ((nloop * nreg + 1) & ~uint64_t{1}) * 8;
    return nloop * 16;
}

}  // namespace

void VectorUnit::startXgkick(uint32_t viValue) {
    if (unitIndex != 1 || !dataMem || dataSize < 16) return;
    xgkickAddress = wrapData(static_cast<uint64_t>(viValue) * 16, dataSize);
    xgkickActive = 1;
    xgkickPacketEnd = xgkickCopied = xgkickTagEnd = 0;
    xgkickEop = 0;
    xgkickStartCycle = cycle;
    // The first xgkick() call raises this to 2, enough for the first tag at once; after that a
    // quadword needs two calls.
    xgkickCredit = 1;
}

// The offset counts from the packet's start, and the copy splits where data memory ends. With a
// size of 0x4000 and a start of 0x3FF0, 32 bytes come as 16 from the end and 16 from address 0.
void VectorUnit::copyFromData(uint32_t offset, uint8_t* out, uint32_t length) const {
    uint64_t at = static_cast<uint64_t>(xgkickAddress) + offset;
    while (length > 0) {
        const uint32_t from = wrapData(at, dataSize);
        const uint32_t chunk = std::min(length, dataSize - from);
        std::memcpy(out, dataMem + from, chunk);
        out += chunk;
        at += chunk;
        length -= chunk;
    }
}

// Memory takes precedence over a directly attached GS; with neither, the packet is dropped but the
// transfer still ends.
void VectorUnit::handOnXgkickPacket() {
    if (memory)
        memory->submitGifPacket(kPath1, xgkickBuffer.get(), xgkickPacketEnd, true, false);
    else if (gsCore)
        gsCore->processGifPacket(xgkickBuffer.get(), xgkickPacketEnd);
    xgkickActive = 0;
}

void VectorUnit::xgkick() {
    if (!xgkickActive || !dataMem || dataSize == 0) return;
    ++xgkickCredit;
    while (xgkickCredit >= 2 && xgkickActive) {
        if (xgkickCopied < xgkickTagEnd) {
            // Data road: as many whole quadwords of the current tag as the credit pays for.
            const uint32_t n = std::min(xgkickCredit / 2, (xgkickTagEnd - xgkickCopied) / 16);
            const uint32_t d = 16 * n;
            if (xgkickCopied > kXgkickBufferSize - d) {
                reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultXgkickOverflow));
                xgkickActive = 0;
                return;
            }
            copyFromData(xgkickCopied, xgkickBuffer.get() + xgkickCopied, d);
            xgkickCopied += d;
            xgkickCredit -= 2 * n;
            if (xgkickCopied == xgkickTagEnd) {
                if (xgkickEop) {
                    handOnXgkickPacket();
                } else {
                    // A zero end makes the next quadword be read as a tag. The copied count stays,
                    // so the packet remains contiguous in the buffer.
                    xgkickTagEnd = 0;
                    xgkickEop = 0;
                }
            }
            continue;
        }
        // Tag road: one quadword.
        xgkickCredit -= 2;
        if (xgkickCopied > kXgkickBufferSize - 16) {
            reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultXgkickOverflow));
            xgkickActive = 0;
            return;
        }
        const uint32_t position = xgkickCopied;
        uint8_t* quad = xgkickBuffer.get() + position;
        copyFromData(position, quad, 16);
        xgkickCopied += 16;
        if (xgkickTagEnd != 0) continue;
        uint64_t tagLow;
        std::memcpy(&tagLow, quad, 8);
        const uint64_t dataBytes = gifTagDataBytes(tagLow);
        // Checked in 64 bits before the end is stored, so the narrowing below cannot lose bits. At
        // position 65520 of 64 KiB, a tag without data still fits, but one quadword of data
        // faults.
        if (dataBytes + 16 > static_cast<uint64_t>(kXgkickBufferSize) - position) {
            reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultXgkickOverflow));
            xgkickActive = 0;
            return;
        }
        xgkickTagEnd = position + 16 + static_cast<uint32_t>(dataBytes);
        xgkickEop = (tagLow >> 15) & 1;
        if (xgkickEop) xgkickPacketEnd = xgkickTagEnd;
        if (xgkickCopied >= xgkickTagEnd) {  // a tag without data
            if (xgkickEop) {
                handOnXgkickPacket();
            } else {
                xgkickTagEnd = 0;
                xgkickEop = 0;
            }
        }
    }
}

// Drains the transfer by advancing the clock by the cost of the current tag's remaining data, or
// of one tag: 5 quadwords left add 10 cycles. Credit is overwritten each round, so the extra one
// xgkick() adds does not build up.
void VectorUnit::finishXgkick() {
    while (xgkickActive && dataMem && dataSize > 0) {
        const uint32_t left = xgkickTagEnd > xgkickCopied ? (xgkickTagEnd - xgkickCopied) / 16 : 0;
        const uint32_t credit = left >= 1 ? 2 * left : 2;
        cycle += credit;
        xgkickCredit = credit;
        registers.cycleMirror = cycle;
        xgkick();
    }
}

// For XGKICK overflows the word is a fault code, not an instruction. This sets only the halt flag,
// so the callers above clear xgkickActive themselves, which also ends the loop in finishXgkick().
void VectorUnit::reportReservedInstruction(bool isUpper, uint32_t word) {
    char line[128];
    std::snprintf(line, sizeof(line), "[VU%u reserved %s] cycle=%" PRIu64 " pc=0x%x instruction=0x%x\n",
                  static_cast<unsigned>(unitIndex), isUpper ? "upper" : "lower", cycle,
                  static_cast<unsigned>(registers.tpc), static_cast<unsigned>(word));
    RUNTIME_LOG(line);
    halted = 1;
}
