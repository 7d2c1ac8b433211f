// shadeSpriteRows: the textured rows of sprites. Per row the texel row, page table and
// row offsets are found once; the columns are then walked as single pixels and, where
// the sprite allows it, eight-column groups.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gs/cpu/gs_cpu_raster.h"
#include "gs/cpu/sprite_rows.h"
#include "gs/cpu/texture_page_cache.h"
#include "gs/cpu/texture_sampling.h"
#include "gs/cpu/triangle_pixel.h"

namespace {

// Distance from the sprite's top edge to the row. With fst it is measured from the row itself and
// never goes negative; otherwise from the pixel centre. For yTop = 10.25 and y = 10 the results
// are 0 and 0.25.
float rowOffset(const SpriteSetup& s, int32_t y) {
    return s.fst ? std::max(float(y) - s.yTop, 0.0f) : float(y) + 0.5f - s.yTop;
}

// A direct-mapped cache: the low eight bits choose the slot and the tag holds the whole page
// number, so pages 3 and 259 evict each other. On a matching tag the copy is returned as it was
// taken, whatever has happened to the memory since.
const uint32_t* fetchTexturePage(TexturePageCache& cache, const uint32_t* gsMem, uint32_t page) {
    const uint32_t slot = page & 255;
    if (cache.tags[slot] != page) {
        std::memcpy(cache.pages[slot], gsMem + size_t(page) * 2048, kGSPageBytes);
        cache.tags[slot] = page;
    }
    return reinterpret_cast<const uint32_t*>(cache.pages[slot]);
}

// The words of one texture page: the staged copy, a copy made now (unbanded rows only),
// or GS memory itself. A staged sprite can still meet a page that was not staged (a
// step that rounds past the last staged column): it reads memory then, never a slot
// that holds another page.
const uint32_t* pagePointer(const SpriteSetup& s, uint32_t page) {
    // Page numbers wrap at 512, which at 2048 words each is the whole of GS memory.
    page &= 511;
    if (s.pagesStaged) {
        if (s.texturePages->tags[page & 255] == page)
            return reinterpret_cast<const uint32_t*>(s.texturePages->pages[page & 255]);
        return s.gsMem + size_t(page) * 2048;
    }
    if (s.texturePages) return fetchTexturePage(*s.texturePages, s.gsMem, page);
    return s.gsMem + size_t(page) * 2048;
}

// The page table of one texture row of a direct 32-bit sprite.
struct TexturePageRow {
    // Sixteen pages of 64 columns cover rows of up to 1024 texels; only the first pageColumns
    // entries are filled.
    const uint32_t* pages[16] = {};
    uint32_t pageColumns = 0;
    uint32_t pageBase = 0;
    const uint16_t* offsets = nullptr;
};

// Resolves everything that depends on the texel row alone. v must already be wrapped, since it is
// used directly as an unsigned row number.
TexturePageRow texturePageRow(const SpriteSetup& s, int32_t v) {
    TexturePageRow t;
    const uint32_t uv = uint32_t(v);
    t.pageBase = (uv >> 5) * s.tbw + (s.tbp0 >> 5);
    t.offsets = s.texPsmZ32 ? gsSwizzleRowZ32(s.tbp0, uv) : gsSwizzleRowCT32(s.tbp0, uv);
    // Rounds up to whole pages: a width of 65 gives (65 + 63) >> 6 = 2.
    t.pageColumns = std::min<uint32_t>(16, uint32_t(s.texW + 63) >> 6);
    for (uint32_t c = 0; c < t.pageColumns; ++c) t.pages[c] = pagePointer(s, c + t.pageBase);
    return t;
}

// Columns beyond the table are resolved on demand, so a wider texture still works, only more
// slowly.
inline const uint32_t* texturePageForColumn(const SpriteSetup& s, const TexturePageRow& t, uint32_t column) {
    return column < t.pageColumns ? t.pages[column] : pagePointer(s, column + t.pageBase);
}

// col must be wrapped and not negative: its upper part selects the page and its low six bits the
// entry in the offset table.
inline uint32_t direct32Texel(const SpriteSetup& s, const TexturePageRow& t, int32_t col) {
    const uint32_t w = texturePageForColumn(s, t, uint32_t(col) >> 6)[t.offsets[col & 63]];
    return s.tpsm == GSPsm::PSMCT24 ? spriteTexel24(w, s.aem, s.ta0) : w;
}

inline uint32_t texel16(const SpriteSetup& s, uint32_t t) { return texaColour16(t, s.aem, s.ta0, s.ta1); }

// Reads GS memory directly and never a cached page, so it sees pixels this sprite has already
// drawn. The word index wraps at the end of memory.
inline uint32_t frameWord(const SpriteSetup& s, uint32_t rowBase, const uint16_t* offs, int32_t i) {
    const uint32_t t = s.gsMem[((rowBase + (uint32_t(i) >> 6)) * 2048u + offs[i & 63]) & 0xFFFFFu];
    return s.tpsm == GSPsm::PSMCT24 ? spriteTexel24(t, s.aem, s.ta0) : t;
}

// Converts texels to sixteenths, rounded and limited to 16 bits: 2.5 becomes 40, and negative
// coordinates become 0.
uint16_t fixedCoord(float c) {
    const int32_t v = texelTrunc(c * 16.0f + 0.5f);
    return uint16_t(std::clamp(v, 0, 0xFFFF));
}

// Singles draws each column alone, Heads may also cover partial groups at both ends with a lane
// mask, and Direct32 uses groups only for whole aligned runs of eight.
enum class Walk { Singles, Heads, Direct32 };

// Walks the columns of one row. single(x, u) draws one pixel; group(gx, uAtGx, mask)
// one group of columns gx .. gx + 7. u is the sprite's u at the column in hand.
template <typename Single, typename Group>
void walkRow(const SpriteSetup& s, Walk walk, Single&& single, Group&& group) {
    int32_t x = s.xs;
    float u = s.uStart;
    const int32_t xe = s.xe;
    const int32_t n = xe - x + 1;
    // Moves x and u together, so after it returns u still belongs to column x. An end before x
    // draws nothing, which also covers empty spans.
    auto singlesTo = [&](int32_t last) {
        for (; x <= last; ++x) {
            single(x, u);
            u += s.du;
        }
    };
    if (walk == Walk::Heads && n >= 4) {
        if (x & 7) {
            // The head ends at the group boundary or at the sprite's last column, whichever comes
            // first, so a span lying inside one group is handled too.
            const int32_t headEnd = std::min(x | 7, xe);
            const int32_t count = headEnd - x + 1;
            // Three or more columns are worth a masked group. For x = 5 the head covers 5..7: gx
            // is 0, u is taken back by five steps and the mask is 7 << 5 = 0xE0. The kernel leaves
            // lanes 0 to 4 untouched.
            if (count >= 3) {
                const int32_t gx = x & ~7;
                group(gx, std::fma(float(gx - x), s.du, u), ((1u << count) - 1) << (x & 7));
                u = std::fma(float(count), s.du, u);
                x = headEnd + 1;
            } else {
                singlesTo(headEnd);
            }
        }
        const float du8 = s.du * 8.0f;
        for (; x + 7 <= xe; x += 8, u += du8) group(x, u, kSpriteAllLanes);
        // At most seven columns remain. With a tail of 4 the mask is 0x0F; one or two columns are
        // drawn singly.
        const int32_t tail = xe - x + 1;
        if (tail >= 3) {
            group(x, u, (1u << tail) - 1);
            return;
        }
        singlesTo(xe);
        return;
    }
    if (walk == Walk::Direct32 && n >= 8) {
        // With at least eight columns left, x | 7 cannot pass xe, so the head needs no limit here.
        if (x & 7) singlesTo((x | 7));
        const float du8 = s.du * 8.0f;
        for (; x + 7 <= xe; x += 8, u += du8) group(x, u, kSpriteAllLanes);
    }
    singlesTo(xe);
}

// 1:1 copies of whole groups (copyRun with unitU): texels go straight from the source
// run to the group's four word pairs; heads and tails are single pixels, which store
// the same words.
inline void storeCopyGroup(uint32_t* dst, const uint32_t src[8], uint32_t keep, uint32_t alpha) {
    // keep and alpha replace a branch per texel: either every bit passes and alpha is 0, or the
    // colour bits pass and a fixed alpha is ORed in.
    for (int k = 0; k < 8; ++k) dst[kSpriteGroupOffsets[k]] = (src[k] & keep) | alpha;
}

void copyRowDecoded(const SpriteSetup& s, const SpriteRowAddress& row, const uint32_t* texRow,
                    const TexWrapAxis& wrapU, uint32_t keep, uint32_t alpha) {
    int32_t x = s.xs;
    const int32_t xe = s.xe;
    // The texel column for x is first + x. With uStartInt = 5 and xs = 13, first is -8, and column
    // 16 takes texel 8.
    const int32_t first = s.uStartInt - s.xs;
    for (; (x & 7) && x <= xe; ++x) spriteTexelPixel(s, x, row, texRow[wrapDecodedTexelCoord(first + x, wrapU)]);
    uint32_t* const mem = s.gsMem;
    const uint32_t framePage = row.framePage;
    const uint16_t* const frameRow = row.frameRow;
    const bool clamp = s.wmsClamp;
    const int32_t mask = s.texWMask, width = s.texW;
    for (; x + 7 <= xe; x += 8) {
        uint32_t* dst = mem + spriteWordIndex(framePage, frameRow, x);
        int32_t c = first + x;
        // Repeat mode brings the start into the row at once. Clamped starts are left alone, so the
        // range check below can detect them.
        if (!clamp) c &= mask;
        // A run lying wholly in the row is read in place. Otherwise each texel is wrapped by
        // itself: with a width of 64 and c = 60, repeat mode takes columns 60..63 and then 0..3.
        if (c >= 0 && c + 8 <= width) {
            storeCopyGroup(dst, texRow + c, keep, alpha);
        } else {
            uint32_t t[8];
            for (int k = 0; k < 8; ++k) t[k] = texRow[wrapDecodedTexelCoord(first + x + k, wrapU)];
            storeCopyGroup(dst, t, keep, alpha);
        }
    }
    for (; x <= xe; ++x) spriteTexelPixel(s, x, row, texRow[wrapDecodedTexelCoord(first + x, wrapU)]);
}

// One group of a 1:1 direct copy: the texel run starting at column c, realigned when it
// does not start on a group of the texture.
inline void copyGroupDirect32(const SpriteSetup& s, const TexturePageRow& pageRow, const TexWrapAxis& wrapU,
                              uint32_t* dst, int32_t c, bool clamp, int32_t mask, uint32_t keep, uint32_t alpha) {
    uint32_t t[8];
    // A clamped run that crosses an edge repeats the edge texel, which no contiguous read can
    // supply, so its texels are fetched one at a time.
    if (clamp && (c < 0 || c + 7 > mask)) {
        for (int k = 0; k < 8; ++k) t[k] = direct32Texel(s, pageRow, wrapTexelCoord(c + k, wrapU));
        storeCopyGroup(dst, t, keep, alpha);
        return;
    }
    const int32_t start = clamp ? c : (c & mask);
    // Splits the start into an aligned group and a shift. For start = 13, base is 8 and shift 5:
    // run holds columns 8..23, and run + 5 begins at column 13.
    const int32_t base = start & ~7, shift = start & 7;
    const uint32_t* p0 = texturePageForColumn(s, pageRow, uint32_t(base) >> 6) + pageRow.offsets[base & 63];
    // When both sides are aligned, the words lie at the same offsets in source and destination, so
    // they need no staging.
    if (shift == 0) {
        for (int k = 0; k < 8; ++k) dst[kSpriteGroupOffsets[k]] = (p0[kSpriteGroupOffsets[k]] & keep) | alpha;
        return;
    }
    // In repeat mode the second group may wrap round to column 0. When clamped, the edge check
    // above has already placed base + 8 inside the texture, because shift is not zero here.
    const int32_t next = clamp ? base + 8 : ((base + 8) & mask);
    const uint32_t* p1 = texturePageForColumn(s, pageRow, uint32_t(next) >> 6) + pageRow.offsets[next & 63];
    uint32_t run[16];
    for (int k = 0; k < 8; ++k) {
        run[k] = p0[kSpriteGroupOffsets[k]];
        run[8 + k] = p1[kSpriteGroupOffsets[k]];
    }
    storeCopyGroup(dst, run + shift, keep, alpha);
}

// 1, 2 or 8 rows of a 1:1 direct copy. Rows 2k and 2k + 1 of a block share its lines,
// and a block's eight rows are its 256 bytes: when the frame rows and the texel rows
// start alike on such a boundary, an aligned group of all the rows is 16 or 64 words in
// a row on both sides and is copied as one run.
void copyRowsDirect32(const SpriteSetup& s, const SpriteRowAddress* rows, const TexturePageRow* pageRows, int count,
                      const TexWrapAxis& wrapU, uint32_t keep, uint32_t alpha) {
    int32_t x = s.xs;
    const int32_t xe = s.xe;
    const int32_t first = s.uStartInt - s.xs;
    auto single = [&](int32_t px) {
        const int32_t col = wrapTexelCoord(first + px, wrapU);
        // Edge columns are drawn for every row of the bundle, as the caller skips all count rows
        // afterwards.
        for (int r = 0; r < count; ++r) spriteTexelPixel(s, px, rows[r], direct32Texel(s, pageRows[r], col));
    };
    for (; (x & 7) && x <= xe; ++x) single(x);
    // Locals: the stores could otherwise alias the setup's fields.
    uint32_t* const mem = s.gsMem;
    const bool clamp = s.wmsClamp;
    const int32_t mask = s.texWMask;
    // Zero marks a single row, whose words are not contiguous. Two rows give 16 words per group
    // and eight rows give 64.
    const int runWords = count == 1 ? 0 : count * 8;
    for (; x + 7 <= xe; x += 8) {
        const int32_t c = first + x;
        // Clamped runs must lie wholly in the texture to be copied as a block. In repeat mode an
        // aligned group cannot straddle the end of the texture.
        const bool inside = !clamp || (c >= 0 && c + 7 <= mask);
        const int32_t start = clamp ? c : (c & mask);
        uint32_t* dst = mem + spriteWordIndex(rows[0].framePage, rows[0].frameRow, x);
        // The source must start on a group boundary too; otherwise its words are arranged
        // differently from the frame's, and each row is realigned separately further down.
        if (runWords && inside && (start & 7) == 0) {
            const uint32_t* src =
                texturePageForColumn(s, pageRows[0], uint32_t(start) >> 6) + pageRows[0].offsets[start & 63];
            if (runWords == 16) {
                // One run stores both rows, so only rows[0] and pageRows[0] supply addresses.
                spriteCopyWords<16>(dst, src, keep, alpha);
            } else if ((x & 8) == 0 && (start & 8) == 0 && x + 15 <= xe && (!clamp || c + 15 <= mask) &&
                       mask >= 15) {
                // Two blocks side by side on both sides (a page holds both).
                spriteCopyWords<128>(dst, src, keep, alpha);
                // Sixteen columns were written and the loop adds only eight. The mask >= 15
                // condition above keeps out textures eight texels wide, whose second block would
                // be the first one repeated.
                x += 8;
            } else {
                spriteCopyWords<64>(dst, src, keep, alpha);
            }
            continue;
        }
        // The general case: the same column run c is copied for each row with that row's own page
        // table and frame address.
        copyGroupDirect32(s, pageRows[0], wrapU, dst, c, clamp, mask, keep, alpha);
        for (int r = 1; r < count; ++r)
            copyGroupDirect32(s, pageRows[r], wrapU, mem + spriteWordIndex(rows[r].framePage, rows[r].frameRow, x), c,
                              clamp, mask, keep, alpha);
    }
    for (; x <= xe; ++x) single(x);
}

// 32 rows of a 1:1 direct copy that are whole rows of pages on both sides: every page
// of the frame row takes one texture page as it is (8 KiB each). Only when the rows,
// the columns and the texel columns all start and end on page boundaries, with no
// wrap inside a page; false leaves the rows to the smaller runs.
bool copyPagesDirect32(const SpriteSetup& s, int32_t y, int32_t lastRow, int32_t tv, const TexWrapAxis& wrapV,
                       uint32_t keep, uint32_t alpha) {
    // Checks the rows first: 32 of them must remain, frame row and texel row must both start a
    // page, and the step must be exactly one texel per row. A texture narrower than 64 texels
    // cannot fill a page's width.
    if ((y & 31) || y + 31 > lastRow || (tv & 31) || s.dv != 1.0f || s.texW < 64) return false;
    if (s.texPsmZ32 != s.frameIsZ32) return false;   // the pages must share their arrangement
    if ((s.xs & 63) || ((s.xe + 1) & 63)) return false;
    const int32_t first = s.uStartInt;
    if (first & 63) return false;
    // Only clamping needs a range check. In repeat mode the wrap falls between pages, because the
    // texel start is page-aligned and the width is at least 64.
    if (s.wmsClamp ? (first < 0 || first + (s.xe - s.xs) > s.texWMask) : false) return false;
    // Evaluates v for the last row just as the row loop would. Any result other than tv + 31 means
    // that a wrap, a clamp or rounding breaks the run of texel rows.
    const float vLast = std::fma(s.dv, rowOffset(s, y + 31), s.vTop);
    if (wrapTexelCoord(texelFloor(vLast), wrapV) != tv + 31) return false;
    const uint32_t framePage = spriteRowAddress(s, y).framePage;
    const uint32_t texPageRow = (uint32_t(tv) >> 5) * s.tbw + (s.tbp0 >> 5);
    for (int32_t x = s.xs; x <= s.xe; x += 64) {
        const int32_t c = s.wmsClamp ? first + (x - s.xs) : ((first + (x - s.xs)) & s.texWMask);
        const uint32_t* src = pagePointer(s, texPageRow + (uint32_t(c) >> 6));
        // The frame address wraps at the end of GS memory, as pagePointer does for the source.
        uint32_t* dst = s.gsMem + (((framePage + (uint32_t(x) >> 6)) * 2048u) & 0xFFFFFu);
        // 2048 words are the 64 by 32 pixels of a page. Since both sides share one arrangement,
        // their order inside the page does not matter.
        spriteCopyWords<2048>(dst, src, keep, alpha);
    }
    return true;
}

}  // namespace

// Draws rows firstRow to lastRow inclusive. Whatever holds for the whole sprite is settled first;
// each row then takes either the copy path or the walk for its texel source. Both paths store
// through spriteTexelPixel or a group routine.
void shadeSpriteRows(const SpriteSetup& s, int firstRow, int lastRow) {
    if (firstRow > lastRow) return;
    const SpriteLaneState lanes = spriteLaneState(s);
    const SpriteGroupKernels& kernels = *s.kernels;
    // True when a pixel's result is simply its texel: no modulation, blend, test, depth write,
    // forced alpha bit or frame mask. Dropping any of these conditions would let the copies skip
    // work the sprite needs.
    const bool copyRun = s.colourIdentity && !s.abe && s.alphaTestTrivial && s.ztst < 2 && !s.zWrite &&
                         !s.fbaActive && s.fbmsk == 0;
    const TexWrapAxis wrapU{s.wms, s.texW, s.minu, s.maxu};
    const TexWrapAxis wrapV{s.wmt, s.texH, s.minv, s.maxv};
    // The eight-lane form of the U wrap, used by the group readers of decoded texels, while single
    // columns use wrapU.
    const RowWrap8 wrap8 = s.wmsClamp ? RowWrap8::clampTo(0, s.texWMask) : RowWrap8::masked(s.texWMask);
    const bool tcc = s.tex0.tcc != 0;
    const uint8_t* mem8 = reinterpret_cast<const uint8_t*>(s.gsMem);
    // Whole 1:1 rows of 32-bit or decoded texels stored as they are.
    const bool copyRows =
        copyRun && s.unitU && s.vectorRows &&
        ((s.source == SpriteTexelSource::Direct32 && s.texW >= 8 && s.tpsm != GSPsm::PSMCT24) ||
         s.source == SpriteTexelSource::DecodedNearest);
    // With tcc the whole texel is stored; without it, the colour bits are kept and a24 supplies
    // the alpha byte.
    const uint32_t keep = tcc ? 0xFFFFFFFFu : 0x00FFFFFFu, alpha = tcc ? 0u : s.a24;

    // The copy path moves y forward itself when it handles several rows at once, so the loop's own
    // step adds only the last one.
    for (int32_t y = firstRow; y <= lastRow; ++y) {
        const SpriteRowAddress row = spriteRowAddress(s, y);
        // v is worked out afresh from y and not accumulated, so a row gets the same v whichever
        // row the call starts with.
        const float v = std::fma(s.dv, rowOffset(s, y), s.vTop);
        auto column = [&](int32_t x, float u) {
            // A unit step uses whole numbers, which avoids any rounding drift in u along the row.
            return s.unitU ? s.uStartInt + (x - s.xs) : texelFloor(u);
        };
        // One finished group of texels: stored as they are, or through the pipeline.
        auto drawGroup = [&](int32_t gx, const uint32_t texels[8], uint32_t mask) {
            uint32_t* frame = s.gsMem + spriteWordIndex(row.framePage, row.frameRow, gx);
            // Only a full group may be copied outright. A partial mask goes to the kernel, which
            // keeps the lanes that are off.
            if (copyRun && mask == kSpriteAllLanes) {
                for (int k = 0; k < 8; ++k)
                    frame[kSpriteGroupOffsets[k]] = tcc ? texels[k] : ((texels[k] & 0x00FFFFFFu) | s.a24);
                return;
            }
            // There is no depth pointer without a 32-bit depth layout; the kernel then must not be
            // asked to test or write depth.
            uint32_t* z = s.z32 ? s.gsMem + spriteWordIndex(row.zPage, row.zRow, gx) : nullptr;
            kernels.shadeSpritePixels8(lanes, frame, texels, z, mask);
        };
        auto laneU = [&](float ug, float out[8], float shift) { laneCoords8(ug, s.du, shift, out); };

        if (copyRows) {
            if (s.source == SpriteTexelSource::Direct32) {
                // As many rows as start alike on a block or line boundary of both sides.
                const int32_t tv = wrapTexelCoord(texelFloor(v), wrapV);
                if (copyPagesDirect32(s, y, lastRow, tv, wrapV, keep, alpha)) {
                    // Thirty-one rows here and one from the loop make the 32 just copied.
                    y += 31;
                    continue;
                }
                int count = 1;
                // Tries eight rows before two, and wants frame row and texel row on the same
                // boundary. With y = 18 and tv = 4 eight fails, as 18 & 7 is 2, but two fits.
                for (int n : {8, 2}) {
                    if ((y & (n - 1)) || y + n - 1 > lastRow || (tv & (n - 1))) continue;
                    const float vLast = std::fma(s.dv, rowOffset(s, y + n - 1), s.vTop);
                    // The last row must land exactly n - 1 texel rows further on. This rejects
                    // bundles that a wrap, a clamp or a scaled step would break up.
                    if (s.dv == 1.0f && wrapTexelCoord(texelFloor(vLast), wrapV) == tv + n - 1) {
                        count = n;
                        break;
                    }
                }
                SpriteRowAddress rows[8];
                TexturePageRow pageRows[8];
                for (int r = 0; r < count; ++r) {
                    rows[r] = r == 0 ? row : spriteRowAddress(s, y + r);
                    // The rows tv + r need no further wrapping: they lie between tv and the last
                    // row checked above.
                    pageRows[r] = texturePageRow(s, tv + r);
                }
                copyRowsDirect32(s, rows, pageRows, count, wrapU, keep, alpha);
                y += count - 1;
            } else
                copyRowDecoded(s, row,
                               s.texels + size_t(wrapDecodedTexelCoord(texelFloor(v), wrapV)) * size_t(s.texW), wrapU,
                               keep, alpha);
            continue;
        }
        switch (s.source) {
        case SpriteTexelSource::DecodedNearest: {
            const uint32_t* texRow = s.texels + size_t(wrapDecodedTexelCoord(texelFloor(v), wrapV)) * size_t(s.texW);
            walkRow(
                s, s.vectorRows ? Walk::Heads : Walk::Singles,
                [&](int32_t x, float u) {
                    spriteTexelPixel(s, x, row, texRow[wrapDecodedTexelCoord(column(x, u), wrapU)]);
                },
                [&](int32_t gx, float ug, uint32_t mask) {
                    uint32_t t[8];
                    // Unit steps gather from a whole-number start column. Other steps work out a
                    // separate u for each lane.
                    if (s.unitU) {
                        gatherTexelRow8(texRow, s.texW, s.uStartInt + (gx - s.xs), wrap8, t);
                    } else {
                        float uk[8];
                        laneU(ug, uk, 0.0f);
                        gatherTexelRow8(texRow, s.texW, uk, wrap8, t);
                    }
                    drawGroup(gx, t, mask);
                });
            break;
        }
        case SpriteTexelSource::DecodedBilinear: {
            const BilinearTap tv = bilinearTap(v);
            const uint32_t fv = fraction8(tv.frac);
            // The two rows are wrapped separately, so at the bottom edge the second may be the
            // first row of the texture or the last one again.
            const uint32_t* row0 = s.texels + size_t(wrapDecodedTexelCoord(tv.i0, wrapV)) * size_t(s.texW);
            const uint32_t* row1 = s.texels + size_t(wrapDecodedTexelCoord(tv.i0 + 1, wrapV)) * size_t(s.texW);
            walkRow(
                s, s.vectorRows ? Walk::Heads : Walk::Singles,
                [&](int32_t x, float u) {
                    const BilinearTap tu = bilinearTap(u);
                    const int32_t ia = wrapDecodedTexelCoord(tu.i0, wrapU);
                    const int32_t ib = wrapDecodedTexelCoord(tu.i0 + 1, wrapU);
                    spriteTexelPixel(s, x, row,
                                     spriteBilinear(row0[ia], row0[ib], row1[ia], row1[ib], fraction8(tu.frac), fv));
                },
                [&](int32_t gx, float ug, uint32_t mask) {
                    float uk[8];
                    laneU(ug, uk, 0.5f);
                    uint32_t t[8];
                    // fv is the weight of the lower row in 256ths and 256 - fv that of the upper;
                    // both are constant along the row.
                    bilinearTexels8(row0, row1, s.texW, uk, 256 - fv, fv, wrap8, t);
                    drawGroup(gx, t, mask);
                });
            break;
        }
        case SpriteTexelSource::Direct32: {
            const TexturePageRow pageRow = texturePageRow(s, wrapTexelCoord(texelFloor(v), wrapV));
            walkRow(
                s, s.vectorRows ? Walk::Direct32 : Walk::Singles,
                [&](int32_t x, float u) {
                    spriteTexelPixel(s, x, row, direct32Texel(s, pageRow, wrapTexelCoord(column(x, u), wrapU)));
                },
                [&](int32_t gx, float ug, uint32_t mask) {
                    uint32_t t[8];
                    const int32_t c = s.uStartInt + (gx - s.xs);
                    // The run path needs a unit step and, when clamped, all eight columns inside
                    // the texture. Anything else falls through to fetching texels one by one.
                    if (s.unitU && s.texW >= 8 && (!s.wmsClamp || (c >= 0 && c + 7 <= s.texWMask))) {
                        // Whole runs of the page, realigned to the first texel column.
                        const int32_t start = s.wmsClamp ? c : (c & s.texWMask);
                        const int32_t base = start & ~7;
                        uint32_t run[16];
                        auto readRun = [&](int32_t col, uint32_t* out) {
                            const uint32_t* p = texturePageForColumn(s, pageRow, uint32_t(col) >> 6) +
                                                pageRow.offsets[col & 63];
                            for (int k = 0; k < 8; ++k) out[k] = p[kSpriteGroupOffsets[k]];
                        };
                        readRun(base, run);
                        const int32_t shift = start & 7;
                        // The second half of run is filled only when the start is off a group
                        // boundary. With shift 0 the loop below reads entries 0..7 alone.
                        if (shift) readRun(s.wmsClamp ? base + 8 : ((base + 8) & s.texWMask), run + 8);
                        for (int k = 0; k < 8; ++k) {
                            const uint32_t w = run[shift + k];
                            t[k] = s.tpsm == GSPsm::PSMCT24 ? spriteTexel24(w, s.aem, s.ta0) : w;
                        }
                    } else {
                        for (int k = 0; k < 8; ++k) {
                            // Each lane's u comes from the group's start in one step, and is then
                            // floored and wrapped like a single column.
                            const int32_t col = s.unitU ? c + k : texelFloor(std::fma(float(k), s.du, ug));
                            t[k] = direct32Texel(s, pageRow, wrapTexelCoord(col, wrapU));
                        }
                    }
                    drawGroup(gx, t, mask);
                });
            break;
        }
        case SpriteTexelSource::Direct16: {
            const uint32_t tv = uint32_t(wrapTexelCoord(texelFloor(v), wrapV));
            // A texture starting at the frame's own base is read from memory directly, so texels
            // already overwritten by this sprite are seen. Other textures go through the backend's
            // page cache.
            const bool ownFrame = s.tbp0 == s.fbBlock;
            // These texels are always drawn singly, so the group callback is never called and can
            // be empty.
            walkRow(
                s, Walk::Singles,
                [&](int32_t x, float u) {
                    const uint32_t tu = uint32_t(wrapTexelCoord(column(x, u), wrapU));
                    const uint32_t t = ownFrame ? gsReadPixel(mem8, s.tpsm, s.tbp0, s.tbw, tu, tv)
                                                : gsFetchTexel(&s.backend->pageCache, mem8, s.tpsm, s.tbp0, s.tbw,
                                                               tu, tv);
                    spriteTexelPixel(s, x, row, texel16(s, t));
                },
                [](int32_t, float, uint32_t) {});
            break;
        }
        case SpriteTexelSource::FrameBilinear: {
            const BilinearTap tv = bilinearTap(v);
            const uint32_t fv = fraction8(tv.frac);
            const uint32_t ja = uint32_t(wrapTexelCoord(tv.i0, wrapV));
            const uint32_t jb = uint32_t(wrapTexelCoord(tv.i0 + 1, wrapV));
            SpriteFrameBilinear8 in;
            in.gsMem = s.gsMem;
            // The page index of column 0 in each of the two texel rows; the column's own page is
            // added when a texel is read.
            in.rowBase0 = (ja >> 5) * s.tbw + (s.tbp0 >> 5);
            in.rowBase1 = (jb >> 5) * s.tbw + (s.tbp0 >> 5);
            in.rowOffsets0 = gsSwizzleRowCT32(s.tbp0, ja);
            in.rowOffsets1 = gsSwizzleRowCT32(s.tbp0, jb);
            in.fv = fv;
            in.texWMask = s.texWMask;
            in.clampU = s.wmsClamp;
            // Lets the kernel treat a group as one run of columns. That holds only if u moves
            // exactly one texel per pixel, and it relies on a width that is a power of two, since
            // the kernel masks columns.
            in.runs = s.tpsm == GSPsm::PSMCT32 && s.du == 1.0f && s.texW >= 16 && (s.texW & (s.texW - 1)) == 0;
            in.ct24 = s.tpsm == GSPsm::PSMCT24;
            in.aem = s.aem;
            in.ta0 = s.ta0;
            walkRow(
                s, s.vectorRows ? Walk::Heads : Walk::Singles,
                [&](int32_t x, float u) {
                    const BilinearTap tu = bilinearTap(u);
                    const int32_t ia = wrapTexelCoord(tu.i0, wrapU), ib = wrapTexelCoord(tu.i0 + 1, wrapU);
                    const uint32_t t = spriteBilinear(
                        frameWord(s, in.rowBase0, in.rowOffsets0, ia), frameWord(s, in.rowBase0, in.rowOffsets0, ib),
                        frameWord(s, in.rowBase1, in.rowOffsets1, ia), frameWord(s, in.rowBase1, in.rowOffsets1, ib),
                        fraction8(tu.frac), fv);
                    spriteTexelPixel(s, x, row, t);
                },
                [&](int32_t gx, float ug, uint32_t mask) {
                    // Each group works on its own copy of the row's settings and fills in only the
                    // lane coordinates.
                    SpriteFrameBilinear8 g = in;
                    // No shift is applied here because the kernel passes the coordinates through
                    // bilinearTap8 itself.
                    laneU(ug, g.u, 0.0f);
                    uint32_t t[8];
                    kernels.bilinearFramePixels8(g, t);
                    drawGroup(gx, t, mask);
                });
            break;
        }
        case SpriteTexelSource::General: {
            walkRow(
                s, Walk::Singles,
                [&](int32_t x, float u) {
                    uint32_t t;
                    // With fst the sampler gets u and v in sixteenths of a texel; otherwise they
                    // are divided by the texture size and passed with a q of 1.
                    if (s.fst)
                        t = sampleTexelDirect(*s.backend, *s.state, 0.0f, 0.0f, 1.0f, fixedCoord(u), fixedCoord(v));
                    else
                        t = sampleTexelDirect(*s.backend, *s.state, u / float(s.texW), v / float(s.texH), 1.0f, 0, 0);
                    const uint32_t c = applyTextureFunction(s.tex0.tcc, s.tex0.tfx, s.r, s.g, s.b, s.a, uint8_t(t),
                                                            uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24));
                    // Goes to the full pixel pipeline directly and never takes the short route, so
                    // the texture function has to be applied just above.
                    shadeSpritePixel(s, x, row, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24));
                },
                [](int32_t, float, uint32_t) {});
            break;
        }
        }
    }
}
