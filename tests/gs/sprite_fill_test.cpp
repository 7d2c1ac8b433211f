// Untextured sprites: plain fills, blended fills, constant-colour groups and single
// pixels against the model, groups against single pixels, and the fill edge cases.
#include <gtest/gtest.h>

#include "gs/cpu/sprite_rows.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/sprite_test_rig.h"

using namespace spritetest;

namespace {

std::vector<uint8_t> modelFill(const Rig& rig, int xs, int xe, int ys, int ye) {
    std::vector<uint8_t> out = rig.mem;
    const GSVertex& v1 = rig.rec.vertices[1];
    const uint32_t z = uint32_t(uint64_t(v1.z));
    for (int y = ys; y <= ye; ++y)
        for (int x = xs; x <= xe; ++x)
            modelPixel(out.data(), rig.rec.state, x, y, v1.a << 24 | v1.b << 16 | v1.g << 8 | v1.r, z, v1.fog);
    return out;
}

// A random pipeline in which the fill paths are likely: plain and blended fills need a
// 32-bit frame without tests, so those switches are mostly off.
void randomFillPipeline(Rig& rig, gsmodel::Rng& rng, uint8_t psm) {
    static const uint8_t zpsms[] = {0x30, 0x31, 0x32, 0x3A};
    GSDrawContext& c = rig.ctx();
    GSDrawState& st = rig.st();
    auto often = [&] { return rng.next() % 3 != 0; };
    c.psm = psm;
    c.zpsm = zpsms[rng.next() % 4];
    c.zmsk = rng.next() & 1;
    c.fbmsk = often() ? 0 : rng.next();
    c.fba = rng.next() % 3 == 0;
    st.prim.abe = rng.next() & 1;
    st.pabe = rng.next() % 5 == 0;
    // Often the lerp (Cs - Cd) x F + Cd that blended fills take.
    if (often())
        c.alpha = 0 | 1 << 2 | uint64_t(rng.next() % 3) << 4 | 1 << 6;   // C = As, Ad or FIX
    else
        c.alpha = uint64_t(rng.next() % 3) | uint64_t(rng.next() % 3) << 2 | uint64_t(rng.next() % 3) << 4 |
                  uint64_t(rng.next() % 3) << 6;
    c.alpha |= uint64_t(rng.next() & 0xFF) << 32;
    uint64_t test = 0;
    if (!often()) test |= 1 | uint64_t(rng.next() % 8) << 1 | uint64_t(rng.next() & 0xFF) << 4 |
                          uint64_t(rng.next() % 4) << 12;
    if (rng.next() % 5 == 0) test |= 1ull << 14 | uint64_t(rng.next() & 1) << 15;
    if (!often()) test |= 1ull << 16 | uint64_t(1 + rng.next() % 3) << 17;
    c.test = test;
    st.prim.fge = rng.next() % 4 == 0;
    st.fogcol[0] = uint8_t(rng.next());
    st.fogcol[1] = uint8_t(rng.next());
    st.fogcol[2] = uint8_t(rng.next());
    rig.colour(uint8_t(rng.next()), uint8_t(rng.next()), uint8_t(rng.next()), uint8_t(rng.next()));
    rig.rec.vertices[1].fog = uint8_t(rng.next());
    rig.rec.vertices[1].z = double((rng.next() & 1) ? (rng.next() & 0xFFFFFF) : rng.next());
}

}  // namespace

TEST(SpriteFill, EveryFrameFormatAndPathMatchesTheModel) {
    static const uint8_t frames[] = {GSPsm::PSMCT32, GSPsm::PSMCT32, GSPsm::PSMCT32, GSPsm::PSMZ32, GSPsm::PSMCT24,
                                     GSPsm::PSMCT16, GSPsm::PSMCT16S, GSPsm::PSMZ24, GSPsm::PSMZ16, GSPsm::PSMZ16S};
    gsmodel::Rng rng(23);
    for (int it = 0; it < 400; ++it) {
        const uint8_t psm = frames[it % 10];
        Rig rig;
        rig.fillRandom(uint64_t(it) + 1000);
        randomFillPipeline(rig, rng, psm);
        const int xs = int(rng.next() % 20), ys = int(rng.next() % 6);
        const int w = 1 + int(rng.next() % 45), h = 1 + int(rng.next() % 5);
        rig.rect(float(xs), float(ys), float(xs + w), float(ys + h));
        SpriteSetup s;
        const bool drawn = buildSpriteSetup(rasterOf(*rig.be), rig.rec, s);
        const std::vector<uint8_t> want = drawn ? modelFill(rig, xs, xs + w - 1, ys, ys + h - 1) : rig.mem;
        rig.draw();
        if (rig.mem != want) {
            const std::string name = "sprite_fill_" + std::to_string(it);
            compareFrames(rig.mem, want, psm, 0, 10, 80, 16, name);
            ADD_FAILURE() << name << " psm=" << int(psm) << " test=" << std::hex << rig.ctx().test
                          << " alpha=" << rig.ctx().alpha << " fbmsk=" << rig.ctx().fbmsk
                          << " zpsm=" << int(rig.ctx().zpsm) << " zmsk=" << int(rig.ctx().zmsk)
                          << " abe=" << int(rig.st().prim.abe) << " fastFill=" << s.fastFill
                          << " blendFill=" << s.blendFill << " vectorFill=" << s.vectorFill;
            return;
        }
    }
}

TEST(SpriteFill, GroupsMatchSinglePixelsOnRandomAlignments) {
    gsmodel::Rng rng(29);
    for (int it = 0; it < 120; ++it) {
        Rig rig;
        rig.fillRandom(uint64_t(it) + 77);
        randomFillPipeline(rig, rng, (it % 4) ? GSPsm::PSMCT32 : GSPsm::PSMZ32);
        rig.ctx().zpsm = (rng.next() & 1) ? 0x30 : 0x31;
        const int xs = int(rng.next() % 24), ys = int(rng.next() % 4);
        const int w = 1 + int(rng.next() % 60), h = 1 + int(rng.next() % 6);
        rig.rect(float(xs), float(ys), float(xs + w), float(ys + h));
        expectGroupsMatchSingles(rig, "sprite_fill_groups_" + std::to_string(it));
    }
}

TEST(SpriteFill, BlendedFillWithFbaBlendsByVertexAlpha) {
    Rig rig;
    rig.st().prim.abe = 1;
    rig.ctx().alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;   // (Cs - Cd) x As + Cd
    rig.ctx().fba = 1;
    rig.colour(0xFF, 0x00, 0x80, 0x40);
    rig.rect(0, 0, 24, 1);
    for (int x = 0; x < 24; ++x) rig.setFrame(x, 0, 0x00204080u);
    SpriteSetup s;
    ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s));
    EXPECT_TRUE(s.blendFill);
    EXPECT_EQ(s.blendFactor, 0x40u);
    rig.draw();
    // R: 0x80 + (0x7F x 0x40 >> 7) = 0xBF; G: 0x40 + (-0x40 x 0x40 >> 7) = 0x20;
    // B: 0x20 + (0x60 x 0x40 >> 7) = 0x50; alpha 0x40 | 0x80.
    for (int x = 0; x < 24; ++x) EXPECT_EQ(rig.frame(x, 0), 0xC05020BFu) << x;
}

TEST(SpriteFill, PlainFillTouchesOnlyItsPixels) {
    struct Case {
        int x0, y0, x1, y1;   // covered columns x0..x1 - 1, rows y0..y1 - 1
        uint8_t psm = GSPsm::PSMCT32;
        uint32_t fbp = 0;
    } cases[] = {
        {4, 3, 16, 4},    // one row of 12 columns from column 4: 4 singles and a group
        {3, 0, 61, 20},   // whole blocks of 8 rows, a pair of rows, heads and tails
        {0, 1, 8, 12},    // from an odd row: a single row, then pairs, then a block
        {8, 8, 16, 9},    // one group, one row
        {8, 0, 40, 8},    // a block, then block pairs
        {5, 3, 300, 100}, // rows of whole pages between heads and tails of blocks
        {64, 32, 192, 96},             // whole pages only
        {0, 0, 640, 448},              // the whole frame
        {1, 31, 639, 97, GSPsm::PSMZ32},   // the depth arrangement as a frame
        {0, 0, 640, 64, GSPsm::PSMCT32, 500},   // pages past the end of memory wrap to page 0
        {0, 0, 128, 64, GSPsm::PSMCT32, 508},   // the same in one call (too small for bands)
        {70, 40, 120, 72},             // 32 rows but no whole page
    };
    // Four different bytes, and one byte four times (which long runs store as bytes).
    for (const Case& c : cases) {
        for (const uint8_t same : {uint8_t(0), uint8_t(0x77)}) {
            Rig rig;
            rig.fillRandom(5);
            rig.ctx().psm = c.psm;
            rig.ctx().fbp = c.fbp;
            rig.rect(float(c.x0), float(c.y0), float(c.x1), float(c.y1));
            const uint32_t word = same ? same * 0x01010101u : 0x04030201u;
            rig.colour(uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24));
            std::vector<uint8_t> want = rig.mem;
            for (int y = c.y0; y < c.y1; ++y)
                for (int x = c.x0; x < c.x1; ++x) gsmodel::write(want.data(), c.psm, c.fbp * 32, 10, x, y, word);
            rig.draw();
            EXPECT_EQ(compareFrames(rig.mem, want, c.psm, c.fbp * 32, 10, 80, 32, "sprite_plain_fill"), 0)
                << c.x0 << "," << c.y0;
            EXPECT_TRUE(rig.mem == want) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
        }
    }
}

TEST(SpriteFill, DepthWritingFillsWriteEveryColumnsDepth) {
    for (bool blended : {false, true})
        for (uint8_t zpsm : {uint8_t(0x30), uint8_t(0x31)}) {
            Rig rig;
            rig.fillRandom(9);
            rig.ctx().zmsk = 0;
            rig.ctx().zpsm = zpsm;
            rig.st().prim.abe = blended;
            rig.ctx().alpha = 0 | 1 << 2 | 2 << 4 | 1 << 6 | 0x80ull << 32;
            rig.rec.vertices[1].z = double(0x87654321u);
            rig.rect(3, 1, 30, 2);
            SpriteSetup s;
            ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s));
            EXPECT_EQ(s.fastFill, true);
            EXPECT_EQ(s.blendFill, blended);
            const std::vector<uint8_t> want = modelFill(rig, 3, 29, 1, 1);
            const std::vector<uint8_t> before = rig.mem;
            rig.draw();
            EXPECT_EQ(compareFrames(rig.mem, want, 0, 0, 10, 40, 4, "sprite_fill_depth"), 0);
            for (int x = 3; x < 30; ++x) {
                const uint32_t stored = gsmodel::read(rig.mem.data(), 0x30, 200 * 32, 10, x, 1);
                EXPECT_EQ(stored & 0xFFFFFF, 0x654321u);
                const uint32_t old = gsmodel::read(before.data(), 0x30, 200 * 32, 10, x, 1);
                EXPECT_EQ(stored >> 24, zpsm == 0x30 ? 0x87u : old >> 24) << "a 24-bit buffer keeps its top byte";
            }
            EXPECT_TRUE(rig.mem == want);
        }
}
