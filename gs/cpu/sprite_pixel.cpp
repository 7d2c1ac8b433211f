// The scalar pixel pipeline of sprites: every frame format, DATE, PABE, fog and the
// alpha test with its AFAIL write masks.
#include "gs/cpu/alpha_blend.h"
#include "gs/cpu/pixel_ops.h"
#include "gs/cpu/sprite_rows.h"
#include "gs/cpu/triangle_pixel.h"
#include "gs/cpu/triangle_setup.h"

// Finds what all pixels of a row share, so that a column needs only spriteWordIndex. The frame and
// depth parts are set only for 32-bit layouts; other formats go through the reader and writer
// functions with row.y.
SpriteRowAddress spriteRowAddress(const SpriteSetup& s, int32_t y) {
    SpriteRowAddress row;
    row.y = y;
    const uint32_t uy = uint32_t(y);
    if (s.fb32) {
        // Pages are 32 rows high and fbw pages make up a row of them: y = 70 with fbw = 10 starts
        // 20 pages after the buffer's first. The depth buffer below uses the same width.
        row.framePage = (uy >> 5) * s.fbw + (s.fbBlock >> 5);
        row.frameRow = s.frameIsZ32 ? gsSwizzleRowZ32(s.fbBlock, uy) : gsSwizzleRowCT32(s.fbBlock, uy);
    }
    if (s.z32) {
        row.zPage = (uy >> 5) * s.fbw + (s.zBlock >> 5);
        row.zRow = gsSwizzleRowZ32(s.zBlock, uy);
    }
    return row;
}

namespace {

inline uint32_t* gsWord(const SpriteSetup& s, uint32_t index) { return s.gsMem + index; }

uint8_t* gsBytes(const SpriteSetup& s) { return reinterpret_cast<uint8_t*>(s.gsMem); }

// A 24-bit Z buffer keeps the top byte of each word it writes.
inline void writeZ32(const SpriteSetup& s, int32_t x, const SpriteRowAddress& row) {
    uint32_t* w = gsWord(s, spriteWordIndex(row.zPage, row.zRow, x));
    *w = s.z24 ? ((*w & 0xFF000000u) | (s.z & 0x00FFFFFFu)) : s.z;
}

// GEQUAL and GREATER on unsigned depths; a 24-bit buffer contributes its 24 stored bits
// while z keeps all 32 (a z past 24 bits passes against every stored value).
inline bool depthPasses(uint32_t ztst, uint32_t z, uint32_t stored) {
    // Values other than 2 count as GREATER, so the caller must have ruled out those below 2.
    return ztst == 2 ? z >= stored : z > stored;
}

}  // namespace

// Runs fog, alpha test, destination alpha test and depth test in turn, and returns at the first
// that rejects the pixel. No memory is written before all of them are done, so a rejected pixel
// leaves frame and depth unchanged.
void shadeSpritePixel(const SpriteSetup& s, int32_t x, const SpriteRowAddress& row, uint8_t r, uint8_t g,
                      uint8_t b, uint8_t a) {
    uint32_t R = r, G = g, B = b, A = a;
    // Fog changes only the colour channels; the alpha test and the blend below still see the
    // incoming alpha.
    if (s.fge) {
        R = gsFogChannel(R, uint32_t(s.fog), s.fogR);
        G = gsFogChannel(G, uint32_t(s.fog), s.fogG);
        B = gsFogChannel(B, uint32_t(s.fog), s.fogB);
    }
    GSAlphaTestResult at;
    if (!s.alphaTestTrivial) at = evaluateAlphaTest(s.testWord, uint8_t(A), s.psm);
    if (!at.writeColour && !at.writeAlpha && !at.writeZ) return;
    // The alpha test may allow colour but not alpha. For a 32-bit frame the old top byte must then
    // be put back, which also forces the frame read below.
    const bool keepAlpha = at.writeColour && !at.writeAlpha && s.psm == GSPsm::PSMCT32;
    const bool writesColour = at.writeColour || at.writeAlpha;

    uint32_t frameIndex = 0;
    if (s.fb32) frameIndex = spriteWordIndex(row.framePage, row.frameRow, x);
    uint32_t D = 0, De = 0;
    // The frame is read only if something depends on it. Otherwise De stays zero, which is
    // harmless because fbmsk is then zero and no blend takes place.
    if (s.dateActive || (writesColour && (s.fbmsk != 0 || s.abe || keepAlpha))) {
        D = s.fb32 ? *gsWord(s, frameIndex) : s.frameReader(gsBytes(s), s.fbBlock, s.fbw, uint32_t(x), uint32_t(row.y));
        // D stays in the frame's own format for the destination alpha test, while De holds it as
        // 8-bit channels for blending and masking. A 24-bit frame stores no alpha, so its top bit
        // is set here.
        De = s.fb16 ? expandColour16(D) : (s.fb24 ? (D | 0x80000000u) : D);
    }
    if (s.dateActive && !destinationAlphaPasses(s.testWord, s.psm, D)) return;

    if (s.ztst >= 2) {
        uint32_t zd;
        if (s.z32) {
            zd = *gsWord(s, spriteWordIndex(row.zPage, row.zRow, x));
            if (s.z24) zd &= 0x00FFFFFFu;
        } else {
            zd = s.zReader(gsBytes(s), s.zBlock, s.fbw, uint32_t(x), uint32_t(row.y));
        }
        if (!depthPasses(s.ztst, s.z, zd)) return;
    }

    if (writesColour) {
        uint32_t N;
        // With pabe set, only pixels whose source alpha is at least 0x80 are blended; the others
        // are stored as plain colour.
        if (s.abe && (!s.pabe || A >= 0x80))
            N = gsBlendPixel(R, G, B, A, De, s.blendA, s.blendB, s.blendC, s.blendD, s.fix);
        else
            N = (A << 24) | (B << 16) | (G << 8) | R;
        if (at.writeAlpha && s.fbaActive) N |= 0x80000000u;
        // The mask is applied to the 8-bit channel form, so for 16-bit frames it has to come
        // before the packing below.
        N = (N & ~s.fbmsk) | (De & s.fbmsk);
        if (keepAlpha) N = (N & 0x00FFFFFFu) | (De & 0xFF000000u);
        if (s.fb16) N = packColour16(N);
        if (s.fb32)
            *gsWord(s, frameIndex) = N;
        else
            s.frameWriter(gsBytes(s), s.fbBlock, s.fbw, uint32_t(x), uint32_t(row.y), N);
    }

    // Depth does not depend on writesColour: an alpha test result that allows only depth still
    // gets here and stores it.
    if (at.writeZ && s.zWrite) {
        if (s.z32)
            writeZ32(s, x, row);
        else
            s.zWriter(gsBytes(s), s.zBlock, s.fbw, uint32_t(x), uint32_t(row.y), s.z);
    }
}

// The short route for setups marked fastPixel. It addresses the frame through framePage and
// frameRow, so it needs a 32-bit layout, and it applies no fog, frame mask, destination alpha test
// or depth test.
void writeSpritePixelFast(const SpriteSetup& s, int32_t x, const SpriteRowAddress& row, uint32_t texel) {
    uint32_t* w = gsWord(s, spriteWordIndex(row.framePage, row.frameRow, x));
    const bool tcc = s.tex0.tcc != 0;
    // A plain copy returns before the alpha test, the blend and the depth write, so copyPixel must
    // hold only where none of them is wanted.
    if (s.copyPixel) {
        *w = tcc ? texel : ((texel & 0x00FFFFFFu) | s.a24);
        return;
    }
    uint32_t c;
    if (s.colourIdentity)
        c = tcc ? texel : ((texel & 0x00FFFFFFu) | s.a24);
    else
        c = applyTextureFunction(s.tex0.tcc, s.tex0.tfx, s.r, s.g, s.b, s.a, uint8_t(texel), uint8_t(texel >> 8),
                                 uint8_t(texel >> 16), uint8_t(texel >> 24));
    const uint32_t A = c >> 24;
    // A failed test here drops both colour and depth, with no partial writes.
    if (!s.alphaTestTrivial && !alphaTestPasses(s.atst, s.aref, A)) return;
    if (s.abe) c = gsBlendPixel(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, A, *w, s.blendA, s.blendB, s.blendC,
                                s.blendD, s.fix);
    *w = c;
    if (s.zWrite) writeZ32(s, x, row);
}

// The common end of the single-pixel paths: it takes an unmodulated texel and picks the route. The
// longer one applies the texture function first, because shadeSpritePixel expects finished colour.
void spriteTexelPixel(const SpriteSetup& s, int32_t x, const SpriteRowAddress& row, uint32_t texel) {
    if (s.fastPixel) {
        writeSpritePixelFast(s, x, row, texel);
        return;
    }
    const uint32_t c = applyTextureFunction(s.tex0.tcc, s.tex0.tfx, s.r, s.g, s.b, s.a, uint8_t(texel),
                                            uint8_t(texel >> 8), uint8_t(texel >> 16), uint8_t(texel >> 24));
    shadeSpritePixel(s, x, row, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24));
}

// Copies the values shared by all groups of a sprite into the compact form the kernels take.
// Nothing in it depends on row or column, so shadeSpriteRows builds it once per call.
SpriteLaneState spriteLaneState(const SpriteSetup& s) {
    SpriteLaneState st;
    st.r = s.r;
    st.g = s.g;
    st.b = s.b;
    st.a = s.a;
    st.z = s.z;
    st.fbmsk = s.fbmsk;
    st.ztst = s.ztst;
    st.atst = s.atst;
    st.aref = s.aref;
    st.blendA = s.blendA;
    st.blendB = s.blendB;
    st.blendC = s.blendC;
    st.blendD = s.blendD;
    st.fix = s.fix;
    st.tcc = s.tex0.tcc != 0;
    st.colourIdentity = s.colourIdentity;
    st.rgbIdentity = s.rgbIdentity;
    st.z24 = s.z24;
    st.zWrite = s.zWrite;
    st.alphaTestTrivial = s.alphaTestTrivial;
    st.abe = s.abe;
    st.fbaActive = s.fbaActive;
    return st;
}

// The same kind of snapshot for untextured groups.
SpriteFillState spriteFillState(const SpriteSetup& s) {
    SpriteFillState st;
    st.fillR = s.fillR;
    st.fillG = s.fillG;
    st.fillB = s.fillB;
    st.a = s.a;
    st.fillA = s.fillA;
    st.fillWord = s.fillWord;
    st.writeMask = s.writeMask;
    st.z = s.z;
    st.ztst = s.ztst;
    st.z24 = s.z24;
    // Two conditions are folded into one flag here, and likewise for fbaAlpha, so the kernel need
    // not know the separate write enables.
    st.zWriteZ = s.zWrite && s.writeZ;
    st.abe = s.abe;
    st.fbaAlpha = s.fbaActive && s.writeAlpha;
    st.blendA = s.blendA;
    st.blendB = s.blendB;
    st.blendC = s.blendC;
    st.blendD = s.blendD;
    st.fix = s.fix;
    return st;
}
