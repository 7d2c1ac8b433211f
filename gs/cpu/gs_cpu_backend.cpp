/*
 * Covers the software backend's construction, memory attachment, reset and transfer status. The
 * public operations take the mutex and then call resetState, which doesn't lock, because the mutex
 * is not recursive.
 */
#include "gs/cpu/gs_cpu_backend.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "gs/cpu/texture_page_cache.h"

GSCpuBackend::GSCpuBackend() {
    // The swizzle and pixel-access tables are set up before any operation can read or write a
    // pixel.
    gsEnsureSwizzleTables();
    gsFillPixelAccessTables(pixelReaders, pixelWriters);
    std::lock_guard<std::mutex> lock(mutex);
    resetState();
}

GSCpuBackend::~GSCpuBackend() = default;

std::unique_ptr<GSRasterBackend> createCpuBackend() { return std::make_unique<GSCpuBackend>(); }

void GSCpuBackend::attachMemory(uint8_t* memory, uint32_t size) {
    if (memory != nullptr && size < kMinimumMemory)
        throw std::invalid_argument("GS CPU backend requires at least 4 MiB of VRAM");
    std::lock_guard<std::mutex> lock(mutex);
    vram = memory;
    vramSize = memory ? size : 0;
    resetState();
}

void GSCpuBackend::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    resetState();
}

// Callers hold the mutex. The attached memory and its contents are left alone.
void GSCpuRaster::resetState() {
    std::memset(clut, 0, sizeof(clut));
    cbp0 = cbp1 = 0;
    pageCache.clear();
    invalidateTexturePageCache(this);
    freeAllTextureSlots();
    for (int16_t& b : buckets) b = -1;
    std::memset(rowHash, 0, sizeof(rowHash));
    rowHashesDirty = true;
    committed.clear();
    pending.clear();
    transfer.regs = GSTransferRegs{};
    transfer.xdir = 3;
    committedDirtyAny = false;
    mruSlot = 0;
    clock = 0;
    // These two counters move on instead of returning to 0, so a value noted before the reset no
    // longer matches.
    cacheEpoch += 1;
    clutGeneration += 1;
    transfer.x = transfer.y = transfer.total = transfer.copied = 0;
    transfer.direction = 3;
    transfer.pending = 0;
    transfer.readback.clear();
    transfer.readPos = 0;
    transfer.carryCount = 0;
    std::memset(transfer.carry, 0, sizeof(transfer.carry));
}

GSTransferStatus GSCpuBackend::transferStatus() {
    std::lock_guard<std::mutex> lock(mutex);
    GSTransferStatus s;
    s.x = transfer.x;
    s.y = transfer.y;
    s.total = transfer.total;
    s.copied = transfer.copied;
    s.direction = transfer.direction;
    const uint64_t size = transfer.readback.size();
    // Counts what is left to read: 1000 stored with readPos at 400 gives 600. The comparison keeps
    // the unsigned subtraction from wrapping.
    s.pending = transfer.readPos < size ? size - transfer.readPos : 0;
    return s;
}
