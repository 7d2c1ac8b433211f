#pragma once
// The row workers and pixel routines of the sprite path. shadeSpriteRows draws textured
// sprites, fillSpriteRows untextured ones; both accept any sub-range of rows, so they
// serve as band functions. Pixels go one at a time through shadeSpritePixel (the whole
// GS pipeline, any frame format) or writeSpritePixelFast (the common 32-bit cases), or
// eight columns at a time through the group kernels below on 32-bit frames.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gs/cpu/clut.h"
#include "gs/cpu/sprite_setup.h"

void shadeSpriteRows(const SpriteSetup& s, int firstRow, int lastRow);
void fillSpriteRows(const SpriteSetup& s, int firstRow, int lastRow);

// The addressing of one row of the frame and Z buffers. The word of column x of a
// 32-bit arrangement is ((page + (x >> 6)) * 2048 + rowOffsets[x & 63]) mod 2^20.
struct SpriteRowAddress {
    int32_t y = 0;
    uint32_t framePage = 0;
    const uint16_t* frameRow = nullptr;   // only when fb32
    uint32_t zPage = 0;
    const uint16_t* zRow = nullptr;       // only when z32
};
SpriteRowAddress spriteRowAddress(const SpriteSetup& s, int32_t y);

inline uint32_t spriteWordIndex(uint32_t page, const uint16_t* row, int32_t x) {
    return ((page + (uint32_t(x) >> 6)) * 2048u + row[x & 63]) & 0xFFFFFu;
}

// The whole pipeline for one pixel of colour (R, G, B, A) before fog.
void shadeSpritePixel(const SpriteSetup& s, int32_t x, const SpriteRowAddress& row, uint8_t r, uint8_t g,
                      uint8_t b, uint8_t a);
// The short pipeline for one textured pixel; only when s.fastPixel.
void writeSpritePixelFast(const SpriteSetup& s, int32_t x, const SpriteRowAddress& row, uint32_t texel);
// writeSpritePixelFast when fastPixel, else the texture function and shadeSpritePixel.
void spriteTexelPixel(const SpriteSetup& s, int32_t x, const SpriteRowAddress& row, uint32_t texel);

// ---- eight-pixel groups ------------------------------------------------------------
// A group is columns x .. x + 7 of a row, x a multiple of 8. In the PSMCT32 and PSMZ32
// arrangements its words sit at offsets 0, 1, 4, 5, 8, 9, 12 and 13 from the word of
// column x, so it is read and written as four adjacent pairs. Bit k of a lane mask
// lets the group write column x + k; the other columns keep their words.

inline constexpr int kSpriteGroupOffsets[8] = {0, 1, 4, 5, 8, 9, 12, 13};
inline constexpr uint32_t kSpriteAllLanes = 0xFF;

// ---- whole runs of words -----------------------------------------------------------
// Rows 2k and 2k + 1 of a block are 16 words in a row, a block's eight rows its 64
// words, and the two blocks side by side in a page (the arrangements pair 2n with
// 2n + 1, also after the depth XOR) 128: fills and 1:1 copies store such runs whole.
// The lengths are fixed so that each run is a sequence of whole 16-byte stores (the
// baseline of every x86-64 processor). Static: files built for AVX2 that include this
// header keep their own copies.
template <int N>
static inline void spriteFillWords(uint32_t* p, uint32_t w) {
    static_assert(N % 4 == 0);
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi32(int32_t(w));
    for (int k = 0; k < N; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k), v);
#else
    for (int k = 0; k < N; ++k) p[k] = w;
#endif
}
// d[k] = (s[k] & keep) | alpha; the two runs do not overlap.
template <int N>
static inline void spriteCopyWords(uint32_t* d, const uint32_t* s, uint32_t keep, uint32_t alpha) {
    static_assert(N % 4 == 0);
    if (keep == 0xFFFFFFFFu && alpha == 0) {
        // Texels stored as they are: the library's copy, tuned for the processor.
        std::memcpy(d, s, size_t(N) * 4);
        return;
    }
#if defined(__SSE2__)
    const __m128i k4 = _mm_set1_epi32(int32_t(keep)), a4 = _mm_set1_epi32(int32_t(alpha));
    for (int k = 0; k < N; k += 4) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_or_si128(_mm_and_si128(t, k4), a4));
    }
#else
    for (int k = 0; k < N; ++k) d[k] = (s[k] & keep) | alpha;
#endif
}

// The values the textured group pipeline needs, built once per shadeSpriteRows call.
struct SpriteLaneState {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    uint32_t z = 0;          // the full depth: a 24-bit buffer compares it against its 24 stored bits
    uint32_t fbmsk = 0;
    uint32_t ztst = 1;
    uint8_t atst = 1, aref = 0;
    uint8_t blendA = 0, blendB = 0, blendC = 0, blendD = 0, fix = 0;
    bool tcc = false, colourIdentity = false, rgbIdentity = false;
    bool z24 = false, zWrite = false, alphaTestTrivial = true, abe = false, fbaActive = false;
};
SpriteLaneState spriteLaneState(const SpriteSetup& s);

// The values of the constant-colour group pipeline, built once per fillSpriteRows call.
struct SpriteFillState {
    uint8_t fillR = 0, fillG = 0, fillB = 0, a = 0, fillA = 0;
    uint32_t fillWord = 0;
    uint32_t writeMask = 0;
    uint32_t z = 0;
    uint32_t ztst = 1;
    bool z24 = false, zWriteZ = false;   // zWriteZ: the buffer is written and the alpha test lets Z through
    bool abe = false, fbaAlpha = false;  // fbaAlpha: FBA applies and the alpha is written
    uint8_t blendA = 0, blendB = 0, blendC = 0, blendD = 0, fix = 0;
};
SpriteFillState spriteFillState(const SpriteSetup& s);

// Inputs of the eight filtered texels read from a PSMCT32/PSMCT24 frame texture.
struct SpriteFrameBilinear8 {
    const uint32_t* gsMem = nullptr;
    uint32_t rowBase0 = 0, rowBase1 = 0;                  // page row bases of rows j0, j0 + 1
    const uint16_t* rowOffsets0 = nullptr;
    const uint16_t* rowOffsets1 = nullptr;
    uint32_t fv = 0;                                      // row fraction, 0..255
    float u[8] = {};                                      // the lanes' u (not shifted)
    int32_t texWMask = 0;
    bool clampU = false;                                  // CLAMP, else REPEAT with the mask
    bool runs = false;                                    // PSMCT32, du 1, texW a power of two >= 16
    bool ct24 = false, aem = false;
    uint32_t ta0 = 0;
};

// The group routines. Frame and Z pointers address the word of the group's column x
// (z may be null when the sprite neither tests nor writes depth).
struct SpriteGroupKernels {
    void (*shadeSpritePixels8)(const SpriteLaneState& st, uint32_t* frame, const uint32_t texels[8], uint32_t* z,
                   uint32_t mask);
    void (*fillSpritePixels8)(const SpriteFillState& st, uint32_t* frame, uint32_t* z, uint32_t mask);
    // Eight words D -> Cd + ((fill - Cd) * factor >> 7) per colour channel, alpha byte from alphaWord.
    void (*blendFillPixels8)(uint32_t* frame, uint32_t fillR, uint32_t fillG, uint32_t fillB, uint32_t factor,
                       uint32_t alphaWord);
    void (*bilinearFramePixels8)(const SpriteFrameBilinear8& in, uint32_t out[8]);
};

// The AVX2 kernels when the processor has AVX2, else the scalar twins.
const SpriteGroupKernels& spriteGroupKernels();
const SpriteGroupKernels& spriteGroupKernelsScalar();
// Null when the processor lacks AVX2 (and FMA).
const SpriteGroupKernels* spriteGroupKernelsAvx2();

// The shared scalar arithmetic of the frame filter: weights w00 = (256-fu)(256-fv)>>8,
// w10 = fu(256-fv)>>8, w01 = (256-fu)fv>>8 and w11 the remainder, so they add to 256.
inline uint32_t spriteBilinear(uint32_t t00, uint32_t t10, uint32_t t01, uint32_t t11, uint32_t fu, uint32_t fv) {
    const uint32_t w00 = ((256 - fu) * (256 - fv)) >> 8;
    const uint32_t w10 = (fu * (256 - fv)) >> 8;
    const uint32_t w01 = ((256 - fu) * fv) >> 8;
    const uint32_t w11 = 256 - w00 - w10 - w01;
    uint32_t out = 0;
    for (int k = 0; k < 32; k += 8) {
        const uint32_t c = (((t00 >> k) & 0xFF) * w00 + ((t10 >> k) & 0xFF) * w10 + ((t01 >> k) & 0xFF) * w01 +
                            ((t11 >> k) & 0xFF) * w11) >> 8;
        out |= c << k;
    }
    return out;
}

// A PSMCT24 texel word as a colour: RGB with TA0, or alpha 0 for black when AEM is set.
inline uint32_t spriteTexel24(uint32_t t, bool aem, uint32_t ta0) { return texaColour24(t, aem, ta0); }
