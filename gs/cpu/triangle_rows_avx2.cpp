// The eight-pixel triangle rows (AVX2 + FMA; this file alone is built for them and is
// reached only after the run-time check). Each specialisation draws groups of eight
// horizontally adjacent pixels aligned to multiples of 8 columns, so a group is four
// 64-bit word pairs in the PSMCT32 and PSMZ32 block layouts. Work too small or too
// unusual for it goes whole to the scalar twin.
//
// Everything here stays in this file's anonymous namespace and uses no shared inline
// helper with external linkage: an out-of-line copy of one compiled with AVX2 could
// otherwise be picked by the linker for code that runs on processors without it (the
// texel-coordinate rule is static, so this file keeps its own copy).
#include "gs/cpu/triangle_rows.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "gs/cpu/alpha_blend_avx2.h"
#include "gs/cpu/alpha_test_avx2.h"
#include "gs/cpu/bilinear_blend_avx2.h"
#include "gs/cpu/texel_coords.h"
#include "gs/gs_memory.h"

namespace {

// An edge as a linear function: e is its value at the setup's base pixel (x0, y0), a the change
// per column, b the change per row and invA the reciprocal used to estimate crossings.
struct BandEdge {
    float e, a, b, invA;
    bool topLeft;
};

// Points at locals of shadeRows8, so classifyBandEdge can trim the row range and append to the
// edge lists in place. y0 is the origin of the edge values and must not follow a trimmed firstRow.
struct BandContext {
    int32_t* firstRow;
    const int32_t* y0;
    int32_t* lastRow;
    BandEdge* left;
    int* leftCount;
    BandEdge* right;
    int* rightCount;
};

inline int imax(int a, int b) { return a > b ? a : b; }
inline int imin(int a, int b) { return a < b ? a : b; }
inline int truncf2i(float v) { return static_cast<int>(__builtin_truncf(v)); }

// A pixel exactly on an edge counts just for a top-left edge, so two triangles sharing that edge
// do not both draw it.
inline bool insideAt(float e, float step, int k, bool tl) {
    const float prod = step * float(k);
    const float v = e + prod;
    return v > 0.0f || (tl && v == 0.0f);
}

// Files one edge for the band: sloped edges go to the left or right list, a
// horizontal one trims the band's rows here, a constant one passes or empties it.
bool classifyBandEdge(BandContext& ctx, float e, float a, float b, float invA, bool topLeft) {
    if (a != 0.0f) {
        // With a positive step the value grows to the right, so the edge bounds the span on the
        // left; otherwise it bounds it on the right. The crossing is found later, row by row.
        if (a > 0.0f)
            ctx.left[(*ctx.leftCount)++] = {e, a, b, invA, topLeft};
        else
            ctx.right[(*ctx.rightCount)++] = {e, a, b, invA, topLeft};
        return true;
    }
    // With no slope in either direction the edge value is the same everywhere, and a false result
    // drops the whole band.
    if (b == 0.0f) return topLeft ? e >= 0.0f : e > 0.0f;
    const int32_t y0 = *ctx.y0;
    auto inside = [&](int k) {
        const float v = __builtin_fmaf(float(k), b, e);
        return v > 0.0f || (topLeft && v == 0.0f);
    };
    // The row offset from y0 at which the edge value reaches 0. With e = -6 and b = 2 it is 3.
    const float L = (-1.0f / b) * e;
    const int f = *ctx.firstRow - y0, l = *ctx.lastRow - y0;
    if (b > 0.0f) {
        // A crossing at least one row above the band trims nothing, and one more than a row below
        // leaves nothing. What remains is small enough to convert to int.
        if (L > float(f) - 1.0f) {
            if (L > float(l) + 1.0f) return false;
            // The search begins one row early because L is rounded. For L = 3 and f = 0, row 2 has
            // value -2 and fails; row 3 has value 0 and is taken for a top-left edge, else row 4
            // is. If no row passes, k ends at l + 1 and the range becomes empty.
            int k = imax(f, truncf2i(L) - 1);
            while (k <= l && !inside(k)) ++k;
            *ctx.firstRow = y0 + k;
        }
    } else {
        if (L < float(l) + 1.0f) {
            if (!(L >= float(f) - 1.0f)) return false;
            // Same search upwards from one row past the crossing, since here the inside lies above
            // it.
            int k = imin(l, truncf2i(L) + 1);
            while (k >= f && !inside(k)) --k;
            *ctx.lastRow = y0 + k;
        }
    }
    return *ctx.firstRow <= *ctx.lastRow;
}

// Row n clears the lanes before n. A span starting at column 13 uses row 5 on the group at 8,
// leaving columns 13 to 15.
alignas(32) const int32_t kStartMask[8][8] = {
    {-1, -1, -1, -1, -1, -1, -1, -1}, {0, -1, -1, -1, -1, -1, -1, -1}, {0, 0, -1, -1, -1, -1, -1, -1},
    {0, 0, 0, -1, -1, -1, -1, -1},    {0, 0, 0, 0, -1, -1, -1, -1},    {0, 0, 0, 0, 0, -1, -1, -1},
    {0, 0, 0, 0, 0, 0, -1, -1},       {0, 0, 0, 0, 0, 0, 0, -1},
};
// Row n keeps lanes 0 to n, the last covered column included: a span ending at 18 uses row 2 on
// the group at 16.
alignas(32) const int32_t kEndMask[8][8] = {
    {-1, 0, 0, 0, 0, 0, 0, 0},       {-1, -1, 0, 0, 0, 0, 0, 0},       {-1, -1, -1, 0, 0, 0, 0, 0},
    {-1, -1, -1, -1, 0, 0, 0, 0},    {-1, -1, -1, -1, -1, 0, 0, 0},    {-1, -1, -1, -1, -1, -1, 0, 0},
    {-1, -1, -1, -1, -1, -1, -1, 0}, {-1, -1, -1, -1, -1, -1, -1, -1},
};

// One bit per lane, taken from the sign bit; 0xFF means that all eight lanes are set.
inline int maskBits(__m256i m) { return _mm256_movemask_ps(_mm256_castsi256_ps(m)); }

// The eight words of a group: pixel pairs at word offsets 0, 4, 8 and 12.
inline __m256i loadGroup(const uint32_t* mem, uint32_t addr) {
    const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mem + addr));
    const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mem + addr + 4));
    const __m128i p2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mem + addr + 8));
    const __m128i p3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mem + addr + 12));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(p0, p1)), _mm_unpacklo_epi64(p2, p3),
                                   1);
}
// Writes the same eight words that loadGroup reads and leaves the words between the pairs alone,
// since they belong to other pixels.
inline void storeGroup(uint32_t* mem, uint32_t addr, __m256i v) {
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(mem + addr), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(mem + addr + 4), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(mem + addr + 8), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(mem + addr + 12), _mm_unpackhi_epi64(hi, hi));
}

inline __m256i clamp0to255(__m256i v) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}
// The conversion returns INT32_MIN for NaN and for values out of range, which the clamp turns into
// 0. gsChannelFromFloat gives the same result.
inline __m256i channelOf(__m256 v) { return clamp0to255(_mm256_cvttps_epi32(v)); }

// The limit is size - 1. Masking is a correct repeat for power-of-two sizes only: with limit 63,
// -1 becomes 63 and 64 becomes 0, while clamping gives 0 and 63.
inline __m256i wrapAxis(__m256i c, __m256i limit, bool clamp) {
    if (clamp) return _mm256_max_epi32(_mm256_setzero_si256(), _mm256_min_epi32(c, limit));
    return _mm256_and_si256(c, limit);
}

// Eight texels of the decoded texture at (U, V) in texels, nearest or bilinear;
// REPEAT masks, CLAMP limits to 0..size - 1.
__m256i sampleTexels8(const uint32_t* texels, int32_t pitch, int32_t log2Pitch, int32_t uLimit, int32_t vLimit,
                      bool clampU, bool clampV, bool bilinear, __m256 U, __m256 V) {
    (void)pitch;
    const int* base = reinterpret_cast<const int*>(texels);
    const __m256i ul = _mm256_set1_epi32(uLimit), vl = _mm256_set1_epi32(vLimit);
    // Rows are reached by shifting, which needs a texture width that is a power of two.
    const __m128i sh = _mm_cvtsi32_si128(log2Pitch);
    if (!bilinear) {
        const __m256i u = wrapAxis(texelTrunc8(U), ul, clampU);
        const __m256i v = wrapAxis(texelTrunc8(V), vl, clampV);
        return _mm256_i32gather_epi32(base, _mm256_add_epi32(_mm256_sll_epi32(v, sh), u), 4);
    }
    __m256i iu, iv;
    const __m256i fu = fraction8Lanes(bilinearTap8(U, &iu));
    const __m256i fv = fraction8Lanes(bilinearTap8(V, &iv));
    const __m256i c256 = _mm256_set1_epi32(256), one = _mm256_set1_epi32(1);
    // Three weights are rounded down and w00 takes the remainder, so the sum is exactly 256. For
    // fu = 100 and fv = 50 they are w10 = 80, w01 = 30, w11 = 19 and w00 = 127.
    const __m256i w10 = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(c256, fv), fu), 8);
    const __m256i w01 = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(c256, fu), fv), 8);
    const __m256i w11 = _mm256_srli_epi32(_mm256_mullo_epi32(fu, fv), 8);
    const __m256i w00 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(c256, w10), w01), w11);
    // The neighbour is wrapped after adding 1, so past the last column REPEAT returns to column 0
    // and CLAMP reads the last column twice.
    const __m256i u0 = wrapAxis(iu, ul, clampU), u1 = wrapAxis(_mm256_add_epi32(iu, one), ul, clampU);
    const __m256i r0 = _mm256_sll_epi32(wrapAxis(iv, vl, clampV), sh);
    const __m256i r1 = _mm256_sll_epi32(wrapAxis(_mm256_add_epi32(iv, one), vl, clampV), sh);
    const __m256i t00 = _mm256_i32gather_epi32(base, _mm256_add_epi32(r0, u0), 4);
    const __m256i t10 = _mm256_i32gather_epi32(base, _mm256_add_epi32(r0, u1), 4);
    const __m256i t01 = _mm256_i32gather_epi32(base, _mm256_add_epi32(r1, u0), 4);
    const __m256i t11 = _mm256_i32gather_epi32(base, _mm256_add_epi32(r1, u1), 4);
    return bilinearBlend8(t00, t10, t01, t11, w00, w10, w01, w11);
}

inline __m256i combine(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

inline const uint16_t* rowTable(bool z, uint32_t block, int32_t y) {
    // A buffer that starts on a page boundary, a multiple of 32 blocks, uses the shared tables,
    // which depend on y within the page alone. Other starts need the row for their own block.
    if ((block & 31) == 0) {
        const GSRowTables& t = gsRowTables();
        return z ? t.z32Rows[y & 31] : t.ct32Rows[y & 31];
    }
    return z ? gsSwizzleRowZ32(block, uint32_t(y)) : gsSwizzleRowCT32(block, uint32_t(y));
}

// One interpolated attribute: lane offsets d/dx x {0..7} and the group step 8 x d/dx.
struct Attr8 {
    // lanes holds the values of the current eight pixels, while value is the one at (x0, y0). Call
    // init once, startRow for each row and advance after each group.
    __m256 lanes = _mm256_setzero_ps(), offsets = _mm256_setzero_ps(), step = _mm256_setzero_ps();
    float value = 0.0f, ddx = 0.0f, ddy = 0.0f;
    void init(float v, float dx, float dy) {
        value = v;
        ddx = dx;
        ddy = dy;
        offsets = _mm256_mul_ps(_mm256_set1_ps(dx), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
        step = _mm256_set1_ps(dx * 8.0f);
    }
    void startRow(float rowOff, float xOff) {
        // xOff can be negative, because the first group may begin left of x0; the coverage mask
        // hides the lanes outside the span.
        const float start = __builtin_fmaf(xOff, ddx, __builtin_fmaf(rowOff, ddy, value));
        lanes = _mm256_add_ps(_mm256_set1_ps(start), offsets);
    }
    void advance() { lanes = _mm256_add_ps(lanes, step); }
};

// First hands unsuitable work to the scalar twin, then sorts the edges and trims the rows. Each
// remaining row gets a span xs..xe and is drawn in aligned groups. Within a group a lane mask
// takes the place of per-pixel branches: coverage, depth and alpha tests clear lanes, and stores
// put the old contents back in cleared ones. The bits of F are compile-time constants, so a
// specialisation carries just the stages it needs.
template <int F>
void shadeRows8(const GSTriangleSetup& s, int32_t firstRow, int32_t lastRow) {
    constexpr bool kGeneral = (F & 1) != 0;
    constexpr bool kBlend = (F & 2) != 0;
    constexpr bool kFog = (F & 4) != 0;
    constexpr bool kAlphaTest = (F & 8) != 0;

    const int32_t width = s.x1 - s.x0 + 1;
    const bool tex = s.tme != 0;
    // Textures qualify when decoded, with power-of-two sizes, REPEAT or CLAMP wrapping and a copy
    // or modulate function. Spans of up to 3 columns and boxes of up to 24 pixels go to the scalar
    // rows: 6 columns by 4 rows do, 6 by 5 do not. The 64-bit product cannot overflow.
    if ((tex && (s.texels == nullptr || !s.pow2AndRepeatOrClamp || (!s.texCopy && !s.modulate))) || width <= 3 ||
        int64_t(lastRow - firstRow + 1) * width <= 24) {
        kShadeTriangleRows[F](s, firstRow, lastRow);
        return;
    }

    // An edge goes into at most one list, so three places are enough for either.
    BandEdge leftEdges[3], rightEdges[3];
    int nLeft = 0, nRight = 0;
    const int32_t y0 = s.y0;
    // The context refers to the parameters firstRow and lastRow themselves, so each edge trims
    // what the previous one left, and the row loop sees the result.
    BandContext ctx{&firstRow, &y0, &lastRow, leftEdges, &nLeft, rightEdges, &nRight};
    if (!classifyBandEdge(ctx, s.e0, s.a0, s.b0, s.invA0, s.topLeft0 != 0)) return;
    if (!classifyBandEdge(ctx, s.e1, s.a1, s.b1, s.invA1, s.topLeft1 != 0)) return;
    if (!classifyBandEdge(ctx, s.e2, s.a2, s.b2, s.invA2, s.topLeft2 != 0)) return;
    if (firstRow > lastRow) return;

    uint32_t* const mem = s.gsMem;
    const bool gouraud = s.gouraud != 0;
    const bool affine = s.affineUV != 0;
    const bool texCopy = tex && s.texCopy;
    const bool fogVaries = kFog && !s.fogConst;
    // Without bit 0 of F the depth test and depth write are on and fbmsk counts as 0, whatever the
    // setup says. A setup that differs therefore needs a feature index with that bit set.
    const bool zTest = !kGeneral || s.ztst >= 2;
    const bool zGeq = s.ztst == 2;
    const bool zWrite = !kGeneral || s.zWrite;
    const bool z24 = s.z24 != 0;
    const uint32_t fbmsk = kGeneral ? s.fbmsk : 0u;
    if (kGeneral && fbmsk == 0xFFFFFFFFu && !zWrite) return;   // nothing can change

    Attr8 ar, ag, ab, aa, au, av, asw, ath, aq, af;
    if (gouraud) {
        ar.init(s.r, s.drdx, s.drdy);
        ag.init(s.g, s.dgdx, s.dgdy);
        ab.init(s.b, s.dbdx, s.dbdy);
        aa.init(s.a, s.dadx, s.dady);
    }
    if (tex && affine) {
        au.init(s.u, s.dudx, s.dudy);
        av.init(s.v, s.dvdx, s.dvdy);
    }
    if (tex && !affine) {
        asw.init(s.sw, s.dswdx, s.dswdy);
        ath.init(s.th, s.dthdx, s.dthdy);
        aq.init(s.q, s.dqdx, s.dqdy);
    }
    if (fogVaries) af.init(s.f, s.dfdx, s.dfdy);
    // Depth is kept in double because a float's 24-bit significand cannot hold 32-bit depths
    // exactly. Four doubles fill a register, so a group takes two, the second four columns further
    // on.
    const __m256d zOff0 = _mm256_setr_pd(0.0, s.dzdx, s.dzdx + s.dzdx, 3.0 * s.dzdx);
    const __m256d zOff4 = _mm256_set1_pd(4.0 * s.dzdx);
    const __m256d zStep = _mm256_set1_pd(8.0 * s.dzdx);

    const __m256i flatR = _mm256_set1_epi32(s.flatR), flatG = _mm256_set1_epi32(s.flatG);
    const __m256i flatB = _mm256_set1_epi32(s.flatB), flatA = _mm256_set1_epi32(s.flatA);
    const __m256i fogR = _mm256_set1_epi32(int(s.fogR)), fogG = _mm256_set1_epi32(int(s.fogG));
    const __m256i fogB = _mm256_set1_epi32(int(s.fogB));
    const __m256i flatFog = _mm256_set1_epi32(int(s.flatFog)), flatFogInv = _mm256_set1_epi32(int(255 - s.flatFog));
    const __m256i fbmskV = _mm256_set1_epi32(int(fbmsk));
    const __m256i aref = _mm256_set1_epi32(s.aref);
    const __m256i m8 = _mm256_set1_epi32(0xFF), c255 = _mm256_set1_epi32(255);
    const __m256i low24 = _mm256_set1_epi32(0x00FFFFFF), top8 = _mm256_set1_epi32(int(0xFF000000u));
    const __m256i signBit = _mm256_set1_epi32(int(0x80000000u));
    const __m256i allOnes = _mm256_set1_epi32(-1);
    const __m256d zero = _mm256_setzero_pd(), halfD = _mm256_set1_pd(0.5);
    // The 24-bit limit stays below 2^31 even after adding 0.5, as the signed conversion requires.
    // The other one is the largest 32-bit depth.
    const __m256d z24Limit = _mm256_set1_pd(2147483000.0), z32Limit = _mm256_set1_pd(4294967295.0);
    const __m256d bias31 = _mm256_set1_pd(2147483648.0);
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    const __m256 tinyQ = _mm256_set1_ps(1e-20f);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    // With afail 3, pixels that fail the alpha test still write their colour but keep the alpha
    // stored in the frame buffer.
    const bool rgbOnly = kAlphaTest && s.afail == 3;
    const int32_t x0 = s.x0, x1 = s.x1;

    for (int32_t y = firstRow; y <= lastRow; ++y) {
        const float rowOff = float(y - y0);
        int xs = x0, xe = x1;
        bool empty = false;
        for (int i = 0; i < nLeft && !empty; ++i) {
            const BandEdge& ed = leftEdges[i];
            // The edge value at column x0 of this row; the offsets below count from x0 as well.
            const float E = __builtin_fmaf(rowOff, ed.b, ed.e);
            int c;
            // Without a usable reciprocal the search starts at the current bound and steps through
            // the columns.
            if (ed.invA > 0.0f) {
                const float xc = -(E * ed.invA);
                if (!(xc > float(xs - x0) - 1.0f)) continue;
                if (xc > float(x1 - x0) + 1.0f) {
                    empty = true;
                    break;
                }
                // For E = -9 and a step of 4 the crossing is 2.25, so testing starts at 1: the
                // values -5 and -1 fail, 3 passes, and xs becomes x0 + 3. The range checks above
                // keep the conversion within int.
                c = imax(xs - x0, truncf2i(xc) - 1);
            } else {
                c = xs - x0;
            }
            while (c <= x1 - x0 && !insideAt(E, ed.a, c, ed.topLeft)) ++c;
            xs = x0 + c;
            if (xs > x1) empty = true;
        }
        // Has to follow the left edges, because the empty-row check and the end of the search both
        // use the final xs.
        for (int i = 0; i < nRight && !empty; ++i) {
            const BandEdge& ed = rightEdges[i];
            const float E = __builtin_fmaf(rowOff, ed.b, ed.e);
            int c;
            if (ed.invA < 0.0f) {
                const float xc = -(E * ed.invA);
                if (!(xc < float(xe - x0) + 1.0f)) continue;
                if (xc < float(xs - x0) - 1.0f) {
                    empty = true;
                    break;
                }
                // Starts one column past the crossing and moves left. E = 9 with a step of -4
                // crosses at 2.25: column 3 has value -3, column 2 has 1, so xe becomes x0 + 2.
                c = imin(xe - x0, truncf2i(xc) + 1);
            } else {
                c = xe - x0;
            }
            while (c >= xs - x0 && !insideAt(E, ed.a, c, ed.topLeft)) --c;
            xe = x0 + c;
            if (xs > xe) empty = true;
        }
        if (empty || xs > xe) continue;

        const uint32_t fbPage = (s.fbBlock >> 5) + (uint32_t(y) >> 5) * s.fbw;
        const uint32_t zPage = (s.zBlock >> 5) + (uint32_t(y) >> 5) * s.fbw;
        const uint16_t* fbCol = rowTable(false, s.fbBlock, y);
        const uint16_t* zCol = rowTable(true, s.zBlock, y);
        // Groups start at multiples of 8: a span from 13 to 18 is drawn as the groups at 8 and 16.
        const int gFirst = xs & ~7, gLast = xe & ~7;
        const float xOff = float(gFirst - x0);
        if (gouraud) {
            ar.startRow(rowOff, xOff);
            ag.startRow(rowOff, xOff);
            ab.startRow(rowOff, xOff);
            aa.startRow(rowOff, xOff);
        }
        if (tex && affine) {
            au.startRow(rowOff, xOff);
            av.startRow(rowOff, xOff);
        }
        if (tex && !affine) {
            asw.startRow(rowOff, xOff);
            ath.startRow(rowOff, xOff);
            aq.startRow(rowOff, xOff);
        }
        if (fogVaries) af.startRow(rowOff, xOff);
        const double zRow = __builtin_fma(double(rowOff), s.dzdy, s.z);
        const double zStart = __builtin_fma(double(xOff), s.dzdx, zRow);
        __m256d zLo = _mm256_add_pd(_mm256_set1_pd(zStart), zOff0);
        __m256d zHi = _mm256_add_pd(zLo, zOff4);

        for (int gx = gFirst; gx <= gLast; gx += 8) {
            __m256i cov = allOnes;
            // A short span can begin and end in one group, so the two masks are combined: columns
            // 10 to 12 leave lanes 2 to 4.
            if (gx == gFirst) cov = _mm256_load_si256(reinterpret_cast<const __m256i*>(kStartMask[xs & 7]));
            if (gx == gLast)
                cov = _mm256_and_si256(cov, _mm256_load_si256(reinterpret_cast<const __m256i*>(kEndMask[xe & 7])));
            // Just the first column is looked up; loadGroup and storeGroup reach the other seven
            // at fixed distances, which holds because gx is a multiple of 8.
            const uint32_t zAddr = ((uint32_t(gx & ~63) + zPage * 64) * 32 + zCol[gx & 63]) & 0xFFFFFu;
            const uint32_t fAddr = ((uint32_t(gx & ~63) + fbPage * 64) * 32 + fbCol[gx & 63]) & 0xFFFFFu;

            // 1. Depth.
            __m256i zi = _mm256_setzero_si256(), zStored = _mm256_setzero_si256();
            bool zLoaded = false;
            if (zTest || zWrite) {
                // Negative depths become 0. Zero must stay the second operand, since this maximum
                // returns the second operand when the first is NaN.
                const __m256d za = _mm256_max_pd(zLo, zero), zb = _mm256_max_pd(zHi, zero);
                if (z24) {
                    zi = combine(_mm256_cvttpd_epi32(_mm256_add_pd(_mm256_min_pd(za, z24Limit), halfD)),
                                 _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_min_pd(zb, z24Limit), halfD)));
                } else {
                    // floor(z + 0.5) up to 2^32 - 1, held biased by 2^31 for signed compares.
                    const __m256d fa = _mm256_min_pd(_mm256_floor_pd(_mm256_add_pd(za, halfD)), z32Limit);
                    const __m256d fb = _mm256_min_pd(_mm256_floor_pd(_mm256_add_pd(zb, halfD)), z32Limit);
                    // The largest depth, 4294967295, becomes 2147483647 and just fits the signed
                    // conversion.
                    zi = combine(_mm256_cvttpd_epi32(_mm256_sub_pd(fa, bias31)),
                                 _mm256_cvttpd_epi32(_mm256_sub_pd(fb, bias31)));
                }
                if (zTest) {
                    zStored = loadGroup(mem, zAddr);
                    zLoaded = true;
                    __m256i pass;
                    if (z24) {
                        const __m256i st = _mm256_and_si256(zStored, low24);
                        // AVX2 compares integers for greater-than and equality, so
                        // greater-or-equal is formed as the inverse of stored > new.
                        pass = zGeq ? _mm256_xor_si256(_mm256_cmpgt_epi32(st, zi), allOnes)
                                    : _mm256_cmpgt_epi32(zi, st);
                    } else {
                        // Flipping the top bit puts the stored depth in the same biased form as
                        // zi, so a signed compare orders unsigned values correctly.
                        const __m256i st = _mm256_xor_si256(zStored, signBit);
                        pass = zGeq ? _mm256_xor_si256(_mm256_cmpgt_epi32(st, zi), allOnes)
                                    : _mm256_cmpgt_epi32(zi, st);
                    }
                    cov = _mm256_and_si256(cov, pass);
                    // With no lane left nothing can be written, so colour, texture and the frame
                    // buffer access are skipped.
                    if (maskBits(cov) == 0) goto nextGroup;
                }
                if (!z24) zi = _mm256_xor_si256(zi, signBit);   // back to the unsigned value
            }
            {
                // 2. Vertex colour.
                __m256i vr = flatR, vg = flatG, vb = flatB, va = flatA;
                // A copied texel replaces all four channels, so the interpolated colour is not
                // needed.
                if (!texCopy && gouraud) {
                    vr = channelOf(ar.lanes);
                    vg = channelOf(ag.lanes);
                    vb = channelOf(ab.lanes);
                    va = channelOf(aa.lanes);
                }
                __m256i cr = vr, cg = vg, cb = vb, ca = va;
                // 3, 4. Texture and the texture function.
                if (tex) {
                    __m256 U, V;
                    if (affine) {
                        U = au.lanes;
                        V = av.lanes;
                    } else {
                        const __m256 q = aq.lanes;
                        // Lanes whose q is tiny or NaN divide by 1 instead; the ordered compare is
                        // false for NaN.
                        const __m256 big = _mm256_cmp_ps(_mm256_and_ps(q, absMask), tinyQ, _CMP_GT_OQ);
                        const __m256 qq = _mm256_blendv_ps(one, q, big);
                        __m256 r = _mm256_rcp_ps(qq);
                        // One Newton step sharpens the approximate reciprocal: for q = 4, an
                        // estimate of 0.2499 becomes 0.24999996.
                        r = _mm256_mul_ps(r, _mm256_fnmadd_ps(qq, r, two));
                        U = _mm256_mul_ps(asw.lanes, r);
                        V = _mm256_mul_ps(ath.lanes, r);
                    }
                    const __m256i t = sampleTexels8(s.texels, s.texW, s.texWLog2, s.texWMask, s.texHMask,
                                                    s.clampU != 0, s.clampV != 0, s.bilinear != 0, U, V);
                    const __m256i tr = _mm256_and_si256(t, m8), tg = _mm256_and_si256(_mm256_srli_epi32(t, 8), m8);
                    const __m256i tb = _mm256_and_si256(_mm256_srli_epi32(t, 16), m8), ta = _mm256_srli_epi32(t, 24);
                    // Copying takes the texel's alpha without looking at s.tcc, so texCopy must be
                    // set just where that alpha is wanted.
                    if (texCopy) {
                        cr = tr;
                        cg = tg;
                        cb = tb;
                        ca = ta;
                    } else {
                        // A vertex channel of 128 leaves the texel as it is. For texel 200, a
                        // vertex value of 255 gives 51000 >> 7 = 398, limited to 255.
                        cr = _mm256_min_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(tr, vr), 7), c255);
                        cg = _mm256_min_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(tg, vg), 7), c255);
                        cb = _mm256_min_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(tb, vb), 7), c255);
                        // Without tcc the pixel keeps the vertex alpha.
                        if (s.tcc) ca = _mm256_min_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(ta, va), 7), c255);
                    }
                }
                // 5. Fog.
                if constexpr (kFog) {
                    __m256i ff = flatFog, fi = flatFogInv;
                    if (fogVaries) {
                        ff = channelOf(af.lanes);
                        fi = _mm256_sub_epi32(c255, ff);
                    }
                    // Both products are floored separately, as in gsFogChannel. The factors add up
                    // to 255, so the sum stays within a channel and needs no clamp.
                    auto fogc = [&](__m256i c, __m256i fc) {
                        return _mm256_add_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(c, ff), 8),
                                                _mm256_srli_epi32(_mm256_mullo_epi32(fc, fi), 8));
                    };
                    cr = fogc(cr, fogR);
                    cg = fogc(cg, fogG);
                    cb = fogc(cb, fogB);
                }
                // 6. Alpha test.
                __m256i fMask = cov, zMask = cov, keepAlpha = _mm256_setzero_si256();
                if constexpr (kAlphaTest) {
                    const __m256i pass = _mm256_and_si256(cov, alphaTestPasses8(s.atst, ca, aref));
                    // What failing lanes may still write: nothing for 0, the frame buffer for 1,
                    // depth for 2, and colour without alpha for the rest.
                    switch (s.afail) {
                    case 0:
                        fMask = zMask = pass;
                        if (maskBits(pass) == 0) goto nextGroup;
                        break;
                    case 1: zMask = pass; break;
                    case 2: fMask = pass; break;
                    default:
                        zMask = pass;
                        keepAlpha = _mm256_andnot_si256(pass, cov);
                        break;
                    }
                }
                // 7. Frame buffer.
                const int fBits = maskBits(fMask);
                // A mask of all ones skips the frame buffer but not the depth write below.
                if (fBits != 0 && (!kGeneral || fbmsk != 0xFFFFFFFFu)) {
                    const bool full = fBits == 0xFF;
                    // A full group with no blending or mask is stored without reading memory
                    // first.
                    const bool needDst = kBlend || !full || rgbOnly || fbmsk != 0;
                    const __m256i dst = needDst ? loadGroup(mem, fAddr) : _mm256_setzero_si256();
                    __m256i word;
                    if constexpr (kBlend) {
                        // Computes ((source - destination) * c >> 7) + destination. Source 200,
                        // destination 100 and c = 64 give 100 + 50 = 150. Differences can be
                        // negative, hence the arithmetic shift, and c above 128 overshoots, hence
                        // the clamp. Alpha is passed through unblended.
                        if (s.blendLerp) {
                            const __m256i dr = _mm256_and_si256(dst, m8);
                            const __m256i dg = _mm256_and_si256(_mm256_srli_epi32(dst, 8), m8);
                            const __m256i db = _mm256_and_si256(_mm256_srli_epi32(dst, 16), m8);
                            const __m256i c = s.blendC == 0 ? ca
                                              : s.blendC == 1 ? _mm256_srli_epi32(dst, 24)
                                                              : _mm256_set1_epi32(s.fix);
                            auto lerp = [&](__m256i cs, __m256i cd) {
                                const __m256i prod = _mm256_mullo_epi32(_mm256_sub_epi32(cs, cd), c);
                                return clamp0to255(_mm256_add_epi32(cd, _mm256_srai_epi32(prod, 7)));
                            };
                            word = _mm256_or_si256(
                                _mm256_or_si256(lerp(cr, dr), _mm256_slli_epi32(lerp(cg, dg), 8)),
                                _mm256_or_si256(_mm256_slli_epi32(lerp(cb, db), 16), _mm256_slli_epi32(ca, 24)));
                        } else {
                            word = gs_avx2::blendPixels8Vec(cr, cg, cb, ca, dst, s.blendA, s.blendB, s.blendC,
                                                            s.blendD, s.fix);
                        }
                    } else {
                        word = _mm256_or_si256(_mm256_or_si256(cr, _mm256_slli_epi32(cg, 8)),
                                               _mm256_or_si256(_mm256_slli_epi32(cb, 16), _mm256_slli_epi32(ca, 24)));
                    }
                    // Done before masking, so a masked alpha bit keeps its stored value.
                    if (s.fba) word = _mm256_or_si256(word, signBit);
                    if (kGeneral && fbmsk != 0)
                        word = _mm256_or_si256(_mm256_and_si256(dst, fbmskV), _mm256_andnot_si256(fbmskV, word));
                    if (rgbOnly)
                        word = _mm256_blendv_epi8(
                            word, _mm256_or_si256(_mm256_and_si256(word, low24), _mm256_and_si256(dst, top8)),
                            keepAlpha);
                    // storeGroup writes all eight words, so lanes outside the mask must get back
                    // what was read.
                    if (!full) word = _mm256_blendv_epi8(dst, word, fMask);
                    storeGroup(mem, fAddr, word);
                }
                // 8. Depth write.
                const int zBits = maskBits(zMask);
                if (zBits != 0 && zWrite) {
                    const bool fullZ = zBits == 0xFF;
                    // Memory is read here if the depth test has not done so and old bits must
                    // survive: the top byte of 24-bit depth, or the lanes outside the mask.
                    if (!zLoaded && (z24 || !fullZ)) zStored = loadGroup(mem, zAddr);
                    __m256i nz = zi;
                    if (z24) nz = _mm256_or_si256(_mm256_and_si256(zi, low24), _mm256_and_si256(zStored, top8));
                    if (!fullZ) nz = _mm256_blendv_epi8(zStored, nz, zMask);
                    storeGroup(mem, zAddr, nz);
                }
            }
        // Skipped groups must advance too, or later ones would use stale values. The block above
        // closes before this label because C++ forbids a goto into the scope of initialised
        // variables.
        nextGroup:
            zLo = _mm256_add_pd(zLo, zStep);
            zHi = _mm256_add_pd(zHi, zStep);
            if (gouraud) {
                ar.advance();
                ag.advance();
                ab.advance();
                aa.advance();
            }
            if (tex && affine) {
                au.advance();
                av.advance();
            }
            if (tex && !affine) {
                asw.advance();
                ath.advance();
                aq.advance();
            }
            if (fogVaries) af.advance();
        }
    }
}

}  // namespace

// Entry n must be shadeRows8<n>, since the position is the feature index and that function falls
// back to entry n of the scalar table. The extern declaration in the header gives this constant
// external linkage.
const GSTriangleRowsFn kShadeTriangleRows8[16] = {
    shadeRows8<0>,  shadeRows8<1>,  shadeRows8<2>,  shadeRows8<3>, shadeRows8<4>,  shadeRows8<5>,
    shadeRows8<6>,  shadeRows8<7>,  shadeRows8<8>,  shadeRows8<9>, shadeRows8<10>, shadeRows8<11>,
    shadeRows8<12>, shadeRows8<13>, shadeRows8<14>, shadeRows8<15>,
};

const bool kShadeTriangleRows8Built = true;

#else
// A build without AVX2 code generation has no vector rows.
const GSTriangleRowsFn kShadeTriangleRows8[16] = {};
// The table above holds null pointers in this build, so its entries must not be called; this flag
// tells the two builds apart.
const bool kShadeTriangleRows8Built = false;
#endif
