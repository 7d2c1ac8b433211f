// drawSprite: the rectangle, the scissor, the early rejections, the register decode, the
// texel source, the fast-path flags, banding with its page staging, the dirty marks and
// the profile counters. The per-pixel work is in sprite_rows.cpp and sprite_fill.cpp.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "gs/cpu/clut.h"
#include "gs/cpu/gs_cpu_raster.h"
#include "gs/cpu/pixel_ops.h"
#include "gs/cpu/profile_counters.h"
#include "gs/cpu/sprite_rows.h"
#include "gs/cpu/texture_page_cache.h"
#include "gs/cpu/triangle_pixel.h"
#include "gs/cpu/worker_pool.h"

// Turns a two-vertex sprite record into a complete SpriteSetup, runs its rows inline or across
// worker lanes, then reports the touched rectangles to the backend. drawSprite asks
// buildSpriteSetup first, and a false result ends the draw before any row runs. The row functions
// get the setup as const and the lanes share it, so all they depend on, staged texture pages
// included, must be ready before runSpriteRows. The counters are one process-wide object, updated
// with relaxed atomics and only while profiling is on.
GSSpriteProfileCounters& gsSpriteProfileCounters() {
    static GSSpriteProfileCounters counters;
    return counters;
}

namespace {

// The answer is fetched once, on the first call, and holds for the life of the process.
bool spriteProfiling() {
    static const bool on = gsProfileRequested();
    return on;
}

// ceil of a corner coordinate as an integer; guest floats are far inside this range,
// the limit only keeps the conversion defined.
int32_t ceilToInt(float v) {
    // Not-a-number is the one value unequal to itself. It would pass through both limits below
    // unchanged and make the integer conversion undefined.
    if (!(v == v)) return 0;
    const float c = std::ceil(std::min(std::max(v, -1073741824.0f), 1073741824.0f));
    return static_cast<int32_t>(c);
}

// Z truncated toward zero, its low 32 bits (two's complement below zero), defined for
// every double: not-a-number and infinities give 0.
uint32_t depthOf(double z) {
    if (!std::isfinite(z)) return 0;
    // fmod keeps the sign of its input, so a negative depth needs 2^32 added: -1.5 truncates to -1
    // and becomes 4294967295, while 4294967297.0 wraps to 1.
    double r = std::fmod(std::trunc(z), 4294967296.0);
    if (r < 0) r += 4294967296.0;
    return static_cast<uint32_t>(r);
}

// v & (v - 1) clears the lowest set bit, so only a power of two leaves zero: 96 & 95 is 64, hence
// false. Zero and negative sizes are refused first.
bool isPow2(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }


// The block arrangement of a frame format (a texel row of a texture in the same
// arrangement lies in the same memory as the frame row of the same number and width).
GSArrangement frameArrangementOf(uint8_t psm) {
    const GSPsmInfo& info = gsPsmInfo(psm);
    // Formats below 16 bits report Unsupported, which readsOnlyOwnRows takes as no match.
    return info.bitsPerPixel >= 16 ? info.arrangement : GSArrangement::Unsupported;
}

// Distance from the unclipped top edge to where V is sampled: the row itself with FST, the pixel
// centre otherwise. With yTop 10.25 the first row is 10, giving 0 (held up from -0.25) with FST
// and 0.25 without.
float rowOffset(const SpriteSetup& s, int32_t y) {
    return s.fst ? std::max(float(y) - s.yTop, 0.0f) : float(y) + 0.5f - s.yTop;
}

// A sprite that reads its own frame buffer may be banded only when each row reads just
// the texel row of the same number, so a lane never reads rows another lane writes.
bool readsOnlyOwnRows(const SpriteSetup& s) {
    if (frameArrangementOf(s.tpsm) == GSArrangement::Unsupported || frameArrangementOf(s.tpsm) != frameArrangementOf(s.psm))
        return false;
    // With dv exactly 1 and the last row inside the texture, V neither wraps nor clamps, so
    // checking the first and last rows settles those between. The caller has already established
    // that texture and frame start at the same block.
    if (s.tbw != s.fbw || s.dv != 1.0f || s.wmt > 1 || s.ye >= s.texH) return false;
    return texelFloor(std::fma(s.dv, rowOffset(s, s.ys), s.vTop)) == s.ys &&
           texelFloor(std::fma(s.dv, rowOffset(s, s.ye), s.vTop)) == s.ye;
}

// Copies into the page cache every page the banded rows can read, before the lanes start.
void stagePages(const SpriteSetup& s, TexturePageCache& cache) {
    // A page here is 64 by 32 texels and partial pages count whole: width 100 gives 2 columns.
    const int32_t pagesWide = (s.texW + 63) >> 6, pagesHigh = (s.texH + 31) >> 5;
    int32_t c0 = 0, c1 = pagesWide - 1, r0 = 0, r1 = pagesHigh - 1;
    // Only forward steps narrow the range. With a mirrored axis the first texel is not the
    // smallest, so the whole texture stays selected.
    if (s.du >= 0.0f && s.dv >= 0.0f) {
        const int32_t uFirst = texelFloor(s.uStart);
        const int32_t uLast = texelFloor(std::fma(s.du, float(s.xe - s.xs), s.uStart));
        const int32_t vFirst = texelFloor(std::fma(s.dv, rowOffset(s, s.ys), s.vTop));
        const int32_t vLast = texelFloor(std::fma(s.dv, rowOffset(s, s.ye), s.vTop));
        // Without CLAMP the range may shrink only if it does not wrap. For width 256 and u from
        // 200 to 300, CLAMP needs just page column 3, but REPEAT comes back to texel 44, so all
        // four columns stay.
        if ((s.wmsClamp || (uFirst >= 0 && uLast < s.texW)) && uFirst <= uLast) {
            c0 = std::clamp(uFirst, 0, s.texW - 1) >> 6;
            c1 = std::clamp(uLast, 0, s.texW - 1) >> 6;
        }
        if ((s.wmtClamp || (vFirst >= 0 && vLast < s.texH)) && vFirst <= vLast) {
            r0 = std::clamp(vFirst, 0, s.texH - 1) >> 5;
            r1 = std::clamp(vLast, 0, s.texH - 1) >> 5;
        }
    }
    const uint8_t* mem = reinterpret_cast<const uint8_t*>(s.gsMem);
    for (int32_t row = r0; row <= r1; ++row)
        for (int32_t col = c0; col <= c1; ++col) {
            // TBP0 counts blocks, 32 to a page, and page numbers wrap at 512. TBP0 16000 is page
            // 500; with a buffer width of 10, row 1 and column 3 give 513, which is page 1.
            const uint32_t page = (uint32_t(col) + uint32_t(row) * s.tbw + s.tbp0 / 32) & 511;
            // Pages 256 apart share a slot. The caller stages only textures spanning at most 256
            // pages, so no page evicts another of the same texture.
            const uint32_t slot = page & 255;
            if (cache.tags[slot] == page) continue;
            std::memcpy(cache.pages[slot], mem + size_t(page) * kGSPageBytes, kGSPageBytes);
            cache.tags[slot] = page;
        }
}

}  // namespace

namespace {

// The rows one lane takes at a time: the tallest page the rows write or test.
int32_t spriteBandRows(const SpriteSetup& s) {
    int32_t rows = gsPsmInfo(s.psm).pageHeight;
    // Depth counts only when it is written or really compared; ZTST 0 and 1 never read the buffer.
    if (s.zWrite || s.ztst >= 2) rows = std::max<int32_t>(rows, gsPsmInfo(s.zpsm).pageHeight);
    return rows;
}

}  // namespace

// Returns false when nothing can be drawn; s is then only partly filled and must not be run. s is
// reset first, so nothing carries over from an earlier sprite.
bool buildSpriteSetup(GSCpuRaster& backend, const GSDrawRecord& record, SpriteSetup& s) {
    const GSDrawState& st = record.state;
    const GSDrawContext& c = st.context;
    const GSVertex& v0 = record.vertices[0];
    const GSVertex& v1 = record.vertices[1];
    s = SpriteSetup{};
    s.backend = &backend;
    // The setup points into the record and the backend, so both must outlive it.
    s.state = &st;
    s.kernels = &spriteGroupKernels();
    s.gsMem = reinterpret_cast<uint32_t*>(backend.vram);

    // Corners, with XYOFFSET removed.
    const float ofx = float(c.ofx), ofy = float(c.ofy);
    // XYOFFSET is in sixteenths of a pixel while the vertex is already in pixels: offset 32768
    // removes 2048, moving x 2148 to 100.
    float xa = std::fma(-ofx, 0.0625f, v0.x), ya = std::fma(-ofy, 0.0625f, v0.y);
    float xb = std::fma(-ofx, 0.0625f, v1.x), yb = std::fma(-ofy, 0.0625f, v1.y);
    // Depth, colour and fog all come from the second vertex, and the corner swaps below do not
    // change that.
    s.z = depthOf(v1.z);

    s.tme = st.prim.tme != 0;
    s.fst = st.prim.fst != 0;
    s.fge = st.prim.fge != 0;
    s.texW = st.texWidth;
    s.texH = st.texHeight;
    s.texWMask = s.texW - 1;
    s.texHMask = s.texH - 1;
    float ua = 0, va = 0, ub = 0, vb = 0;
    if (s.tme) {
        if (s.fst) {
            ua = float(v0.u) * 0.0625f;
            va = float(v0.v) * 0.0625f;
            ub = float(v1.u) * 0.0625f;
            vb = float(v1.v) * 0.0625f;
        } else {
            // A Q too close to zero, or not a number, is replaced by 1 to keep the reciprocal
            // usable.
            auto q = [](float qv) { return std::fabs(qv) > 9.99999968e-21f ? qv : 1.0f; };
            const float r0 = 1.0f / q(v0.q), r1 = 1.0f / q(v1.q);
            ua = (v0.s * r0) * float(s.texW);
            va = (v0.t * r0) * float(s.texH);
            ub = (v1.s * r1) * float(s.texW);
            vb = (v1.t * r1) * float(s.texH);
        }
    }
    // Each texture coordinate travels with its corner, so a sprite drawn right to left keeps its
    // mirroring as a negative du. The vertical axis is sorted on its own.
    if (xa > xb) {
        std::swap(xa, xb);
        std::swap(ua, ub);
    }
    if (ya > yb) {
        std::swap(ya, yb);
        std::swap(va, vb);
    }

    // A pixel is covered when its centre lies in [a, b); at least one column and row.
    s.xs = ceilToInt(xa - 0.5f);
    // Edges 10.5 and 12.5 give rows 10 and 11: the centre 10.5 is included, 12.5 is not.
    s.ys = ceilToInt(ya - 0.5f);
    s.xe = std::max(ceilToInt(xb - 0.5f) - 1, s.xs);
    s.ye = std::max(ceilToInt(yb - 0.5f) - 1, s.ys);
    if (s.xe < int32_t(c.scax0) || s.xs > int32_t(c.scax1) || s.ye < int32_t(c.scay0) || s.ys > int32_t(c.scay1))
        return false;
    // Only the integer bounds are clipped. xa and ya keep the original edges, because the texture
    // start is measured from them later.
    s.xs = std::max(s.xs, int32_t(c.scax0));
    s.ys = std::max(s.ys, int32_t(c.scay0));
    s.xe = std::min(s.xe, int32_t(c.scax1));
    s.ye = std::min(s.ye, int32_t(c.scay1));
    // An inverted scissor (SCAX0 > SCAX1) leaves nothing to draw.
    if (s.xs > s.xe || s.ys > s.ye) return false;

    // Registers.
    s.r = v1.r;
    s.g = v1.g;
    s.b = v1.b;
    s.a = v1.a;
    s.a24 = uint32_t(s.a) << 24;
    s.fog = v1.fog;
    s.fogInv = 255 - int32_t(v1.fog);
    s.fogR = st.fogcol[0];
    s.fogG = st.fogcol[1];
    s.fogB = st.fogcol[2];
    // FBP counts pages; times 32 it is in blocks and can be compared directly with TBP0.
    s.fbBlock = c.fbp * 32;
    s.fbw = std::max<uint32_t>(c.fbw, 1);
    s.psm = c.psm & 63;
    s.fbmsk = c.fbmsk;
    s.frameReader = backend.pixelReaders[s.psm];
    s.frameWriter = backend.pixelWriters[s.psm];
    s.zBlock = c.zbp * 32;
    // The register holds only the low bits of the depth format; setting 0x30 turns 0 into PSMZ32
    // and 1 into PSMZ24.
    s.zpsm = (c.zpsm & 63) | 0x30;
    s.zWrite = c.zmsk == 0;
    s.zReader = backend.pixelReaders[s.zpsm];
    s.zWriter = backend.pixelWriters[s.zpsm];

    s.testWord = c.test;
    const bool ate = gstest::ate(c.test);
    s.atst = uint8_t(gstest::atst(c.test));
    s.aref = gstest::aref(c.test);
    s.afail = uint8_t(gstest::afail(c.test));
    s.alphaTestTrivial = !ate || s.atst == 1;
    const bool zte = gstest::zte(c.test);
    // With ZTE off the test behaves as ALWAYS, so later code needs to look at ztst alone.
    s.ztst = zte ? gstest::ztst(c.test) : 1;
    if (zte && s.ztst == 0) return false;
    // NEVER combined with KEEP writes nothing. Other AFAIL modes can still write part of a failing
    // pixel, so those sprites go on.
    if (ate && s.atst == 0 && s.afail == 0) return false;
    // The destination alpha test needs a stored alpha bit, which 24-bit frames lack.
    s.dateActive = gstest::date(c.test) && (s.psm == GSPsm::PSMCT32 || s.psm == GSPsm::PSMCT16 ||
                                            s.psm == GSPsm::PSMCT16S);

    s.abe = st.prim.abe != 0;
    s.pabe = st.pabe != 0;
    s.blendA = uint8_t(c.alpha & 3);
    s.blendB = uint8_t((c.alpha >> 2) & 3);
    s.blendC = uint8_t((c.alpha >> 4) & 3);
    s.blendD = uint8_t((c.alpha >> 6) & 3);
    s.fix = uint8_t(c.alpha >> 32);
    // A is the source and B and D the destination, so the blend is Cd + ((Cs - Cd) * C >> 7), a
    // plain interpolation.
    s.blendLerp = s.blendA == 0 && s.blendB == 1 && s.blendD == 1;

    s.fb32 = s.psm == GSPsm::PSMCT32 || (s.psm == GSPsm::PSMZ32 && s.alphaTestTrivial);
    s.frameIsZ32 = s.psm == GSPsm::PSMZ32;
    s.fb16 = bitsPerPixel(s.psm) == 16;
    s.fb24 = s.psm == GSPsm::PSMCT24;
    s.z32 = s.zpsm == GSPsm::PSMZ32 || s.zpsm == GSPsm::PSMZ24;
    s.z24 = s.zpsm == GSPsm::PSMZ24;
    s.fbaActive = (c.fba & 1) != 0 && s.psm != GSPsm::PSMCT24;

    s.tex0 = c.tex0;
    s.wms = uint8_t(c.clamp & 3);
    s.wmt = uint8_t((c.clamp >> 2) & 3);
    s.minu = uint16_t((c.clamp >> 4) & 0x3FF);
    s.maxu = uint16_t((c.clamp >> 14) & 0x3FF);
    // MINV spans bits 24 to 33, so CLAMP has to be read as a 64-bit value.
    s.minv = uint16_t((c.clamp >> 24) & 0x3FF);
    s.maxv = uint16_t((c.clamp >> 34) & 0x3FF);
    s.wmsClamp = s.wms == 1;
    s.wmtClamp = s.wmt == 1;
    // Both axes can then wrap with a mask: at width 256, u 300 & 255 is 44.
    s.repeatPow2 = s.wms == 0 && s.wmt == 0 && isPow2(s.texW) && isPow2(s.texH);
    s.tbp0 = c.tex0.tbp0;
    s.tbw = std::max<uint32_t>(c.tex0.tbw, 1);
    s.tpsm = c.tex0.psm & 63;
    s.texPsmZ32 = s.tpsm == GSPsm::PSMZ32;
    s.ta0 = uint32_t(st.ta0) << 24;
    s.ta1 = uint32_t(st.ta1) << 24;
    s.aem = st.aem != 0;
    s.bilinear = st.bilinear != 0;

    const int64_t width = int64_t(s.xe) - s.xs + 1, rows = int64_t(s.ye) - s.ys + 1;
    const int64_t pixels = width * rows;
    // Here a failing pixel is dropped whole, so a path can simply skip it with no partial write.
    const bool alphaKeep = s.alphaTestTrivial || s.afail == 0;

    if (!s.tme) {
        uint32_t R = s.r, G = s.g, B = s.b;
        // The colour is constant, so fog and the alpha test are settled once for the whole sprite.
        if (s.fge) {
            R = gsFogChannel(R, s.fog, s.fogR);
            G = gsFogChannel(G, s.fog, s.fogG);
            B = gsFogChannel(B, s.fog, s.fogB);
        }
        if (!s.alphaTestTrivial) {
            const GSAlphaTestResult at = evaluateAlphaTest(s.testWord, s.a, s.psm);
            s.writeColour = at.writeColour;
            s.writeAlpha = at.writeAlpha;
            s.writeZ = at.writeZ;
        }
        if (!s.writeColour && !s.writeAlpha && !s.writeZ) return false;
        s.fillR = uint8_t(R);
        s.fillG = uint8_t(G);
        s.fillB = uint8_t(B);
        // FBA sets the top alpha bit, 0x40 becoming 0xC0. This touches only the stored alpha;
        // blendFactor below uses the unmodified one.
        s.fillA = (s.writeAlpha && s.fbaActive) ? uint8_t(s.a | 0x80) : s.a;
        s.fillAlpha = uint32_t(s.fillA) << 24;
        s.fillWord = s.fillAlpha | (uint32_t(s.fillB) << 16) | (uint32_t(s.fillG) << 8) | s.fillR;
        s.blendFactor = s.blendC == 0 ? s.a : s.fix;
        // Set bits are protected, as in FBMSK: an alpha test that blocks alpha alone adds
        // 0xFF000000.
        s.writeMask = s.fbmsk | (s.writeColour ? 0u : 0x00FFFFFFu) | (s.writeAlpha ? 0u : 0xFF000000u);
        // Groups read and write depth in the 32-bit arrangement only.
        const bool zOk = (!s.zWrite && s.ztst < 2) || s.z32;
        s.fastFill = s.fb32 && !s.dateActive && !s.pabe && s.fbmsk == 0 && s.ztst < 2 && s.writeColour &&
                     s.writeAlpha && zOk;
        // blendC 1 selects destination alpha, which differs per pixel and rules out one constant
        // factor.
        s.blendFill = s.fastFill && s.abe && s.blendLerp && s.blendC != 1;
        // Looser than fastFill: frame masks, depth comparison and partial writes are allowed,
        // since the group state carries them.
        s.vectorFill = s.fb32 && !s.dateActive && !s.pabe && (s.writeColour || s.writeAlpha || s.writeZ) && zOk;
        // Both limits must hold: 640 by 32 is 20480 pixels and is banded, 256 by 32 is 8192 and is
        // not.
        s.banded = rows >= 32 && pixels >= 0x4000;
        s.bandRows = spriteBandRows(s);
        return true;
    }

    // Texture steps: a corner distance below one pixel divides by 1.
    s.du = (ub - ua) / std::max(xb - xa, 1.0f);
    s.dv = (vb - va) / std::max(yb - ya, 1.0f);
    // Columns follow the same sampling rule as rowOffset. With FST, xa 0 and a scissor starting at
    // 16, a du of 1 begins 16 texels in.
    const float offX = s.fst ? std::max(float(s.xs) - xa, 0.0f) : float(s.xs) + 0.5f - xa;
    s.uStart = std::fma(s.du, offX, ua);
    s.uStartInt = texelFloor(s.uStart);
    s.vTop = va;
    s.yTop = ya;
    s.unitU = !s.bilinear && s.du == 1.0f && s.fst && s.texW > 0;

    // The decoded copy pays off only when the sprite covers enough of the texture; a
    // texture that starts at the frame buffer is read as the sprite draws it.
    const bool paletted = isIndexedPsm(s.tpsm);
    const int64_t texels = int64_t(s.texW) * s.texH;
    const bool directFormat = s.tpsm == GSPsm::PSMCT32 || s.tpsm == GSPsm::PSMCT24 || s.tpsm == GSPsm::PSMCT16 ||
                              s.tpsm == GSPsm::PSMCT16S || s.tpsm == GSPsm::PSMZ32;
    const bool bigDirect = !paletted && texels > 65536 && !s.bilinear && directFormat;
    const bool sizeOk = s.texW >= 1 && s.texW <= 1024 && s.texH >= 1 && s.texH <= 1024;
    bool decode = s.tbp0 != s.fbBlock && sizeOk && !bigDirect;
    // Small paletted textures always qualify and larger ones need an eighth of their texels
    // covered. Others need that and at least 2048 pixels: 8192 for 256 by 256, but 2048 for 64 by
    // 64.
    if (decode)
        decode = paletted ? (texels <= 65536 || pixels >= texels / 8) : pixels >= std::max<int64_t>(2048, texels / 8);
    // Must precede the source choice below, which tests whether texels is null.
    if (decode) s.texels = backend.lookupTexture(st);

    const bool sizesPositive = s.texW > 0 && s.texH > 0;
    // The base must fall on a page boundary, because TBP0 is reduced to a page number for this
    // kind of read.
    s.direct32 = !s.texels && !s.bilinear &&
                 (s.tpsm == GSPsm::PSMCT32 || s.tpsm == GSPsm::PSMCT24 || s.tpsm == GSPsm::PSMZ32) &&
                 (s.tbp0 & 31) == 0 && c.tex0.tbw >= 1 && sizesPositive;
    s.direct16 = !s.texels && !s.bilinear && (s.tpsm == GSPsm::PSMCT16 || s.tpsm == GSPsm::PSMCT16S) && sizesPositive;

    if (s.texels)
        s.source = s.bilinear ? SpriteTexelSource::DecodedBilinear : SpriteTexelSource::DecodedNearest;
    else if (s.direct32)
        s.source = SpriteTexelSource::Direct32;
    else if (s.direct16)
        s.source = SpriteTexelSource::Direct16;
    else if (s.fb32 && s.bilinear && (s.tpsm == GSPsm::PSMCT32 || s.tpsm == GSPsm::PSMCT24) && s.tbp0 == s.fbBlock &&
             (s.tbp0 & 31) == 0 && sizesPositive)
        s.source = SpriteTexelSource::FrameBilinear;
    else
        s.source = SpriteTexelSource::General;

    // Fast-path flags.
    const uint8_t tfx = c.tex0.tfx, tcc = c.tex0.tcc;
    const bool grey = s.r == 0x80 && s.g == 0x80 && s.b == 0x80;
    // Modulating by 0x80 changes nothing: 200 * 128 >> 7 is 200. With TCC 0 the alpha comes from
    // the sprite rather than the texture, so its value does not matter here.
    s.colourIdentity = tfx == 1 || (tfx == 0 && grey && (tcc == 0 || s.a == 0x80));
    s.rgbIdentity = tfx == 1 || (tfx == 0 && grey);
    // Groups read and write depth in the 32-bit arrangement only.
    const bool zOk = (!s.zWrite && s.ztst < 2) || s.z32;
    s.fastPixel = s.fb32 && !s.dateActive && !s.pabe && !s.fge && !s.fbaActive && s.fbmsk == 0 && s.ztst < 2 &&
                  alphaKeep && zOk;
    // Nothing is left but storing the texel: no blend, test, depth write or colour change.
    s.copyPixel = s.fastPixel && !s.abe && s.alphaTestTrivial && !s.zWrite && s.colourIdentity;
    // REPEAT needs a power-of-two size for its mask; CLAMP takes any size. Blending, FBA, frame
    // masks and depth tests are allowed, as the lane state carries them.
    s.vectorRows = s.fb32 && !s.dateActive && !s.pabe && !s.fge && zOk && alphaKeep && tfx <= 1 && s.wms <= 1 &&
                   s.wmt <= 1 && (s.wms == 1 || isPow2(s.texW)) && (s.wmt == 1 || isPow2(s.texH));

    // Banding, and the page cache of direct 32-bit reads.
    const bool bigEnough = rows >= 32 && pixels >= 0x4000;
    bool cacheFits = false;
    if (s.direct32 && s.tbp0 != s.fbBlock) {
        s.texturePages = &texturePageCacheFor(&backend);
        const int64_t pagesWide = (s.texW + 63) >> 6, pagesHigh = (s.texH + 31) >> 5;
        // A texture wider than its buffer would run into the next page row, and the cache has 256
        // slots. 512 by 512 at buffer width 8 takes 128 and fits; 1024 by 1024 at 16 takes 512 and
        // does not.
        cacheFits = s.wms <= 1 && s.wmt <= 1 && pagesWide >= 1 && pagesWide <= int64_t(s.tbw) && pagesHigh >= 1 &&
                    pagesHigh * int64_t(s.tbw) <= 256;
    }
    const bool ownFrame = s.tbp0 == s.fbBlock;
    // Sources not listed here, such as General and FrameBilinear, stay on one thread whatever
    // their size.
    if (bigEnough) {
        if (s.texels)
            s.banded = true;
        else if ((s.direct16 || s.direct32) && ownFrame)
            s.banded = readsOnlyOwnRows(s);
        else if (s.direct32 && cacheFits)
            s.banded = true;
    }
    // cacheFits is set only where texturePages was assigned, so the pointer is valid here.
    if (s.banded && s.direct32 && cacheFits) {
        stagePages(s, *s.texturePages);
        s.pagesStaged = true;
    }
    s.bandRows = spriteBandRows(s);
    return true;
}

void runSpriteRows(const SpriteSetup& s) {
    // The lambda refers to the caller's setup and takes inclusive rows, so the bands must all
    // finish before this function returns.
    auto rows = [&s](int32_t first, int32_t last) {
        if (s.tme)
            shadeSpriteRows(s, first, last);
        else
            fillSpriteRows(s, first, last);
    };
    if (!s.banded) {
        rows(s.ys, s.ye);
        return;
    }
    runRowsInBands(s.ys, s.ye, s.bandRows, rows);
}

void drawSprite(GSCpuRaster& backend, const GSDrawRecord& record) {
    // Addresses wrap at the full GS memory size, not at vramSize, so a smaller buffer could be
    // overrun.
    if (backend.vram == nullptr || backend.vramSize < kGSMemorySize) return;
    const bool profiling = spriteProfiling();
    std::chrono::steady_clock::time_point start;
    if (profiling) start = std::chrono::steady_clock::now();

    SpriteSetup s;
    // A rejected sprite marks nothing and is not counted.
    if (!buildSpriteSetup(backend, record, s)) return;
    GSSpriteProfileCounters& counters = gsSpriteProfileCounters();
    if (profiling) {
        if (!s.tme)
            counters.untextured.fetch_add(1, std::memory_order_relaxed);
        else if (s.texels && !s.bilinear)
            counters.decoded.fetch_add(1, std::memory_order_relaxed);
        else if (s.direct32)
            counters.direct32.fetch_add(1, std::memory_order_relaxed);
        else if (s.direct16)
            counters.direct16.fetch_add(1, std::memory_order_relaxed);
        else
            counters.other.fetch_add(1, std::memory_order_relaxed);
    }

    runSpriteRows(s);

    const uint32_t width = uint32_t(s.xe - s.xs + 1), rows = uint32_t(s.ye - s.ys + 1);
    // The whole rectangle is marked even if tests dropped some pixels. Only a fully masked frame
    // is skipped.
    if (s.fbmsk != 0xFFFFFFFFu) backend.markWrittenRect(s.psm, s.fbBlock, s.fbw, uint32_t(s.xs), uint32_t(s.ys), width, rows);
    // The Z buffer has no width of its own and uses that of the frame.
    if (s.zWrite) backend.markWrittenRect(s.zpsm, s.zBlock, s.fbw, uint32_t(s.xs), uint32_t(s.ys), width, rows);

    if (profiling) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        const uint64_t pixels = uint64_t(width) * rows;
        // Each sprite's time is cut to whole microseconds before adding, so 1999 ns counts as 1.
        counters.micros.fetch_add(uint64_t(ns) / 1000, std::memory_order_relaxed);
        counters.count.fetch_add(1, std::memory_order_relaxed);
        counters.pixels.fetch_add(pixels, std::memory_order_relaxed);
        // 24576 pixels is, for example, 512 by 48.
        if (rows >= 48 && pixels >= 24576) counters.large.fetch_add(1, std::memory_order_relaxed);
    }
}
