// The transfer unit: host-to-local uploads, local-to-host readback, local-to-local
// copies, and direct pixel access.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/profile_counters.h"
#include "gs/cpu/upload_rows.h"

namespace {

// Counts calls, not pixels: writeTransferData adds one per accepted call. 24-bit uploads share the
// 32-bit counter.
void countUploadFormat(GSCpuProfileCounters& c, uint8_t psm) {
    switch (gsTransferBits(psm)) {
    case 32: case 24: c.upload32.fetch_add(1, std::memory_order_relaxed); break;
    case 16: c.upload16.fetch_add(1, std::memory_order_relaxed); break;
    case 8: c.uploadT8.fetch_add(1, std::memory_order_relaxed); break;
    case 4: c.uploadT4.fetch_add(1, std::memory_order_relaxed); break;
    default: c.uploadOther.fetch_add(1, std::memory_order_relaxed); break;
    }
}

}  // namespace

// Takes no lock itself: writePixel and the local copy call it with the mutex already held, and
// locking again would deadlock on a std::mutex. Besides writing the pixel it marks the block that
// holds it as pending.
void GSCpuRaster::storePixel(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value) {
    if (!vram) return;
    pixelWriters[psm & 63](vram, base, width, x, y, value);
    if (!gsIsSupportedPsm(psm)) return;
    const GSRowLocation loc = gsLocateRow(psm, base, width ? width : 1, x, y);
    // Finds the pixel's unit address from the row's offset table, whose columns repeat every
    // rowLength; the shift below turns that address into a block number, and the mask wraps it
    // into the block range.
    const uint32_t unit = loc.pageBase + loc.row[x % loc.rowLength];
    pending.markBlock((unit >> gsPsmInfo(psm).blockShift) & (kGSBlockCount - 1));
}

uint32_t GSCpuBackend::readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!vram) return 0;
    return pixelReaders[psm & 63](vram, base, width, x, y);
}

void GSCpuBackend::writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    storePixel(static_cast<uint8_t>(psm & 63), base, width, x, y, value);
}

void GSCpuBackend::copyMemory(std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!vram || vramSize == 0) {
        out.clear();
        return;
    }
    out.assign(vram, vram + vramSize);
}

// Resets the transfer state, then runs readbacks and local copies to completion before returning.
// Only an upload (direction 0) stays open, to be fed by writeTransferData. Clearing the carry
// keeps the cut pixel of an abandoned upload out of the new one.
void GSCpuBackend::beginTransfer(const GSTransferRegs& regs) {
    std::lock_guard<std::mutex> lock(mutex);
    transfer.regs = regs;
    transfer.regs.xdir = 0;
    transfer.xdir = regs.xdir;
    transfer.x = regs.dsax;
    transfer.y = regs.dsay;
    transfer.total = uint32_t(regs.rrw) * regs.rrh;
    transfer.copied = 0;
    transfer.direction = regs.xdir;
    transfer.pending = 0;
    transfer.carryCount = 0;
    if (regs.xdir == 2) copyLocalToLocal();
    else if (regs.xdir == 1) readbackToHost();
}

// Packs the whole source rectangle into a byte buffer at once, so memory writes made afterwards
// don't change what readTransferData hands out. The caller holds the mutex. An empty rectangle
// never enters the loop, so the divisions by rrw are not reached.
void GSCpuBackend::readbackToHost() {
    transfer.readback.clear();
    transfer.readPos = 0;
    if (!vram) return;
    const GSTransferRegs& r = transfer.regs;
    const uint32_t n = uint32_t(r.rrw) * r.rrh;
    uint32_t bits = gsTransferBits(r.spsm);
    if (bits == 0) bits = 32;   // its pixels read as 0
    // Rounds up to whole bytes: five 4-bit pixels are 20 bits and need 3 bytes.
    transfer.readback.reserve((uint64_t(bits) * n + 7) / 8);
    const GSPixelReader read = pixelReaders[r.spsm & 63];
    const uint32_t sbw = r.sbw ? r.sbw : 1;
    auto pixel = [&](uint32_t i) { return read(vram, r.sbp, sbw, r.ssax + i % r.rrw, r.ssay + i / r.rrw); };
    std::vector<uint8_t>& out = transfer.readback;
    for (uint32_t i = 0; i < n; ++i) {
        if (bits == 4) {
            // Even pixels emit the byte for themselves and their successor, low nibble first.
            // Pairs follow the linear index, so with a width of 3 the last pixel of row 0 shares a
            // byte with the first of row 1. A last pixel without a partner gets a zero high
            // nibble.
            if (i & 1) continue;
            const uint32_t lo = pixel(i) & 0xF;
            const uint32_t hi = i + 1 < n ? pixel(i + 1) & 0xF : 0;
            out.push_back(static_cast<uint8_t>(lo | hi << 4));
            continue;
        }
        const uint32_t v = pixel(i);
        // Pixels go out low byte first; a 24-bit format emits three bytes and drops the top one.
        for (uint32_t b = 0; b < bits / 8; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    transfer.copied = n;
    transfer.pending = out.size();
}

// Hands out the buffered readback in pieces of any size. readPos remembers the place between
// calls, and 0 means that nothing is left or that the request was empty.
uint32_t GSCpuBackend::readTransferData(void* dst, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t size = transfer.readback.size();
    if (!dst || bytes == 0 || transfer.readPos >= size) return 0;
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(bytes, size - transfer.readPos));
    std::memcpy(dst, transfer.readback.data() + transfer.readPos, k);
    transfer.readPos += k;
    transfer.pending = size - transfer.readPos;
    return k;
}

void GSCpuBackend::copyLocalToLocal() {
    if (!vram) return;
    const GSTransferRegs& r = transfer.regs;
    const uint32_t n = uint32_t(r.rrw) * r.rrh;
    // An empty rectangle finishes at once, before anything is marked as written.
    if (n == 0) {
        transfer.direction = 3;
        return;
    }
    // Marks come before any pixel moves, as for every writer of memory.
    markWrittenRect(r.dpsm, r.dbp, r.dbw, r.dsax, r.dsay, r.rrw, r.rrh);
    const GSPixelReader read = pixelReaders[r.spsm & 63];
    const uint32_t sbw = r.sbw ? r.sbw : 1;
    const uint32_t dbw = r.dbw ? r.dbw : 1;
    // DIR bit 1 walks columns right to left, bit 0 rows bottom to top; for overlapping
    // rectangles that order decides which source pixels are read before being overwritten.
    for (uint32_t i = 0; i < n; ++i) {
        // Mirrors the linear index instead of changing the loop: for a 4 x 2 rectangle with both
        // bits set, i = 0 becomes column 3 of row 1 and i = 7 becomes column 0 of row 0.
        uint32_t c = i % r.rrw, row = i / r.rrw;
        if (r.dir & 2) c = r.rrw - 1 - c;
        if (r.dir & 1) row = r.rrh - 1 - row;
        const uint32_t v = read(vram, r.sbp, sbw, r.ssax + c, r.ssay + row);
        storePixel(r.dpsm, r.dbp, dbw, r.dsax + c, r.dsay + row, v);
    }
    transfer.copied = n;
    transfer.direction = 3;
}

// Writes as many whole pixels as the data and the rest of the rectangle allow, and returns the
// bytes used so that the caller can keep the tail. The caller holds the mutex and has checked that
// memory exists, the upload is open and rrw is not zero, since rrw divides below.
uint32_t GSCpuBackend::uploadPixels(const uint8_t* data, uint32_t bytes) {
    const GSTransferRegs& r = transfer.regs;
    const uint32_t bits = gsTransferBits(r.dpsm);
    if (bits == 0) return 0;
    const uint32_t remaining = transfer.total - transfer.copied;
    uint32_t n = 0;
    switch (bits) {
    case 32: n = std::min(remaining, bytes / 4); break;
    case 24: n = std::min(remaining, bytes / 3); break;
    case 16: n = std::min(remaining, bytes / 2); break;
    case 8: n = std::min(remaining, bytes); break;
    // Two pixels per byte. With 5 pixels left, 3 bytes finish the rectangle, while 2 bytes give 4
    // pixels. Comparing first also means 2 * bytes is computed only when it is below the remaining
    // count, so it can't overflow.
    default: n = uint64_t(bytes) >= (uint64_t(remaining) + 1) / 2 ? remaining : 2 * bytes; break;
    }
    if (n == 0) return 0;

    const uint32_t x0 = transfer.copied % r.rrw;
    const uint32_t y0 = r.dsay + transfer.copied / r.rrw;
    const uint32_t y1 = r.dsay + (transfer.copied + n - 1) / r.rrw;
    // A run inside one row marks just its pixels; a run over several rows marks those rows at full
    // width. With rrw 8, 6 pixels copied and 4 to go in, columns 6 and 7 of one row and 0 and 1 of
    // the next are written, and the mark covers 8 x 2.
    if (y0 == y1) markWrittenRect(r.dpsm, r.dbp, r.dbw, r.dsax + x0, y0, n, 1);
    else markWrittenRect(r.dpsm, r.dbp, r.dbw, r.dsax, y0, r.rrw, y1 - y0 + 1);

    GSUploadRun run{vram, static_cast<uint8_t>(r.dpsm & 63), r.dbp, r.dbw ? r.dbw : 1u, r.dsax, r.dsay, r.rrw,
                    transfer.copied, n, data};
    gsUploadFast(run);

    transfer.copied += n;
    // A full rectangle closes the upload, and writeTransferData then ignores further data until
    // beginTransfer opens another. Otherwise x and y move to the next pixel due.
    if (transfer.copied >= transfer.total) {
        transfer.direction = 3;
        transfer.total = 0;
    } else {
        transfer.x = r.dsax + transfer.copied % r.rrw;
        transfer.y = r.dsay + transfer.copied / r.rrw;
    }
    // An odd 4-bit count occurs only when the rectangle ends there, and its half-used byte counts
    // as used.
    return bits == 4 ? (n + 1) / 2 : n * (bits / 8);
}

// Accepts upload data cut at any byte. For a 24-bit format, a call with 4 bytes writes one pixel
// and saves 1 byte; a next call with 5 bytes completes that pixel with 2 and writes another from
// the other 3. Data that arrives with no upload open is dropped.
void GSCpuBackend::writeTransferData(const void* data, uint32_t bytes) {
    if (!data || bytes == 0) return;
    static const bool profiling = gsProfileRequested();
    // The clock starts before the lock is taken, so the measured time includes waiting for the
    // mutex.
    const auto start = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    {
        std::lock_guard<std::mutex> lock(mutex);
        const GSTransferRegs& r = transfer.regs;
        if (vram && transfer.direction == 0 && r.rrw && r.rrh && transfer.total) {
            if (profiling) countUploadFormat(gsCpuProfileCounters(), r.dpsm);
            const uint32_t bits = gsTransferBits(r.dpsm);
            const auto* p = static_cast<const uint8_t*>(data);
            uint32_t left = bytes;
            if (bits >= 8) {
                const uint32_t pixelBytes = bits / 8;
                // Keeps pixelBytes - have at least 1; as an unsigned value it would wrap around
                // for a larger carry.
                if (transfer.carryCount >= pixelBytes) transfer.carryCount = 0;
                // Finish the pixel the previous call cut off. It is assembled here, so
                // the saved carry never holds more than the three bytes of a cut pixel.
                if (transfer.carryCount) {
                    uint8_t pixel[4];
                    const uint32_t have = transfer.carryCount;
                    const uint32_t take = std::min<uint32_t>(pixelBytes - have, left);
                    std::memcpy(pixel, transfer.carry, have);
                    std::memcpy(pixel + have, p, take);
                    p += take;
                    left -= take;
                    if (have + take == pixelBytes) {
                        transfer.carryCount = 0;
                        uploadPixels(pixel, pixelBytes);
                    } else {
                        // The call was too short to complete the pixel, so the longer carry is
                        // saved and the block below is skipped.
                        std::memcpy(transfer.carry, pixel, have + take);
                        transfer.carryCount = static_cast<uint8_t>(have + take);
                    }
                }
                if (left && transfer.direction == 0 && transfer.carryCount == 0) {
                    const uint32_t used = uploadPixels(p, left);
                    p += used;
                    left -= used;
                    // Still open means the rectangle took every whole pixel: what is left
                    // is the start of the next pixel.
                    if (transfer.direction == 0 && left && left < pixelBytes) {
                        std::memcpy(transfer.carry, p, left);
                        transfer.carryCount = static_cast<uint8_t>(left);
                    }
                }
                // Once the rectangle is full no cut pixel can be completed, so bytes beyond its
                // end are discarded.
                if (transfer.direction != 0) transfer.carryCount = 0;
            } else if (bits == 4) {
                uploadPixels(p, left);
            }
        }
    }
    if (profiling) {
        GSCpuProfileCounters& c = gsCpuProfileCounters();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        c.uploadMicros.fetch_add(static_cast<uint64_t>(ns.count()) / 1000, std::memory_order_relaxed);
        c.uploadCalls.fetch_add(1, std::memory_order_relaxed);
        // Counts the bytes offered, including those of calls that wrote nothing.
        c.uploadBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}
