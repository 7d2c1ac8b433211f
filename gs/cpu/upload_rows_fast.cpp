#include <algorithm>
#include <cstring>

#include "gs/cpu/upload_rows.h"
#include "gs/gs_memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// log2 of the address units in 4 MiB and in one page, per unit size.
struct Units {
    uint32_t memMask;    // units in local memory - 1
    uint32_t perPage;    // units in one page
};
constexpr Units kWords{(1u << 20) - 1, 2048};
constexpr Units kHalves{(1u << 21) - 1, 4096};
constexpr Units kBytes{(1u << 22) - 1, 8192};
constexpr Units kNibbles{(1u << 23) - 1, 16384};

// Calls store(unit address reduced mod 4 MiB, column) for columns x..end-1 of row y,
// locating each page run once. Table entries reach at most one page past the page
// base, so a run whose base leaves room for two pages needs no per-pixel reduction.
template <typename Store>
void forRuns(const GSUploadRun& run, const Units& u, uint32_t x, uint32_t end, uint32_t y, Store&& store) {
    while (x < end) {
        const GSRowLocation loc = gsLocateRow(run.dpsm, run.dbp, run.dbw, x, y);
        const uint32_t len = loc.rowLength;
        const uint32_t runEnd = std::min(end, (x / len + 1) * len);
        const uint32_t base = loc.pageBase & u.memMask;
        const uint16_t* row = loc.row;
        if (base + 2 * u.perPage <= u.memMask + 1) {
            for (; x < runEnd; ++x) store(base + row[x % len], x, runEnd);
        } else {
            for (; x < runEnd; ++x) store((base + row[x % len]) & u.memMask, x, runEnd);
        }
    }
}

void storeRow(const GSUploadRun& run, uint32_t x0, uint32_t y, uint32_t n, uint32_t k0) {
    uint8_t* const m = run.vram;
    const uint8_t* src = run.data;
    const uint32_t end = x0 + n;
    uint32_t k = k0;
    switch (run.dpsm) {
    case GSPsm::PSMCT32:
    case GSPsm::PSMZ32: {
        // Even and odd neighbours in a row are consecutive words: move them in pairs.
        uint32_t x = x0;
        while (x < end) {
            const GSRowLocation loc = gsLocateRow(run.dpsm, run.dbp, run.dbw, x, y);
            const uint32_t runEnd = std::min(end, (x / 64 + 1) * 64);
            const uint32_t base = loc.pageBase & kWords.memMask;
            const uint16_t* row = loc.row;
            if (base + 2 * kWords.perPage <= kWords.memMask + 1) {
                uint8_t* page = m + 4 * base;
                if ((x & 1) && x < runEnd) {
                    std::memcpy(page + 4 * row[x & 63], src + 4 * k, 4);
                    ++x, ++k;
                }
                for (; x + 1 < runEnd; x += 2, k += 2) std::memcpy(page + 4 * row[x & 63], src + 4 * k, 8);
                if (x < runEnd) {
                    std::memcpy(page + 4 * row[x & 63], src + 4 * k, 4);
                    ++x, ++k;
                }
            } else {
                for (; x < runEnd; ++x, ++k)
                    std::memcpy(m + 4 * ((base + row[x & 63]) & kWords.memMask), src + 4 * k, 4);
            }
        }
        return;
    }
    case GSPsm::PSMCT24:
    case GSPsm::PSMZ24:
        forRuns(run, kWords, x0, end, y, [&](uint32_t w, uint32_t, uint32_t) {
            std::memcpy(m + 4 * w, src + 3 * k, 3);
            ++k;
        });
        return;
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: case GSPsm::PSMZ16: case GSPsm::PSMZ16S:
        forRuns(run, kHalves, x0, end, y, [&](uint32_t h, uint32_t, uint32_t) {
            std::memcpy(m + 2 * h, src + 2 * k, 2);
            ++k;
        });
        return;
    case GSPsm::PSMT8:
        forRuns(run, kBytes, x0, end, y, [&](uint32_t b, uint32_t, uint32_t) { m[b] = src[k++]; });
        return;
    case GSPsm::PSMT8H:
        forRuns(run, kWords, x0, end, y, [&](uint32_t w, uint32_t, uint32_t) { m[4 * w + 3] = src[k++]; });
        return;
    case GSPsm::PSMT4:
        forRuns(run, kNibbles, x0, end, y, [&](uint32_t nib, uint32_t, uint32_t) {
            const uint32_t v = (src[k >> 1] >> ((k & 1) * 4)) & 0xF;
            uint8_t& byte = m[nib >> 1];
            byte = (nib & 1) ? static_cast<uint8_t>((byte & 0x0F) | (v << 4)) : static_cast<uint8_t>((byte & 0xF0) | v);
            ++k;
        });
        return;
    case GSPsm::PSMT4HL:
    case GSPsm::PSMT4HH: {
        const bool high = run.dpsm == GSPsm::PSMT4HH;
        forRuns(run, kWords, x0, end, y, [&](uint32_t w, uint32_t, uint32_t) {
            const uint32_t v = (src[k >> 1] >> ((k & 1) * 4)) & 0xF;
            uint8_t& byte = m[4 * w + 3];
            byte = high ? static_cast<uint8_t>((byte & 0x0F) | (v << 4)) : static_cast<uint8_t>((byte & 0xF0) | v);
            ++k;
        });
        return;
    }
    default:
        return;
    }
}

#if defined(__SSE2__)
constexpr bool kVectorPaths = true;
// The PSMT8 arrangement of 16 x 4 byte-sized values into one 64-byte column. In each
// column one pair of rows is stored with its 4-pixel halves swapped; then word j of rows
// 0/2 holds row 0 pixel j, row 2 pixel j, row 0 pixel j+8, row 2 pixel j+8, and rows
// 1/3 fill the words two further on in the same way.
inline void arrangeT8Column(__m128i r0, __m128i r1, __m128i r2, __m128i r3, bool oddColumn, __m128i out[4]) {
    if (oddColumn) {
        r0 = _mm_shuffle_epi32(r0, 0xB1);
        r1 = _mm_shuffle_epi32(r1, 0xB1);
    } else {
        r2 = _mm_shuffle_epi32(r2, 0xB1);
        r3 = _mm_shuffle_epi32(r3, 0xB1);
    }
    const __m128i a = _mm_unpacklo_epi8(r0, r2), b = _mm_unpackhi_epi8(r0, r2);
    const __m128i d = _mm_unpacklo_epi8(r1, r3), e = _mm_unpackhi_epi8(r1, r3);
    const __m128i jlo = _mm_unpacklo_epi16(a, b), jhi = _mm_unpackhi_epi16(a, b);
    const __m128i klo = _mm_unpacklo_epi16(d, e), khi = _mm_unpackhi_epi16(d, e);
    out[0] = _mm_unpacklo_epi64(jlo, klo);
    out[1] = _mm_unpackhi_epi64(jlo, klo);
    out[2] = _mm_unpacklo_epi64(jhi, khi);
    out[3] = _mm_unpackhi_epi64(jhi, khi);
}

// Four PSMT8 rows starting at row y (a multiple of 4): every 16 x 4 pixels fill one
// 64-byte column of a block.
void storeT8Columns(const GSUploadRun& run, uint32_t y, const uint8_t* src) {
    const uint32_t c = (y & 15) >> 2;
    GSRowLocation loc;
    for (uint32_t dx = 0; dx < run.rrw; dx += 16) {
        const uint32_t x = run.dsax + dx;
        if (dx == 0 || (x & 127) == 0) loc = gsLocateRow(GSPsm::PSMT8, run.dbp, run.dbw, x, y);
        // Pixel (0, 0) of an odd column sits half a column (32 bytes) in.
        const uint32_t column = (loc.pageBase + loc.row[x & 127] - 32 * (c & 1)) & kBytes.memMask;
        const uint8_t* s0 = src + dx;
        __m128i rows[4], out[4];
        for (uint32_t r = 0; r < 4; ++r) rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + r * run.rrw));
        arrangeT8Column(rows[0], rows[1], rows[2], rows[3], c & 1, out);
        __m128i* dst = reinterpret_cast<__m128i*>(run.vram + column);
        for (int i = 0; i < 4; ++i) _mm_storeu_si128(dst + i, out[i]);
    }
}

// Two PSMCT32/PSMZ32 rows starting at an even row y: every 8 x 2 pixels fill 16
// consecutive words (pixels 0-1 of the top row, then 0-1 of the bottom row, then 2-3...).
void storeCt32RowPairs(const GSUploadRun& run, uint32_t y, const uint8_t* src) {
    const uint32_t stride = 4 * run.rrw;
    for (uint32_t dx = 0; dx < run.rrw;) {
        const uint32_t x = run.dsax + dx;
        const GSRowLocation loc = gsLocateRow(run.dpsm, run.dbp, run.dbw, x, y);
        const uint32_t base = loc.pageBase & kWords.memMask;
        const uint32_t runEnd = std::min(run.rrw, dx + (64 - (x & 63)));
        for (; dx < runEnd; dx += 8) {
            const uint32_t word = (base + loc.row[(run.dsax + dx) & 63]) & kWords.memMask;
            const uint8_t* s = src + 4 * dx;
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + stride));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + stride + 16));
            __m128i* out = reinterpret_cast<__m128i*>(run.vram + 4 * word);
            _mm_storeu_si128(out + 0, _mm_unpacklo_epi64(a0, b0));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(a0, b0));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(a1, b1));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(a1, b1));
        }
    }
}

// Swaps the 4-pixel halves of every 8 packed 4-bit pixels (2-byte halves of each word).
inline __m128i swapNibbleHalves(__m128i v) { return _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16)); }

// For two packed 32-pixel rows a and b, the eight words that hold pixel j, j+8, j+16
// and j+24 of both rows, byte by byte with a's pixel in the low nibble: words 0-3 in
// lo, 4-7 in hi.
inline void pairNibbleWords(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    const __m128i m = _mm_set1_epi8(0x0F);
    const __m128i even = _mm_or_si128(_mm_and_si128(a, m), _mm_slli_epi16(_mm_and_si128(b, m), 4));
    const __m128i odd = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(a, 4), m), _mm_andnot_si128(m, b));
    const __m128i z0 = _mm_unpacklo_epi8(even, odd);   // pixels 0-15 of both rows
    const __m128i z1 = _mm_unpackhi_epi8(even, odd);   // pixels 16-31
    const __m128i t0 = _mm_unpacklo_epi8(z0, z1), t1 = _mm_unpackhi_epi8(z0, z1);
    lo = _mm_unpacklo_epi8(t0, t1);
    hi = _mm_unpackhi_epi8(t0, t1);
}

// Four PSMT4 rows starting at row y (a multiple of 4): every 32 x 4 pixels fill one
// 64-byte column. Word j of rows 0/2 holds, in its nibbles, row 0 and row 2 pixel j,
// then j+8, j+16, j+24; rows 1/3 fill the words two further on; as in PSMT8 one pair of
// rows has its 4-pixel halves swapped.
void storeT4Columns(const GSUploadRun& run, uint32_t y, const uint8_t* src) {
    const uint32_t c = (y & 15) >> 2;
    const uint32_t stride = run.rrw / 2;
    GSRowLocation loc;
    for (uint32_t dx = 0; dx < run.rrw; dx += 32) {
        const uint32_t x = run.dsax + dx;
        if (dx == 0 || (x & 127) == 0) loc = gsLocateRow(GSPsm::PSMT4, run.dbp, run.dbw, x, y);
        const uint32_t nibble = loc.pageBase + loc.row[x & 127];
        const uint32_t column = ((nibble >> 1) - 32 * (c & 1)) & kBytes.memMask;
        const uint8_t* s = src + dx / 2;
        __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + stride));
        __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * stride));
        __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * stride));
        if (c & 1) {
            r0 = swapNibbleHalves(r0);
            r1 = swapNibbleHalves(r1);
        } else {
            r2 = swapNibbleHalves(r2);
            r3 = swapNibbleHalves(r3);
        }
        __m128i jlo, jhi, klo, khi;
        pairNibbleWords(r0, r2, jlo, jhi);
        pairNibbleWords(r1, r3, klo, khi);
        __m128i* out = reinterpret_cast<__m128i*>(run.vram + column);
        _mm_storeu_si128(out + 0, _mm_unpacklo_epi64(jlo, klo));
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi64(jlo, klo));
        _mm_storeu_si128(out + 2, _mm_unpacklo_epi64(jhi, khi));
        _mm_storeu_si128(out + 3, _mm_unpackhi_epi64(jhi, khi));
    }
}
#else
constexpr bool kVectorPaths = false;
void storeT8Columns(const GSUploadRun&, uint32_t, const uint8_t*) {}
void storeCt32RowPairs(const GSUploadRun&, uint32_t, const uint8_t*) {}
void storeT4Columns(const GSUploadRun&, uint32_t, const uint8_t*) {}
#endif

}  // namespace

void gsUploadFast(const GSUploadRun& run) {
    uint32_t k = 0;
    uint32_t i = run.first;
    const bool t8Columns = kVectorPaths && run.dpsm == GSPsm::PSMT8 && run.rrw >= 16 && run.rrw % 16 == 0 && run.dsax % 16 == 0;
    const bool t4Columns = kVectorPaths && run.dpsm == GSPsm::PSMT4 && run.rrw >= 32 && run.rrw % 32 == 0 && run.dsax % 32 == 0;
    const bool ct32Pairs = kVectorPaths && (run.dpsm == GSPsm::PSMCT32 || run.dpsm == GSPsm::PSMZ32) && run.rrw >= 8 &&
                           run.rrw % 8 == 0 && run.dsax % 8 == 0;
    while (k < run.count) {
        const uint32_t col = i % run.rrw;
        const uint32_t y = run.dsay + i / run.rrw;
        if (ct32Pairs && col == 0 && (y & 1) == 0 && run.count - k >= 2 * run.rrw) {
            storeCt32RowPairs(run, y, run.data + 4 * size_t(k));
            k += 2 * run.rrw;
            i += 2 * run.rrw;
            continue;
        }
        if (t4Columns && col == 0 && (y & 3) == 0 && run.count - k >= 4 * run.rrw) {
            storeT4Columns(run, y, run.data + k / 2);
            k += 4 * run.rrw;
            i += 4 * run.rrw;
            continue;
        }
        if (t8Columns && col == 0 && (y & 3) == 0 && run.count - k >= 4 * run.rrw) {
            storeT8Columns(run, y, run.data + k);
            k += 4 * run.rrw;
            i += 4 * run.rrw;
            continue;
        }
        const uint32_t n = std::min(run.rrw - col, run.count - k);
        storeRow(run, run.dsax + col, y, n, k);
        k += n;
        i += n;
    }
}
