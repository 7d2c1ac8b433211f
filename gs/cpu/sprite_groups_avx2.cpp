// The AVX2 forms of the sprite group kernels (built with -mavx2 -mfma, used only when
// the processor has both). They give the same words as the scalar twins of
// sprite_groups.cpp. Nothing here calls an inline function shared with plain
// translation units, so no AVX2 copy of one can stand in for the plain one.
#include <immintrin.h>

#include "gs/cpu/alpha_blend_avx2.h"
#include "gs/cpu/alpha_test_avx2.h"
#include "gs/cpu/bilinear_blend_avx2.h"
#include "gs/cpu/sprite_rows.h"
#include "gs/cpu/texture_sampling.h"

namespace {

// Gathers the eight pixels of a group from four 64-bit pairs at word offsets 0, 4, 8 and 12,
// giving lanes 0-1, 2-3, 4-5 and 6-7 in column order. The words between the pairs are never read
// into a lane, so p must point at the group's first word.
inline __m256i loadGroup(const uint32_t* p) {
    const __m128i w01 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i w45 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4));
    const __m128i w89 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i wcd = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 12));
    const __m128i lo = _mm_unpacklo_epi64(w01, w45);
    const __m128i hi = _mm_unpacklo_epi64(w89, wcd);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Exact inverse of loadGroup. It uses four separate 8-byte stores because the words between the
// pairs (2, 3, 6, 7 and so on) belong to other pixels; one wide store would overwrite them.
inline void storeGroup(uint32_t* p, __m256i v) {
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 8), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12), _mm_unpackhi_epi64(hi, hi));
}

// Bit k of the mask becomes lane k, all ones or all zeros: 0x0C turns on lanes 2 and 3. Bits above
// the eighth have no effect.
inline __m256i laneMask(uint32_t mask) {
    const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int32_t(mask)), bits), bits);
}

// Goes the other way from laneMask by collecting the sign bit of each lane, so it expects lanes
// that are wholly ones or wholly zeros.
inline uint32_t maskBits(__m256i m) { return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }

inline __m256i notV(__m256i v) { return _mm256_xor_si256(v, _mm256_set1_epi32(-1)); }

// Lanes passing GEQUAL (2) or GREATER (3), unsigned; a 24-bit buffer contributes its
// 24 stored bits against the full z.
inline __m256i depthPass(uint32_t ztst, uint32_t z, bool z24, __m256i stored) {
    // AVX2 compares 32-bit lanes as signed only. Flipping the top bit of both sides turns unsigned
    // order into signed order: 0x80000000 against 1 becomes 0 against a negative number, and so
    // stays the greater.
    const __m256i flip = _mm256_set1_epi32(int32_t(0x80000000u));
    if (z24) stored = _mm256_and_si256(stored, _mm256_set1_epi32(0x00FFFFFF));
    const __m256i zs = _mm256_xor_si256(_mm256_set1_epi32(int32_t(z)), flip);
    const __m256i ds = _mm256_xor_si256(stored, flip);
    // There is no greater-or-equal compare, so GEQUAL is written as "stored is not greater than
    // z". Every other value is treated as GREATER, which is why callers come here only with ztst
    // of 2 or more.
    return ztst == 2 ? notV(_mm256_cmpgt_epi32(ds, zs)) : _mm256_cmpgt_epi32(zs, ds);
}

// Computes c * v / 128 with a cap of 255, so v = 0x80 leaves a channel as it is. For c = 200 and v
// = 255 the product 51000 shifts down to 398 and is capped to 255.
inline __m256i modulate(__m256i c, uint32_t v) {
    return _mm256_min_epu32(_mm256_srli_epi32(_mm256_mullo_epi32(c, _mm256_set1_epi32(int32_t(v))), 7),
                            _mm256_set1_epi32(255));
}

// The channels are not masked here: each lane must already lie in 0..255, or its upper bits would
// run into the next channel.
inline __m256i packWord(__m256i r, __m256i g, __m256i b, __m256i a) {
    return _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                           _mm256_or_si256(_mm256_slli_epi32(b, 16), _mm256_slli_epi32(a, 24)));
}

// lanes and bits must describe the same mask. A full group of 32-bit depths is stored without a
// read; otherwise the old words fill the lanes that are off. With z24, z = 0x12345678 over an old
// 0xAB000000 gives 0xAB345678.
inline void writeDepth(uint32_t* zw, uint32_t z, bool z24, __m256i lanes, uint32_t bits) {
    __m256i zn = _mm256_set1_epi32(int32_t(z));
    if (z24 || bits != kSpriteAllLanes) {
        const __m256i old = loadGroup(zw);   // read now: the frame write may have changed it
        if (z24)
            zn = _mm256_or_si256(_mm256_and_si256(old, _mm256_set1_epi32(int32_t(0xFF000000u))),
                                 _mm256_and_si256(zn, _mm256_set1_epi32(0x00FFFFFF)));
        zn = _mm256_blendv_epi8(old, zn, lanes);
    }
    storeGroup(zw, zn);
}

// Narrows one lane mask through the depth test and the alpha test, then writes colour and depth
// for the lanes still on. zw is touched only when ztst is 2 or more or zWrite is set, so it may be
// null otherwise.
void shade8Avx2(const SpriteLaneState& st, uint32_t* frame, const uint32_t texels[8], uint32_t* zw,
                uint32_t mask) {
    const __m256i m8 = _mm256_set1_epi32(0xFF);
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels));
    __m256i r = _mm256_and_si256(t, m8);
    __m256i g = _mm256_and_si256(_mm256_srli_epi32(t, 8), m8);
    __m256i b = _mm256_and_si256(_mm256_srli_epi32(t, 16), m8);
    // Without tcc the alpha is the sprite's own and must not be scaled, which is why the
    // modulation of alpha below also asks for tcc.
    __m256i as = st.tcc ? _mm256_srli_epi32(t, 24) : _mm256_set1_epi32(st.a);
    if (!st.colourIdentity) {
        if (!st.rgbIdentity) {
            r = modulate(r, st.r);
            g = modulate(g, st.g);
            b = modulate(b, st.b);
        }
        // A factor of 0x80 gives back the same alpha, since (as * 128) >> 7 is as, so the multiply
        // is skipped.
        if (st.tcc && st.a != 0x80) as = modulate(as, st.a);
    }
    __m256i lanes = laneMask(mask);
    if (st.ztst >= 2) {
        lanes = _mm256_and_si256(lanes, depthPass(st.ztst, st.z, st.z24, loadGroup(zw)));
        // With no lane left there is nothing to store, neither colour nor depth.
        if (!maskBits(lanes)) return;
    }
    // The test needs the final alpha, so it comes after the modulation. A lane that fails loses
    // its colour and its depth alike; partial write masks after a failed test are not expressed in
    // this state.
    if (!st.alphaTestTrivial) {
        lanes = _mm256_and_si256(lanes, alphaTestPasses8(st.atst, as, _mm256_set1_epi32(int32_t(st.aref))));
        if (!maskBits(lanes)) return;
    }
    const uint32_t bits = maskBits(lanes);
    // A mask of all ones protects every frame bit, so colour is skipped, yet depth may still have
    // to be written below.
    if (st.fbmsk != 0xFFFFFFFFu) {
        // The frame is needed for blending, for lanes that are off and for masked bits. When none
        // of these apply, d stays zero and no bit of it reaches the store.
        const bool readD = st.abe || bits != kSpriteAllLanes || st.fbmsk != 0;
        const __m256i d = readD ? loadGroup(frame) : _mm256_setzero_si256();
        __m256i n = st.abe ? gs_avx2::blendPixels8Vec(r, g, b, as, d, st.blendA, st.blendB, st.blendC, st.blendD,
                                                      st.fix)
                           : packWord(r, g, b, as);
        // The alpha bit is forced before the frame mask is applied, so that fbmsk can still
        // protect it.
        if (st.fbaActive) n = _mm256_or_si256(n, _mm256_set1_epi32(int32_t(0x80000000u)));
        const __m256i fm = _mm256_set1_epi32(int32_t(st.fbmsk));
        // Bits set in fbmsk come from the frame and the rest from the new word: 0xFF000000 keeps
        // the stored alpha and replaces the colour.
        n = _mm256_or_si256(_mm256_and_si256(d, fm), _mm256_andnot_si256(fm, n));
        storeGroup(frame, _mm256_blendv_epi8(d, n, lanes));
    }
    if (st.zWrite) writeDepth(zw, st.z, st.z24, lanes, bits);
}

// The untextured counterpart of shade8Avx2: all lanes share one source colour, so the depth test
// is the only thing that can thin out the mask.
void fill8Avx2(const SpriteFillState& st, uint32_t* frame, uint32_t* zw, uint32_t mask) {
    __m256i lanes = laneMask(mask);
    if (st.ztst >= 2) {
        lanes = _mm256_and_si256(lanes, depthPass(st.ztst, st.z, st.z24, loadGroup(zw)));
        if (!maskBits(lanes)) return;
    }
    const uint32_t bits = maskBits(lanes);
    if (st.writeMask != 0xFFFFFFFFu) {
        // As for textured groups, a full, unblended and unmasked store needs no read of the frame.
        const bool readD = st.abe || bits != kSpriteAllLanes || st.writeMask != 0;
        const __m256i d = readD ? loadGroup(frame) : _mm256_setzero_si256();
        __m256i n = _mm256_set1_epi32(int32_t(st.fillWord));
        if (st.abe) {
            n = gs_avx2::blendPixels8Vec(_mm256_set1_epi32(st.fillR), _mm256_set1_epi32(st.fillG),
                                         _mm256_set1_epi32(st.fillB), _mm256_set1_epi32(st.a), d, st.blendA,
                                         st.blendB, st.blendC, st.blendD, st.fix);
            // Blending uses a as its source alpha, but the alpha to be stored is fillA, so the top
            // byte of the blended word is replaced. The unblended path takes fillWord as it
            // stands.
            n = _mm256_or_si256(_mm256_and_si256(n, _mm256_set1_epi32(0x00FFFFFF)),
                                _mm256_set1_epi32(int32_t(uint32_t(st.fillA) << 24)));
        }
        if (st.fbaAlpha) n = _mm256_or_si256(n, _mm256_set1_epi32(int32_t(0x80000000u)));
        const __m256i wm = _mm256_set1_epi32(int32_t(st.writeMask));
        n = _mm256_or_si256(_mm256_and_si256(d, wm), _mm256_andnot_si256(wm, n));
        storeGroup(frame, _mm256_blendv_epi8(d, n, lanes));
    }
    if (st.zWriteZ) writeDepth(zw, st.z, st.z24, lanes, bits);
}

// Moves cd towards fill by factor / 128. The shift is arithmetic because the difference may be
// negative: cd = 100, fill = 50 and factor = 64 give -3200 >> 7 = -25, hence 75. A factor above
// 128 overshoots the fill, so the result is clamped to 0..255.
inline __m256i lerpChannel(__m256i cd, __m256i fill, __m256i factor) {
    const __m256i v =
        _mm256_add_epi32(cd, _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(fill, cd), factor), 7));
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// Writes all eight lanes with no test and no mask, so it suits only whole groups. The stored alpha
// is dropped: alphaWord is ORed in as given and must already sit in the top byte with the colour
// bits clear.
void blendFill8Avx2(uint32_t* frame, uint32_t fillR, uint32_t fillG, uint32_t fillB, uint32_t factor,
                    uint32_t alphaWord) {
    const __m256i m8 = _mm256_set1_epi32(0xFF);
    const __m256i d = loadGroup(frame);
    const __m256i f = _mm256_set1_epi32(int32_t(factor));
    const __m256i r = lerpChannel(_mm256_and_si256(d, m8), _mm256_set1_epi32(int32_t(fillR)), f);
    const __m256i g = lerpChannel(_mm256_and_si256(_mm256_srli_epi32(d, 8), m8), _mm256_set1_epi32(int32_t(fillG)), f);
    const __m256i b =
        lerpChannel(_mm256_and_si256(_mm256_srli_epi32(d, 16), m8), _mm256_set1_epi32(int32_t(fillB)), f);
    const __m256i n = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                      _mm256_or_si256(_mm256_slli_epi32(b, 16), _mm256_set1_epi32(int32_t(alphaWord))));
    storeGroup(frame, n);
}

// Repeat works by masking, which needs a width that is a power of two, texWMask being the width
// less one. Negative columns wrap as well: -1 & 63 is 63.
inline __m256i wrapColumns(const SpriteFrameBilinear8& in, __m256i i) {
    const __m256i mask = _mm256_set1_epi32(in.texWMask);
    if (in.clampU) return _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), mask);
    return _mm256_and_si256(i, mask);
}

// The texels at wrapped columns i of one row. The row offsets belong to a page-aligned
// texture, so the 32-bit reads of the 16-bit table stay inside the swizzle tables.
inline __m256i frameTexels(const SpriteFrameBilinear8& in, uint32_t rowBase, const uint16_t* offs, __m256i i) {
    // The gather reads 32 bits at each 16-bit entry, so the upper half holds the neighbouring
    // entry and is masked away.
    const __m256i off = _mm256_and_si256(
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(offs), _mm256_and_si256(i, _mm256_set1_epi32(63)), 2),
        _mm256_set1_epi32(0xFFFF));
    // A page is 64 columns wide and 2048 words long. Column 70 therefore lies in the page after
    // rowBase, at table entry 6. The index is then wrapped at 0x100000 words, the extent of GS
    // memory.
    const __m256i page = _mm256_add_epi32(_mm256_set1_epi32(int32_t(rowBase)), _mm256_srli_epi32(i, 6));
    const __m256i idx =
        _mm256_and_si256(_mm256_add_epi32(_mm256_slli_epi32(page, 11), off), _mm256_set1_epi32(0xFFFFF));
    __m256i t = _mm256_i32gather_epi32(reinterpret_cast<const int*>(in.gsMem), idx, 4);
    if (in.ct24) {
        const __m256i rgb = _mm256_and_si256(t, _mm256_set1_epi32(0x00FFFFFF));
        __m256i alpha = _mm256_set1_epi32(int32_t(in.ta0));
        // With aem set, a texel whose 24 colour bits are all zero gets alpha 0 instead of ta0.
        if (in.aem) alpha = _mm256_andnot_si256(_mm256_cmpeq_epi32(rgb, _mm256_setzero_si256()), alpha);
        t = _mm256_or_si256(rgb, alpha);
    }
    return t;
}

void bilinearFrame8Avx2(const SpriteFrameBilinear8& in, uint32_t out[8]) {
    __m256i i0;
    const __m256 frac = bilinearTap8(_mm256_loadu_ps(in.u), &i0);
    __m256i fu = fraction8Lanes(frac);
    const int32_t first = _mm256_cvtsi256_si32(i0);
    const int32_t firstCol = in.clampU ? first : (first & in.texWMask);
    // The run needs nine columns, because the last lane also reads its right neighbour. Staying
    // within texWMask means that neither ia nor ib wraps anywhere in the group.
    if (in.runs && firstCol >= 0 && firstCol + 8 <= in.texWMask) {
        // One column run shared by all lanes: the lanes are one texel apart.
        i0 = _mm256_add_epi32(_mm256_set1_epi32(firstCol), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        // Lanes one texel apart share one fraction, so lane 0's is copied to all of them. This
        // keeps the fractions in step with the columns, which were also rebuilt from lane 0.
        fu = _mm256_permutevar8x32_epi32(fu, _mm256_setzero_si256());
    }
    const __m256i ia = wrapColumns(in, i0);
    // The right neighbour is wrapped on its own: past the last column it becomes column 0 in
    // repeat mode, or the last column again when clamped.
    const __m256i ib = wrapColumns(in, _mm256_add_epi32(i0, _mm256_set1_epi32(1)));
    const __m256i t00 = frameTexels(in, in.rowBase0, in.rowOffsets0, ia);
    const __m256i t10 = frameTexels(in, in.rowBase0, in.rowOffsets0, ib);
    const __m256i t01 = frameTexels(in, in.rowBase1, in.rowOffsets1, ia);
    const __m256i t11 = frameTexels(in, in.rowBase1, in.rowOffsets1, ib);
    const __m256i k256 = _mm256_set1_epi32(256);
    const __m256i fv = _mm256_set1_epi32(int32_t(in.fv));
    const __m256i ifu = _mm256_sub_epi32(k256, fu), ifv = _mm256_sub_epi32(k256, fv);
    const __m256i w00 = _mm256_srli_epi32(_mm256_mullo_epi32(ifu, ifv), 8);
    const __m256i w10 = _mm256_srli_epi32(_mm256_mullo_epi32(fu, ifv), 8);
    const __m256i w01 = _mm256_srli_epi32(_mm256_mullo_epi32(ifu, fv), 8);
    // The last weight is the remainder, so the four add up to 256 whatever the shifts cut off. For
    // fu = fv = 1 the others are 254, 0 and 0, which leaves 2 here.
    const __m256i w11 = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(k256, w00), w10), w01);
    const __m256i result = bilinearBlend8(t00, t10, t01, t11, w00, w10, w01, w11);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), result);
}

}  // namespace

// A const object at namespace scope has internal linkage by default. This declaration gives it
// external linkage, so that other translation units can refer to the table.
extern const SpriteGroupKernels kSpriteGroupKernelsAvx2;
// Filled by position: the order has to follow the order of the members in SpriteGroupKernels.
const SpriteGroupKernels kSpriteGroupKernelsAvx2 = {&shade8Avx2, &fill8Avx2, &blendFill8Avx2, &bilinearFrame8Avx2};
