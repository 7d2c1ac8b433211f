/*
 * Receives primitives for the software backend, takes the lock, and routes each record by its type
 * to the matching drawing routine. A triangle batch is split into single records that pass through
 * the same locked entry. Triangle drawing is also timed when profiling is on.
 */
#include "gs/cpu/primitive_dispatch.h"

#include <chrono>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/profile_counters.h"

std::atomic<uint64_t> triangleProfileMicros{0};
std::atomic<uint64_t> triangleProfileCalls{0};

namespace {

bool triangleProfiling() {
    static const bool on = gsProfileRequested();
    return on;
}

}  // namespace

void GSCpuBackend::drawPrimitive(const GSDrawRecord& record) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only an empty record is refused. The line path reads two vertices without checking the
    // count, so the caller must supply as many as the type needs.
    if (vram == nullptr || vramSize == 0 || record.vertexCount == 0) return;
    dispatchPrimitive(record);
}

void GSCpuBackend::drawTriangleBatch(const GSDrawState& state, const GSVertex* vertices, uint32_t triangleCount) {
    if (vertices == nullptr || triangleCount == 0) return;
    GSDrawRecord record;
    record.vertexCount = 3;
    // Copied once for the whole batch; only the vertices change per triangle. The state's
    // primitive type must already be a triangle type, since dispatch goes by it.
    record.state = state;
    for (uint32_t i = 0; i < triangleCount; ++i) {
        // Widened before the multiplication, which would overflow 32 bits from triangle 1431655766
        // on.
        const GSVertex* v = vertices + size_t(i) * 3;
        record.vertices[0] = v[0];
        record.vertices[1] = v[1];
        record.vertices[2] = v[2];
        // Through the virtual table and without our lock: each triangle locks by
        // itself, and a class built on this one sees every triangle.
        this->drawPrimitive(record);
    }
}

void GSCpuRaster::dispatchPrimitive(const GSDrawRecord& record) {
    switch (record.state.prim.type) {
    case GS_PRIM_POINT:
        drawPoint(record);
        break;
    case GS_PRIM_LINE:
    case GS_PRIM_LINE_STRIP:
        // The core hands each strip segment over as its own two-vertex record.
        drawLine(record);
        break;
    case GS_PRIM_TRIANGLE:
    case GS_PRIM_TRI_STRIP:
    case GS_PRIM_TRI_FAN:
        if (triangleProfiling()) {
            const auto start = std::chrono::steady_clock::now();
            drawTriangle(record);
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            // Whole microseconds are added per triangle, so 2500 ns count as 2. Relaxed order is
            // enough because no other data depends on these counters.
            triangleProfileMicros.fetch_add(uint64_t(ns) / 1000, std::memory_order_relaxed);
            triangleProfileCalls.fetch_add(1, std::memory_order_relaxed);
        } else {
            drawTriangle(record);
        }
        break;
    case GS_PRIM_SPRITE:
        drawSprite(*this, record);
        break;
    default:
        break;  // type 7 is reserved: nothing to draw
    }
}

// The mask keeps the format code within the 64 readers; without memory attached the pixel reads as
// 0.
uint32_t GSCpuRaster::readPixelNoLock(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) const {
    if (vram == nullptr || vramSize == 0) return 0;
    return pixelReaders[psm & 63](vram, base, width, x, y);
}
