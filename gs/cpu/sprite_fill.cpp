// fillSpriteRows: the rows of untextured sprites. A row is a plain fill of one word, a
// blended fill with one factor, a run of constant-colour groups or single pixels
// through the whole pipeline.
#include <algorithm>
#include <cstring>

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

// `words` words of w from p, for long runs: a string store writes whole cache lines
// without reading them first, as the library's memset does.
void spriteFillRun(uint32_t* p, uint32_t words, uint32_t w) {
    if ((w & 0xFF) * 0x01010101u == w) {
        std::memset(p, int(w & 0xFF), size_t(words) * 4);
        return;
    }
#if defined(__x86_64__)
    size_t n = words;
    __asm__ volatile("rep stosl" : "+D"(p), "+c"(n) : "a"(w) : "memory");
#else
    for (uint32_t k = 0; k < words; ++k) p[k] = w;
#endif
}

// A plain fill of columns xs..xe of `rows` rows from y (2 rows from an even y, or 8
// from a multiple of 8): the rows of a block that share its lines are one run of words.
void plainFillRows(const SpriteSetup& s, int32_t y, int rows, int32_t xs, int32_t xe) {
    if (xs > xe) return;
    SpriteRowAddress addr[8];
    for (int r = 0; r < rows; ++r) addr[r] = spriteRowAddress(s, y + r);
    // Locals: the stores could otherwise alias the setup's fields.
    const uint32_t word = s.fillWord;
    uint32_t* const mem = s.gsMem;
    const uint32_t page = addr[0].framePage;
    const uint16_t* const offsets = addr[0].frameRow;
    auto column = [&](int32_t px) {
        for (int r = 0; r < rows; ++r) mem[spriteWordIndex(addr[r].framePage, addr[r].frameRow, px)] = word;
    };
    int32_t x = xs;
    for (; (x & 7) && x <= xe; ++x) column(x);
    if (rows == 8) {
        // Whole blocks, two side by side where the columns allow.
        if ((x & 8) && x + 7 <= xe) {
            spriteFillWords<64>(mem + spriteWordIndex(page, offsets, x), word);
            x += 8;
        }
        for (; x + 15 <= xe; x += 16) spriteFillWords<128>(mem + spriteWordIndex(page, offsets, x), word);
        if (x + 7 <= xe) {
            spriteFillWords<64>(mem + spriteWordIndex(page, offsets, x), word);
            x += 8;
        }
    } else {
        for (; x + 7 <= xe; x += 8) spriteFillWords<16>(mem + spriteWordIndex(page, offsets, x), word);
    }
    for (; x <= xe; ++x) column(x);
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
            const int rowsAtOnce = (y & 31) == 0 && y + 31 <= lastRow   ? 32
                                   : (y & 7) == 0 && y + 7 <= lastRow ? 8
                                   : ((y & 1) == 0 && y < lastRow ? 2 : 1);
            if (n >= 8 && !depthWrite && rowsAtOnce > 1) {
                if (rowsAtOnce == 32) {
                    // A whole row of pages: the pages the columns cover entirely are 8 KiB
                    // each, the columns beside them four bands of eight rows.
                    const int32_t pagesFrom = (s.xs + 63) & ~63, pagesTo = (s.xe + 1) & ~63;
                    if (pagesFrom < pagesTo) {
                        for (int band = 0; band < 4; ++band) {
                            const int32_t by = y + 8 * band;
                            plainFillRows(s, by, 8, s.xs, pagesFrom - 1);
                            plainFillRows(s, by, 8, pagesTo, s.xe);
                        }
                        // Side by side the pages are one run of memory (until the end of
                        // memory wraps), filled whole.
                        const uint32_t page = spriteRowAddress(s, y).framePage;
                        uint32_t start = ((page + (uint32_t(pagesFrom) >> 6)) * 2048u) & 0xFFFFFu;
                        uint32_t words = 0;
                        for (int32_t px = pagesFrom; px < pagesTo; px += 64) {
                            const uint32_t at = ((page + (uint32_t(px) >> 6)) * 2048u) & 0xFFFFFu;
                            if (at != start + words) {
                                spriteFillRun(s.gsMem + start, words, s.fillWord);
                                start = at;
                                words = 0;
                            }
                            words += 2048;
                        }
                        spriteFillRun(s.gsMem + start, words, s.fillWord);
                    } else {
                        for (int band = 0; band < 4; ++band) plainFillRows(s, y + 8 * band, 8, s.xs, s.xe);
                    }
                } else {
                    plainFillRows(s, y, rowsAtOnce, s.xs, s.xe);
                }
                y += rowsAtOnce - 1;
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
                    kernels.blendFillPixels8(&frameAt(x), s.fillR, s.fillG, s.fillB, s.blendFactor, s.fillAlpha);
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
                kernels.fillSpritePixels8(st, &frameAt(gx), z, mask);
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
