/*
 * Turns swizzled GS memory into linear RGBA8 texels, a range of rows at a time. decodeTexture
 * picks a row function by PSM, or fills the output with one colour when it cannot decode, and runs
 * it in one call or in bands on the worker pool. Row functions clamp their range, find addresses
 * through gsLocateRow or the row tables and write straight into the job's texels. The 32-bit and
 * PSMT8 formats have fast forms that read whole blocks or columns and fall back to single rows
 * where range or size does not fit. Bands share the job read-only and write separate rows.
 */
#include "gs/cpu/texture_decode.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "gs/cpu/clut.h"
#include "gs/cpu/worker_pool.h"
#include "gs/gs_memory.h"

namespace {

// Unit addresses are masked with these before each access, so a texture that runs past the end of
// the 4 MiB continues at address 0: word 0x100000 reads word 0.
constexpr uint32_t kWordMask = 0xFFFFFu;    // 32-bit units in 4 MiB
constexpr uint32_t kHalfMask = 0x1FFFFFu;   // 16-bit units
constexpr uint32_t kByteMask = 0x3FFFFFu;

inline uint32_t loadWord(const uint8_t* m, uint32_t word) {
    uint32_t v;
    std::memcpy(&v, m + (word & kWordMask) * 4, 4);
    return v;
}
// Returns the 16-bit value widened to 32 bits with the upper half zero, ready for the colour
// expansion.
inline uint32_t loadHalf(const uint8_t* m, uint32_t half) {
    uint16_t v;
    std::memcpy(&v, m + (half & kHalfMask) * 2, 2);
    return v;
}

// Calls fn(x, unit address) for every texel of row y, one gsLocateRow per page-wide
// segment.
template <typename Fn>
inline void forEachTexel(const TextureDecodeJob& j, uint8_t psm, uint32_t y, Fn&& fn) {
    // The row offsets of a segment count from its own first texel, so i restarts at 0 in each
    // segment while x runs on. The address given to fn is not wrapped yet; fn has to mask it for
    // its unit size.
    for (uint32_t x = 0; x < j.width;) {
        const GSRowLocation loc = gsLocateRow(psm, j.tbp0, j.tbw, x, y);
        const uint32_t end = std::min<uint32_t>(x + loc.rowLength, j.width);
        for (uint32_t i = 0; x < end; ++x, ++i) fn(x, loc.pageBase + loc.row[i]);
    }
}

// The row functions accept ranges that stick out of the texture. With height 0 the last row
// becomes -1, so their loops do nothing.
inline int32_t clampFirst(int32_t first) { return std::max<int32_t>(first, 0); }
inline int32_t clampLast(const TextureDecodeJob& j, int32_t last) {
    return std::min<int32_t>(last, static_cast<int32_t>(j.height) - 1);
}

// One row of a 32-bit format, texel by texel where groups of 8 do not fit, else in
// aligned groups of 8 read as four pairs at word offsets 0-1, 4-5, 8-9 and 12-13 from
// the group's first texel.
template <uint32_t Mask>
void decode32Row(const TextureDecodeJob& j, uint8_t psm, uint32_t y) {
    uint32_t* out = j.texels + size_t(y) * j.width;
    for (uint32_t x = 0; x < j.width;) {
        const GSRowLocation loc = gsLocateRow(psm, j.tbp0, j.tbw, x, y);
        const uint32_t segStart = x;
        const uint32_t end = std::min<uint32_t>(x + loc.rowLength, j.width);
        // Brings x to a multiple of 8, because the pair offsets below hold only from the first
        // texel of a group.
        for (; x < end && (x & 7); ++x) out[x] = loadWord(j.memory, loc.pageBase + loc.row[x - segStart]) & Mask;
        for (; x + 8 <= end; x += 8) {
            // One wrap serves the whole group. An even row starts at word 0 of its 64-byte chunk
            // and an odd row at word 2, so the furthest word read is 2 + 13 = 15, still in the
            // chunk.
            const uint32_t w = (loc.pageBase + loc.row[x - segStart]) & kWordMask;
            const uint8_t* p = j.memory + size_t(w) * 4;
            uint32_t v[8];
            std::memcpy(v + 0, p + 0, 8);
            std::memcpy(v + 2, p + 16, 8);
            std::memcpy(v + 4, p + 32, 8);
            std::memcpy(v + 6, p + 48, 8);
            for (int k = 0; k < 8; ++k) out[x + k] = v[k] & Mask;
        }
        // The tail of a width that is no multiple of 8: with width 20, texels 0-15 go as two
        // groups and 16-19 singly.
        for (; x < end; ++x) out[x] = loadWord(j.memory, loc.pageBase + loc.row[x - segStart]) & Mask;
    }
}

// Rows y .. y + rows - 1 (y a multiple of 8, rows 2, 4, 6 or 8) of a 32-bit format
// whose width is a multiple of 8. Inside a block, rows 2k and 2k + 1 share the k-th
// 64-byte chunk, interleaved in pairs of texels (row 2k texels 0-1, row 2k+1 texels
// 0-1, row 2k texels 2-3, ...), so four 16-byte loads and eight 64-bit unpacks give
// eight texels of both rows. Same texels as decode32Row.
template <uint32_t Mask>
void decode32BlockRowsSse2(const TextureDecodeJob& j, uint8_t psm, uint32_t y, uint32_t rows) {
    uint32_t* out = j.texels + size_t(y) * j.width;
    const size_t pitch = j.width;
    const __m128i mask = _mm_set1_epi32(static_cast<int>(Mask));
    for (uint32_t x = 0; x < j.width;) {
        const GSRowLocation loc = gsLocateRow(psm, j.tbp0, j.tbw, x, y);
        const uint32_t segStart = x;
        const uint32_t end = std::min<uint32_t>(x + loc.rowLength, j.width);
        for (; x < end; x += 8) {
            // One address lookup is enough for all rows, since y is the top row of a block and the
            // block's 256 bytes are contiguous. A y inside a block would start p at the wrong
            // chunk.
            const uint32_t w = (loc.pageBase + loc.row[x - segStart]) & kWordMask;
            const __m128i* p = reinterpret_cast<const __m128i*>(j.memory + size_t(w) * 4);
            for (uint32_t r = 0; r < rows; r += 2, p += 4) {
                const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
                const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
                __m128i* o0 = reinterpret_cast<__m128i*>(out + r * pitch + x);
                __m128i* o1 = reinterpret_cast<__m128i*>(out + (r + 1) * pitch + x);
                // The low halves of a and b are texels 0-1 and 2-3 of the even row, and the high
                // halves are those of the odd row; c and d hold texels 4-7 in the same way.
                _mm_storeu_si128(o0, _mm_and_si128(_mm_unpacklo_epi64(a, b), mask));
                _mm_storeu_si128(o0 + 1, _mm_and_si128(_mm_unpacklo_epi64(c, d), mask));
                _mm_storeu_si128(o1, _mm_and_si128(_mm_unpackhi_epi64(a, b), mask));
                _mm_storeu_si128(o1 + 1, _mm_and_si128(_mm_unpackhi_epi64(c, d), mask));
            }
        }
    }
}

// Splits a row range into the parts the block decoders accept and the single rows around them.
// Mask is applied to each texel, which is how one template serves both whole words and 24-bit
// depth.
template <uint32_t Mask>
void decode32RowsWith(const TextureDecodeJob& j, int32_t first, int32_t last, Decode32Path path) {
    const uint8_t psm = static_cast<uint8_t>(j.psm);
    int32_t y = clampFirst(first);
    last = clampLast(j, last);
    // The block decoders store eight texels at a time, so with another width they would write past
    // the end of a row into the next one, or past the array on the last row.
    if ((j.width & 7) != 0 || path == Decode32Path::Plain) {
        for (; y <= last; ++y) decode32Row<Mask>(j, psm, static_cast<uint32_t>(y));
        return;
    }
    auto blockRows = [&](uint32_t yy, uint32_t rows) {
        if (path == Decode32Path::Avx2)
            texdecode_detail::decode32BlockRowsAvx2(j, psm, yy, rows, Mask);
        else
            decode32BlockRowsSse2<Mask>(j, psm, yy, rows);
    };
    // Single rows up to a block boundary, whole blocks, then what is left.
    for (; y <= last && (y & 7); ++y) decode32Row<Mask>(j, psm, static_cast<uint32_t>(y));
    for (; y + 7 <= last; y += 8) blockRows(static_cast<uint32_t>(y), 8);
    // Here y is a multiple of 8 with fewer than 8 rows left. Rows 3 to 20, for example, run as 3-7
    // singly, 8-15 as a block, 16-19 as two pairs (5 & ~1 = 4) and 20 singly.
    if (y + 1 <= last) {
        const uint32_t pairs = static_cast<uint32_t>(last - y + 1) & ~1u;
        blockRows(static_cast<uint32_t>(y), pairs);
        y += static_cast<int32_t>(pairs);
    }
    if (y <= last) decode32Row<Mask>(j, psm, static_cast<uint32_t>(y));
}

// The processor is asked once; the static keeps the answer for later calls from any thread.
Decode32Path fastestPath() {
    static const Decode32Path p =
        __builtin_cpu_supports("avx2") ? Decode32Path::Avx2 : Decode32Path::Sse2;
    return p;
}

// Byte position inside a 64-byte PSMT8 column of texel (x, row r of the column), for
// even and odd columns (their byte orders differ), taken from the swizzle itself.
struct T8ColumnOrder {
    // Indexed by column parity, row within the column and x within its 16 texels; the values are 0
    // to 63.
    uint8_t at[2][4][16];
};
const T8ColumnOrder& t8ColumnOrder() {
    static const T8ColumnOrder order = [] {
        // The swizzle table is read directly below, so it has to be filled before the order is
        // derived from it.
        gsEnsureSwizzleTables();
        T8ColumnOrder o{};
        for (uint32_t parity = 0; parity < 2; ++parity)
            for (uint32_t r = 0; r < 4; ++r)
                for (uint32_t x = 0; x < 16; ++x)
                    o.at[parity][r][x] = static_cast<uint8_t>(gsSwizzleT8[0][parity * 4 + r][x] & 63);
        // Rows 0-3 of the swizzle are an even column and rows 4-7 an odd one. Masking with 63
        // drops the column's own offset and leaves the position inside it.
        return o;
    }();
    return order;
}

// True when the texture starts on a page (32 blocks) and its buffer is a whole number of PSMT8
// pages wide. Such a page is 128 texels across and TBW counts 64, so an odd TBW would end in half
// a page. Zero is even too and needs its own test.
bool t8Aligned(const TextureDecodeJob& j) { return (j.tbp0 & 31) == 0 && (j.tbw & 1) == 0 && j.tbw >= 2; }

}  // namespace

void decodeCt32Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    decode32RowsWith<0xFFFFFFFFu>(j, first, last, fastestPath());
}

// The top byte is cleared, so the texels come out with alpha 0 and TEXA plays no part.
void decodeZ24Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    decode32RowsWith<0x00FFFFFFu>(j, first, last, fastestPath());
}

void decode32RowsOnPath(const TextureDecodeJob& j, int32_t first, int32_t last, Decode32Path path) {
    // Running AVX2 code on a processor without it would fault, so a request for that path drops to
    // SSE2.
    if (path == Decode32Path::Avx2 && !__builtin_cpu_supports("avx2")) path = Decode32Path::Sse2;
    if ((j.psm & 63) == GSPsm::PSMZ24)
        decode32RowsWith<0x00FFFFFFu>(j, first, last, path);
    else
        decode32RowsWith<0xFFFFFFFFu>(j, first, last, path);
}

// The top byte of each word is not part of the colour; alpha is derived from AEM and TA0 instead.
void decodeCt24Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, GSPsm::PSMCT24, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t word) {
            out[x] = texaColour24(loadWord(j.memory, word), j.aem, j.ta0);
        });
    }
}

// Serves both 16-bit layouts: psm goes on to gsLocateRow, which supplies the addresses, and the
// colour conversion is the same.
void decodeCt16Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    const uint8_t psm = static_cast<uint8_t>(j.psm);
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, psm, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t half) {
            out[x] = texaColour16(loadHalf(j.memory, half), j.aem, j.ta0, j.ta1);
        });
    }
}

void decodeZ16Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    const uint8_t psm = static_cast<uint8_t>(j.psm);
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, psm, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t half) {
            const uint32_t c = loadHalf(j.memory, half);
            // Bit 15 becomes alpha 0x80 or 0 directly, without TEXA, unlike the PSMCT16 decoder. A
            // value of 0x8000 gives alpha 0x80.
            out[x] = (expand16(c) & 0xFFFFFFu) | ((c & 0x8000u) ? 0x80000000u : 0u);
        });
    }
}

// Page-aligned buffers skip gsLocateRow and compute the page themselves; others go through
// forEachTexel. Both give palette colours, so the palette must cover all 256 index values.
void decodeT8Row(const TextureDecodeJob& j, uint32_t y) {
    uint32_t* out = j.texels + size_t(y) * j.width;
    if (t8Aligned(j)) {
        const uint16_t* row = gsRowTables().t8Rows[0][y & 63];
        // Pages are 64 rows high and tbw / 2 pages make a row of them. With tbp0 64, tbw 4 and y
        // 70 the row starts at page 2 + 1 * 2 = 4, and x 130 lies in page 5.
        const uint32_t rowPages = (j.tbp0 >> 5) + (y >> 6) * (j.tbw / 2);
        for (uint32_t x = 0; x < j.width; x += 128) {
            const uint32_t base = (rowPages + (x >> 7)) * kGSPageBytes;
            const uint32_t end = std::min<uint32_t>(128, j.width - x);
            // The wrap is applied to each byte address because the page number itself may lie past
            // the end of memory.
            for (uint32_t i = 0; i < end; ++i) out[x + i] = j.palette[j.memory[(base + row[i]) & kByteMask]];
        }
        return;
    }
    forEachTexel(j, GSPsm::PSMT8, y,
                 [&](uint32_t x, uint32_t byte) { out[x] = j.palette[j.memory[byte & kByteMask]]; });
}

void decodeT8RowsByRow(const TextureDecodeJob& j, int32_t first, int32_t last) {
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) decodeT8Row(j, static_cast<uint32_t>(y));
}

void decodeT8Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    first = clampFirst(first);
    last = clampLast(j, last);
    if (first > last) return;
    // The four-row path needs page-aligned addressing and whole 16-texel columns across the width;
    // everything else takes the row path.
    if (!t8Aligned(j) || j.width < 16 || (j.width & 15) != 0 || j.height < 4) {
        decodeT8RowsByRow(j, first, last);
        return;
    }
    // Four rows at a time: one PSMT8 column (16 x 4 texels) is 64 contiguous bytes.
    int32_t y = first;
    // Rounds up to a multiple of 4, the top row of a column: a band starting at row 5 decodes 5 to
    // 7 singly and groups from row 8.
    const int32_t firstGroup = (first + 3) & ~3;
    for (; y < firstGroup && y <= last; ++y) decodeT8Row(j, static_cast<uint32_t>(y));
    const T8ColumnOrder& order = t8ColumnOrder();
    const uint16_t* const* t8 = gsRowTables().t8Rows[0];
    for (; y + 3 <= last; y += 4) {
        const uint32_t uy = static_cast<uint32_t>(y);
        const uint32_t rowPages = (j.tbp0 >> 5) + (uy >> 6) * (j.tbw / 2);
        // Column parity within the block: row 8 is in column 2 and uses the even order, row 12 is
        // in column 3 and uses the odd one.
        const uint8_t (*at)[16] = order.at[(uy >> 2) & 1];
        const uint16_t* swz = t8[uy & 63];
        uint32_t* out0 = j.texels + size_t(uy) * j.width;
        for (uint32_t x = 0; x < j.width; x += 16) {
            // Wrapping the page number, not each byte, is enough here: a column lies inside one
            // page, so the 64-byte copy cannot cross the end of memory.
            const uint32_t page = (rowPages + (x >> 7)) & (kGSPageCount - 1);
            // The swizzled address of the column's top left texel, rounded down to 64, is where
            // the column begins.
            const uint32_t column = page * kGSPageBytes + (swz[x & 127] & ~63u);
            uint8_t bytes[64];
            std::memcpy(bytes, j.memory + column, 64);
            for (uint32_t r = 0; r < 4; ++r) {
                uint32_t* out = out0 + size_t(r) * j.width + x;
                for (uint32_t k = 0; k < 16; ++k) out[k] = j.palette[bytes[at[r][k]]];
            }
        }
    }
    // At most three rows are left, fewer than a column holds.
    for (; y <= last; ++y) decodeT8Row(j, static_cast<uint32_t>(y));
}

void decodeT4Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, GSPsm::PSMT4, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t nibble) {
            // Addresses count nibbles, and the lowest bit picks the half: nibble 7 is byte 3,
            // shifted by 4, so its upper four bits.
            const uint32_t byte = j.memory[(nibble >> 1) & kByteMask];
            out[x] = j.palette[(byte >> ((nibble & 1) * 4)) & 15];
        });
    }
}

void decodeHighIndexRows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    const uint8_t psm = static_cast<uint8_t>(j.psm & 63);
    // Only the top byte of the word is used. If it is 0xA7, PSMT8H gives index 0xA7, PSMT4HL gives
    // 7 and PSMT4HH gives 10.
    const uint32_t shift = psm == GSPsm::PSMT4HH ? 4 : 0;
    const uint32_t mask = psm == GSPsm::PSMT8H ? 0xFFu : 0x0Fu;
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, psm, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t word) {
            const uint32_t byte = j.memory[(word & kWordMask) * 4 + 3];
            out[x] = j.palette[(byte >> shift) & mask];
        });
    }
}

// Writes width x height texels whatever the format, so texels must have room for them even when
// nothing can be decoded.
void decodeTexture(const TextureDecodeJob& job) {
    using RowsFn = void (*)(const TextureDecodeJob&, int32_t, int32_t);
    RowsFn fn = nullptr;
    bool bandable = true;
    switch (job.psm & 63) {
    case GSPsm::PSMCT32: case GSPsm::PSMZ32: fn = decodeCt32Rows; break;
    case GSPsm::PSMCT24: fn = decodeCt24Rows; break;
    case GSPsm::PSMZ24: fn = decodeZ24Rows; break;
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: fn = decodeCt16Rows; break;
    case GSPsm::PSMZ16: case GSPsm::PSMZ16S: fn = decodeZ16Rows; break;
    case GSPsm::PSMT8: fn = decodeT8Rows; break;
    case GSPsm::PSMT4: fn = decodeT4Rows; break;
    case GSPsm::PSMT8H: case GSPsm::PSMT4HL: case GSPsm::PSMT4HH: fn = decodeHighIndexRows; bandable = false; break;
    default: break;
    }
    const bool needsPalette = isIndexedPsm(job.psm);
    // Without a decoder, memory or a needed palette the output still gets a defined colour, so no
    // texels are left from earlier use.
    if (fn == nullptr || job.memory == nullptr || (needsPalette && job.palette == nullptr)) {
        std::fill(job.texels, job.texels + size_t(job.width) * job.height, kUnsupportedTexel);
        return;
    }
    const int32_t last = static_cast<int32_t>(job.height) - 1;
    if (bandable && textureDecodeIsBanded(job.width, job.height)) {
        // The job is captured by reference and must outlive the bands. A band may begin at any
        // row, because the row functions handle rows before a block or column boundary singly.
        GSWorkerPool::instance().runBands(0, last, [&job, fn](int32_t a, int32_t b) { fn(job, a, b); });
    } else {
        fn(job, 0, last);
    }
}
