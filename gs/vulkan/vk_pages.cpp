// Page spans, page maps and the texture hashes.

#include "gs/vulkan/vk_pages.h"

#include <algorithm>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gs/gs_memory.h"

namespace {

// Compares the whole value, so callers mask psm to its low six bits first.
bool isPsm16(uint8_t p) {
    return p == GSPsm::PSMCT16 || p == GSPsm::PSMCT16S || p == GSPsm::PSMZ16 || p == GSPsm::PSMZ16S;
}

// r must lie between 1 and 63, as a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// All of these are odd, so multiplying by one modulo 2^64 maps different inputs to different
// results.
constexpr uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull,
                   P4 = 0x85EBCA77C2B2AE63ull, G = 0x9E3779B97F4A7C15ull, M1 = 0xBF58476D1CE4E5B9ull,
                   M2 = 0x94D049BB133111EBull;

// Each step can be undone, so two different inputs never give the same output; the shifts carry
// high bits down into the low ones.
inline uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= M1;
    x ^= x >> 27;
    x *= M2;
    x ^= x >> 31;
    return x;
}

}  // namespace

// Gives width and height in pixels, then their base-2 logarithms, which must agree because callers
// shift by them. Formats not named here use the 64 by 32 page.
PageShape pageSize(uint8_t psm) {
    const uint8_t p = psm & 63;
    if (isPsm16(p)) return {64, 64, 6, 6};
    if (p == GSPsm::PSMT8) return {128, 64, 7, 6};
    if (p == GSPsm::PSMT4) return {128, 128, 7, 7};
    return {64, 32, 6, 5};
}

// Page sizes are powers of two: the draw path runs these for every primitive, so they
// shift rather than divide.
uint32_t pageCount(uint32_t bufferWidth, uint32_t rows, uint8_t psm) {
    const PageShape shape = pageSize(psm);
    const uint32_t h = shape.height;
    // Fewer rows than one page count as a full page, and a buffer width of 0 counts as 1. For a 64
    // by 32 page, 100 rows at buffer width 10 give 4 * 10 = 40.
    const uint32_t r = rows > h ? rows : h;
    return ((r + h - 1) >> shape.heightShift) * (bufferWidth > 1 ? bufferWidth : 1);
}

// Turns a texture rectangle into a half-open page range. The range is not wrapped, so endPage may
// pass the end of the ring. An empty rectangle or zero buffer width returns the span without
// setting valid.
TexturePageSpan texturePageSpan(uint32_t base, uint32_t bufferWidth, uint32_t width, uint32_t height, uint8_t psm,
                                uint32_t x0, uint32_t y0) {
    TexturePageSpan s;
    if (bufferWidth == 0 || width == 0 || height == 0) return s;
    const PageShape shape = pageSize(psm);
    const uint8_t p = psm & 63;
    const uint32_t rowPixels = bufferWidth * 64;
    // Rounded up to whole pages: buffer width 3 is 192 pixels, which takes 2 pages of 128.
    uint32_t perRow = (rowPixels + shape.width - 1) >> shape.widthShift;
    if (perRow < 1) perRow = 1;
    const uint32_t firstRow = y0 >> shape.heightShift;
    const uint32_t lastRow = (y0 + height - 1) >> shape.heightShift;
    s.valid = 1;
    // True only when the texture fills its pages exactly, with no offset and no gap at the row
    // ends. The excluded formats use just part of each 32-bit word, so they never own a page
    // whole.
    s.wholePages = (base & 31) == 0 && x0 == 0 && y0 == 0 && p != GSPsm::PSMCT24 && p != GSPsm::PSMT8H &&
                   p != GSPsm::PSMT4HL && p != GSPsm::PSMT4HH && (rowPixels & (shape.width - 1)) == 0 &&
                   rowPixels == width && (height & (shape.height - 1)) == 0;
    // The starting column counts only within a single page row; across several rows the range
    // begins at column 0, which may include extra pages.
    s.firstPage = (base >> 5) + (firstRow == lastRow ? x0 >> shape.widthShift : 0) + firstRow * perRow;
    // With base 64, buffer width 10 and 640 by 448 pixels in 64 by 32 pages, the range is 2 to 2 +
    // 9 + 1 + 13 * 10 = 142, or 140 pages.
    s.endPage = (base >> 5) + ((x0 + width - 1) >> shape.widthShift) + 1 + lastRow * perRow;
    s.base = base;
    s.bufferWidth = bufferWidth;
    s.width = width;
    s.height = height;
    s.x0 = x0;
    s.y0 = y0;
    s.psm = psm;
    return s;
}

// Finds the pages of the palette an indexed texture uses; other formats yield an empty span.
TexturePageSpan clutPageSpan(const GSTex0& tex0, const GSTexClut& texclut) {
    const uint8_t p = tex0.psm & 63;
    const bool eight = p == GSPsm::PSMT8 || p == GSPsm::PSMT8H;
    const bool four = p == GSPsm::PSMT4 || p == GSPsm::PSMT4HL || p == GSPsm::PSMT4HH;
    if (!eight && !four) return {};
    // With csm set the palette is one row of 16 or 256 entries, offset by cou in steps of 16;
    // otherwise it is an 8 by 2 or 16 by 16 block at cbp.
    if (tex0.csm)
        return texturePageSpan(tex0.cbp, texclut.cbw ? texclut.cbw : 1, four ? 16 : 256, 1, tex0.cpsm,
                               uint32_t(texclut.cou) * 16, texclut.cov);
    return texturePageSpan(tex0.cbp, 1, four ? 8 : 16, four ? 2 : 16, tex0.cpsm, 0, 0);
}

bool pagesIntersect(const PageMap& map, uint32_t first, uint32_t end) {
    if (end <= first) return false;
    // A range as long as the ring touches every page, so any set bit is enough and whole words can
    // be tested.
    if (end - first >= kPageRing) {
        for (uint64_t w : map)
            if (w) return true;
        return false;
    }
    for (uint32_t p = first; p < end; ++p)
        if (testBit(map, p)) return true;
    return false;
}

// Both ranges are half-open and may run past the ring's end, where the excess continues from page
// 0. With a = [ring - 2, ring + 3) and b = [1, 2), the direct test fails but the tail [0, 3)
// overlaps b.
bool pageRangesOverlap(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) {
    if (b0 < a1 && a0 < b1) return true;
    if (a1 > kPageRing && b0 < a1 - kPageRing && b1 > 0) return true;
    if (b1 > kPageRing && a1 > 0 && a0 < b1 - kPageRing) return true;
    return false;
}

// Hashes size and texels into two 64-bit values and finds the alpha range in the same pass. Null
// or empty input still gives a hash, from the size alone.
TextureHash textureContentHash(uint32_t w, uint32_t h, const uint32_t* texels) {
    const uint64_t k = uint64_t(w) << 32 | h;
    // Seeding from the size separates a 64 by 32 texture from a 32 by 64 one with the same texels.
    uint64_t lane0 = k ^ G, lane1 = (k * M2) ^ M1, lane2 = k + M2, lane3 = (k >> 17) ^ 0xD6E8FEB86659FD93ull;
    TextureHash out;
    if (texels != nullptr && w != 0 && h != 0) {
        const uint64_t n = uint64_t(w) * h;
        uint32_t amin = 255, amax = 0;
        uint64_t i = 0;
        auto pair = [&](uint64_t j) {
            uint64_t v;  // texel j in the low half, j + 1 in the high half (little endian)
            // memcpy because texels are only guaranteed 4-byte alignment.
            std::memcpy(&v, texels + j, 8);
            return v;
        };
        auto alpha = [&](uint32_t t) {
            const uint32_t a = t >> 24;
            amin = a < amin ? a : amin;
            amax = a > amax ? a : amax;
        };
#if defined(__SSE2__)
        // Byte-wise minimum and maximum over whole texels; only the top byte of each
        // 32-bit lane is read at the end.
        __m128i vmin = _mm_set1_epi8(-1), vmax = _mm_setzero_si128();
        // The lane steps must stay identical to those of the scalar loop, or the hash would depend
        // on the build.
        for (; i + 8 <= n; i += 8) {
            lane0 = rotl((lane0 ^ pair(i)) * P1, 27);
            lane1 = rotl((lane1 ^ pair(i + 2)) * P2, 27);
            lane2 = rotl((lane2 ^ pair(i + 4)) * P3, 27);
            lane3 = rotl((lane3 ^ pair(i + 6)) * P4, 27);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + i + 4));
            vmin = _mm_min_epu8(vmin, _mm_min_epu8(a, b));
            vmax = _mm_max_epu8(vmax, _mm_max_epu8(a, b));
        }
        alignas(16) uint32_t mins[4], maxs[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(mins), vmin);
        _mm_store_si128(reinterpret_cast<__m128i*>(maxs), vmax);
        // If no block of eight ran, the vectors still hold their start values, and passing those
        // on would report a range of 0 to 255 whatever the texels are.
        if (i != 0)
            for (int k = 0; k < 4; ++k) {
                alpha(mins[k]);
                alpha(maxs[k]);
            }
#else
        for (; i + 8 <= n; i += 8) {
            lane0 = rotl((lane0 ^ pair(i)) * P1, 27);
            lane1 = rotl((lane1 ^ pair(i + 2)) * P2, 27);
            lane2 = rotl((lane2 ^ pair(i + 4)) * P3, 27);
            lane3 = rotl((lane3 ^ pair(i + 6)) * P4, 27);
            for (uint32_t j = 0; j < 8; ++j) alpha(texels[i + j]);
        }
#endif
        // Handles the last texels, at most seven. The index in the high half makes their position
        // count.
        for (; i < n; ++i) {
            lane0 = rotl((lane0 ^ ((i << 32) ^ texels[i])) * P1, 27);
            alpha(texels[i]);
        }
        out.alphaMin = static_cast<uint8_t>(amin);
        out.alphaMax = static_cast<uint8_t>(amax);
    }
    // Lane 2 reaches only a and lane 3 only b, so both values are needed to cover all texels.
    out.a = mix((lane2 * G) ^ (lane1 >> 29) ^ lane0);
    out.b = mix((lane3 * M1) ^ (lane0 >> 31) ^ lane1);
    return out;
}

// Combines a content hash with size and generation. With the other inputs equal, a different
// generation always gives a different result, since each step is reversible. The final shift
// brings high bits into the low ones.
uint64_t textureKeyHash(uint64_t a, uint64_t b, uint32_t w, uint32_t h, uint64_t generation) {
    const uint64_t v = ((uint64_t(w) << 32 | h) * M1) ^ (b * G) ^ (generation * M2) ^ a;
    return v ^ (v >> 31);
}
