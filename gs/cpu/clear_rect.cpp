// Fast fill of a context's scissor rectangle in its frame buffer.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/profile_counters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Calls fn(word address mod 4 MiB) for columns x0..x1 of row y of a page-aligned
// PSMCT32 buffer, one page run at a time.
template <typename Fn>
void forSpan32(uint32_t fbp, uint32_t fbw, uint32_t y, uint32_t x0, uint32_t x1, Fn&& fn) {
    // Both ends are inclusive. Columns 60..130 split into the runs 60..63, 64..127 and 128..130,
    // so the page and row table are looked up once per run.
    for (uint32_t x = x0; x <= x1;) {
        const uint32_t page = x / 64 + (y / 32) * fbw + fbp;
        // A page is 2048 words, and the mask wraps at 1 Mi words (4 MiB): page 512 lands on page 0
        // again.
        const uint32_t pageWord = (page * 2048u) & 0xFFFFFu;
        const uint16_t* row = gsSwizzleCT32[0][y & 31];
        const uint32_t runEnd = std::min(x1, x | 63u);
        for (; x <= runEnd; ++x) fn(pageWord + row[x & 63]);
        if (runEnd == 0xFFFFFFFFu) break;
    }
}

// word counts 32-bit words, not bytes. Going through memcpy avoids alignment and aliasing trouble
// on the byte buffer.
inline void storeWord(uint8_t* m, uint32_t word, uint32_t v) { std::memcpy(m + 4 * word, &v, 4); }
inline uint32_t loadWord(const uint8_t* m, uint32_t word) {
    uint32_t v;
    std::memcpy(&v, m + 4 * word, 4);
    return v;
}

// Every word of a page takes the same value.
void fillPage(uint8_t* page, uint32_t v) {
    // The C library's wide fill is the fastest 32-bit pattern fill there is.
    if constexpr (sizeof(wchar_t) == 4) {
        // wmemset needs a correctly aligned wchar_t pointer; a misaligned page falls through to
        // the loops below.
        if (reinterpret_cast<uintptr_t>(page) % alignof(wchar_t) == 0) {
            // The count is in 4-byte elements, so 2048 covers the 8192 bytes of one page.
            std::wmemset(reinterpret_cast<wchar_t*>(page), static_cast<wchar_t>(v), 2048);
            return;
        }
    }
#if defined(__SSE2__)
    const __m128i pattern = _mm_set1_epi32(static_cast<int>(v));
    // Each step stores four 16-byte vectors, so the page size has to stay a multiple of 64. The
    // stores accept any alignment.
    for (uint32_t i = 0; i < kGSPageBytes; i += 64) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(page + i), pattern);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(page + i + 16), pattern);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(page + i + 32), pattern);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(page + i + 48), pattern);
    }
#else
    for (uint32_t i = 0; i < 2048; ++i) storeWord(page, i, v);
#endif
}

}  // namespace

// Takes no lock, does not test vram and records nothing as written; clearRect has done all three
// before it calls here.
void GSCpuBackend::fillSpan32(uint32_t fbp, uint32_t fbw, uint32_t y, uint32_t x0, uint32_t x1, uint32_t v) {
    if (x1 < x0) return;
    uint8_t* const m = vram;
    forSpan32(fbp, fbw, y, x0, x1, [m, v](uint32_t word) { storeWord(m, word, v); });
}

// Returns true when the rectangle was filled. False means no pixel was written: there is no
// memory, the buffer width is zero, or the format is not one of the four handled here.
bool GSCpuBackend::clearRect(const GSDrawContext& ctx, uint32_t rgba) {
    static const bool profiling = gsProfileRequested();
    // Read before the lock is taken, so the time reported includes waiting for the mutex.
    const auto start = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (vram && ctx.fbw != 0) {
            const uint8_t psm = ctx.psm & 63;
            uint32_t alpha = rgba >> 24;
            // FBA forces the top alpha bit. PSMCT24 stores no alpha, so it is left out; for the
            // 16-bit formats the forced 0x80 passes the 0x40 threshold below and sets bit 15.
            if ((ctx.fba & 1) && psm != GSPsm::PSMCT24) alpha |= 0x80;
            // The scissor bounds are inclusive. If the end lies before the start it is raised to
            // it, so 10 and 5 give the single column 10, and the width can't wrap below zero.
            const uint32_t x0 = ctx.scax0, x1 = std::max(ctx.scax0, ctx.scax1);
            const uint32_t y0 = ctx.scay0, y1 = std::max(ctx.scay0, ctx.scay1);
            const uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
            // fbp counts pages while the layout functions take a base in blocks, 32 to a page.
            const uint32_t base = ctx.fbp * 32;
            // Done under the same lock as the fill, so that textures decoded from this memory can
            // be found stale. The whole rectangle is marked even if the mask preserves some of its
            // bits.
            markWrittenRect(psm, base, ctx.fbw, x0, y0, w, h);
            if (profiling) {
                GSCpuProfileCounters& c = gsCpuProfileCounters();
                c.clearPixels.fetch_add(uint64_t(w) * h, std::memory_order_relaxed);
                if (psm == GSPsm::PSMCT32 || psm == GSPsm::PSMCT24) c.clear32.fetch_add(1, std::memory_order_relaxed);
                else c.clear16.fetch_add(1, std::memory_order_relaxed);
                if (ctx.fbmsk) c.clearMasked.fetch_add(1, std::memory_order_relaxed);
            }
            uint8_t* const m = vram;
            if (psm == GSPsm::PSMCT32 || psm == GSPsm::PSMCT24) {
                const uint32_t v = (rgba & 0xFFFFFFu) | alpha << 24;
                // A set bit keeps the old memory bit. PSMCT24 adds the top byte, because other
                // formats can keep data there.
                const uint32_t mask = ctx.fbmsk | (psm == GSPsm::PSMCT24 ? 0xFF000000u : 0u);
                if (mask) {
                    for (uint32_t y = y0; y <= y1; ++y)
                        forSpan32(ctx.fbp, ctx.fbw, y, x0, x1, [m, v, mask](uint32_t word) {
                            // With mask 0xFF, old word 0x11223344 and v 0x80000000, the result is
                            // 0x80000044.
                            storeWord(m, word, (loadWord(m, word) & mask) | (v & ~mask));
                        });
                } else {
                    // Pages wholly inside the rectangle take one memory fill each; only
                    // the ragged edges go pixel by pixel.
                    const uint32_t j0 = (x0 + 63) / 64, j1 = (x1 + 1) / 64;
                    // Starts round up and ends round down, giving a half-open range of whole
                    // pages. Rows 10..100 give r0 = 1 and r1 = 3, so rows 32..95 are filled by
                    // page; columns work the same way with 64.
                    const uint32_t r0 = (y0 + 31) / 32, r1 = (y1 + 1) / 32;
                    if (j0 < j1 && r0 < r1) {
                        for (uint32_t r = r0; r < r1; ++r)
                            for (uint32_t j = j0; j < j1; ++j) {
                                // The page number wraps at 4 MiB as in forSpan32, then the factor
                                // 4 turns words into bytes.
                                uint8_t* page = m + ((((ctx.fbp + r * ctx.fbw + j) * 2048u) & 0xFFFFFu) * 4);
                                if (v == 0) {
                                    std::memset(page, 0, kGSPageBytes);
                                } else {
                                    fillPage(page, v);
                                }
                            }
                        for (uint32_t y = y0; y <= y1; ++y) {
                            // Rows above or below the whole pages are filled across their full
                            // width. r1 is at least 1 here, so the subtraction can't wrap.
                            if (y < 32 * r0 || y > 32 * r1 - 1) {
                                fillSpan32(ctx.fbp, ctx.fbw, y, x0, x1, v);
                            } else {
                                // Beside the whole pages only the side strips remain: for columns
                                // 10..200, j0 = 1 and j1 = 3 leave 10..63 here and 192..200 below.
                                if (x0 < 64 * j0) fillSpan32(ctx.fbp, ctx.fbw, y, x0, 64 * j0 - 1, v);
                                if (64 * j1 - 1 < x1) fillSpan32(ctx.fbp, ctx.fbw, y, 64 * j1, x1, v);
                            }
                        }
                    } else {
                        // No whole page fits in at least one direction, so every row goes by
                        // spans.
                        for (uint32_t y = y0; y <= y1; ++y) fillSpan32(ctx.fbp, ctx.fbw, y, x0, x1, v);
                    }
                }
                done = true;
            } else if (psm == GSPsm::PSMCT16 || psm == GSPsm::PSMCT16S) {
                const uint32_t r = rgba & 0xFF, g = (rgba >> 8) & 0xFF, b = (rgba >> 16) & 0xFF;
                // The 16-bit alpha bit is set from 0x40 up, not 0x80.
                const uint16_t c = static_cast<uint16_t>((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10 |
                                                         (alpha >= 0x40 ? 0x8000u : 0u));
                const uint16_t k = static_cast<uint16_t>(ctx.fbmsk & 0xFFFF);
                for (uint32_t y = y0; y <= y1; ++y) {
                    for (uint32_t x = x0; x <= x1;) {
                        // One lookup serves the columns up to the next multiple of 64; x then
                        // starts the next run.
                        const GSRowLocation loc = gsLocateRow(psm, base, ctx.fbw, x, y);
                        const uint32_t runEnd = std::min(x1, x | 63u);
                        for (; x <= runEnd; ++x) {
                            // Addresses here count halfwords, so the 4 MiB wrap is at 2 Mi rather
                            // than 1 Mi.
                            const uint32_t half = (loc.pageBase + loc.row[x & 63]) & 0x1FFFFFu;
                            uint16_t old;
                            std::memcpy(&old, m + 2 * half, 2);
                            const uint16_t nv = static_cast<uint16_t>((old & k) | (c & ~k));
                            std::memcpy(m + 2 * half, &nv, 2);
                        }
                    }
                }
                done = true;
            }
        }
    }
    // The counters are relaxed atomics, so they are updated after the mutex is released. Calls
    // that filled nothing are counted too.
    if (profiling) {
        GSCpuProfileCounters& c = gsCpuProfileCounters();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        c.clearMicros.fetch_add(static_cast<uint64_t>(ns.count()) / 1000, std::memory_order_relaxed);
        c.clearCalls.fetch_add(1, std::memory_order_relaxed);
    }
    return done;
}
