/*
 * Checks triangle setup of the CPU backend at two levels. The drawing tests build a record, run it
 * through a Rig and read back its memory or block marks; coverage is held against the integer
 * model in coveredExact, the rest against expected pixels or marks. The planning tests call
 * gsPrepareTriangle or classifyTextureAlpha directly and inspect the plan or class without
 * drawing. No state passes between tests, since each builds its own Rig on zeroed memory. Within a
 * test, register edits, fills and clearing of the marks must come before the draw.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gs/cpu/triangle_rows.h"
#include "gs/cpu/triangle_setup.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/png_dump.h"
#include "tests/gs/triangle_test_support.h"

namespace {

using tritest::baseRecord;
using tritest::Rig;
using tritest::TestReg;
using tritest::vtx;

constexpr uint32_t kBackground = 0x11223344u;
// Alpha is the top byte and red the lowest: 0x80, 0x40, 0x20, 0x10. It must change together with
// the vertex colours in flatTriangle, because compareWithModel recognises a drawn pixel by this
// exact value.
constexpr uint32_t kColour = 0x80402010u;   // as the flat colour below packs it

// All three vertices share one colour and depth 5, so the result does not depend on which vertex
// supplies the flat colour, and swapping vertices to reverse the winding changes nothing else.
GSDrawRecord flatTriangle(float x0, float y0, float x1, float y1, float x2, float y2) {
    GSDrawRecord r = baseRecord();
    r.vertices[0] = vtx(x0, y0, 5, 0x10, 0x20, 0x40, 0x80);
    r.vertices[1] = vtx(x1, y1, 5, 0x10, 0x20, 0x40, 0x80);
    r.vertices[2] = vtx(x2, y2, 5, 0x10, 0x20, 0x40, 0x80);
    return r;
}

// Counts written pixels of the 64x64 corner and, on a mismatch with the exact model,
// saves the picture.
int compareWithModel(Rig& rig, const GSDrawRecord& r, const char* name) {
    // The model wants 1/16 pixel integers with the offset removed. The cast truncates, so
    // coordinates should be multiples of 1/16 to stay exact: 3.0625 becomes 49.
    int64_t vx[3], vy[3];
    for (int k = 0; k < 3; ++k) {
        vx[k] = int64_t(r.vertices[k].x * 16.0f) - r.state.context.ofx;
        vy[k] = int64_t(r.vertices[k].y * 16.0f) - r.state.context.ofy;
    }
    int mismatches = 0;
    std::vector<uint8_t> pic(64 * 64 * 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool want = tritest::coveredExact(vx, vy, x, y);
            const uint32_t got = rig.fb(r, x, y);
            // Errors in both directions count: a covered pixel left alone and an uncovered one
            // painted. A pixel of some third colour counts as not drawn.
            if ((got == kColour) != want) ++mismatches;
            // Red holds what was drawn and green what the model expects, so yellow is agreement,
            // pure red an extra pixel and pure green a missing one.
            const uint8_t v = got == kColour ? 255 : 0;
            pic[(y * 64 + x) * 4 + 0] = v;
            pic[(y * 64 + x) * 4 + 1] = want ? 255 : 0;
            pic[(y * 64 + x) * 4 + 2] = 0;
            pic[(y * 64 + x) * 4 + 3] = 255;
        }
    if (mismatches) writePngRgba(testPicturePath(std::string("tri_cover_") + name + ".png"), 64, 64, pic.data());
    return mismatches;
}

// Vertices on pixel centres and on pixel corners put centres exactly on edges: only
// top-left edges may own them. Small coordinates keep every edge value exact.
TEST(TriangleSetup, CoverageFollowsTheTopLeftRule) {
    struct Tri {
        const char* name;
        float v[6];
    };
    // Traced for the first shape: the centre of pixel (2, 2) is the vertex (2.5, 2.5), on the top
    // and the left edge at once, so it is drawn. The centre of pixel (20, 2) is the vertex (20.5,
    // 2.5), which also lies on the slanted right edge, so it is not.
    const Tri tris[] = {
        {"right angle on centres", {2.5f, 2.5f, 20.5f, 2.5f, 2.5f, 20.5f}},
        {"corners", {4, 4, 30, 4, 4, 40}},
        {"thin sliver", {1, 1, 60, 9, 2, 3}},
        {"steep", {30.5f, 0.5f, 33.5f, 60.5f, 10.25f, 20.75f}},
        {"horizontal top", {5, 10.5f, 50, 10.5f, 27.5f, 50.5f}},
        {"horizontal bottom", {5, 50.5f, 50, 50.5f, 27.5f, 10.5f}},
        {"vertical edge", {10.5f, 5, 10.5f, 50, 40.5f, 27.5f}},
        {"fraction", {3.0625f, 7.9375f, 41.5625f, 11.125f, 17.3125f, 58.8125f}},
    };
    for (const Tri& t : tris) {
        // coveredExact swaps two vertices when the area is negative, so it gives the same coverage
        // for both windings, and the backend has to match it in either order.
        for (int wind = 0; wind < 2; ++wind) {
            Rig rig;
            GSDrawRecord r = wind ? flatTriangle(t.v[0], t.v[1], t.v[4], t.v[5], t.v[2], t.v[3])
                                  : flatTriangle(t.v[0], t.v[1], t.v[2], t.v[3], t.v[4], t.v[5]);
            rig.fill(r, 64, 64, kBackground, 0);
            rig.draw(r);
            EXPECT_EQ(compareWithModel(rig, r, t.name), 0) << t.name << (wind ? " (clockwise)" : "");
        }
    }
}

TEST(TriangleSetup, XYOffsetIsSubtracted) {
    Rig rig;
    GSDrawRecord r = flatTriangle(100 + 2, 200 + 2, 100 + 30, 200 + 4, 100 + 5, 200 + 40);
    // The offset register counts 1/16 pixels while the vertices are in whole ones. The first
    // vertex at x = 102 becomes 1632 - 1600 = 32, which is pixel 2, so the triangle lands in the
    // corner that is filled and compared.
    r.state.context.ofx = 100 * 16;
    r.state.context.ofy = 200 * 16;
    rig.fill(r, 64, 64, kBackground, 0);
    rig.draw(r);
    EXPECT_EQ(compareWithModel(rig, r, "offset"), 0);
}

// One TEST register setting with the alpha given to all three vertices, and whether the triangle
// should then reach the frame.
struct DropCase {
    const char* name;
    TestReg test;
    uint8_t alpha;
    bool drawn;
};

TEST(TriangleSetup, EarlyOutsAndAlphaClassification) {
    auto t = [](bool ate, uint32_t atst, uint32_t aref, uint32_t afail, uint32_t ztst = 1, bool zte = true) {
        TestReg r;
        r.ate = ate;
        r.atst = atst;
        r.aref = aref;
        r.afail = afail;
        r.ztst = ztst;
        r.zte = zte;
        return r;
    };
    // The entries straddle the decision points: EQUAL 255 is tried with alpha 255 and 254, GREATER
    // 0 with 0 and 1, and GEQUAL with a reference above and equal to the alpha of 0x80. AFAIL 0 is
    // KEEP and 1 is FB_ONLY, so a failed test can still change the frame.
    const DropCase cases[] = {
        {"ZTST NEVER", t(false, 1, 0, 0, 0), 0x80, false},
        {"ZTE off ignores ZTST NEVER", t(false, 1, 0, 0, 0, false), 0x80, true},
        {"ATST NEVER KEEP", t(true, 0, 0, 0), 0x80, false},
        {"ATST NEVER FB_ONLY draws through AFAIL", t(true, 0, 0, 1), 0x80, true},
        {"LESS 0 KEEP", t(true, 2, 0, 0), 0x80, false},
        {"EQUAL 255 KEEP with alpha 255 draws", t(true, 4, 255, 0), 255, true},
        {"EQUAL 255 KEEP with alpha 254 does not", t(true, 4, 255, 0), 254, false},
        {"GREATER 0 KEEP with alpha 0 draws nothing", t(true, 6, 0, 0), 0, false},
        {"GREATER 0 KEEP with alpha 1 draws", t(true, 6, 0, 0), 1, true},
        {"flat alpha failing with KEEP", t(true, 5, 0x90, 0), 0x80, false},
        {"flat alpha passing", t(true, 5, 0x80, 0), 0x80, true},
    };
    for (const DropCase& c : cases) {
        Rig rig;
        GSDrawRecord r = flatTriangle(2, 2, 40, 3, 5, 30);
        for (auto& v : r.vertices) v.a = c.alpha;
        r.state.context.test = c.test.value();
        rig.fill(r, 64, 64, kBackground, 0);
        rig.draw(r);
        // Pixel (10, 10) is well inside: on that row the triangle runs from about x = 2.9 to 30.3.
        // The drawn red, green and blue differ from the background, so the comparison works for
        // any alpha in the table, 0 included.
        EXPECT_EQ(rig.fb(r, 10, 10) != kBackground, c.drawn) << c.name;
    }
}

// The shortcut for GREATER 0 skipped the test: with Gouraud alpha the alpha-0 corner
// must stay undrawn and keep its depth.
TEST(TriangleSetup, GreaterZeroIsTestedPerPixel) {
    Rig rig;
    GSDrawRecord r = flatTriangle(0, 0, 64, 0, 0, 64);
    // Gouraud shading keeps this away from the flat-alpha cases above, where one value decides the
    // test for the whole triangle.
    r.state.prim.iip = 1;
    r.vertices[0].a = 0;
    r.vertices[1].a = 0;
    r.vertices[2].a = 0;
    r.vertices[2].r = 0xFF;   // colours differ, alpha stays 0 everywhere
    TestReg t;
    t.ate = true;
    t.atst = 6;
    t.aref = 0;
    r.state.context.test = t.value();
    // Depth starts at 7 while the vertices carry 5 and ZTST is ALWAYS, so a depth write that
    // slipped past the alpha test would show as 5.
    rig.fill(r, 64, 64, kBackground, 7);
    rig.draw(r);
    EXPECT_EQ(rig.fb(r, 5, 5), kBackground);
    EXPECT_EQ(rig.zb(r, 5, 5), 7u);
}

TEST(TriangleSetup, DegenerateAndOutsideDrawNothingAndMarkNothing) {
    // In the first case the doubled area is about -0.02 x 0.01 = -0.0002. The other two have
    // ordinary areas and are rejected by position alone: the scissor starts at x = 0 and ends at y
    // = 447.
    const GSDrawRecord cases[] = {
        flatTriangle(5, 5, 5.01f, 5.01f, 5.02f, 5.0f),     // |area2| below 0.001
        flatTriangle(-50, 2, -10, 3, -20, 30),             // left of the scissor
        flatTriangle(2, 500, 40, 520, 5, 530),             // below it
    };
    for (const GSDrawRecord& r : cases) {
        Rig rig;
        // Cleared after the Rig is set up, so any mark found afterwards comes from this draw.
        rasterOf(*rig.backend).committed.clear();
        rig.draw(r);
        EXPECT_TRUE(rasterOf(*rig.backend).committed.empty());
    }
}

TEST(TriangleSetup, MarksFrameAndDepthUnlessMasked) {
    // Mode 0 masks nothing, mode 1 the whole frame and mode 2 the depth. Masking one buffer must
    // not suppress the other's mark.
    for (int mode = 0; mode < 3; ++mode) {
        Rig rig;
        GSDrawRecord r = flatTriangle(2, 2, 40, 3, 5, 30);
        if (mode == 1) r.state.context.fbmsk = 0xFFFFFFFFu;
        if (mode == 2) r.state.context.zmsk = 1;
        rasterOf(*rig.backend).committed.clear();
        rig.draw(r);
        EXPECT_EQ(rasterOf(*rig.backend).committed.blockMarked(0), mode != 1) << mode;
        // Buffer bases count pages and marks count blocks, 32 to a page, so the depth buffer
        // starts at block 200 x 32 = 6400.
        EXPECT_EQ(rasterOf(*rig.backend).committed.blockMarked(tritest::kZbp * 32), mode != 2) << mode;
    }
}

// The edit is applied to a fresh flat triangle before planning. It is a plain function pointer, so
// the lambdas in the table cannot capture anything.
struct PlanCase {
    const char* name;
    void (*edit)(GSDrawRecord&);
    uint32_t feature;
    bool fast;
};

TEST(TriangleSetup, SpecialisationAndPathChoice) {
    // The feature value is a set of bits: 1 general, 2 blend, 4 fog, 8 alpha test. Cases that
    // expect 0, or 2, 4 or 8 alone, set ZTST to 2 (GEQUAL), because the base record's ALWAYS
    // already selects the general variant, as the second case shows.
    const PlanCase cases[] = {
        {"GEQUAL, no masks: index 0", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 2; r.state.context.test = t.value(); }, 0, true},
        {"ZTST ALWAYS is general", [](GSDrawRecord&) {}, 1, true},
        {"ZMSK is general", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 3; r.state.context.test = t.value(); r.state.context.zmsk = 1; }, 1, true},
        {"blend", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 2; r.state.context.test = t.value(); r.state.prim.abe = 1;
             r.state.context.alpha = tritest::alphaReg(0, 1, 2, 1, 0x40); }, 2, true},
        {"blend with FIX 0x80 lerp is dropped", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 2; r.state.context.test = t.value(); r.state.prim.abe = 1;
             // (Cs - Cd) x FIX / 128 + Cd with FIX 0x80 is exactly Cs, so the blend can go. With
             // 0x40, as in the case before, half of the destination remains and it must stay.
             r.state.context.alpha = tritest::alphaReg(0, 1, 2, 1, 0x80); }, 0, true},
        {"blend with As and flat alpha 0x80 is dropped", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 2; r.state.context.test = t.value(); r.state.prim.abe = 1;
             r.state.context.alpha = tritest::alphaReg(0, 1, 0, 1, 0); }, 0, true},
        {"fog", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 2; r.state.context.test = t.value(); r.state.prim.fge = 1; }, 4, true},
        {"Gouraud alpha test", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 2; t.ate = true; t.atst = 6; t.aref = 0; r.state.context.test = t.value();
             // The vertex alphas are 3, 0x80 and 0x80, none of them 0, yet GREATER 0 is still
             // expected to remain a per-pixel test under Gouraud shading.
             r.state.prim.iip = 1; r.vertices[0].a = 3; }, 8, true},
        {"GEQUAL 0 needs no test", [](GSDrawRecord& r) {
             TestReg t; t.ztst = 2; t.ate = true; t.atst = 5; t.aref = 0; r.state.context.test = t.value();
             // Same alphas, but no alpha can be below 0, so this test passes everywhere and drops
             // out.
             r.state.prim.iip = 1; r.vertices[0].a = 3; }, 0, true},
        {"PSMCT16 frame goes generic", [](GSDrawRecord& r) { r.state.context.psm = GSPsm::PSMCT16; }, 1, false},
        {"PSMZ16 depth goes generic", [](GSDrawRecord& r) { r.state.context.zpsm = GSPsm::PSMZ16; }, 1, false},
        {"PABE goes generic", [](GSDrawRecord& r) { r.state.pabe = 1; }, 1, false},
        {"DATE on PSMCT32 goes generic", [](GSDrawRecord& r) {
             TestReg t; t.date = true; r.state.context.test = t.value(); }, 1, false},
        {"texture at the frame base goes generic", [](GSDrawRecord& r) {
             // The frame base is page 0 and the texture base block 0, the same address, so the
             // draw would sample the memory it writes.
             r.state.prim.tme = 1; r.state.context.tex0.tbp0 = 0; }, 1, false},
    };
    for (const PlanCase& c : cases) {
        Rig rig;
        GSDrawRecord r = flatTriangle(2, 2, 40, 3, 5, 30);
        c.edit(r);
        GSTrianglePlan plan;
        ASSERT_TRUE(gsPrepareTriangle(rasterOf(*rig.backend), r, plan)) << c.name;
        EXPECT_EQ(plan.feature, c.feature) << c.name;
        EXPECT_EQ(plan.fastPath, c.fast) << c.name;
    }
}

// The blend and alpha-test reductions that depend on the texture's alpha class: a
// texture whose every alpha is 0x80 (class 1) makes an As lerp the source colour; one
// of 0x00 and 0x80 only (class 2) does so only behind an alpha test that drops alpha 0
// and keeps 0x80; any other (class 0) never.
TEST(TriangleSetup, BlendReductionsFollowTheTextureAlphaClass) {
    // The expected feature uses the bits of the table above, so 10 is blend plus alpha test.
    // Behind LEQUAL 0x80 texels of alpha 0 survive, and for them the lerp yields the destination,
    // so the blend has to stay.
    struct Case {
        const char* name;
        int alphaClass;
        bool ate;
        uint32_t atst, aref;
        uint32_t feature;
    } cases[] = {
        {"class 1: As lerp dropped", 1, false, 1, 0, 0},
        {"class 2 without a test: kept", 2, false, 1, 0, 2},
        {"class 2 behind GREATER 0x40: dropped", 2, true, 6, 0x40, 8},
        {"class 2 behind LEQUAL 0x80 (alpha 0 passes): kept", 2, true, 3, 0x80, 10},
        {"class 2 behind EQUAL 0x80: dropped", 2, true, 4, 0x80, 8},
        {"class 0 behind GREATER 0x40: kept", 0, true, 6, 0x40, 10},
        {"class 1 behind GREATER 0x40: test and lerp dropped", 1, true, 6, 0x40, 0},
    };
    // The triangle fits in one 64x32 page, so it touches frame page 0 and depth page 200. A
    // texture at page 300 overlaps neither and avoids the generic path taken at the frame base.
    constexpr uint32_t kTex = 300 * 32;
    for (const Case& k : cases) {
        Rig rig;
        GSDrawRecord r = flatTriangle(2, 2, 40, 3, 5, 30);
        GSDrawContext& c = r.state.context;
        TestReg t;
        t.ztst = 2;
        t.ate = k.ate;
        t.atst = k.atst;
        t.aref = k.aref;
        c.test = t.value();
        r.state.prim.abe = 1;
        c.alpha = tritest::alphaReg(0, 1, 0, 1, 0);   // (Cs - Cd) x As + Cd
        r.state.prim.tme = 1;
        r.state.prim.fst = 1;
        c.tex0.tbp0 = kTex;
        c.tex0.tbw = 1;
        c.tex0.psm = GSPsm::PSMCT32;
        // The size is stored as a power of two: 4 means 16 texels, which has to agree with
        // texWidth and texHeight below.
        c.tex0.tw = c.tex0.th = 4;
        // With TCC 0 the fragment alpha would come from the vertex and the texture's alpha class
        // would not matter.
        c.tex0.tcc = 1;
        c.tex0.tfx = 1;   // DECAL: the fragment alpha is the texel's
        r.state.texWidth = r.state.texHeight = 16;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const uint32_t i = y * 16 + x;
                // Every third texel gets the odd alpha: 0 for class 2, 0x40 for class 0. GREATER
                // 0x40 would leave only 0x80 of the latter, but class 0 records no more than
                // "other values", so the blend is still expected.
                const uint32_t a = k.alphaClass == 1 ? 0x80 : k.alphaClass == 2 ? (i % 3 ? 0x80 : 0) : (i % 3 ? 0x80 : 0x40);
                gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, kTex, 1, x, y, a << 24 | i);
            }
        GSTrianglePlan plan;
        ASSERT_TRUE(gsPrepareTriangle(rasterOf(*rig.backend), r, plan)) << k.name;
        // Without a bound texture the feature checked next would say nothing about alpha classes.
        ASSERT_NE(plan.setup.texels, nullptr) << k.name;
        EXPECT_EQ(plan.feature, k.feature) << k.name;
    }
}

TEST(TriangleSetup, BandsOnlyLargeTriangles) {
    struct BandCase {
        float h;
        bool banded;
    };
    // A 600-pixel-wide right triangle: rows x width >= 16384 and area2 >= 16384 hold
    // for both heights; 31 rows stay on the caller.
    for (const BandCase& c : {BandCase{31.0f, false}, BandCase{32.0f, true}}) {
        Rig rig;
        // Only the row count separates the two heights. At 31 rows, even counting just the
        // scissor's 640 columns, rows x width is 19840, and area2 is 1200 x 31 = 37200, both above
        // 16384.
        GSDrawRecord r = flatTriangle(0, 0, 1200, 0, 0, c.h);
        GSTrianglePlan plan;
        ASSERT_TRUE(gsPrepareTriangle(rasterOf(*rig.backend), r, plan));
        EXPECT_EQ(plan.rows, uint32_t(c.h));
        EXPECT_EQ(plan.banded, c.banded) << c.h;
    }
}

// The memo must not serve the class of what a slot held before it was filled again.
TEST(TriangleSetup, AlphaClassMemoFollowsTheSlotSerial) {
    Rig rig;
    GSDrawRecord r = flatTriangle(2, 2, 40, 3, 5, 30);
    GSTrianglePlan plan;
    ASSERT_TRUE(gsPrepareTriangle(rasterOf(*rig.backend), r, plan));   // gives the backend its id
    std::vector<uint32_t> texels(64, 0x80000000u);
    EXPECT_EQ(classifyTextureAlpha(rasterOf(*rig.backend), 3, texels.data(), texels.size(), 11, 22, 33, 1), 1);
    texels[5] = 0x00000000u;   // re-uploaded: same address, same key, new serial
    EXPECT_EQ(classifyTextureAlpha(rasterOf(*rig.backend), 3, texels.data(), texels.size(), 11, 22, 33, 2), 2);
    // One alpha that is neither 0 nor 0x80 is enough for class 0.
    texels[6] = 0x7F000000u;
    EXPECT_EQ(classifyTextureAlpha(rasterOf(*rig.backend), 3, texels.data(), texels.size(), 11, 22, 33, 3), 0);
    // No texels also gives class 0, the class that permits no blend reduction.
    EXPECT_EQ(classifyTextureAlpha(rasterOf(*rig.backend), 3, nullptr, 0, 11, 22, 33, 3), 0);
    // Unchanged keys are answered from the memo, whatever the texels hold now...
    texels.assign(64, 0x80000000u);
    EXPECT_EQ(classifyTextureAlpha(rasterOf(*rig.backend), 3, texels.data(), texels.size(), 11, 22, 33, 4), 1);
    texels[7] = 0x12000000u;
    // A rescan would find 0x12 and answer 0. The stale 1 shows that the memo relies on a new
    // serial whenever a slot's texels change.
    EXPECT_EQ(classifyTextureAlpha(rasterOf(*rig.backend), 3, texels.data(), texels.size(), 11, 22, 33, 4), 1);
    // ...but another backend never takes this one's entries, even with every other key
    // equal: it classifies the texels as they are.
    Rig other;
    // Planning a triangle gives the second backend its own id, as it did for the first, before its
    // memo is consulted.
    ASSERT_TRUE(gsPrepareTriangle(rasterOf(*other.backend), r, plan));
    EXPECT_EQ(classifyTextureAlpha(rasterOf(*other.backend), 3, texels.data(), texels.size(), 11, 22, 33, 4), 0);
}

TEST(TriangleBatch, EqualsSeparateDraws) {
    Rig a, b;
    GSDrawRecord r = baseRecord();
    // Six consecutive vertices make two independent triangles, triangle i using v[3i] to v[3i +
    // 2]. The loop below cuts them up the same way for the separate draws.
    GSVertex v[6] = {vtx(1, 1, 9, 255, 0, 0), vtx(30, 2, 9, 255, 0, 0), vtx(3, 30, 9, 255, 0, 0),
                     vtx(20, 20, 9, 0, 255, 0), vtx(60, 25, 9, 0, 255, 0), vtx(30, 60, 9, 0, 255, 0)};
    a.backend->drawTriangleBatch(r.state, v, 2);
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 3; ++k) r.vertices[k] = v[i * 3 + k];
        b.draw(r);
    }
    // Comparing the whole memory covers colour and depth, and also catches a stray write outside
    // both buffers.
    EXPECT_EQ(a.mem, b.mem);
    // A null vertex pointer with a count of 2, and valid vertices with a count of 0, must each
    // leave the zeroed memory untouched.
    Rig c;
    c.backend->drawTriangleBatch(r.state, nullptr, 2);
    c.backend->drawTriangleBatch(r.state, v, 0);
    EXPECT_EQ(c.mem, std::vector<uint8_t>(kGSMemorySize));
}

}  // namespace
