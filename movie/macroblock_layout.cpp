/*
 * Rearranges a row-major picture of 32-bit pixels into 16-pixel columns, 64 bytes a row. The plain
 * walk finishes one column before the next and sends its rows through layoutRowPlain; the vector
 * walk goes by bands, stores full columns with SSE2 and falls back to layoutRowPlain for a last
 * partial column. Both fill the rows below the picture through padRows, and without SSE2 the
 * vector entry forwards to the plain one. No state is kept between calls.
 */
#include "movie/macroblock_layout.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One row of one column: the pixels of the picture with alpha 0x80, the pad after them.
inline void layoutRowPlain(const uint32_t* row, uint32_t inside, uint8_t* dst) {
    // Testing i < inside before reading row[i] keeps the last column from running into the next
    // row: a width of 20 leaves 4 pixels there, so 12 pad words follow them.
    uint32_t block[16];
    for (uint32_t i = 0; i < 16; ++i)
        block[i] = i < inside ? (row[i] & 0x00FFFFFFu) | kMacroblockPadPixel : kMacroblockPadPixel;
    std::memcpy(dst, block, 64);
}

inline void padRows(uint8_t* dst, uint32_t rows) {
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t i = 0; i < 16; ++i) std::memcpy(dst + size_t(y) * 64 + i * 4, &kMacroblockPadPixel, 4);
}

}  // namespace

void macroblockLayoutPlain(const uint32_t* rgba, uint32_t width, uint32_t height, uint8_t* out) {
    // A 20 x 18 picture gives 2 columns of 32 rows, 2048 bytes a column.
    const uint32_t columns = (width + 15) / 16, rows = (height + 15) & ~15u;
    for (uint32_t c = 0; c < columns; ++c) {
        // c stays below columns, so x0 is below width and the subtraction cannot wrap.
        const uint32_t x0 = c * 16, inside = std::min<uint32_t>(16, width - x0);
        uint8_t* column = out + size_t(c) * rows * 64;
        for (uint32_t y = 0; y < height; ++y)
            layoutRowPlain(rgba + size_t(y) * width + x0, inside, column + size_t(y) * 64);
        padRows(column + size_t(height) * 64, rows - height);
    }
}

#if defined(__SSE2__)

// Band by band of 16 rows so that the picture is read in order and every column takes a
// run of 1 KiB at a time; a column-at-a-time walk reads the picture with a stride of a
// whole row, which defeats the prefetcher.
void macroblockLayoutVector(const uint32_t* rgba, uint32_t width, uint32_t height, uint8_t* out) {
    const uint32_t columns = (width + 15) / 16, rows = (height + 15) & ~15u;
    // Columns with 16 real pixels; the 64-byte loads below are confined to these, so they stay
    // inside the picture's rows.
    const uint32_t full = width / 16;
    const size_t columnBytes = size_t(rows) * 64;
    const __m128i keep = _mm_set1_epi32(0x00FFFFFF), alpha = _mm_set1_epi32(int32_t(kMacroblockPadPixel));
    for (uint32_t y0 = 0; y0 < height; y0 += 16) {
        const uint32_t y1 = std::min(height, y0 + 16);
        for (uint32_t c = 0; c < full; ++c) {
            uint8_t* dst = out + c * columnBytes + size_t(y0) * 64;
            const uint32_t* src = rgba + size_t(y0) * width + c * 16;
            for (uint32_t y = y0; y < y1; ++y, dst += 64, src += width) {
                const __m128i* s = reinterpret_cast<const __m128i*>(src);
                __m128i* d = reinterpret_cast<__m128i*>(dst);
                _mm_storeu_si128(d + 0, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(s + 0), keep), alpha));
                _mm_storeu_si128(d + 1, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(s + 1), keep), alpha));
                _mm_storeu_si128(d + 2, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(s + 2), keep), alpha));
                _mm_storeu_si128(d + 3, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(s + 3), keep), alpha));
            }
        }
        if (full < columns) {
            uint8_t* dst = out + full * columnBytes + size_t(y0) * 64;
            for (uint32_t y = y0; y < y1; ++y, dst += 64)
                layoutRowPlain(rgba + size_t(y) * width + full * 16, width - full * 16, dst);
        }
    }
    for (uint32_t c = 0; c < columns; ++c) padRows(out + c * columnBytes + size_t(height) * 64, rows - height);
}

#else

void macroblockLayoutVector(const uint32_t* rgba, uint32_t width, uint32_t height, uint8_t* out) {
    macroblockLayoutPlain(rgba, width, height, out);
}

#endif
