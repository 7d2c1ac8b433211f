// Textured sprite rows: every frame format and pipeline step against the model, the
// texel sources and their formats, the group walk against single pixels on random
// alignments, and the edge cases of the eight-pixel groups.
#include <gtest/gtest.h>

#include <cmath>

#include "gs/cpu/sprite_rows.h"
#include "gs/cpu/texture_page_cache.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/sprite_test_rig.h"
#include "tests/gs/texture_model.h"

using namespace spritetest;

namespace {

// Counted in blocks, 32 to a page, so this is the start of page 300. Being a multiple of 32
// matters: the tests that want the general sampler add 1 to leave the page boundary.
constexpr uint32_t kTexBlock = 300 * 32;   // well away from the frame and the Z buffer

// Reads one texel and expands it to 32 bits. Coordinates always repeat, through masks that need
// power-of-two sizes: with a width of 32, column -1 becomes 31. There is no clamping here, so it
// suits only sprites whose wrap mode is REPEAT.
uint32_t modelTexel(const uint8_t* mem, const GSDrawState& st, int32_t iu, int32_t iv) {
    const GSTex0& t = st.context.tex0;
    const uint32_t w = st.texWidth, h = st.texHeight;
    const uint32_t u = uint32_t(iu) & (w - 1), v = uint32_t(iv) & (h - 1);
    // A buffer width of 0 is read as 1.
    const uint32_t raw = gsmodel::read(mem, t.psm, t.tbp0, std::max<uint32_t>(t.tbw, 1), u, v);
    const uint32_t ta0 = uint32_t(st.ta0) << 24, ta1 = uint32_t(st.ta1) << 24;
    switch (t.psm) {
    case GSPsm::PSMCT24: {
        // A 24-bit texel has no alpha of its own and takes TA0. With AEM set, black gets alpha 0
        // instead.
        const uint32_t rgb = raw & 0xFFFFFF;
        return (st.aem && rgb == 0) ? rgb : (rgb | ta0);
    }
    case GSPsm::PSMCT16:
    case GSPsm::PSMCT16S: {
        // Each five-bit channel moves to the top of its byte and the low three bits stay zero, so
        // 0x1F becomes 0xF8, not 0xFF.
        const uint32_t c = ((raw & 0x1F) << 3) | (((raw >> 5) & 0x1F) << 11) | (((raw >> 10) & 0x1F) << 19);
        // The alpha bit is looked at before the black test. A texel of 0x8000 has no colour but
        // still takes TA1, even with AEM set.
        if (raw & 0x8000) return c | ta1;
        return (st.aem && (raw & 0x7FFF) == 0) ? c : (c | ta0);
    }
    default: return raw;
    }
}

// The expected memory after a nearest-sampled FST sprite with corner (xa, ya) at
// texel (ua, va) and steps du, dv per pixel, drawn over columns xs..xe, rows ys..ye.
std::vector<uint8_t> modelSprite(const Rig& rig, int xs, int xe, int ys, int ye, double ua, double va, double du,
                                 double dv, double xa, double ya) {
    // The sprite is drawn into a copy while texels are read from the untouched rig.mem. Callers
    // must therefore run this before rig.draw(), or both the starting picture and the texels would
    // already be changed.
    std::vector<uint8_t> out = rig.mem;
    const GSDrawState& st = rig.rec.state;
    const GSVertex& v1 = rig.rec.vertices[1];
    // Going through 64 bits keeps the conversion defined for a depth of 2^32 or more, which then
    // wraps to its low 32 bits.
    const uint32_t z = uint32_t(uint64_t(v1.z));
    for (int y = ys; y <= ye; ++y)
        for (int x = xs; x <= xe; ++x) {
            // A sprite is flat: colour, depth and fog all come from its second vertex. Untextured
            // sprites write this colour as it stands.
            uint32_t c = v1.a << 24 | v1.b << 16 | v1.g << 8 | v1.r;
            if (st.prim.tme) {
                // A pixel whose left edge lies before the corner samples at the corner itself, so
                // the coordinate never starts before ua or va.
                const double u = ua + du * std::max(x - xa, 0.0), v = va + dv * std::max(y - ya, 0.0);
                // floor and a plain cast differ below zero: -0.25 must give texel -1, which then
                // repeats to the last column, while a cast would give 0.
                const uint32_t t = modelTexel(rig.mem.data(), st, int32_t(std::floor(u)), int32_t(std::floor(v)));
                c = modelTextureFunction(st.context.tex0.tcc, st.context.tex0.tfx, v1.r, v1.g, v1.b, v1.a, t);
            }
            // Pixels go through the tests and blending one at a time on out, so the frame and
            // depth values they meet are those from before the draw, each pixel being covered
            // once.
            modelPixel(out.data(), st, x, y, c, z, v1.fog);
        }
    return out;
}

// A random but valid pipeline configuration: every test, blend and format switch.
void randomPipeline(Rig& rig, gsmodel::Rng& rng, uint8_t psm) {
    // PSMZ32, PSMZ24, PSMZ16 and PSMZ16S.
    static const uint8_t zpsms[] = {0x30, 0x31, 0x32, 0x3A};
    GSDrawContext& c = rig.ctx();
    GSDrawState& st = rig.st();
    c.psm = psm;
    c.zpsm = zpsms[rng.next() % 4];
    c.zmsk = rng.next() & 1;
    c.fbmsk = (rng.next() % 4 == 0) ? rng.next() : 0;
    c.fba = rng.next() % 3 == 0;
    st.prim.abe = rng.next() & 1;
    st.pabe = rng.next() % 4 == 0;
    // Packs the ALPHA register: A, B, C and D take two bits each from bit 0 up, and FIX sits at
    // bit 32. The selectors stop at 2, so the reserved value 3 is never drawn.
    c.alpha = uint64_t(rng.next() % 3) | uint64_t(rng.next() % 3) << 2 | uint64_t(rng.next() % 3) << 4 |
              uint64_t(rng.next() % 3) << 6 | uint64_t(rng.next() & 0xFF) << 32;
    uint64_t test = 0;
    // Bit 0 turns the alpha test on, followed by its comparison, the reference value at bit 4 and
    // the action on failure at bit 12. All eight comparisons and all four actions can come up.
    if (rng.next() & 1) test |= 1 | uint64_t(rng.next() % 8) << 1 | uint64_t(rng.next() & 0xFF) << 4 |
                                uint64_t(rng.next() % 4) << 12;
    if (rng.next() % 4 == 0) test |= 1ull << 14 | uint64_t(rng.next() & 1) << 15;
    // The depth comparison is 1 to 3, so a sprite is never rejected as a whole by NEVER. When this
    // branch isn't taken the enable bit stays clear.
    if (rng.next() & 1) test |= 1ull << 16 | uint64_t(1 + rng.next() % 3) << 17;
    c.test = test;
    st.prim.fge = rng.next() % 4 == 0;
    st.fogcol[0] = uint8_t(rng.next());
    st.fogcol[1] = uint8_t(rng.next());
    st.fogcol[2] = uint8_t(rng.next());
    GSVertex& v1 = rig.rec.vertices[1];
    // Under MODULATE 0x80 is a factor of one, so a grey vertex leaves the texel's colour
    // unchanged. One sprite in three gets it, because random bytes would almost never produce it
    // in all three channels.
    const bool grey = rng.next() % 3 == 0;
    v1.r = grey ? 0x80 : uint8_t(rng.next());
    v1.g = grey ? 0x80 : uint8_t(rng.next());
    v1.b = grey ? 0x80 : uint8_t(rng.next());
    v1.a = (rng.next() & 1) ? 0x80 : uint8_t(rng.next());
    v1.fog = uint8_t(rng.next());
    // Depths past 24 bits too: a 24-bit buffer compares them against its 24 stored bits.
    v1.z = double((rng.next() & 1) ? (rng.next() & 0xFFFFFF) : rng.next());
    st.ta0 = uint8_t(rng.next());
    st.ta1 = uint8_t(rng.next());
    st.aem = rng.next() & 1;
}

struct Source {
    const char* name;
    uint8_t tpsm;
    int width, height;   // the sprite's size (decides decoded or direct)
};

}  // namespace

// Draws 8 frame formats with 6 sources, 3 times each, 144 sprites in all. One generator runs
// through the whole test, so adding or removing a single random draw changes every later case. The
// first mismatch ends the test and prints the state needed to repeat it.
TEST(SpriteRows, EveryFrameFormatAndSourceMatchesTheModel) {
    static const uint8_t frames[] = {GSPsm::PSMCT32, GSPsm::PSMCT24, GSPsm::PSMCT16, GSPsm::PSMCT16S,
                                     GSPsm::PSMZ32,  GSPsm::PSMZ24,  GSPsm::PSMZ16,  GSPsm::PSMZ16S};
    static const Source sources[] = {
        {"direct32", GSPsm::PSMCT32, 37, 9},  {"direct24", GSPsm::PSMCT24, 37, 9},
        {"direct16", GSPsm::PSMCT16, 29, 7},  {"direct16s", GSPsm::PSMCT16S, 29, 7},
        {"decoded32", GSPsm::PSMCT32, 70, 33}, {"decoded16", GSPsm::PSMCT16, 70, 33},
    };
    static const double steps[] = {1.0, 0.5, 2.0, 1.5, -1.0};
    gsmodel::Rng rng(7);
    int iteration = 0;
    for (uint8_t psm : frames)
        for (const Source& src : sources)
            for (int rep = 0; rep < 3; ++rep, ++iteration) {
                Rig rig;
                // The seed follows the iteration, so each sprite meets a different picture, depth
                // buffer and texture.
                rig.fillRandom(uint64_t(iteration) + 100);
                randomPipeline(rig, rng, psm);
                rig.texture(kTexBlock, 1, src.tpsm, 5, 5);   // 32 x 32 at a page boundary
                // Only 0 (MODULATE) and 1 (DECAL) are drawn; the two highlight functions don't
                // appear here.
                rig.ctx().tex0.tfx = rng.next() & 1;
                rig.ctx().tex0.tcc = rng.next() & 1;
                const int xs = int(rng.next() % 16), ys = int(rng.next() % 8);
                // u may run backwards, but v picks from the first four steps and always moves down
                // the texture.
                const double du = steps[rng.next() % 5], dv = steps[rng.next() % 4];
                // Starting at 80 or more keeps u positive when it runs backwards: the widest
                // sprite, 70 columns with a step of -1, ends at 80 - 69 = 11. The fractions are
                // sixteenths, which the FST format holds exactly.
                const double ua = 80.0 + double(rng.next() % 64) / 16.0, va = double(rng.next() % 16);
                rig.rect(float(xs), float(ys), float(xs + src.width), float(ys + src.height));
                rig.uv(float(ua), float(va), float(ua + du * src.width), float(va + dv * src.height));
                // The last column and row are inclusive here, hence the -1 on each. The expected
                // memory has to be ready before the draw.
                const std::vector<uint8_t> want =
                    modelSprite(rig, xs, xs + src.width - 1, ys, ys + src.height - 1, ua, va, du, dv, xs, ys);
                rig.draw();
                const std::string name = std::string("sprite_rows_") + src.name + "_psm" + std::to_string(psm) +
                                         "_" + std::to_string(rep);
                // All of GS memory is compared, so a stray write into the texture or past the
                // sprite fails as well as a wrong pixel. The window given to compareFrames only
                // has to hold the sprite: at most 85 columns and 40 rows, within 96 by 48.
                if (rig.mem != want) {
                    compareFrames(rig.mem, want, psm, 0, 10, 96, 48, name);
                    ADD_FAILURE() << name << " test=" << std::hex << rig.ctx().test << " alpha=" << rig.ctx().alpha
                                  << " fbmsk=" << rig.ctx().fbmsk << " zpsm=" << int(rig.ctx().zpsm)
                                  << " zmsk=" << int(rig.ctx().zmsk) << " abe=" << int(rig.st().prim.abe)
                                  << " pabe=" << int(rig.st().pabe) << " fge=" << int(rig.st().prim.fge)
                                  << " tfx=" << int(rig.ctx().tex0.tfx) << " tcc=" << int(rig.ctx().tex0.tcc)
                                  << " du=" << du << " dv=" << dv;
                    return;
                }
            }
}

// Compares the renderer with itself instead of the model: the same sprite drawn in groups and as
// single pixels. Each of the six kinds gets 24 random sprites, with the random state narrowed
// after randomPipeline to what the groups accept.
TEST(SpriteRows, GroupsMatchSinglePixelsOnRandomAlignments) {
    // Two fields carry a second meaning. A minWidth above 1 marks a sprite meant to be large
    // enough for the decoded copy, and a tbp0 of 0 places the texture in the frame being drawn.
    struct Kind {
        const char* name;
        uint8_t tpsm;
        uint32_t tbp0;
        bool bilinear;
        int minWidth;
    } kinds[] = {
        {"decoded", GSPsm::PSMCT32, kTexBlock, false, 60},
        {"decoded_bilinear", GSPsm::PSMCT32, kTexBlock, true, 60},
        {"direct32", GSPsm::PSMCT32, kTexBlock, false, 1},
        {"direct24", GSPsm::PSMCT24, kTexBlock, false, 1},
        {"frame_bilinear", GSPsm::PSMCT32, 0, true, 1},
        {"frame_bilinear24", GSPsm::PSMCT24, 0, true, 1},
    };
    // 1.0 is listed twice, so a third of the sprites step one texel per pixel across. dv uses only
    // the first three entries and never goes backwards.
    static const double steps[] = {1.0, 0.5, 2.0, 0.25, -1.0, 1.0};
    gsmodel::Rng rng(11);
    for (const Kind& kind : kinds)
        for (int rep = 0; rep < 24; ++rep) {
            Rig rig;
            rig.fillRandom(uint64_t(rep) * 31 + 5);
            randomPipeline(rig, rng, (rng.next() % 4) ? GSPsm::PSMCT32 : GSPsm::PSMZ32);
            // Only what the groups take: no DATE, PABE or fog; alpha test with KEEP.
            rig.ctx().test &= ~((1ull << 14) | (3ull << 12));
            rig.st().pabe = 0;
            rig.st().prim.fge = 0;
            // Replaces the depth format drawn before, which may have been a 16-bit one, with
            // PSMZ32 or PSMZ24.
            rig.ctx().zpsm = (rng.next() & 1) ? 0x30 : 0x31;
            rig.texture(kind.tbp0, 2, kind.tpsm, 7, 5);   // 128 x 32
            rig.ctx().clamp = rng.next() & 5;            // WMS, WMT: REPEAT or CLAMP
            rig.ctx().tex0.tfx = rng.next() & 1;
            rig.ctx().tex0.tcc = rng.next() & 1;
            rig.st().bilinear = kind.bilinear;
            const bool decoded = kind.minWidth > 1;
            const bool ownFrame = kind.tbp0 == 0;
            const int width = kind.minWidth + int(rng.next() % 40);
            // Decoded kinds come out 60 to 99 wide and 35 to 64 high, at least 2100 pixels. The
            // others are 1 to 40 by 2 to 31, at most 1240, and include sprites narrower than one
            // group.
            const int height = (decoded ? 35 : 2) + int(rng.next() % 30);
            // A sprite that reads its own frame sits below the 32 texel rows it reads.
            const int xs = int(rng.next() % 24), ys = (ownFrame ? 40 : 0) + int(rng.next() % 4);
            const double du = steps[rng.next() % 6], dv = steps[rng.next() % 3];
            const double ua = 70.0 + double(rng.next() % 256) / 16.0, va = double(rng.next() % 64) / 16.0;
            rig.rect(float(xs), float(ys), float(xs + width), float(ys + height));
            rig.uv(float(ua), float(va), float(ua + du * width), float(va + dv * height));
            expectGroupsMatchSingles(rig, std::string("sprite_groups_") + kind.name + "_" + std::to_string(rep));
        }
}

TEST(SpriteRows, TwentyFourBitDepthComparesTheFullZ) {
    // A z past 24 bits against stored depths below it: GEQUAL passes in every column,
    // single pixels and groups alike, whatever the row's alignment.
    for (int xs : {0, 3, 5, 6}) {
        Rig rig;
        rig.ctx().zpsm = 0x31;
        rig.ctx().zmsk = 0;
        // Depth test on with comparison 2, GEQUAL.
        rig.ctx().test = 1ull << 16 | 2ull << 17;
        rig.texture(kTexBlock, 1, GSPsm::PSMCT32, 5, 5);
        rig.ctx().tex0.tfx = 1;
        rig.rect(float(xs), 0, float(xs + 21), 2);
        rig.uv(0, 0, 21, 2);
        // The low 24 bits alone are 5, less than the stored 0x00FF00, so a depth cut to 24 bits
        // before the comparison would fail in every column. Only the full value passes.
        rig.rec.vertices[1].z = double(0x01000005u);
        for (int x = 0; x < 40; ++x)
            for (int y = 0; y < 2; ++y)
                gsmodel::write(rig.mem.data(), 0x30, 200 * 32, 10, x, y, 0xAB00FF00u);   // stored 24 bits 0x00FF00
        // Only texel row 0 is filled, and the checks below look only at frame row 0.
        for (int x = 0; x < 32; ++x) gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, kTexBlock, 1, x, 0, 0x11223344u);
        rig.draw();
        for (int x = xs; x < xs + 21; ++x) {
            // The colour shows that the pixel passed. The depth below shows what was stored: the
            // low 24 bits, 5, under the old top byte 0xAB, which a 24-bit depth write must not
            // touch.
            EXPECT_EQ(rig.frame(x, 0) & 0xFFFFFF, 0x223344u) << "column " << x;
            EXPECT_EQ(gsmodel::read(rig.mem.data(), 0x30, 200 * 32, 10, x, 0), 0xAB000005u) << "column " << x;
        }
    }
}

// Each case shifts the sprite or its texels to a different alignment, so the copy meets other run
// lengths, edges and row offsets. The expected picture is built texel by texel from the memory
// before the draw.
TEST(SpriteRows, CopyRunsAndRealignedPageRuns) {
    struct Case {
        const char* name;
        uint8_t tcc;
        int xs, width;
        float u0;
        int ys, rows;
        float v0;
        uint64_t clamp;
    } cases[] = {
        {"TCC 0 keeps vertex alpha", 0, 0, 64, 0, 0, 4, 0, 0},
        {"TCC 1 stores texels", 1, 0, 64, 0, 0, 4, 0, 0},
        {"start column 13", 1, 8, 40, 13, 0, 4, 0, 0},
        {"head and tail singles", 1, 4, 12, 3, 0, 4, 0, 0},
        {"repeat across the edge", 1, 0, 48, 100, 0, 4, 0, 0},
        {"whole blocks", 0, 3, 70, 5, 0, 20, 0, 0},
        {"eight-row runs", 0, 0, 72, 8, 0, 20, 8, 0},
        {"rows off the block lines", 1, 0, 64, 0, 1, 18, 2, 0},
        {"texel rows off the frame's", 1, 0, 64, 8, 0, 18, 3, 0},
        {"clamped at the right edge", 1, 0, 64, 90, 0, 16, 0, 1},
        {"repeat down the texture", 1, 0, 40, 0, 8, 40, 12, 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.fillRandom(3);
        rig.texture(kTexBlock, 2, GSPsm::PSMCT32, 7, 5);   // 128 x 32
        rig.ctx().clamp = c.clamp;
        rig.ctx().tex0.tfx = 1;
        rig.ctx().tex0.tcc = c.tcc;
        // Alpha 0x5A tells the two TCC settings apart. Under DECAL, TCC 0 stores this value and
        // TCC 1 stores the texel's own alpha.
        rig.colour(0x80, 0x80, 0x80, 0x5A);
        rig.rect(float(c.xs), float(c.ys), float(c.xs + c.width), float(c.ys + c.rows));
        rig.uv(c.u0, c.v0, c.u0 + float(c.width), c.v0 + float(c.rows));
        SpriteSetup s;
        ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s));
        // Confirms that the sprite really qualifies as a direct 1:1 copy. Without this check a
        // change in the setup could send it down a slower path, and the picture would still match
        // while the copy went untested.
        EXPECT_TRUE(s.copyPixel && s.vectorRows && s.unitU && s.direct32) << c.name;
        std::vector<uint8_t> want = rig.mem;
        const GSDrawState& st = rig.rec.state;
        for (int y = c.ys; y < c.ys + c.rows; ++y)
            for (int x = c.xs; x < c.xs + c.width; ++x) {
                int u = int(c.u0) + x - c.xs, v = int(c.v0) + y - c.ys;
                // In the clamped case u starts at 90, reaches 127 at column 37 and stays there.
                // With repeat, a start of 100 wraps to texel 0 at column 28. Rows always repeat
                // here, since the clamp value 1 covers only the horizontal axis.
                u = c.clamp ? std::min(u, 127) : (u & 127);
                uint32_t t = gsmodel::read(rig.mem.data(), GSPsm::PSMCT32, kTexBlock, 2, u, v & 31);
                if (!c.tcc) t = (t & 0xFFFFFF) | 0x5A000000u;
                gsmodel::write(want.data(), st.context.psm, 0, 10, x, y, t);
            }
        rig.draw();
        // The window gives a readable report of the frame; the full comparison after it also
        // covers depth, texture and everything else. Both are EXPECTs, so one bad case doesn't
        // hide the rest.
        EXPECT_EQ(compareFrames(rig.mem, want, 0, 0, 10, 160, 64, std::string("copy_") + c.name), 0) << c.name;
        EXPECT_TRUE(rig.mem == want) << c.name;
    }
}

// 1:1 copies of a texture too large to decode (512 x 256, read in place) in every run
// length: whole pages, block pairs, blocks, line pairs and single pixels, drawn in one
// call and in bands, into both 32-bit arrangements.
TEST(SpriteRows, LargeDirectCopiesMatchTheTexels) {
    // The names give the run each case aims at. A page is 64 by 32 pixels, so "pages swapped by
    // the repeat" draws its first 64 columns from texels 448 to 511 and then wraps, with column
    // 128 reading texel 0.
    struct Case {
        const char* name;
        uint8_t tcc;
        int xs, width;
        int u0;
        int ys, rows;
        int v0;
        uint64_t clamp;
        uint8_t psm;
    } cases[] = {
        {"whole pages", 1, 0, 128, 0, 0, 32, 0, 0, GSPsm::PSMCT32},
        {"pages swapped by the repeat", 0, 64, 192, 448, 32, 32, 64, 0, GSPsm::PSMCT32},
        {"pages into the depth arrangement", 1, 0, 128, 64, 0, 32, 0, 0, GSPsm::PSMZ32},
        {"clamped, inside the texture", 1, 0, 64, 448, 0, 64, 32, 1, GSPsm::PSMCT32},
        {"block pairs and blocks", 1, 8, 200, 16, 8, 17, 40, 0, GSPsm::PSMCT32},
        {"rows of pages between blocks", 0, 40, 300, 24, 0, 70, 96, 0, GSPsm::PSMCT32},
        {"a banded screen", 1, 0, 512, 0, 0, 256, 0, 0, GSPsm::PSMCT32},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.fillRandom(3);
        // Created anew for each case, so all cases copy the same texels and differ only in
        // geometry and state.
        gsmodel::Rng rng(77);
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 512; ++x) gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, kTexBlock, 8, x, y, rng.next());
        // 512 by 256 texels with a buffer width of 8 take 64 pages, 300 to 363, clear of the frame
        // and the depth buffer.
        rig.texture(kTexBlock, 8, GSPsm::PSMCT32, 9, 8);
        rig.ctx().psm = c.psm;
        rig.ctx().clamp = c.clamp;
        rig.ctx().tex0.tfx = 1;
        rig.ctx().tex0.tcc = c.tcc;
        rig.colour(0x80, 0x80, 0x80, 0x5A);
        rig.rect(float(c.xs), float(c.ys), float(c.xs + c.width), float(c.ys + c.rows));
        rig.uv(float(c.u0), float(c.v0), float(c.u0 + c.width), float(c.v0 + c.rows));
        SpriteSetup s;
        ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s));
        // A hard stop, unlike in the smaller copies: if the setup doesn't choose the direct copy,
        // this test has nothing left to show.
        ASSERT_TRUE(s.copyPixel && s.vectorRows && s.unitU && s.direct32) << c.name;
        std::vector<uint8_t> want = rig.mem;
        for (int y = c.ys; y < c.ys + c.rows; ++y)
            for (int x = c.xs; x < c.xs + c.width; ++x) {
                int u = c.u0 + x - c.xs, v = c.v0 + y - c.ys;
                // The clamped case reads u from 448 to 511 and v from 32 to 95, so it never passes
                // an edge. It checks that the clamp mode by itself leaves a run inside the texture
                // correct.
                u = c.clamp ? std::min(u, 511) : (u & 511);
                v = c.clamp ? std::min(v, 255) : (v & 255);
                uint32_t t = gsmodel::read(rig.mem.data(), GSPsm::PSMCT32, kTexBlock, 8, u, v);
                if (!c.tcc) t = (t & 0xFFFFFF) | 0x5A000000u;
                gsmodel::write(want.data(), c.psm, 0, 10, x, y, t);
            }
        rig.draw();
        EXPECT_EQ(compareFrames(rig.mem, want, c.psm, 0, 10, 640, 256, std::string("copy_large_") + c.name), 0)
            << c.name;
        EXPECT_TRUE(rig.mem == want) << c.name;
    }
}

// Follows a single texel through the expansion to 32 bits, with TA0 as 0x30 and TA1 as 0xA0. DECAL
// with TCC 1 puts the expanded texel in the frame unchanged, so the frame word shows the alpha
// rule directly.
TEST(SpriteRows, SixteenBitTexelsAndTexa) {
    struct Case {
        uint16_t texel;
        uint8_t aem;
        uint32_t expected;
    } cases[] = {
        {0x8000, 1, 0xA0000000u}, {0x8000, 0, 0xA0000000u}, {0x0000, 1, 0x00000000u},
        {0x0000, 0, 0x30000000u}, {0x001F, 0, 0x300000F8u}, {0x7FFF, 1, 0x30F8F8F8u},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.texture(kTexBlock, 1, GSPsm::PSMCT16, 3, 3);
        rig.ctx().tex0.tfx = 1;
        rig.ctx().tex0.tcc = 1;
        rig.st().ta0 = 0x30;
        rig.st().ta1 = 0xA0;
        rig.st().aem = c.aem;
        // Texel (2, 1) lies off the origin, so swapped or ignored coordinates would read a
        // different texel.
        gsmodel::write(rig.mem.data(), GSPsm::PSMCT16, kTexBlock, 1, 2, 1, c.texel);
        rig.rect(0, 0, 1, 1);
        rig.uv(2, 1, 3, 2);
        rig.draw();
        EXPECT_EQ(rig.frame(0, 0), c.expected) << std::hex << c.texel << " aem " << int(c.aem);
    }
}

TEST(SpriteRows, DirectTwentyFourBitTexelsTakeTexaAlpha) {
    struct Case {
        uint32_t texel;
        uint8_t aem;
        uint32_t expected;
    } cases[] = {{0xFF000000u, 1, 0x00000000u}, {0xFF000000u, 0, 0x44000000u}, {0x00010203u, 1, 0x44010203u}};
    for (const Case& c : cases) {
        Rig rig;
        rig.texture(kTexBlock, 1, GSPsm::PSMCT24, 3, 3);
        rig.ctx().tex0.tfx = 1;
        rig.ctx().tex0.tcc = 1;
        rig.st().ta0 = 0x44;
        rig.st().aem = c.aem;
        // Written as PSMCT32, which shares its layout with PSMCT24, to put 0xFF in the byte a
        // 24-bit texel doesn't own. That byte must neither reach the alpha nor stop the texel from
        // counting as black.
        gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, kTexBlock, 1, 0, 0, c.texel);
        rig.rect(0, 0, 1, 1);
        rig.uv(0, 0, 1, 1);
        rig.draw();
        EXPECT_EQ(rig.frame(0, 0), c.expected) << std::hex << c.texel;
    }
}

TEST(SpriteRows, GeneralSamplerClampsNegativeU) {
    // A texture off a page boundary reads through the general sampler; FST u of -0.3
    // samples column 0.
    Rig rig;
    rig.texture(kTexBlock + 1, 1, GSPsm::PSMCT32, 3, 3);
    rig.ctx().tex0.tfx = 1;
    rig.ctx().tex0.tcc = 1;
    gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, kTexBlock + 1, 1, 0, 0, 0x12345678u);
    rig.rect(0, 0, 1, 1);
    SpriteSetup s;
    ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s));
    ASSERT_EQ(s.source, SpriteTexelSource::General);
    // The start is changed in the finished setup and the rows are run directly, since rig.draw()
    // would build a new setup from the vertices. In sixteenths, -0.3 rounds to -4; shifted and
    // wrapped to a width of 8 without clamping, that would read column 7.
    s.uStart = -0.3f;
    runSpriteRows(s);
    EXPECT_EQ(rig.frame(0, 0), 0x12345678u);
}

// Texel i holds the value i, so each frame word names the column it was sampled from. With two
// texels per pixel FST gives 0, 2, 4, 6, while STQ, half a pixel further on, gives 1, 3, 5, 7.
TEST(SpriteRows, FstAndStqMapTexelsByTheirOwnRules) {
    // FST samples at a pixel's left edge (never before the corner), STQ at its centre.
    struct Case {
        const char* name;
        bool fst;
        float xa, xb;       // vertex 0 and vertex 1 x
        float c0, c1;       // FST: U in texels; STQ: S
        float q0, q1;
        int firstColumn;
        std::vector<int> texels;
    } cases[] = {
        {"FST minify", true, 2, 6, 0, 8, 1, 1, 2, {0, 2, 4, 6}},
        // The first column samples at the corner; later ones step on from there.
        {"FST corner inside a pixel", true, 2.5f, 6.5f, 0, 8, 1, 1, 2, {0, 2, 4, 6}},
        {"STQ corner inside a pixel", false, 2.25f, 6.25f, 0, 0.5f, 1, 1, 2, {0, 2, 4, 6}},
        {"FST magnify", true, 0, 4, 4, 6, 1, 1, 0, {4, 4, 5, 5}},
        {"FST corners swapped", true, 6, 2, 8, 0, 1, 1, 2, {0, 2, 4, 6}},
        {"STQ minify", false, 2, 6, 0, 0.5f, 1, 1, 2, {1, 3, 5, 7}},
        {"STQ with Q", false, 2, 6, 0, 1.0f, 2, 2, 2, {1, 3, 5, 7}},
        {"STQ magnify", false, 0, 4, 0.25f, 0.375f, 1, 1, 0, {4, 4, 5, 5}},
        {"STQ Q near zero counts as 1", false, 2, 6, 0, 0.5f, 1e-30f, 1e-30f, 2, {1, 3, 5, 7}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.texture(kTexBlock, 1, GSPsm::PSMCT32, 4, 0);   // 16 x 1, texel i holds i
        rig.st().prim.fst = c.fst;
        rig.ctx().tex0.tfx = 1;
        rig.ctx().tex0.tcc = 1;
        for (uint32_t i = 0; i < 16; ++i) gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, kTexBlock, 1, i, 0, i);
        // Marks the untouched columns. The check after the last expected texel finds this value
        // only if the sprite stopped at its right edge.
        for (uint32_t x = 0; x < 16; ++x) rig.setFrame(x, 0, 0xEEEEEEEEu);
        rig.rect(c.xa, 0, c.xb, 1);
        GSVertex* v = rig.rec.vertices;
        if (c.fst) {
            // FST coordinates are stored in sixteenths of a texel, so 8 becomes 128. S below is a
            // fraction of the width: 0.5 of 16 texels is also 8, and S 1.0 with Q 2 divides down
            // to the same place.
            v[0].u = uint16_t(c.c0 * 16);
            v[1].u = uint16_t(c.c1 * 16);
        } else {
            v[0].s = c.c0;
            v[1].s = c.c1;
            v[0].q = c.q0;
            v[1].q = c.q1;
        }
        rig.draw();
        std::vector<int> got;
        for (int x = c.firstColumn; x < c.firstColumn + int(c.texels.size()); ++x) got.push_back(int(rig.frame(x, 0)));
        EXPECT_EQ(got, c.texels) << c.name;
        EXPECT_EQ(rig.frame(c.firstColumn + int(c.texels.size()), 0), 0xEEEEEEEEu) << c.name;
    }
}

// Bilinear sprites against the filter model, once per texel source (the decoded copy
// and the frame read in place): u - 0.5 and v - 0.5 choose the taps, each row of the
// pair is its own texel row, and the weights are the decoded samplers' fixed-point
// ones. Steps of 1/2 texel keep u and v exact, so every pixel must match.
TEST(SpriteRows, BilinearSourcesMatchTheFilterModel) {
    struct Source {
        const char* name;
        uint32_t tbp0;
        int xs, ys, width, height;
        SpriteTexelSource want;
    } sources[] = {
        {"decoded", kTexBlock, 3, 0, 64, 40, SpriteTexelSource::DecodedBilinear},
        {"frame", 0, 5, 40, 45, 6, SpriteTexelSource::FrameBilinear},
    };
    for (const Source& src : sources)
        for (int rep = 0; rep < 4; ++rep) {
            Rig rig;
            rig.fillRandom(uint64_t(rep) * 7 + 1);
            rig.texture(src.tbp0, 2, GSPsm::PSMCT32, 5, 5);   // 32 x 32
            rig.ctx().tex0.tfx = 1;                           // DECAL with TCC: the filtered texel
            rig.ctx().tex0.tcc = 1;
            rig.st().bilinear = true;
            rig.ctx().clamp = rep & 1 ? 5 : 0;   // CLAMP or REPEAT on both axes
            // Together with the starts below, all coordinates stay multiples of 1/16, which float
            // holds exactly. The fixed-point weights then come out whole and no rounding can
            // excuse a different pixel.
            const double du = rep < 2 ? 0.5 : 1.0, dv = rep < 2 ? 0.75 : 0.5;
            const double ua = 2.25 + rep, va = 1.0625 + rep;
            rig.rect(float(src.xs), float(src.ys), float(src.xs + src.width), float(src.ys + src.height));
            rig.uv(float(ua), float(va), float(ua + du * src.width), float(va + dv * src.height));
            SpriteSetup s;
            ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s));
            // Makes sure that each entry tests the sampler it is named for.
            ASSERT_EQ(s.source, src.want) << src.name;
            // The taps are read from a copy taken before the draw, so the expected value can't
            // pick up pixels the sprite has just written.
            const std::vector<uint8_t> texture = rig.mem;
            auto texel = [&](int i, int j) {
                // Each tap wraps by itself. With clamping, a pair that starts at 31 uses column 31
                // twice; with repeat its second tap is column 0.
                auto wrap = [&](int c) { return rep & 1 ? std::clamp(c, 0, 31) : c & 31; };
                return gsmodel::read(texture.data(), GSPsm::PSMCT32, src.tbp0, 2, uint32_t(wrap(i)), uint32_t(wrap(j)));
            };
            rig.draw();
            for (int y = src.ys; y < src.ys + src.height; ++y)
                for (int x = src.xs; x < src.xs + src.width; ++x) {
                    const double u = ua + du * (x - src.xs) - 0.5, v = va + dv * (y - src.ys) - 0.5;
                    const int i0 = int(std::floor(u)), j0 = int(std::floor(v));
                    // For the first pixel of rep 0, u is 2.25 - 0.5 = 1.75 and v is 1.0625 - 0.5 =
                    // 0.5625. The taps start at column 1, row 0, with weights 192 and 144 out of
                    // 256.
                    const uint32_t fu = uint32_t((u - i0) * 256), fv = uint32_t((v - j0) * 256);
                    const uint32_t want = texmodel::bilinearFixed(texel(i0, j0), texel(i0 + 1, j0), texel(i0, j0 + 1),
                                                                  texel(i0 + 1, j0 + 1), fu, fv);
                    ASSERT_EQ(rig.frame(uint32_t(x), uint32_t(y)), want)
                        << src.name << " rep " << rep << " at " << x << "," << y;
                }
        }
}

// The general sampler (one texel per pixel from GS memory; every paletted texture too
// large to decode for its sprite takes it) on a 512 x 256 texture: FST coordinates are
// rounded to the 1/16 grid with +0.5 before they are truncated, and S/T are u and v
// divided by the width and the height, each by its own.
TEST(SpriteRows, GeneralSamplerScalesAndRoundsItsCoordinates) {
    for (int fst = 0; fst < 2; ++fst) {
        Rig rig;
        const uint32_t tbp0 = kTexBlock + 1;   // not on a page: no direct reads
        rig.texture(tbp0, 8, GSPsm::PSMCT32, 9, 8);
        rig.st().prim.fst = uint8_t(fst);
        rig.ctx().tex0.tfx = 1;
        rig.ctx().tex0.tcc = 1;
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 512; ++x)
                gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, tbp0, 8, x, y, (x * 2654435761u) ^ (y * 40503u));
        const int xs = 0, ys = 0, width = 40, height = 6;
        rig.rect(0, 0, float(width), float(height));
        // u runs over many fractions of a texel: 0.97 per column.
        const float ua = 100.25f, ub = ua + 0.97f * width, va = 30.5f, vb = va + 1.31f * height;
        if (fst) {
            rig.uv(ua, va, ub, vb);
        } else {
            GSVertex* v = rig.rec.vertices;
            // S is divided by 512 and T by 256. A sampler that scaled both by the same size would
            // be wrong on one axis, which a square texture would not reveal.
            v[0].s = ua / 512, v[1].s = ub / 512, v[0].t = va / 256, v[1].t = vb / 256;
            v[0].q = v[1].q = 1.0f;
        }
        SpriteSetup s;
        ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s));
        // Starting one block past the page boundary is what leads to this sampler, although the
        // format is one that can be read directly.
        ASSERT_EQ(s.source, SpriteTexelSource::General);
        const std::vector<uint8_t> texture = rig.mem;
        rig.draw();
        // The corner coordinates as the setup takes them, then the steps.
        const GSVertex* v = rig.rec.vertices;
        // The corners are taken back from the vertices, not from ua and ub, because the FST fields
        // hold whole sixteenths. ub is about 139.05, or 2224.8 sixteenths, so the stored end and
        // the step derived from it differ slightly from the values above.
        const float u0 = fst ? float(v[0].u) * 0.0625f : v[0].s * 512.0f, u1 = fst ? float(v[1].u) * 0.0625f : v[1].s * 512.0f;
        const float v0 = fst ? float(v[0].v) * 0.0625f : v[0].t * 256.0f, v1 = fst ? float(v[1].v) * 0.0625f : v[1].t * 256.0f;
        const float du = (u1 - u0) / float(width), dv = (v1 - v0) / float(height);
        const float centre = fst ? 0.0f : 0.5f;
        for (int y = ys; y < ys + height; ++y) {
            const float vy = std::fma(dv, float(y) + centre, v0);
            // v is computed afresh for each row, but u is computed once and then advanced by
            // adding du. The order matters: the rounding of repeated additions can carry a sample
            // across a texel edge, and the comparison is exact.
            float u = std::fma(du, float(xs) + centre, u0);
            for (int x = xs; x < xs + width; ++x, u += du) {
                uint32_t col, row;
                if (fst) {
                    // A u of 100.97 is 1615.52 sixteenths; adding 0.5 and truncating gives 1616,
                    // which is column 101. The STQ branch has no such grid and truncates the same
                    // u to column 100.
                    col = uint32_t(int(u * 16.0f + 0.5f)) >> 4;
                    row = uint32_t(int(vy * 16.0f + 0.5f)) >> 4;
                } else {
                    col = uint32_t(int(u));
                    row = uint32_t(int(vy));
                }
                const uint32_t want = gsmodel::read(texture.data(), GSPsm::PSMCT32, tbp0, 8, col & 511, row & 255);
                ASSERT_EQ(rig.frame(uint32_t(x), uint32_t(y)), want)
                    << (fst ? "FST" : "STQ") << " at " << x << "," << y << " u " << u << " v " << vy;
            }
        }
    }
}
