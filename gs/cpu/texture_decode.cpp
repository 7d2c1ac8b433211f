#include "gs/cpu/texture_decode.h"

#include <algorithm>
#include <cstring>

#include "gs/cpu/clut.h"
#include "gs/cpu/worker_pool.h"
#include "gs/gs_memory.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFu;    // 32-bit units in 4 MiB
constexpr uint32_t kHalfMask = 0x1FFFFFu;   // 16-bit units
constexpr uint32_t kByteMask = 0x3FFFFFu;

inline uint32_t loadWord(const uint8_t* m, uint32_t word) {
    uint32_t v;
    std::memcpy(&v, m + (word & kWordMask) * 4, 4);
    return v;
}
inline uint32_t loadHalf(const uint8_t* m, uint32_t half) {
    uint16_t v;
    std::memcpy(&v, m + (half & kHalfMask) * 2, 2);
    return v;
}

// Calls fn(x, unit address) for every texel of row y, one gsLocateRow per page-wide
// segment.
template <typename Fn>
inline void forEachTexel(const TextureDecodeJob& j, uint8_t psm, uint32_t y, Fn&& fn) {
    for (uint32_t x = 0; x < j.width;) {
        const GSRowLocation loc = gsLocateRow(psm, j.tbp0, j.tbw, x, y);
        const uint32_t end = std::min<uint32_t>(x + loc.rowLength, j.width);
        for (uint32_t i = 0; x < end; ++x, ++i) fn(x, loc.pageBase + loc.row[i]);
    }
}

inline int32_t clampFirst(int32_t first) { return std::max<int32_t>(first, 0); }
inline int32_t clampLast(const TextureDecodeJob& j, int32_t last) {
    return std::min<int32_t>(last, static_cast<int32_t>(j.height) - 1);
}

// The 32-bit formats: aligned groups of 8 texels lie at word offsets 0-1, 4-5, 8-9 and
// 12-13 from the group's first texel, so they are read as four pairs.
template <uint32_t Mask>
void decode32Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    const uint8_t psm = static_cast<uint8_t>(j.psm);
    for (int32_t yi = clampFirst(first); yi <= clampLast(j, last); ++yi) {
        const uint32_t y = static_cast<uint32_t>(yi);
        uint32_t* out = j.texels + size_t(y) * j.width;
        for (uint32_t x = 0; x < j.width;) {
            const GSRowLocation loc = gsLocateRow(psm, j.tbp0, j.tbw, x, y);
            const uint32_t segStart = x;
            const uint32_t end = std::min<uint32_t>(x + loc.rowLength, j.width);
            for (; x < end && (x & 7); ++x) out[x] = loadWord(j.memory, loc.pageBase + loc.row[x - segStart]) & Mask;
            for (; x + 8 <= end; x += 8) {
                const uint32_t w = (loc.pageBase + loc.row[x - segStart]) & kWordMask;
                const uint8_t* p = j.memory + size_t(w) * 4;
                uint32_t v[8];
                std::memcpy(v + 0, p + 0, 8);
                std::memcpy(v + 2, p + 16, 8);
                std::memcpy(v + 4, p + 32, 8);
                std::memcpy(v + 6, p + 48, 8);
                for (int k = 0; k < 8; ++k) out[x + k] = v[k] & Mask;
            }
            for (; x < end; ++x) out[x] = loadWord(j.memory, loc.pageBase + loc.row[x - segStart]) & Mask;
        }
    }
}

// Byte position inside a 64-byte PSMT8 column of texel (x, row r of the column), for
// even and odd columns (their byte orders differ), taken from the swizzle itself.
struct T8ColumnOrder {
    uint8_t at[2][4][16];
};
const T8ColumnOrder& t8ColumnOrder() {
    static const T8ColumnOrder order = [] {
        gsEnsureSwizzleTables();
        T8ColumnOrder o{};
        for (uint32_t parity = 0; parity < 2; ++parity)
            for (uint32_t r = 0; r < 4; ++r)
                for (uint32_t x = 0; x < 16; ++x)
                    o.at[parity][r][x] = static_cast<uint8_t>(gsSwizzleT8[0][parity * 4 + r][x] & 63);
        return o;
    }();
    return order;
}

bool t8Aligned(const TextureDecodeJob& j) { return (j.tbp0 & 31) == 0 && (j.tbw & 1) == 0 && j.tbw >= 2; }

}  // namespace

void decodeCt32Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    decode32Rows<0xFFFFFFFFu>(j, first, last);
}

void decodeZ24Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    decode32Rows<0x00FFFFFFu>(j, first, last);
}

void decodeCt24Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, GSPsm::PSMCT24, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t word) {
            const uint32_t rgb = loadWord(j.memory, word) & 0xFFFFFFu;
            out[x] = rgb | ((j.aem && rgb == 0) ? 0u : j.ta0);
        });
    }
}

void decodeCt16Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    const uint8_t psm = static_cast<uint8_t>(j.psm);
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, psm, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t half) {
            const uint32_t c = loadHalf(j.memory, half);
            const uint32_t alpha = (c & 0x8000u) ? j.ta1 : ((j.aem && (c & 0x7FFFu) == 0) ? 0u : j.ta0);
            out[x] = (expand16(c) & 0xFFFFFFu) | alpha;
        });
    }
}

void decodeZ16Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    const uint8_t psm = static_cast<uint8_t>(j.psm);
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, psm, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t half) {
            const uint32_t c = loadHalf(j.memory, half);
            out[x] = (expand16(c) & 0xFFFFFFu) | ((c & 0x8000u) ? 0x80000000u : 0u);
        });
    }
}

void decodeT8Row(const TextureDecodeJob& j, uint32_t y) {
    uint32_t* out = j.texels + size_t(y) * j.width;
    if (t8Aligned(j)) {
        const uint16_t* row = gsRowTables().t8Rows[0][y & 63];
        const uint32_t rowPages = (j.tbp0 >> 5) + (y >> 6) * (j.tbw / 2);
        for (uint32_t x = 0; x < j.width; x += 128) {
            const uint32_t base = (rowPages + (x >> 7)) * kGSPageBytes;
            const uint32_t end = std::min<uint32_t>(128, j.width - x);
            for (uint32_t i = 0; i < end; ++i) out[x + i] = j.palette[j.memory[(base + row[i]) & kByteMask]];
        }
        return;
    }
    forEachTexel(j, GSPsm::PSMT8, y, [&](uint32_t x, uint32_t byte) { out[x] = j.palette[j.memory[byte & kByteMask]]; });
}

void decodeT8RowsByRow(const TextureDecodeJob& j, int32_t first, int32_t last) {
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) decodeT8Row(j, static_cast<uint32_t>(y));
}

void decodeT8Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    first = clampFirst(first);
    last = clampLast(j, last);
    if (first > last) return;
    if (!t8Aligned(j) || j.width < 16 || (j.width & 15) != 0 || j.height < 4) {
        decodeT8RowsByRow(j, first, last);
        return;
    }
    // Four rows at a time: one PSMT8 column (16 x 4 texels) is 64 contiguous bytes.
    int32_t y = first;
    const int32_t firstGroup = (first + 3) & ~3;
    for (; y < firstGroup && y <= last; ++y) decodeT8Row(j, static_cast<uint32_t>(y));
    const T8ColumnOrder& order = t8ColumnOrder();
    const uint16_t* const* t8 = gsRowTables().t8Rows[0];
    for (; y + 3 <= last; y += 4) {
        const uint32_t uy = static_cast<uint32_t>(y);
        const uint32_t rowPages = (j.tbp0 >> 5) + (uy >> 6) * (j.tbw / 2);
        const uint8_t (*at)[16] = order.at[(uy >> 2) & 1];
        const uint16_t* swz = t8[uy & 63];
        uint32_t* out0 = j.texels + size_t(uy) * j.width;
        for (uint32_t x = 0; x < j.width; x += 16) {
            const uint32_t page = (rowPages + (x >> 7)) & (kGSPageCount - 1);
            const uint32_t column = page * kGSPageBytes + (swz[x & 127] & ~63u);
            uint8_t bytes[64];
            std::memcpy(bytes, j.memory + column, 64);
            for (uint32_t r = 0; r < 4; ++r) {
                uint32_t* out = out0 + size_t(r) * j.width + x;
                for (uint32_t k = 0; k < 16; ++k) out[k] = j.palette[bytes[at[r][k]]];
            }
        }
    }
    for (; y <= last; ++y) decodeT8Row(j, static_cast<uint32_t>(y));
}

void decodeT4Rows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    for (int32_t y = clampFirst(first); y <= clampLast(j, last); ++y) {
        uint32_t* out = j.texels + size_t(y) * j.width;
        forEachTexel(j, GSPsm::PSMT4, static_cast<uint32_t>(y), [&](uint32_t x, uint32_t nibble) {
            const uint32_t byte = j.memory[(nibble >> 1) & kByteMask];
            out[x] = j.palette[(byte >> ((nibble & 1) * 4)) & 15];
        });
    }
}

void decodeHighIndexRows(const TextureDecodeJob& j, int32_t first, int32_t last) {
    const uint8_t psm = static_cast<uint8_t>(j.psm & 63);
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
    if (fn == nullptr || job.memory == nullptr || (needsPalette && job.palette == nullptr)) {
        std::fill(job.texels, job.texels + size_t(job.width) * job.height, kUnsupportedTexel);
        return;
    }
    const int32_t last = static_cast<int32_t>(job.height) - 1;
    if (bandable && textureDecodeIsBanded(job.width, job.height)) {
        GSWorkerPool::instance().runBands(0, last, [&job, fn](int32_t a, int32_t b) { fn(job, a, b); });
    } else {
        fn(job, 0, last);
    }
}
