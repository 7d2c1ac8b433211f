// The scalar twins of the sprite group kernels, and the run-time choice between them
// and the AVX2 forms (sprite_groups_avx2.cpp). Both give the same words.
#include <algorithm>

#include "gs/cpu/alpha_blend.h"
#include "gs/cpu/sprite_rows.h"
#include "gs/cpu/texture_sampling.h"
#include "gs/cpu/triangle_setup.h"

// Defined in the AVX2 translation unit; constant-initialised, so reading it runs no
// AVX2 code.
extern const SpriteGroupKernels kSpriteGroupKernelsAvx2;

namespace {

// Callers come here only with ztst 2 or 3, so anything but GEQUAL is GREATER.
inline bool depthPasses(uint32_t ztst, uint32_t z, uint32_t stored) { return ztst == 2 ? z >= stored : z > stored; }

// The top byte is not part of a 24-bit depth and must survive the write.
inline uint32_t z24Merge(uint32_t old, uint32_t z) { return (old & 0xFF000000u) | (z & 0x00FFFFFFu); }

// Lanes whose stored depth fails the test leave the mask. A 24-bit buffer compares its
// 24 stored bits against the full z, as single pixels and every other path do.
uint32_t depthMask(uint32_t ztst, uint32_t z, bool z24, const uint32_t* zw, uint32_t mask) {
    for (int k = 0; k < 8; ++k) {
        uint32_t zd = zw[kSpriteGroupOffsets[k]];
        // Only the stored side is cut to 24 bits, so a z of 0x01000000 passes against every stored
        // value.
        if (z24) zd &= 0x00FFFFFFu;
        if (!depthPasses(ztst, z, zd)) mask &= ~(1u << k);
    }
    return mask;
}

void writeDepth8(uint32_t* zw, uint32_t z, bool z24, uint32_t mask) {
    for (int k = 0; k < 8; ++k) {
        if (!(mask & (1u << k))) continue;
        uint32_t& w = zw[kSpriteGroupOffsets[k]];
        w = z24 ? z24Merge(w, z) : z;
    }
}

// Shades eight pixels of one row, with bit k of the mask standing for lane k. Tests only remove
// lanes, and the surviving mask governs both colour and depth. AFAIL plays no part: a lane that
// fails the alpha test writes neither.
void shade8Scalar(const SpriteLaneState& st, uint32_t* frame, const uint32_t texels[8], uint32_t* zw,
                  uint32_t mask) {
    uint32_t R[8], G[8], B[8], As[8];
    for (int k = 0; k < 8; ++k) {
        const uint32_t t = texels[k];
        R[k] = t & 0xFF;
        G[k] = (t >> 8) & 0xFF;
        B[k] = (t >> 16) & 0xFF;
        As[k] = st.tcc ? (t >> 24) : st.a;
        if (!st.colourIdentity) {
            if (!st.rgbIdentity) {
                // 0x80 stands for 1.0: a texel of 200 stays 200 with vertex colour 0x80, while
                // 0xFF gives 398, held at 255.
                R[k] = std::min(255u, (R[k] * st.r) >> 7);
                G[k] = std::min(255u, (G[k] * st.g) >> 7);
                B[k] = std::min(255u, (B[k] * st.b) >> 7);
            }
            if (st.tcc && st.a != 0x80) As[k] = std::min(255u, (As[k] * st.a) >> 7);
        }
    }
    if (st.ztst >= 2) {
        mask = depthMask(st.ztst, st.z, st.z24, zw, mask);
        if (!mask) return;
    }
    if (!st.alphaTestTrivial) {
        for (int k = 0; k < 8; ++k)
            if (!alphaTestPasses(st.atst, st.aref, As[k])) mask &= ~(1u << k);
        if (!mask) return;
    }
    if (st.fbmsk != 0xFFFFFFFFu) {
        // When D is not read it stays 0, which is harmless: there is no blending and no frame mask
        // to bring it into the result.
        const bool readD = st.abe || mask != kSpriteAllLanes || st.fbmsk != 0;
        for (int k = 0; k < 8; ++k) {
            uint32_t& w = frame[kSpriteGroupOffsets[k]];
            const uint32_t D = readD ? w : 0;
            uint32_t N = st.abe ? gsBlendPixel(R[k], G[k], B[k], As[k], D, st.blendA, st.blendB, st.blendC,
                                               st.blendD, st.fix)
                                : (As[k] << 24) | (B[k] << 16) | (G[k] << 8) | R[k];
            if (st.fbaActive) N |= 0x80000000u;
            // Set mask bits keep the old word. With fbmsk 0xFF000000, D 0x80112233 and N
            // 0x40AABBCC store 0x80AABBCC, so the mask also overrides the FBA bit.
            N = (D & st.fbmsk) | (N & ~st.fbmsk);
            if (mask & (1u << k)) w = N;
        }
    }
    // Outside the colour branch, so a fully masked frame still gets its depth written.
    if (st.zWrite) writeDepth8(zw, st.z, st.z24, mask);
}

// The constant-colour counterpart of shade8Scalar, without an alpha test. zw may be null when
// depth is neither tested nor written, as it is touched only in those two cases.
void fill8Scalar(const SpriteFillState& st, uint32_t* frame, uint32_t* zw, uint32_t mask) {
    if (st.ztst >= 2) {
        mask = depthMask(st.ztst, st.z, st.z24, zw, mask);
        if (!mask) return;
    }
    if (st.writeMask != 0xFFFFFFFFu) {
        const bool readD = st.abe || mask != kSpriteAllLanes || st.writeMask != 0;
        for (int k = 0; k < 8; ++k) {
            uint32_t& w = frame[kSpriteGroupOffsets[k]];
            const uint32_t D = readD ? w : 0;
            uint32_t N = st.fillWord;
            // Blending supplies only the colour bytes; the stored alpha is fillA, while st.a is
            // the alpha handed to the blend.
            if (st.abe)
                N = (gsBlendPixel(st.fillR, st.fillG, st.fillB, st.a, D, st.blendA, st.blendB, st.blendC, st.blendD,
                                  st.fix) &
                     0x00FFFFFFu) |
                    (uint32_t(st.fillA) << 24);
            if (st.fbaAlpha) N |= 0x80000000u;
            N = (D & st.writeMask) | (N & ~st.writeMask);
            if (mask & (1u << k)) w = N;
        }
    }
    if (st.zWriteZ) writeDepth8(zw, st.z, st.z24, mask);
}

// Writes all eight lanes with no mask or test, so the whole group must lie inside the sprite.
// alphaWord is ORed in as it is and needs its low 24 bits clear; the old alpha is dropped.
void blendFill8Scalar(uint32_t* frame, uint32_t fillR, uint32_t fillG, uint32_t fillB, uint32_t factor,
                      uint32_t alphaWord) {
    for (int k = 0; k < 8; ++k) {
        uint32_t& w = frame[kSpriteGroupOffsets[k]];
        const int32_t f = int32_t(factor);
        const uint32_t r = uint32_t(gsBlendChannel(int32_t(fillR), int32_t(w & 0xFF), f, int32_t(w & 0xFF)));
        const uint32_t g =
            uint32_t(gsBlendChannel(int32_t(fillG), int32_t((w >> 8) & 0xFF), f, int32_t((w >> 8) & 0xFF)));
        const uint32_t b =
            uint32_t(gsBlendChannel(int32_t(fillB), int32_t((w >> 16) & 0xFF), f, int32_t((w >> 16) & 0xFF)));
        w = alphaWord | (b << 16) | (g << 8) | r;
    }
}

inline uint32_t frameTexel(const SpriteFrameBilinear8& in, uint32_t rowBase, const uint16_t* offs, int32_t i) {
    // A page is 64 columns and 2048 words: column 70 lies in the next page at offset entry 6. The
    // final mask wraps the address at 2^20 words, the 4 MiB of GS memory.
    const uint32_t t = in.gsMem[((rowBase + (uint32_t(i) >> 6)) * 2048u + offs[i & 63]) & 0xFFFFFu];
    return in.ct24 ? spriteTexel24(t, in.aem, in.ta0) : t;
}

inline int32_t wrapColumn(const SpriteFrameBilinear8& in, int32_t i) {
    // With texWMask 255, column -1 becomes 0 when clamped and 255 when wrapped. Wrapping by mask
    // needs a power-of-two width.
    return in.clampU ? std::clamp(i, 0, in.texWMask) : (i & in.texWMask);
}

void bilinearFrame8Scalar(const SpriteFrameBilinear8& in, uint32_t out[8]) {
    int32_t i0[8];
    uint32_t fu[8];
    const BilinearTap first = bilinearTap(in.u[0]);
    const int32_t firstCol = in.clampU ? first.i0 : (first.i0 & in.texWMask);
    // Lane 7 also reads its right neighbour, so nine columns must fit without wrapping: with
    // texWMask 255, a first column of 247 qualifies and 248 does not.
    if (in.runs && firstCol >= 0 && firstCol + 8 <= in.texWMask) {
        // One column run shared by all lanes: the lanes are one texel apart.
        const uint32_t f = fraction8(first.frac);
        for (int k = 0; k < 8; ++k) {
            i0[k] = firstCol + k;
            fu[k] = f;
        }
    } else {
        for (int k = 0; k < 8; ++k) {
            const BilinearTap t = bilinearTap(in.u[k]);
            i0[k] = t.i0;
            fu[k] = fraction8(t.frac);
        }
    }
    for (int k = 0; k < 8; ++k) {
        const int32_t ia = wrapColumn(in, i0[k]);
        // The neighbour is wrapped separately: past the last column it is column 0 when repeating
        // and the last column again when clamping.
        const int32_t ib = wrapColumn(in, i0[k] + 1);
        out[k] = spriteBilinear(frameTexel(in, in.rowBase0, in.rowOffsets0, ia),
                                frameTexel(in, in.rowBase0, in.rowOffsets0, ib),
                                frameTexel(in, in.rowBase1, in.rowOffsets1, ia),
                                frameTexel(in, in.rowBase1, in.rowOffsets1, ib), fu[k], in.fv);
    }
}

// Initialised by position, so the order must follow the fields of SpriteGroupKernels.
const SpriteGroupKernels kScalarKernels = {&shade8Scalar, &fill8Scalar, &blendFill8Scalar, &bilinearFrame8Scalar};

}  // namespace

const SpriteGroupKernels& spriteGroupKernelsScalar() { return kScalarKernels; }

// Null when the processor lacks AVX2, which callers must check; the processor is asked once and
// the answer kept.
const SpriteGroupKernels* spriteGroupKernelsAvx2() {
    static const bool available = gsCpuHasAvx2();
    return available ? &kSpriteGroupKernelsAvx2 : nullptr;
}

const SpriteGroupKernels& spriteGroupKernels() {
    const SpriteGroupKernels* avx2 = spriteGroupKernelsAvx2();
    return avx2 ? *avx2 : kScalarKernels;
}
