// The scalar triangle pipeline: one routine instantiated per feature index, so that a
// feature that is off leaves no test in the pixel loop.
#include <atomic>
#include <cmath>
#include <cstring>

#include "gs/cpu/alpha_blend.h"
#include "gs/cpu/triangle_pixel.h"
#include "gs/cpu/triangle_rows.h"
#include "gs/gs_memory.h"

namespace {

// A pixel centre exactly on an edge belongs to the triangle only when that edge is a top or left
// one, so two triangles sharing the edge do not both draw it.
inline bool edgeRowInside(float e, bool tie) { return e > 0.0f || (e == 0.0f && tie); }

// Returns the word offsets inside a page for the 64 pixels across row y. A base that is a multiple
// of 32 blocks starts on a page, so the prebuilt table for y modulo 32 fits; other bases go
// through the swizzle call. gsPrepareTriangle builds both of its bases as page number times 32, so
// its setups take the table.
inline const uint16_t* rowTable(bool z, uint32_t block, int32_t y) {
    if ((block & 31) == 0) {
        const GSRowTables& t = gsRowTables();
        return z ? t.z32Rows[y & 31] : t.ct32Rows[y & 31];
    }
    return z ? gsSwizzleRowZ32(block, uint32_t(y)) : gsSwizzleRowCT32(block, uint32_t(y));
}

// Draws rows firstRow to lastRow inclusive. Each row is worked out afresh from the setup values at
// (x0, y0) and carries nothing over from the row above, so bands of rows can be handed out in any
// split and still give the same pixels. The bits of F must agree with the feature index built in
// gsPrepareTriangle.
template <int F>
void shadeRows(const GSTriangleSetup& s, int32_t firstRow, int32_t lastRow) {
    // With this bit clear the setup guarantees no frame mask, depth writes on and a depth test of
    // 2 or 3, so those become compile-time facts below.
    constexpr bool kGeneral = (F & 1) != 0;
    constexpr bool kBlend = (F & 2) != 0;
    constexpr bool kFog = (F & 4) != 0;
    constexpr bool kAlphaTest = (F & 8) != 0;
    uint32_t* const mem = s.gsMem;
    const bool tex = s.tme != 0;
    const bool affine = s.affineUV != 0;
    const bool gouraud = s.gouraud != 0;
    const bool fogVaries = kFog && !s.fogConst;
    // With the general depth bit, ALWAYS/NEVER-free tests without Z writes skip Z.
    const bool zTouch = !kGeneral || s.ztst >= 2 || s.zWrite;
    // Test 1 passes everything and is also what setup stores when depth testing is disabled, so no
    // comparison is needed for it.
    const bool zTest = !kGeneral || s.ztst >= 2;
    const bool zGeq = s.ztst == 2;
    const bool zWriteOn = !kGeneral || s.zWrite;
    const uint32_t fbmsk = kGeneral ? s.fbmsk : 0u;
    const float ea[3] = {s.e0, s.e1, s.e2};
    const float aa[3] = {s.a0, s.a1, s.a2};
    const float ba[3] = {s.b0, s.b1, s.b2};
    const float ia[3] = {s.invA0, s.invA1, s.invA2};
    const bool tl[3] = {s.topLeft0 != 0, s.topLeft1 != 0, s.topLeft2 != 0};

    for (int32_t y = firstRow; y <= lastRow; ++y) {
        const float dy = float(y - s.y0);
        const double dyd = double(y - s.y0);
        float er[3];
        bool skip = false;
        for (int k = 0; k < 3; ++k) {
            // Edge value at the centre of column x0 on this row; clipSpanToEdge gets the change
            // per column separately, in aa.
            er[k] = std::fma(ba[k], dy, ea[k]);
            // A horizontal edge has the same value along the whole row, so it either rejects the
            // row here or places no limit on the span.
            if (aa[k] == 0.0f && !edgeRowInside(er[k], tl[k])) {
                skip = true;
                break;
            }
        }
        if (skip) continue;
        int left = s.x0, right = s.x1;
        // Each edge can only be allowed to narrow what the previous ones left, and the loop stops
        // once the span is empty.
        for (int k = 0; k < 3 && left <= right; ++k) clipSpanToEdge(left, right, s.x0, er[k], aa[k], ia[k], tl[k]);
        if (left > right) continue;

        // 32 blocks make a page and a page is 32 rows high. With fbBlock 0, fbw 10 and y 40 this
        // gives page 10, and x 70 then lands one page further on, at 11.
        const uint32_t fbPage = (s.fbBlock >> 5) + s.fbw * (uint32_t(y) >> 5);
        const uint32_t zPage = (s.zBlock >> 5) + s.fbw * (uint32_t(y) >> 5);
        const uint16_t* fbRow = rowTable(false, s.fbBlock, y);
        const uint16_t* zRow = rowTable(true, s.zBlock, y);

        const float dx = float(left - s.x0);
        const double dxd = double(left - s.x0);
        // Depth is stepped in double because a float has 24 bits of precision and cannot hold each
        // 32-bit depth value.
        double z = std::fma(s.dzdx, dxd, std::fma(s.dzdy, dyd, s.z));
        // Evaluates a plane at the first covered column of the row; the pixel loop then only adds
        // the x gradient.
        auto start = [&](float base, float ddx, float ddy) { return std::fma(ddx, dx, std::fma(ddy, dy, base)); };
        float r = 0, g = 0, b = 0, a = 0, u = 0, v = 0, sw = 0, th = 0, q = 1, f = 0;
        if (gouraud) {
            r = start(s.r, s.drdx, s.drdy);
            g = start(s.g, s.dgdx, s.dgdy);
            b = start(s.b, s.dbdx, s.dbdy);
            a = start(s.a, s.dadx, s.dady);
        }
        if (tex && affine) {
            u = start(s.u, s.dudx, s.dudy);
            v = start(s.v, s.dvdx, s.dvdy);
        }
        if (tex && !affine) {
            sw = start(s.sw, s.dswdx, s.dswdy);
            th = start(s.th, s.dthdx, s.dthdy);
            q = start(s.q, s.dqdx, s.dqdy);
        }
        if (fogVaries) f = start(s.f, s.dfdx, s.dfdy);

        for (int x = left; x <= right; ++x) {
            // 1. Depth.
            uint64_t zn = 0;
            uint32_t zAddr = 0, zOld = 0;
            bool zRead = false;
            if (zTouch) {
                zn = gsDepthFromDouble(z);
                // A page holds 2048 words. The mask wraps the address at 0x100000 words, which is
                // 4 MB, so a buffer running past the end continues at the start.
                zAddr = ((zPage + (uint32_t(x) >> 6)) * 2048u + zRow[x & 63]) & 0xFFFFFu;
                if (zTest) {
                    zOld = mem[zAddr];
                    zRead = true;
                    // The top byte of a 24-bit depth word is not depth, so it is left out of the
                    // comparison.
                    const uint32_t stored = s.z24 ? (zOld & 0xFFFFFFu) : zOld;
                    const uint32_t zl = uint32_t(zn);
                    // Nothing is written after a depth failure, but the jump still goes through
                    // the steps at the bottom, which must run for each column. The braces that
                    // follow keep the later variables out of scope at the label, since C++ forbids
                    // jumping past their initialisation.
                    if (zGeq ? zl < stored : zl <= stored) goto next;
                }
            }
            {
                // 2. Source colour.
                uint32_t cr, cg, cb, ca;
                if (tex) {
                    float tu, tv;
                    if (affine) {
                        tu = u;
                        tv = v;
                    } else {
                        // A Q too close to zero is replaced by 1 to avoid dividing by it; setup
                        // uses the same guard when it divides once for a constant Q.
                        const float qq = std::fabs(q) > 1e-20f ? q : 1.0f;
                        const float rq = 1.0f / qq;
                        tu = sw * rq;
                        tv = th * rq;
                    }
                    const uint32_t t = sampleTexture(s, tu, tv);
                    // Setup has shown that the texel passes through unchanged, so the vertex
                    // colour is not needed.
                    if (s.texCopy) {
                        cr = t & 0xFF;
                        cg = (t >> 8) & 0xFF;
                        cb = (t >> 16) & 0xFF;
                        ca = t >> 24;
                    } else {
                        uint32_t vr, vg, vb, va;
                        gsVertexColour(s, gouraud, r, g, b, a, vr, vg, vb, va);
                        if (s.modulate) {
                            // 0x80 stands for one: texel 200 with vertex 128 stays 200, while 200
                            // with 255 gives 398 and is held at 255.
                            cr = std::min(255u, ((t & 0xFF) * vr) >> 7);
                            cg = std::min(255u, (((t >> 8) & 0xFF) * vg) >> 7);
                            cb = std::min(255u, (((t >> 16) & 0xFF) * vb) >> 7);
                            // Without the texture's alpha component the vertex alpha is used as it
                            // is, not multiplied.
                            ca = s.tcc ? std::min(255u, ((t >> 24) * va) >> 7) : va;
                        } else {
                            const uint32_t w = applyTextureFunction(
                                s.tex0.tcc, s.tex0.tfx, uint8_t(vr), uint8_t(vg), uint8_t(vb), uint8_t(va),
                                uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24));
                            cr = w & 0xFF;
                            cg = (w >> 8) & 0xFF;
                            cb = (w >> 16) & 0xFF;
                            ca = w >> 24;
                        }
                    }
                } else {
                    gsVertexColour(s, gouraud, r, g, b, a, cr, cg, cb, ca);
                }
                // 3. Fog.
                if constexpr (kFog) {
                    // Fog changes the three colour channels and leaves ca alone, so the alpha test
                    // and the blend below see the alpha from before fog.
                    const uint32_t ff = s.fogConst ? s.flatFog : gsChannelFromFloat(f);
                    cr = gsFogChannel(cr, ff, s.fogR);
                    cg = gsFogChannel(cg, ff, s.fogG);
                    cb = gsFogChannel(cb, ff, s.fogB);
                }
                // 4. Alpha test.
                bool writeFb = true, writeZ = true, keepAlpha = false;
                if constexpr (kAlphaTest) {
                    if (!alphaTestPasses(s.atst, s.aref, ca)) {
                        // What a failed test still writes: 0 nothing, 1 colour and alpha but no
                        // depth, 2 depth only, 3 colour only, with the stored alpha kept.
                        switch (s.afail) {
                        case 0: goto next;
                        case 1: writeZ = false; break;
                        case 2: writeFb = false; break;
                        default: writeZ = false; keepAlpha = true; break;
                        }
                    }
                }
                // 5. Frame buffer.
                if (writeFb) {
                    const uint32_t fAddr = ((fbPage + (uint32_t(x) >> 6)) * 2048u + fbRow[x & 63]) & 0xFFFFFu;
                    // Memory is read only when the old pixel takes part in the result; a plain
                    // overwrite skips the load.
                    const bool needDst = kBlend || fbmsk != 0 || keepAlpha;
                    const uint32_t fd = needDst ? mem[fAddr] : 0u;
                    uint32_t n;
                    if constexpr (kBlend) {
                        // The common blend, source over destination weighted by c, is spelt out
                        // here; other register choices go through gsBlendPixel. The written alpha
                        // is the source alpha, not a blended one.
                        if (s.blendLerp) {
                            const int32_t c = s.blendC == 0 ? int32_t(ca) : s.blendC == 1 ? int32_t(fd >> 24)
                                                                                          : int32_t(s.fix);
                            const uint32_t br = uint32_t(gsBlendChannel(int32_t(cr), int32_t(fd & 0xFF), c,
                                                                        int32_t(fd & 0xFF)));
                            const uint32_t bg = uint32_t(gsBlendChannel(int32_t(cg), int32_t((fd >> 8) & 0xFF), c,
                                                                        int32_t((fd >> 8) & 0xFF)));
                            const uint32_t bb = uint32_t(gsBlendChannel(int32_t(cb), int32_t((fd >> 16) & 0xFF),
                                                                        c, int32_t((fd >> 16) & 0xFF)));
                            n = br | (bg << 8) | (bb << 16) | (ca << 24);
                        } else {
                            n = gsBlendPixel(cr, cg, cb, ca, fd, s.blendA, s.blendB, s.blendC, s.blendD, s.fix);
                        }
                    } else {
                        n = cr | (cg << 8) | (cb << 16) | (ca << 24);
                    }
                    // The order matters: the forced alpha bit goes in first, so the frame mask can
                    // still protect the stored bit, and the kept alpha goes last so that it
                    // overrides both.
                    if (s.fba) n |= 0x80000000u;
                    if (kGeneral && fbmsk != 0) n = (fd & fbmsk) | (n & ~fbmsk);
                    if (keepAlpha) n = (n & 0x00FFFFFFu) | (fd & 0xFF000000u);
                    mem[fAddr] = n;
                }
                // 6. Depth.
                if (writeZ && zWriteOn) {
                    if (!zTouch) {
                        zn = gsDepthFromDouble(z);
                        zAddr = ((zPage + (uint32_t(x) >> 6)) * 2048u + zRow[x & 63]) & 0xFFFFFu;
                    }
                    if (s.z24) {
                        // Reuses the word loaded by the depth test when there was one. With a test
                        // that passes everything no load has happened, and the top byte still has
                        // to be fetched to be preserved.
                        const uint32_t old = zRead ? zOld : mem[zAddr];
                        mem[zAddr] = (old & 0xFF000000u) | (uint32_t(zn) & 0xFFFFFFu);
                    } else {
                        mem[zAddr] = uint32_t(zn);
                    }
                }
            }
        next:
            // Reached by drawn and rejected pixels alike, so the interpolants stay in step with x.
            z += s.dzdx;
            if (gouraud) {
                r += s.drdx;
                g += s.dgdx;
                b += s.dbdx;
                a += s.dadx;
            }
            if (tex && affine) {
                u += s.dudx;
                v += s.dvdx;
            }
            if (tex && !affine) {
                sw += s.dswdx;
                th += s.dthdx;
                q += s.dqdx;
            }
            if (fogVaries) f += s.dfdx;
        }
    }
}

}  // namespace

// Entry n must be shadeRows<n>, because the feature index is used directly: 10, for example, is
// blend (2) plus alpha test (8).
const GSTriangleRowsFn kShadeTriangleRows[16] = {
    shadeRows<0>, shadeRows<1>, shadeRows<2>,  shadeRows<3>,  shadeRows<4>,  shadeRows<5>,
    shadeRows<6>, shadeRows<7>, shadeRows<8>,  shadeRows<9>,  shadeRows<10>, shadeRows<11>,
    shadeRows<12>, shadeRows<13>, shadeRows<14>, shadeRows<15>,
};

namespace {
// Relaxed access is enough because the flag publishes no other data; it just chooses between two
// tables.
std::atomic<bool> gVectorRowsEnabled{true};
}

bool gsTriangleVectorRowsAvailable() { return kShadeTriangleRows8Built && gsCpuHasAvx2(); }

// Takes effect at the next gsTriangleRowsFor call. A draw that has already fetched its routine
// finishes with it.
void gsSetTriangleVectorRowsEnabled(bool enabled) { gVectorRowsEnabled.store(enabled, std::memory_order_relaxed); }
bool gsTriangleVectorRowsEnabled() { return gVectorRowsEnabled.load(std::memory_order_relaxed); }

// Processor support is checked once and remembered, while the switch is read on each call so it
// can be flipped at run time. The mask keeps the index inside the 16 entries.
GSTriangleRowsFn gsTriangleRowsFor(uint32_t feature) {
    static const bool available = gsTriangleVectorRowsAvailable();
    if (available && gVectorRowsEnabled.load(std::memory_order_relaxed)) return kShadeTriangleRows8[feature & 15];
    return kShadeTriangleRows[feature & 15];
}
