// The generic triangle worker: every frame and depth format, the destination alpha
// test, PABE and textures read straight from GS memory, one pixel at a time.
#include <cmath>
#include <cstring>

#include "gs/cpu/alpha_blend.h"
#include "gs/cpu/pixel_ops.h"
#include "gs/cpu/texture_sampling.h"
#include "gs/cpu/triangle_pixel.h"
#include "gs/cpu/triangle_rows.h"
#include "gs/gs_memory.h"

namespace {

// The index counts 32-bit words, not bytes. Going through memcpy allows the read at whatever
// alignment the memory has and without breaking the aliasing rules.
inline uint32_t loadWord(const uint8_t* m, uint32_t index) {
    uint32_t v;
    std::memcpy(&v, m + size_t(index) * 4, 4);
    return v;
}
inline void storeWord(uint8_t* m, uint32_t index, uint32_t v) { std::memcpy(m + size_t(index) * 4, &v, 4); }

// The counterpart of the inside rule in clipSpanToEdge: a value of exactly 0 is outside unless the
// edge is a top-left one.
inline bool rowOutside(float e, bool topLeft) { return topLeft ? e < 0.0f : e <= 0.0f; }

}  // namespace

// Works row by row: the three edges cut the row down to a span, the interpolants are set up at its
// left end, and the pixels then run through depth, colour, texture, fog, alpha test, blending and
// writes. 32-bit layouts are addressed here through the swizzle row tables; other formats go
// through the read and write functions held in g, which have to be set for them.
void shadeTriangleRowsGeneric(const GSTriangleSetup& s, const GSGenericTriangle& g, int32_t firstRow,
                              int32_t lastRow) {
    uint8_t* const mem = g.memory;
    if (mem == nullptr) return;
    const bool tex = s.tme != 0;
    const bool fog = g.state ? g.state->prim.fge != 0 : false;
    const bool fogVaries = fog && !s.fogConst;
    const bool gouraud = s.gouraud != 0;
    const uint32_t ztst = s.ztst;
    // 2 passes on greater or equal, 3 on greater. With the destination alpha test on, the depth
    // test waits until that test has passed.
    const bool zTest = ztst == 2 || ztst == 3;
    const bool lateDepth = g.dateActive && zTest;
    const uint8_t* fogcol = g.state ? g.state->fogcol : nullptr;
    const float ea[3] = {s.e0, s.e1, s.e2};
    const float aa[3] = {s.a0, s.a1, s.a2};
    const float ba[3] = {s.b0, s.b1, s.b2};
    const float ia[3] = {s.invA0, s.invA1, s.invA2};
    const bool tl[3] = {s.topLeft0 != 0, s.topLeft1 != 0, s.topLeft2 != 0};

    for (int32_t y = firstRow; y <= lastRow; ++y) {
        const uint16_t* rowFb = nullptr;
        const uint16_t* rowZ = nullptr;
        uint32_t fbPageRow = 0, zPageRow = 0;
        if (g.fb32) {
            rowFb = gsSwizzleRowCT32(s.fbBlock, uint32_t(y));
            // A page is 32 rows high and holds 32 blocks, so y >> 5 counts page rows, fbw the
            // pages in one, and fbBlock >> 5 is the buffer's first page. y = 70, fbw = 10 and
            // fbBlock = 64 give 2 * 10 + 2 = page 22.
            fbPageRow = (uint32_t(y) >> 5) * s.fbw + (s.fbBlock >> 5);
        }
        if (g.z32) {
            rowZ = gsSwizzleRowZ32(s.zBlock, uint32_t(y));
            zPageRow = (uint32_t(y) >> 5) * s.fbw + (s.zBlock >> 5);
        }
        const float dy = float(y - s.y0);
        float er[3];
        bool skip = false;
        for (int k = 0; k < 3; ++k) {
            const float step = dy * ba[k];
            er[k] = ea[k] + step;
            // An edge that does not change along x has the whole row on one side. clipSpanToEdge
            // leaves such an edge alone, so it must be judged here.
            if (aa[k] == 0.0f && rowOutside(er[k], tl[k])) skip = true;
        }
        if (skip) continue;
        int left = s.x0, right = s.x1;
        for (int k = 0; k < 3 && left <= right; ++k) clipSpanToEdge(left, right, s.x0, er[k], aa[k], ia[k], tl[k]);
        if (left > right) continue;

        // Start values come from the triangle's base values on each row, not from the row above.
        // No rounding error builds up downwards, and a row comes out the same whatever firstRow
        // is.
        const float dx = float(left - s.x0);
        const double dyd = double(y - s.y0), dxd = double(left - s.x0);
        double depth = s.z + dyd * s.dzdy + dxd * s.dzdx;
        auto start = [&](float base, float ddx, float ddy) {
            const float rowPart = dy * ddy;
            const float colPart = dx * ddx;
            return base + rowPart + colPart;
        };
        float r = 0, gg = 0, b = 0, a = 0, u = 0, v = 0, sw = 0, th = 0, q = 1, f = 0;
        if (gouraud) {
            r = start(s.r, s.drdx, s.drdy);
            gg = start(s.g, s.dgdx, s.dgdy);
            b = start(s.b, s.dbdx, s.dbdy);
            a = start(s.a, s.dadx, s.dady);
        }
        if (tex && g.fst) {
            u = start(s.u, s.dudx, s.dudy);
            v = start(s.v, s.dvdx, s.dvdy);
        }
        if (tex && !g.fst) {
            sw = start(s.sw, s.dswdx, s.dswdy);
            th = start(s.th, s.dthdx, s.dthdy);
            q = start(s.q, s.dqdx, s.dqdy);
        }
        if (fogVaries) f = start(s.f, s.dfdx, s.dfdy);

        for (int x = left; x <= right; ++x) {
            // Rounds to the nearest whole depth: 99.5 gives 100, 99.4 gives 99, and a negative
            // depth gives 0.
            const uint32_t zv = uint32_t(gsDepthFromDouble(depth));
            // A page is 64 columns wide and 2048 words long. For zPageRow = 10 and x = 70 this is
            // (640 + 64) * 32 = 22528, the start of page 11, plus the table entry for column 6.
            // The mask wraps the address at 2^20 words, which is 4 MB.
            const uint32_t zAddr =
                g.z32 ? ((zPageRow * 64 + (uint32_t(x) & ~63u)) * 32 + rowZ[x & 63]) & 0xFFFFFu : 0u;
            auto depthPasses = [&]() {
                uint32_t stored;
                if (g.z32) {
                    stored = loadWord(mem, zAddr);
                    if (s.z24) stored &= 0xFFFFFFu;
                } else {
                    stored = g.readZ(mem, s.zBlock, s.fbw, uint32_t(x), uint32_t(y));
                }
                return ztst == 2 ? zv >= stored : zv > stored;
            };
            // The loop body runs once; it exists so that break can drop a pixel at any stage and
            // still reach the interpolant steps below.
            do {
                if (g.earlyDepth && !depthPasses()) break;
                // Colour and texture.
                uint32_t cr, cg, cb, ca;
                gsVertexColour(s, gouraud, r, gg, b, a, cr, cg, cb, ca);
                if (tex) {
                    uint32_t t = 0;
                    // Decoded texels are preferred, then the direct sampler. With neither, t stays
                    // 0 and the texture function still runs on it.
                    if (s.texels) {
                        if (g.fst) {
                            t = sampleTexture(s, u, v);
                        } else {
                            // A q near 0, or one that is not a number, is replaced by 1 so the
                            // division stays defined.
                            const float qq = std::fabs(q) > 1e-20f ? q : 1.0f;
                            t = sampleTexture(s, sw / qq, th / qq);
                        }
                    } else if (g.direct) {
                        if (g.fst) {
                            auto fixed = [](float c) -> uint16_t {
                                // Negative and NaN coordinates become 0. A value past the int
                                // range comes back as INT32_MIN, and the sign test turns that into
                                // 65535, so 70000 and 3e9 both end at 65535.
                                const int32_t i = gsTruncToInt(c > 0.0f ? c : 0.0f);
                                return uint16_t(i < 0 ? 65535 : std::min(i, 65535));
                            };
                            t = g.direct->sample(0.0f, 0.0f, 1.0f, fixed(u), fixed(v));
                        } else {
                            t = g.direct->sample(sw, th, q, 0, 0);
                        }
                    }
                    const uint32_t w = applyTextureFunction(s.tex0.tcc, s.tex0.tfx, uint8_t(cr), uint8_t(cg),
                                                            uint8_t(cb), uint8_t(ca), uint8_t(t), uint8_t(t >> 8),
                                                            uint8_t(t >> 16), uint8_t(t >> 24));
                    cr = w & 0xFF;
                    cg = (w >> 8) & 0xFF;
                    cb = (w >> 16) & 0xFF;
                    ca = w >> 24;
                }
                if (fog && fogcol) {
                    // A factor of 255 does not return the colour unchanged: for channel 255 it
                    // gives 65025 >> 8 = 254, and the fog colour adds 0.
                    const uint32_t ff = s.fogConst ? s.flatFog : gsChannelFromFloat(f);
                    cr = gsFogChannel(cr, ff, fogcol[0]);
                    cg = gsFogChannel(cg, ff, fogcol[1]);
                    cb = gsFogChannel(cb, ff, fogcol[2]);
                }
                // Alpha test and the AFAIL write mask.
                GSAlphaTestResult wr{true, true, true};
                // Uses the alpha left by the texture function, before blending. On failure an
                // afail of 0 drops the pixel; other values ask evaluateAlphaTest which parts may
                // still be written. Bit 0 of the test value is the enable bit, set here so the
                // test counts as on.
                if (!g.alphaAlwaysPasses && !alphaTestPasses(s.atst, s.aref, ca)) {
                    if (s.afail == 0) break;
                    wr = evaluateAlphaTest(g.test | 1, uint8_t(ca), g.fbPsm);
                    if (!wr.writeColour && !wr.writeAlpha && !wr.writeZ) break;
                }
                const bool writeFrame = wr.writeColour || wr.writeAlpha;
                const bool rgbOnly = wr.writeColour && !wr.writeAlpha && g.fb32;
                // The destination is read just where a test, a write mask, blending or a kept
                // alpha byte depends on it; a plain write skips the load.
                const bool needDst = g.dateActive || (writeFrame && (s.fbmsk != 0 || g.abe || rgbOnly));
                const uint32_t fAddr =
                    g.fb32 ? ((fbPageRow * 64 + (uint32_t(x) & ~63u)) * 32 + rowFb[x & 63]) & 0xFFFFFu : 0u;
                uint32_t raw = 0, dst = 0;
                if (needDst) {
                    raw = g.fb32 ? loadWord(mem, fAddr) : g.readFb(mem, s.fbBlock, s.fbw, uint32_t(x), uint32_t(y));
                    dst = workingDestination(g.fbPsm, raw);
                }
                // This test takes the raw word, while blending and masking take the converted dst.
                // Both it and the late depth test must precede the writes, since a pixel that
                // fails either may change neither buffer.
                if (g.dateActive && !destinationAlphaPasses(g.test, g.fbPsm, raw)) break;
                if (lateDepth && !depthPasses()) break;
                if (writeFrame) {
                    uint32_t word;
                    // With pabe set, a pixel whose alpha is below 0x80 is written unblended.
                    if (g.abe && (!g.pabe || ca >= 0x80))
                        word = gsBlendPixel(cr, cg, cb, ca, dst, s.blendA, s.blendB, s.blendC, s.blendD, s.fix);
                    else
                        word = cr | (cg << 8) | (cb << 16) | (ca << 24);
                    // The order matters: the alpha bit is forced before masking, so a masked bit
                    // keeps its old value. Packing to 16 bits comes last because the mask and dst
                    // are in 32-bit form.
                    if (wr.writeAlpha && s.fba) word |= 0x80000000u;
                    if (s.fbmsk != 0) word = (word & ~s.fbmsk) | (dst & s.fbmsk);
                    if (rgbOnly) word = (word & 0x00FFFFFFu) | (dst & 0xFF000000u);
                    if (g.fb16) word = packColour16(word);
                    if (g.fb32)
                        storeWord(mem, fAddr, word);
                    else
                        g.writeFb(mem, s.fbBlock, s.fbw, uint32_t(x), uint32_t(y), word);
                }
                if (wr.writeZ && s.zWrite) {
                    // The two direct stores rely on zAddr, which is 0 unless g.z32 is set, so
                    // g.z32 must hold for both formats. The 24-bit one keeps the top byte:
                    // 0xAB000010 with depth 0x123456 becomes 0xAB123456.
                    if (g.zPsm == GSPsm::PSMZ32)
                        storeWord(mem, zAddr, zv);
                    else if (g.zPsm == GSPsm::PSMZ24)
                        storeWord(mem, zAddr, (loadWord(mem, zAddr) & 0xFF000000u) | (zv & 0xFFFFFFu));
                    else
                        g.writeZ(mem, s.zBlock, s.fbw, uint32_t(x), uint32_t(y), zv);
                }
            } while (false);

            // Dropped pixels need these steps as well, or the rest of the row would be shaded with
            // values of earlier columns.
            depth += s.dzdx;
            if (gouraud) {
                r += s.drdx;
                gg += s.dgdx;
                b += s.dbdx;
                a += s.dadx;
            }
            if (tex && g.fst) {
                u += s.dudx;
                v += s.dvdx;
            }
            if (tex && !g.fst) {
                sw += s.dswdx;
                th += s.dthdx;
                q += s.dqdx;
            }
            if (fogVaries) f += s.dfdx;
        }
    }
}
