/*
 * Lets a test describe one sprite by editing a draw record, draw it into a private byte vector and
 * read pixels back through the GS memory model. The reference path goes pixel by pixel:
 * modelTextureFunction can supply the colour, modelPixel then applies fog, tests, blending and
 * masks, and compareFrames sets the two memories side by side. expectGroupsMatchSingles uses no
 * model but checks the backend's row code against itself with its shortcuts off. Record changes
 * must come before the draw, and pixel reads use the formats and bases the record holds at that
 * moment.
 */
#pragma once
// Shared fixture of the sprite tests: a backend on its own 4 MiB, a SPRITE record with
// a plain 640-wide PSMCT32 frame, and an independent model of the GS pixel pipeline
// written from the register rules (addresses from tests/gs/gs_memory_model.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/sprite_rows.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"
#include "tests/gs/png_dump.h"

namespace spritetest {

// The backend works on the storage of mem, so the vector must keep its size and buffer while be
// lives. Declaring mem first also means it is destroyed after the backend. The vector starts
// zeroed, which several tests rely on.
struct Rig {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    GSDrawRecord rec;

    Rig() {
        be->attachMemory(mem.data(), kGSMemorySize);
        rec.vertexCount = 2;
        rec.state.prim.type = GS_PRIM_SPRITE;
        GSDrawContext& c = rec.state.context;
        c.fbw = 10;
        c.scax1 = 2047;
        c.scay1 = 2047;
        // Depth writes are off by default; a test that looks at Z must set zmsk to 0.
        c.zmsk = 1;
        c.zpsm = 0x30;
        // Page 200 keeps Z clear of a frame at page 0 down to row 639: a 640-wide 32-bit frame
        // uses 10 pages per 32 rows, and 20 such rows make 200 pages.
        c.zbp = 200;
    }
    GSDrawContext& ctx() { return rec.state.context; }
    GSDrawState& st() { return rec.state; }

    void rect(float x0, float y0, float x1, float y1) {
        rec.vertices[0].x = x0;
        rec.vertices[0].y = y0;
        rec.vertices[1].x = x1;
        rec.vertices[1].y = y1;
    }
    void colour(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        // A sprite takes its flat colour from its second vertex, so vertex 0 is left alone.
        GSVertex& v = rec.vertices[1];
        v.r = r;
        v.g = g;
        v.b = b;
        v.a = a;
    }
    // A texture of 2^tw x 2^th texels at block tbp0, mapped with FST (UV in texels).
    void texture(uint32_t tbp0, uint8_t tbw, uint8_t psm, uint8_t tw, uint8_t th) {
        GSTex0& t = ctx().tex0;
        t.tbp0 = tbp0;
        t.tbw = tbw;
        t.psm = psm;
        t.tw = tw;
        t.th = th;
        st().texWidth = uint16_t(1u << std::min<uint8_t>(tw, 10));
        st().texHeight = uint16_t(1u << std::min<uint8_t>(th, 10));
        st().prim.tme = 1;
        st().prim.fst = 1;
    }
    void uv(float u0, float v0, float u1, float v1) {
        // UV is stored in sixteenths of a texel: 0.5 becomes 8. Inputs must be at least 0 and
        // below 4096 to fit 16 bits.
        rec.vertices[0].u = uint16_t(u0 * 16.0f);
        rec.vertices[0].v = uint16_t(v0 * 16.0f);
        rec.vertices[1].u = uint16_t(u1 * 16.0f);
        rec.vertices[1].v = uint16_t(v1 * 16.0f);
    }
    void draw() { be->drawPrimitive(rec); }

    uint32_t frame(uint32_t x, uint32_t y) const {
        const GSDrawContext& c = rec.state.context;
        // fbp counts pages and the model wants blocks, 32 to a page. A width of 0 is read as 1.
        return gsmodel::read(mem.data(), c.psm, c.fbp * 32, std::max<uint32_t>(c.fbw, 1), x, y);
    }
    void setFrame(uint32_t x, uint32_t y, uint32_t v) {
        const GSDrawContext& c = rec.state.context;
        gsmodel::write(mem.data(), c.psm, c.fbp * 32, std::max<uint32_t>(c.fbw, 1), x, y, v);
    }
    uint32_t depth(uint32_t x, uint32_t y) const {
        const GSDrawContext& c = rec.state.context;
        // The Z buffer has no width of its own and uses the frame's.
        return gsmodel::read(mem.data(), c.zpsm, c.zbp * 32, std::max<uint32_t>(c.fbw, 1), x, y);
    }
    void setDepth(uint32_t x, uint32_t y, uint32_t v) {
        const GSDrawContext& c = rec.state.context;
        gsmodel::write(mem.data(), c.zpsm, c.zbp * 32, std::max<uint32_t>(c.fbw, 1), x, y, v);
    }
    // Random bytes where the tests put their buffers: the frame (pages 0-63), the Z
    // buffer (page 200 on) and textures (page 300 on).
    void fillRandom(uint64_t seed) {
        gsmodel::Rng rng(seed);
        auto fill = [&](uint32_t firstPage, uint32_t pages) {
            uint8_t* p = mem.data() + size_t(firstPage) * kGSPageBytes;
            for (size_t i = 0; i < size_t(pages) * kGSPageBytes; i += 4) {
                const uint32_t v = rng.next() ^ (rng.next() << 16);
                std::memcpy(p + i, &v, 4);
            }
        };
        fill(0, 64);
        // Sixteen pages hold Z for the top left corner only. At 10 pages per row of pages, a 128 x
        // 48 area of 32-bit depth needs pages 200, 201, 210 and 211.
        fill(200, 16);
        fill(300, 16);
    }
};

// The GS texture function, written out per TFX.
inline uint32_t modelTextureFunction(uint8_t tcc, uint8_t tfx, uint32_t vr, uint32_t vg, uint32_t vb, uint32_t va,
                                     uint32_t texel) {
    const uint32_t tr = texel & 0xFF, tg = (texel >> 8) & 0xFF, tb = (texel >> 16) & 0xFF, ta = texel >> 24;
    auto clamp = [](uint32_t v) { return v > 255 ? 255u : v; };
    uint32_t r, g, b, a;
    if (tfx == 0) {
        // A vertex value of 128 stands for 1.0, so larger values brighten: 200 * 255 / 128 is 398
        // and clamps to 255.
        r = clamp(tr * vr / 128);
        g = clamp(tg * vg / 128);
        b = clamp(tb * vb / 128);
        a = tcc ? clamp(ta * va / 128) : va;
    } else if (tfx == 1) {
        r = tr;
        g = tg;
        b = tb;
        a = tcc ? ta : va;
    } else {
        r = clamp(tr * vr / 128 + va);
        g = clamp(tg * vg / 128 + va);
        b = clamp(tb * vb / 128 + va);
        // TFX 2 adds the vertex alpha to the texel's, while TFX 3 keeps the texel's alpha as it
        // is. With TCC 0 the vertex alpha is used instead.
        a = tcc ? (tfx == 2 ? clamp(ta + va) : ta) : va;
    }
    return r | g << 8 | b << 16 | a << 24;
}

inline int32_t modelBlend(int32_t a, int32_t b, int32_t c, int32_t d) {
    int32_t v = (a - b) * c;
    // C++ division cuts towards zero, so negative values need the detour: -1 gives -(128 / 128) =
    // -1 and -129 gives -(256 / 128) = -2.
    v = v >= 0 ? v / 128 : -((-v + 127) / 128);   // floor division by 128
    v += d;
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Fog of one channel: C·F/256 + FOGCOL·(255 − F)/256, each part floored.
inline uint32_t modelFog(uint32_t c, uint32_t f, uint32_t fogc) { return c * f / 256 + fogc * (255 - f) / 256; }

// One pixel of the GS pipeline on a model memory: colour (after the texture function,
// before fog), the sprite's depth z, vertex fog F.
inline void modelPixel(uint8_t* mem, const GSDrawState& st, uint32_t x, uint32_t y, uint32_t rgba, uint32_t z,
                       uint32_t fogF = 255) {
    // Scissor and coverage are not checked here, so the caller passes only pixels inside the
    // sprite.
    const GSDrawContext& c = st.context;
    uint32_t R = rgba & 0xFF, G = (rgba >> 8) & 0xFF, B = (rgba >> 16) & 0xFF, A = rgba >> 24;
    if (st.prim.fge) {
        // F 255 is not quite neutral: 255 * 255 / 256 floors to 254.
        R = modelFog(R, fogF, st.fogcol[0]);
        G = modelFog(G, fogF, st.fogcol[1]);
        B = modelFog(B, fogF, st.fogcol[2]);
    }
    const uint8_t psm = c.psm;
    const uint32_t fb = c.fbp * 32, fbw = std::max<uint32_t>(c.fbw, 1);
    const uint64_t test = c.test;
    bool wc = true, wa = true, wz = true;
    if (test & 1) {
        const uint32_t atst = (test >> 1) & 7, aref = (test >> 4) & 0xFF;
        const bool pass = atst == 1 || (atst == 2 && A < aref) || (atst == 3 && A <= aref) ||
                          (atst == 4 && A == aref) || (atst == 5 && A >= aref) || (atst == 6 && A > aref) ||
                          (atst == 7 && A != aref);
        if (!pass) {
            switch ((test >> 12) & 3) {
            case 0: wc = wa = wz = false; break;
            case 1: wz = false; break;
            case 2: wc = wa = false; break;
            // RGB_ONLY protects alpha only in PSMCT32; in other formats it behaves like FB_ONLY.
            default: wz = false; wa = psm != 0; break;
            }
        }
    }
    if (!wc && !wa && !wz) return;
    const bool is16 = psm == 2 || psm == 10 || psm == 50 || psm == 58;
    const uint32_t D = gsmodel::read(mem, psm, fb, fbw, x, y);
    uint32_t De = D;
    // Five-bit channels move up by 3 without filling the low bits, so 0x1F becomes 0xF8, and the
    // single alpha bit becomes 0x80 or 0.
    if (is16)
        De = ((D & 0x1F) << 3) | (((D >> 5) & 0x1F) << 11) | (((D >> 10) & 0x1F) << 19) | ((D & 0x8000) ? 0x80000000u : 0);
    if (psm == 1) De = D | 0x80000000u;
    // The destination alpha test compares the stored top alpha bit with DATM. Returning here also
    // skips the depth write; formats without alpha pass.
    if ((test >> 14) & 1) {
        const uint32_t m = (test >> 15) & 1;
        if (psm == 0 && (D >> 31) != m) return;
        if ((psm == 2 || psm == 10) && ((D >> 15) & 1) != m) return;
    }
    const uint32_t zb = c.zbp * 32;
    const uint8_t zpsm = c.zpsm;
    // ZTST 0 and 1 both skip the comparison, so sprites with NEVER must not be sent here.
    if (((test >> 16) & 1) && ((test >> 17) & 3) >= 2) {
        uint32_t zd = gsmodel::read(mem, zpsm, zb, fbw, x, y);
        if (zpsm == 0x31) zd &= 0xFFFFFF;
        const bool pass = ((test >> 17) & 3) == 2 ? z >= zd : z > zd;
        if (!pass) return;
    }
    if (wc || wa) {
        uint32_t r = R, g = G, b = B;
        if (st.prim.abe && (!st.pabe || A >= 0x80)) {
            const uint64_t al = c.alpha;
            const int32_t cs[3] = {int32_t(R), int32_t(G), int32_t(B)};
            const int32_t cd[3] = {int32_t(De & 0xFF), int32_t((De >> 8) & 0xFF), int32_t((De >> 16) & 0xFF)};
            // Selectors 0, 1 and 2 mean source, destination and zero, or for C source alpha,
            // destination alpha and the fixed value. ALPHA 0x44 gives (Cs - Cd) * As / 128 + Cd.
            const uint32_t sa = al & 3, sb = (al >> 2) & 3, sc = (al >> 4) & 3, sd = (al >> 6) & 3;
            const int32_t cc = sc == 0 ? int32_t(A) : sc == 1 ? int32_t(De >> 24) : int32_t((al >> 32) & 0xFF);
            int32_t out[3];
            for (int k = 0; k < 3; ++k) {
                auto pick = [&](uint32_t s) { return s == 0 ? cs[k] : s == 1 ? cd[k] : 0; };
                out[k] = modelBlend(pick(sa), pick(sb), cc, pick(sd));
            }
            r = uint32_t(out[0]);
            g = uint32_t(out[1]);
            b = uint32_t(out[2]);
        }
        uint32_t a = A;
        if (wa && (c.fba & 1) && psm != 1) a |= 0x80;
        uint32_t N = a << 24 | b << 16 | g << 8 | r;
        // Set mask bits keep the destination. This happens in the 8-bit layout, before a 16-bit
        // pixel is packed, which is why De was expanded.
        N = (N & ~c.fbmsk) | (De & c.fbmsk);
        if (wc && !wa && psm == 0) N = (N & 0xFFFFFF) | (De & 0xFF000000u);
        if (is16) N = (N >> 3 & 0x1F) | ((N >> 11 & 0x1F) << 5) | ((N >> 19 & 0x1F) << 10) | ((N >> 31) << 15);
        gsmodel::write(mem, psm, fb, fbw, x, y, N);
    }
    if (wz && c.zmsk == 0) gsmodel::write(mem, zpsm, zb, fbw, x, y, z);
}

// Compares two memories over the rectangle of a frame and saves both pictures on a
// mismatch. Returns the number of differing pixels.
inline int compareFrames(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, uint8_t psm,
                         uint32_t base, uint32_t fbw, uint32_t w, uint32_t h, const std::string& name) {
    int bad = 0;
    std::vector<uint8_t> a(size_t(w) * h * 4), b(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t g = gsmodel::read(got.data(), psm, base, fbw, x, y);
            const uint32_t e = gsmodel::read(want.data(), psm, base, fbw, x, y);
            // The counter advances on each mismatch, but only the first four are printed.
            if (g != e && bad++ < 4) ADD_FAILURE() << name << ": pixel (" << x << ", " << y << ") is " << std::hex << g
                                                   << ", expected " << e;
            std::memcpy(&a[(size_t(y) * w + x) * 4], &g, 4);
            std::memcpy(&b[(size_t(y) * w + x) * 4], &e, 4);
        }
    if (bad) {
        writePngRgba(testPicturePath(name + "_got.png"), int(w), int(h), a.data());
        writePngRgba(testPicturePath(name + "_expected.png"), int(w), int(h), b.data());
    }
    return bad;
}

// Draws the same sprite twice, once through its chosen paths and once with every
// pixel through the scalar pipeline, and with both group kernels.
inline void expectGroupsMatchSingles(Rig& rig, const std::string& name) {
    SpriteSetup s;
    const std::vector<uint8_t> start = rig.mem;
    if (!buildSpriteSetup(rasterOf(*rig.be), rig.rec, s)) return;   // rejected: nothing to compare
    SpriteSetup plain = s;
    // Clearing these flags sends each pixel through the scalar pipeline, which gives the reference
    // result.
    plain.vectorRows = plain.fastPixel = plain.copyPixel = false;
    plain.fastFill = plain.blendFill = plain.vectorFill = false;
    runSpriteRows(plain);
    const std::vector<uint8_t> want = rig.mem;

    std::vector<const SpriteGroupKernels*> kernels = {&spriteGroupKernelsScalar()};
    if (spriteGroupKernelsAvx2()) kernels.push_back(spriteGroupKernelsAvx2());
    for (const SpriteGroupKernels* k : kernels) {
        // Each kernel must start from the same memory, since blending and tests read what is
        // there. The equal size lets the assignment reuse the buffer the setup works on.
        rig.mem = start;
        SpriteSetup grouped = s;
        grouped.kernels = k;
        runSpriteRows(grouped);
        const std::string n = name + (k == &spriteGroupKernelsScalar() ? "_scalar" : "_avx2");
        if (rig.mem != want) {
            // The pictures cover only a 128 x 48 corner of the frame. A difference elsewhere, such
            // as in Z, is still reported by the next line.
            compareFrames(rig.mem, want, rig.ctx().psm, 0, 10, 128, 48, n);
            ADD_FAILURE() << n << " differs from single pixels";
        }
    }
}

}  // namespace spritetest
