// fillSpriteRows: the rows of untextured sprites. A row is a plain fill of one word, a
// blended fill with one factor, a run of constant-colour groups or single pixels
// through the whole pipeline.
#include <algorithm>

#include "gs/cpu/alpha_blend.h"
#include "gs/cpu/sprite_rows.h"

namespace {

inline void storeGroupWord(uint32_t* p, uint32_t w) {
    for (int k = 0; k < 8; ++k) p[kSpriteGroupOffsets[k]] = w;
}

inline uint32_t blendFillWord(const SpriteSetup& s, uint32_t d) {
    const int32_t f = int32_t(s.blendFactor);
    const int32_t r = d & 0xFF, g = (d >> 8) & 0xFF, b = (d >> 16) & 0xFF;
    return s.fillAlpha | (uint32_t(gsBlendChannel(s.fillB, b, f, b)) << 16) |
           (uint32_t(gsBlendChannel(s.fillG, g, f, g)) << 8) | uint32_t(gsBlendChannel(s.fillR, r, f, r));
}

inline void writeZ(const SpriteSetup& s, const SpriteRowAddress& row, int32_t x) {
    uint32_t& w = s.gsMem[spriteWordIndex(row.zPage, row.zRow, x)];
    w = s.z24 ? ((w & 0xFF000000u) | (s.z & 0x00FFFFFFu)) : s.z;
}

}  // namespace

void fillSpriteRows(const SpriteSetup& s, int firstRow, int lastRow) {
    if (firstRow > lastRow) return;
    const SpriteFillState st = spriteFillState(s);
    const SpriteGroupKernels& kernels = *s.kernels;
    const bool depthWrite = s.zWrite && s.writeZ;
    const int32_t n = s.xe - s.xs + 1;

    for (int32_t y = firstRow; y <= lastRow; ++y) {
        const SpriteRowAddress row = spriteRowAddress(s, y);
        auto frameAt = [&](int32_t x) -> uint32_t& { return s.gsMem[spriteWordIndex(row.framePage, row.frameRow, x)]; };
        int32_t x = s.xs;

        if (s.fastFill && !s.abe) {
            if (n >= 8 && !depthWrite && (y & 1) == 0 && y < lastRow) {
                // An even row and the next share each block's lines: the words of a group
                // of both rows are 16 in a row, the odd row's pairs at offsets 2, 6, 10, 14.
                const SpriteRowAddress next = spriteRowAddress(s, y + 1);
                auto nextAt = [&](int32_t px) -> uint32_t& {
                    return s.gsMem[spriteWordIndex(next.framePage, next.frameRow, px)];
                };
                // Locals: the stores could otherwise alias the setup's fields.
                const uint32_t word = s.fillWord;
                uint32_t* const mem = s.gsMem;
                const uint32_t page = row.framePage;
                const uint16_t* const offsets = row.frameRow;
                const int32_t xe = s.xe;
                for (; x & 7; ++x) frameAt(x) = nextAt(x) = word;
                for (; x + 7 <= xe; x += 8) {
                    uint32_t* p = mem + spriteWordIndex(page, offsets, x);
                    for (int k = 0; k < 16; ++k) p[k] = word;
                }
                for (; x <= xe; ++x) frameAt(x) = nextAt(x) = word;
                ++y;
                continue;
            }
            if (n >= 8 && !depthWrite) {
                const uint32_t word = s.fillWord;
                const int32_t xe = s.xe;
                for (; x & 7; ++x) frameAt(x) = word;
                for (; x + 7 <= xe; x += 8) storeGroupWord(&frameAt(x), word);
                for (; x <= xe; ++x) frameAt(x) = word;
            } else {
                for (; x <= s.xe; ++x) {
                    frameAt(x) = s.fillWord;
                    if (depthWrite) writeZ(s, row, x);
                }
            }
            continue;
        }

        if (s.blendFill) {
            if (n >= 8 && !depthWrite) {
                for (; x & 7; ++x) frameAt(x) = blendFillWord(s, frameAt(x));
                for (; x + 7 <= s.xe; x += 8)
                    kernels.blendFill8(&frameAt(x), s.fillR, s.fillG, s.fillB, s.blendFactor, s.fillAlpha);
                for (; x <= s.xe; ++x) frameAt(x) = blendFillWord(s, frameAt(x));
            } else {
                for (; x <= s.xe; ++x) {
                    frameAt(x) = blendFillWord(s, frameAt(x));
                    if (depthWrite) writeZ(s, row, x);
                }
            }
            continue;
        }

        if (s.vectorFill && n >= 4) {
            auto group = [&](int32_t gx, uint32_t mask) {
                uint32_t* z = s.z32 ? &s.gsMem[spriteWordIndex(row.zPage, row.zRow, gx)] : nullptr;
                kernels.fill8(st, &frameAt(gx), z, mask);
            };
            auto singlesTo = [&](int32_t last) {
                for (; x <= last; ++x) shadeSpritePixel(s, x, row, s.r, s.g, s.b, s.a);
            };
            if (x & 7) {
                const int32_t headEnd = std::min(x | 7, s.xe);
                const int32_t count = headEnd - x + 1;
                if (count >= 3) {
                    group(x & ~7, ((1u << count) - 1) << (x & 7));
                    x = headEnd + 1;
                } else {
                    singlesTo(headEnd);
                }
            }
            for (; x + 7 <= s.xe; x += 8) group(x, kSpriteAllLanes);
            const int32_t tail = s.xe - x + 1;
            if (tail >= 3)
                group(x, (1u << tail) - 1);
            else
                singlesTo(s.xe);
            continue;
        }

        for (; x <= s.xe; ++x) shadeSpritePixel(s, x, row, s.r, s.g, s.b, s.a);
    }
}
