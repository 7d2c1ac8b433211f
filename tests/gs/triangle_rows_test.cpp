// One differential harness for the three triangle drawers: the eight-pixel rows, the
// scalar specialisations and the generic worker, run on copies of the same memory
// with the same setup.
//
// Where the arithmetic is exact (vertices on the 1/16 grid below 128 pixels, so every
// edge value is exact in single precision; flat colour, one fog value, constant
// depth; no texture) the three memories must be identical. Elsewhere the paths
// differ in known last-bit ways: the vector rows start each row at its first group of
// eight with fused products and take 1/q from a refined reciprocal, the generic
// worker starts with separate products and divides per pixel, the vector bilinear
// weights give the remainder to a different tap, and the vector Z24 compare is
// signed (depths stay well below 2^31 here). Then colour channels may differ by 2
// (4 with bilinear filtering: the weights of two taps can differ by 3/256),
// depth by 2, and, on textured triangles, up to 3% of the covered pixels may take a
// neighbouring texel (a truncation boundary moved by the last bit) and, elsewhere,
// 0.5% (at least 2) may fall on the other side of a depth or alpha comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs/cpu/alpha_blend.h"
#include "gs/cpu/triangle_rows.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/png_dump.h"
#include "tests/gs/triangle_test_support.h"

namespace {

using tritest::baseRecord;
using tritest::Rig;
using tritest::TestReg;

constexpr uint32_t kW = 128, kH = 128;
constexpr uint32_t kTexBlock = 300 * 32;

float gridCoord(gsmodel::Rng& rng, uint32_t range16) { return float(rng.next() % range16) / 16.0f; }

GSDrawRecord randomRecord(gsmodel::Rng& rng, Rig& rig, bool exact, bool& textured) {
    GSDrawRecord r = baseRecord();
    GSDrawContext& c = r.state.context;
    c.fbw = 2;
    c.scax0 = rng.next() % 8;
    c.scax1 = 127 - rng.next() % 8;
    c.scay0 = rng.next() % 8;
    c.scay1 = 127 - rng.next() % 8;
    c.zpsm = (rng.next() & 1) ? GSPsm::PSMZ24 : GSPsm::PSMZ32;
    TestReg t;
    const uint32_t z = rng.next() % 4;
    t.ztst = z == 0 ? 1 : z == 1 ? 2 : 3;
    if (rng.next() % 3 == 0) {
        t.ate = true;
        t.atst = rng.next() % 8;
        t.aref = rng.next() % 256;
        t.afail = rng.next() % 4;
    }
    c.test = t.value();
    // Any bits when the paths must agree exactly; whole channels otherwise, since a
    // mask amplifies a last-bit difference of a partly masked channel.
    const uint32_t byteMasks[4] = {0xFF000000u, 0x00FF00FFu, 0x0000FF00u, 0xFFFFFFFFu};
    if (rng.next() % 4 == 0) c.fbmsk = exact ? rng.next() : byteMasks[rng.next() % 4];
    c.zmsk = rng.next() % 5 == 0;
    c.fba = rng.next() % 5 == 0;
    r.state.prim.abe = rng.next() & 1;
    c.alpha = tritest::alphaReg(rng.next() & 3, rng.next() & 3, rng.next() & 3, rng.next() & 3, rng.next() & 0xFF);
    if (rng.next() % 3 == 0) c.alpha = tritest::alphaReg(0, 1, rng.next() % 3, 1, rng.next() & 0xFF);
    r.state.prim.fge = rng.next() & 1;
    for (auto& f : r.state.fogcol) f = uint8_t(rng.next());
    r.state.prim.iip = exact ? 0 : (rng.next() & 1);
    const double zc = double(rng.next() % 20000);
    const uint8_t fogc = uint8_t(rng.next());
    for (int k = 0; k < 3; ++k) {
        GSVertex& v = r.vertices[k];
        v.x = gridCoord(rng, 128 * 16);
        v.y = gridCoord(rng, 128 * 16);
        v.z = exact ? zc : zc + double(rng.next() % 4000);
        v.r = uint8_t(rng.next());
        v.g = uint8_t(rng.next());
        v.b = uint8_t(rng.next());
        v.a = uint8_t(rng.next() % 3 == 0 ? 0x80 : rng.next());
        v.fog = exact ? fogc : uint8_t(rng.next());
        v.s = float(rng.next() % 1000) / 500.0f - 0.5f;
        v.t = float(rng.next() % 1000) / 500.0f - 0.5f;
        v.q = (rng.next() & 1) ? 1.0f : 0.5f + float(rng.next() % 1000) / 1000.0f;
        v.u = uint16_t(rng.next() % (80 * 16));
        v.v = uint16_t(rng.next() % (80 * 16));
    }
    textured = !exact && rng.next() % 2 == 0;
    if (textured) {
        r.state.prim.tme = 1;
        r.state.prim.fst = rng.next() & 1;
        GSTex0& t0 = c.tex0;
        t0.tbp0 = kTexBlock;
        t0.tbw = 1;
        t0.psm = GSPsm::PSMCT32;
        t0.tw = 5;
        t0.th = 5;
        t0.tcc = rng.next() & 1;
        t0.tfx = rng.next() % 4;
        r.state.texWidth = 32;
        r.state.texHeight = 32;
        r.state.bilinear = rng.next() & 1;
        // Mostly REPEAT and CLAMP (the vector rows' own); region modes go to the twin.
        const uint64_t wms = rng.next() % 5 == 0 ? 2 + rng.next() % 2 : rng.next() % 2;
        const uint64_t wmt = rng.next() % 2;
        c.clamp = wms | wmt << 2 | uint64_t(3) << 4 | uint64_t(20) << 14 | uint64_t(0) << 24 | uint64_t(31) << 34;
        if (rng.next() % 6 == 0) {
            // Far coordinates: saturated alike by every drawer.
            const float far[4] = {3e9f, 1e30f, -3e9f, -1e30f};
            for (auto& v : r.vertices) v.s = far[rng.next() % 4];
        }
        if (rng.next() % 2 == 0) {
            // Pass-through colour: MODULATE with 0x80 or DECAL.
            for (auto& v : r.vertices) v.r = v.g = v.b = v.a = 0x80;
        }
        const uint32_t alphaKind = rng.next() % 3;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                uint32_t texel = rng.next() & 0xFFFFFF;
                const uint32_t a = alphaKind == 0 ? 0x80 : alphaKind == 1 ? ((rng.next() & 1) ? 0x80 : 0) : rng.next() & 0xFF;
                gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, kTexBlock, 1, x, y, texel | a << 24);
            }
    }
    return r;
}

struct Diff {
    int covered = 0, bad = 0, maxChannel = 0, maxDepth = 0;
    std::string first;   // the first pixel out of tolerance
};

Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<uint8_t>& before,
             const GSDrawRecord& r, int channelTolerance) {
    Diff d;
    const GSDrawContext& c = r.state.context;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint32_t fa = gsmodel::read(a.data(), c.psm, 0, c.fbw, x, y);
            const uint32_t fb = gsmodel::read(b.data(), c.psm, 0, c.fbw, x, y);
            const uint32_t f0 = gsmodel::read(before.data(), c.psm, 0, c.fbw, x, y);
            const uint32_t za = gsmodel::read(a.data(), GSPsm::PSMZ32, c.zbp * 32, c.fbw, x, y);
            const uint32_t zb = gsmodel::read(b.data(), GSPsm::PSMZ32, c.zbp * 32, c.fbw, x, y);
            if (fa != f0 || fb != f0) ++d.covered;
            if (fa == fb && za == zb) continue;
            int ch = 0;
            for (int k = 0; k < 32; k += 8) ch = std::max(ch, std::abs(int((fa >> k) & 0xFF) - int((fb >> k) & 0xFF)));
            const int dz = int(std::min<int64_t>(std::abs(int64_t(za) - int64_t(zb)), 1 << 30));
            d.maxChannel = std::max(d.maxChannel, ch);
            d.maxDepth = std::max(d.maxDepth, dz);
            if (ch > channelTolerance || dz > 2) {
                if (d.bad++ == 0)
                    d.first = " first at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                              std::to_string(fa) + " vs " + std::to_string(fb) + " (before " + std::to_string(f0) + ")";
            }
        }
    return d;
}

void savePair(const std::string& name, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
              const GSDrawRecord& r) {
    std::vector<uint8_t> pic(kW * 2 * kH * 4);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW * 2; ++x) {
            const auto& m = x < kW ? a : b;
            const uint32_t v = gsmodel::read(m.data(), 0, 0, r.state.context.fbw, x % kW, y);
            uint8_t* p = &pic[(y * kW * 2 + x) * 4];
            p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = 255;
        }
    writePngRgba(testPicturePath(name + ".png"), kW * 2, kH, pic.data());
}

// Runs a drawer over the plan's rows in bands of 8 on absolute multiples, as the pool
// would deal them.
template <typename F>
void inBands(const GSTrianglePlan& plan, F&& rows) {
    for (int32_t b = plan.setup.y0 & ~7; b <= plan.lastRow; b += 8) rows(std::max(b, plan.setup.y0), std::min(b + 7, plan.lastRow));
}

TEST(TriangleRows, VectorScalarAndGenericAgree) {
    const bool vector = gsTriangleVectorRowsAvailable();
    if (!vector) GTEST_LOG_(INFO) << "no AVX2 here: only the scalar rows and the generic worker are compared";
    int exactRuns = 0, tolerantRuns = 0, vectorTaken = 0;
    Rig rig;
    std::vector<uint8_t> before, mv, ms, mg;
    for (int iter = 0; iter < 320; ++iter) {
        gsmodel::Rng rng(1000 + iter);
        const bool exact = iter % 2 == 0;
        rig.backend->reset();   // the texture below is new each time
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                gsmodel::write(rig.mem.data(), 0, 0, 2, x, y, rng.next());
                gsmodel::write(rig.mem.data(), GSPsm::PSMZ32, tritest::kZbp * 32, 2, x, y, rng.next() % 24000);
            }
        bool textured = false;
        GSDrawRecord r = randomRecord(rng, rig, exact, textured);
        if (r.state.context.zpsm == GSPsm::PSMZ24) {
            // The top byte of a 24-bit depth word belongs to no depth: every compare must
            // drop it and every write keep it.
            for (uint32_t y = 0; y < kH; ++y)
                for (uint32_t x = 0; x < kW; ++x) {
                    const uint32_t z = gsmodel::read(rig.mem.data(), GSPsm::PSMZ32, tritest::kZbp * 32, 2, x, y);
                    gsmodel::write(rig.mem.data(), GSPsm::PSMZ32, tritest::kZbp * 32, 2, x, y,
                                   z | (1 + rng.next() % 255) << 24);
                }
        }
        GSTrianglePlan plan;
        if (!gsPrepareTriangle(rasterOf(*rig.backend), r, plan)) continue;
        ASSERT_TRUE(plan.fastPath) << iter;
        before = rig.mem;
        mv = before;
        ms = before;
        mg = before;
        GSTriangleSetup sv = plan.setup, ss = plan.setup, sg = plan.setup;
        sv.gsMem = reinterpret_cast<uint32_t*>(mv.data());
        ss.gsMem = reinterpret_cast<uint32_t*>(ms.data());
        sg.gsMem = reinterpret_cast<uint32_t*>(mg.data());
        GSGenericTriangle g = plan.generic;
        g.memory = mg.data();
        inBands(plan, [&](int a, int b) { kShadeTriangleRows[plan.feature](ss, a, b); });
        inBands(plan, [&](int a, int b) { shadeTriangleRowsGeneric(sg, g, a, b); });
        if (vector) inBands(plan, [&](int a, int b) { kShadeTriangleRows8[plan.feature](sv, a, b); });
        const bool vectorDraws = plan.setup.x1 - plan.setup.x0 + 1 > 3 &&
                                 (!plan.setup.tme || (plan.setup.pow2AndRepeatOrClamp &&
                                                      (plan.setup.texCopy || plan.setup.modulate)));
        vectorTaken += vectorDraws;
        const std::string tag = "tri_rows_" + std::to_string(iter);
        const int tol = textured && r.state.bilinear ? 4 : 2;
        const Diff sg_ = compare(ms, mg, before, r, tol);
        if (exact) {
            ++exactRuns;
            if (ms != mg) savePair(tag + "_scalar_generic", ms, mg, r);
            ASSERT_TRUE(ms == mg) << "iteration " << iter << " feature " << plan.feature << ": scalar and generic differ";
            if (vector) {
                if (ms != mv) savePair(tag + "_scalar_vector", ms, mv, r);
                ASSERT_TRUE(ms == mv) << "iteration " << iter << " feature " << plan.feature
                                      << ": scalar and vector differ";
            }
            continue;
        }
        ++tolerantRuns;
        const int allowed = textured ? std::max(4, sg_.covered * 3 / 100) : std::max(2, sg_.covered / 200);
        if (sg_.bad > allowed) savePair(tag + "_scalar_generic", ms, mg, r);
        EXPECT_LE(sg_.bad, allowed) << "iteration " << iter << " scalar/generic: channel " << sg_.maxChannel
                                    << " depth " << sg_.maxDepth;
        if (vector) {
            const Diff sv_ = compare(ms, mv, before, r, tol);
            if (sv_.bad > allowed) savePair(tag + "_scalar_vector", ms, mv, r);
            EXPECT_LE(sv_.bad, allowed) << "iteration " << iter << " scalar/vector: channel " << sv_.maxChannel
                                        << " depth " << sv_.maxDepth << " feature " << plan.feature << " bad " << sv_.bad
                                        << " of " << sv_.covered << (textured ? " textured" : "")
                                        << (plan.setup.affineUV ? " affine" : "") << " bil " << int(plan.setup.bilinear)
                                        << " wms " << int(plan.setup.wms) << " wmt " << int(plan.setup.wmt)
                                        << " tfx " << int(plan.setup.tex0.tfx) << " tcc " << int(plan.setup.tcc)
                                        << " gouraud " << int(plan.setup.gouraud) << " atst " << plan.setup.atst << sv_.first;
        }
    }
    EXPECT_GT(exactRuns, 100);
    EXPECT_GT(tolerantRuns, 100);
    EXPECT_GT(vectorTaken, 150);
}

// Coverage of all three drawers against the exact rational top-left rule, on larger
// triangles whose vertices are off the grid; pixels whose centre lies within 1/1000
// pixel of an edge are left out (there rounding may decide).
TEST(TriangleRows, CoverageMatchesTheExactModel) {
    for (int iter = 0; iter < 60; ++iter) {
        gsmodel::Rng rng(77 + iter);
        for (int drawer = 0; drawer < 3; ++drawer) {
            if (drawer == 2 && !gsTriangleVectorRowsAvailable()) continue;
            Rig rig;
            GSDrawRecord r = baseRecord();
            r.state.context.fbw = 10;
            int64_t ex[3], ey[3];
            for (int k = 0; k < 3; ++k) {
                ex[k] = rng.next() % (640 * 16);
                ey[k] = rng.next() % (448 * 16);
                r.vertices[k] = tritest::vtx(float(ex[k]) / 16.0f, float(ey[k]) / 16.0f, 0, 1, 2, 3, 4);
            }
            GSTrianglePlan plan;
            if (!gsPrepareTriangle(rasterOf(*rig.backend), r, plan)) continue;
            GSTriangleSetup s = plan.setup;
            if (drawer == 0) inBands(plan, [&](int a, int b) { kShadeTriangleRows[plan.feature](s, a, b); });
            if (drawer == 1) inBands(plan, [&](int a, int b) { shadeTriangleRowsGeneric(s, plan.generic, a, b); });
            if (drawer == 2) inBands(plan, [&](int a, int b) { kShadeTriangleRows8[plan.feature](s, a, b); });
            int wrong = 0;
            for (int y = 0; y < 448; ++y)
                for (int x = 0; x < 640; ++x) {
                    double margin = 1;
                    const bool inBox = x * 16 + 8 >= std::min({ex[0], ex[1], ex[2]}) &&
                                       x * 16 + 8 <= std::max({ex[0], ex[1], ex[2]}) &&
                                       y * 16 + 8 >= std::min({ey[0], ey[1], ey[2]}) &&
                                       y * 16 + 8 <= std::max({ey[0], ey[1], ey[2]});
                    const bool want = inBox && tritest::coveredExact(ex, ey, x, y, &margin);
                    if (margin < 1e-3) continue;
                    if ((rig.fb(r, x, y) == 0x04030201u) != want) ++wrong;
                }
            EXPECT_EQ(wrong, 0) << "iteration " << iter << " drawer " << drawer;
        }
    }
}

// Refused calls are drawn exactly as the scalar twin draws them.
TEST(TriangleRows, RefusedCallsEqualTheTwin) {
    if (!gsTriangleVectorRowsAvailable()) GTEST_SKIP() << "no AVX2";
    struct RefuseCase {
        const char* name;
        float v[6];
        uint64_t clamp;
        uint8_t tfx, tcc;
    };
    const RefuseCase cases[] = {
        {"3 columns wide", {10, 2, 13, 2, 10, 90}, 0, 0, 1},
        {"24 pixels", {10, 2, 22, 2, 10, 4}, 0, 0, 1},
        {"REGION_CLAMP", {1, 1, 90, 3, 4, 80}, 2 | uint64_t(25) << 14, 0, 1},
        {"REGION_REPEAT", {1, 1, 90, 3, 4, 80}, 3 | uint64_t(7) << 4, 0, 1},
        {"HIGHLIGHT", {1, 1, 90, 3, 4, 80}, 0, 2, 1},
        {"DECAL without TCC", {1, 1, 90, 3, 4, 80}, 0, 1, 0},
    };
    for (const RefuseCase& k : cases) {
        Rig rig;
        gsmodel::Rng rng(5);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) gsmodel::write(rig.mem.data(), 0, kTexBlock, 1, x, y, rng.next());
        GSDrawRecord r = baseRecord();
        r.state.prim.tme = 1;
        r.state.prim.fst = 1;
        r.state.context.tex0.tbp0 = kTexBlock;
        r.state.context.tex0.tbw = 1;
        r.state.context.tex0.tw = 5;
        r.state.context.tex0.th = 5;
        r.state.context.tex0.tfx = k.tfx;
        r.state.context.tex0.tcc = k.tcc;
        r.state.texWidth = r.state.texHeight = 32;
        r.state.context.clamp = k.clamp;
        for (int i = 0; i < 3; ++i) {
            r.vertices[i] = tritest::vtx(k.v[2 * i], k.v[2 * i + 1], 5, 0x90, 0x70, 0x50, 0x60);
            r.vertices[i].u = uint16_t(k.v[2 * i] * 7);
            r.vertices[i].v = uint16_t(k.v[2 * i + 1] * 9);
        }
        r.state.prim.iip = 1;
        r.vertices[1].r = 3;
        GSTrianglePlan plan;
        ASSERT_TRUE(gsPrepareTriangle(rasterOf(*rig.backend), r, plan)) << k.name;
        std::vector<uint8_t> ms = rig.mem, mv = rig.mem;
        GSTriangleSetup ss = plan.setup, sv = plan.setup;
        ss.gsMem = reinterpret_cast<uint32_t*>(ms.data());
        sv.gsMem = reinterpret_cast<uint32_t*>(mv.data());
        kShadeTriangleRows[plan.feature](ss, plan.setup.y0, plan.lastRow);
        kShadeTriangleRows8[plan.feature](sv, plan.setup.y0, plan.lastRow);
        EXPECT_TRUE(ms == mv) << k.name;
        EXPECT_NE(ms, rig.mem) << k.name << " drew nothing";
    }
}

// The group layout the vector rows rely on: eight aligned pixels of a row sit at word
// offsets 0, 1, 4, 5, 8, 9, 12, 13 in both layouts and every base offset.
TEST(TriangleRows, GroupWordOffsets) {
    gsEnsureSwizzleTables();  // the row lookups read the process-wide tables as they are
    const uint32_t want[8] = {0, 1, 4, 5, 8, 9, 12, 13};
    for (uint32_t base = 0; base < 32; ++base)
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t g = 0; g < 64; g += 8)
                for (uint32_t k = 0; k < 8; ++k) {
                    ASSERT_EQ(gsSwizzleRowCT32(base, y)[g + k] - gsSwizzleRowCT32(base, y)[g], int(want[k]));
                    ASSERT_EQ(gsSwizzleRowZ32(base, y)[g + k] - gsSwizzleRowZ32(base, y)[g], int(want[k]));
                }
}

}  // namespace

// Far texel coordinates follow the one saturating rule in every drawer: with CLAMP on a
// 32x32 texture, S = 3e9 (or 1e30, or S/Q with a tiny Q) reads the last column, as the
// sprites do, and a negative or not-a-number coordinate reads column 0. A conversion
// that gives INT32_MIN for such values would read column 0 everywhere.
TEST(TriangleRows, FarTexelCoordinatesSaturateInEveryDrawer) {
    struct Case {
        float s;
        float q[3];
        uint32_t column;
        const char* name;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {3e9f, {1, 1, 1}, 31, "S=3e9"},
        {1e30f, {1, 1, 1}, 31, "S=1e30"},
        {-3e9f, {1, 1, 1}, 0, "S=-3e9"},
        {nan, {1, 1, 1}, 0, "S=NaN"},
        {1.0f, {1e-8f, 2e-8f, 3e-8f}, 31, "perspective, tiny Q"},
        {-1.0f, {1e-8f, 2e-8f, 3e-8f}, 0, "perspective, tiny Q, negative S"},
    };
    auto texel = [](uint32_t column) { return 0x80000000u | (column * 8 + 3) | (column * 5 + 1) << 8 | 0x7F0000u; };
    const bool vector = gsTriangleVectorRowsAvailable();
    for (const Case& k : cases)
        for (int bilinear = 0; bilinear < 2; ++bilinear)
            for (int fromFrame = 0; fromFrame < 2; ++fromFrame) {
                const std::string what = std::string(k.name) + (bilinear ? " bilinear" : " nearest") +
                                         (fromFrame ? " from the frame" : " decoded");
                Rig rig;
                GSDrawRecord r = baseRecord();
                GSDrawContext& c = r.state.context;
                r.state.prim.tme = 1;
                r.state.prim.fst = 0;
                r.state.bilinear = bilinear != 0;
                // A texture at the frame's base is never decoded: the generic worker reads
                // it from memory. Otherwise it is decoded from its own place.
                c.tex0.tbp0 = fromFrame ? 0 : kTexBlock;
                c.tex0.tbw = fromFrame ? 10 : 1;
                c.tex0.psm = GSPsm::PSMCT32;
                c.tex0.tw = c.tex0.th = 5;
                c.tex0.tcc = 1;
                c.tex0.tfx = 1;   // DECAL: the texel itself
                r.state.texWidth = r.state.texHeight = 32;
                c.clamp = 1 | 1 << 2;
                for (uint32_t y = 0; y < 32; ++y)
                    for (uint32_t x = 0; x < 32; ++x)
                        gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, c.tex0.tbp0, c.tex0.tbw, x, y, texel(x));
                const float px[3] = {40, 100, 40}, py[3] = {40, 40, 100};
                for (int v = 0; v < 3; ++v) {
                    GSVertex& vx = r.vertices[v];
                    vx = tritest::vtx(px[v], py[v]);
                    vx.s = k.s;
                    vx.q = k.q[v];
                    vx.t = 0.5f * k.q[v];   // row 16 everywhere
                }
                const uint32_t want = texel(k.column);
                if (fromFrame) {
                    rig.draw(r);
                    for (uint32_t y = 45; y < 60; y += 7)
                        for (uint32_t x = 45; x < 60; x += 7) ASSERT_EQ(rig.fb(r, x, y), want) << what << " generic";
                    continue;
                }
                GSTrianglePlan plan;
                ASSERT_TRUE(gsPrepareTriangle(rasterOf(*rig.backend), r, plan)) << what;
                ASSERT_NE(plan.setup.texels, nullptr) << what;
                const std::vector<uint8_t> before = rig.mem;
                auto check = [&](const char* drawer) {
                    for (uint32_t y = 45; y < 60; y += 7)
                        for (uint32_t x = 45; x < 60; x += 7) ASSERT_EQ(rig.fb(r, x, y), want) << what << " " << drawer;
                    rig.mem = before;
                };
                GSTriangleSetup s = plan.setup;
                s.gsMem = reinterpret_cast<uint32_t*>(rig.mem.data());
                kShadeTriangleRows[plan.feature](s, plan.setup.y0, plan.lastRow);
                check("scalar rows");
                GSGenericTriangle g = plan.generic;
                g.memory = rig.mem.data();
                shadeTriangleRowsGeneric(s, g, plan.setup.y0, plan.lastRow);
                check("generic");
                if (vector) {
                    kShadeTriangleRows8[plan.feature](s, plan.setup.y0, plan.lastRow);
                    check("vector rows");
                }
            }
}
